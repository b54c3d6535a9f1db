// What the keyword, string and list actions ask of their session beyond the frame's view: its
// sensor functions, its client's address, its trace feed controls and the trace operations of
// its output channel. Without a session there is none of them.
#include "Scpi/remoteactionvn460.h"
#include "Remote/scpiout.h"
#include "Remote/socketscpiremote.h"

SENSFUNC_TYPE CRemoteActionVN460::SessionSensorFunction() {
  return m_pRemote != nullptr ? m_pRemote->getSensorFunction() : SENSFUNC_TYPE();
}

void CRemoteActionVN460::SessionSetFunctionConcurrent(bool on) {
  if (m_pRemote != nullptr) m_pRemote->setFunctionConcurrent(on ? 1 : 0);
}

uint32_t CRemoteActionVN460::SessionClientAddress() {
  return m_pRemote != nullptr ? m_pRemote->GetClientIPAddress() : 0;
}

int16_t CRemoteActionVN460::SessionFeedControl(int32_t trace) {
  if (m_pRemote == nullptr) return 0;
  if (trace == 0) return m_pRemote->getMTraceControl();
  return trace == 1 ? m_pRemote->getITraceControl() : m_pRemote->getIFPanTraceControl();
}

void CRemoteActionVN460::SessionXferTrace(int32_t trace, bool ascii, bool swapped) {
  if (m_pScpiOut != nullptr) m_pScpiOut->XferTrace(trace, ascii, swapped);
}

void CRemoteActionVN460::SessionOutputTraceLimit(int32_t trace) {
  if (m_pScpiOut != nullptr) m_pScpiOut->outputTraceLimit(short(trace));
}

void CRemoteActionVN460::SessionOutputTracePoints(int32_t trace, int32_t which) {
  if (m_pScpiOut != nullptr) m_pScpiOut->outputTracePoints(short(trace), short(which));
}
