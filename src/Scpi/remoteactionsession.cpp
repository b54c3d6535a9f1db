// The actions' view of their session, through the pointers the session wires.
#include "Scpi/remoteactionvn460.h"
#include "Remote/rs232.h"
#include "Remote/scpiin.h"
#include "Remote/scpiout.h"
#include "Remote/socketscpiremote.h"

CDataContainer* CRemoteActionVN460::Dc() { return m_pDataContainer; }
CScpiOut* CRemoteActionVN460::Out() { return m_pScpiOut; }
CStateProtected* CRemoteActionVN460::State() { return m_pState; }
// Null without a session, so a caller has to test the result before it changes any setting.
CParameter* CRemoteActionVN460::Pending() { return m_pRemote != nullptr ? m_pRemote->getParameter() : nullptr; }

void CRemoteActionVN460::SessionSwitchStarttab(short index) {
  if (m_pRemote != nullptr) m_pRemote->switchStarttab(index);
}

// With no session the answer is -1, the same value that stands for no result.
int16_t CRemoteActionVN460::SessionTestResult() { return m_pRemote != nullptr ? m_pRemote->GetTestresult() : -1; }

int32_t CRemoteActionVN460::SessionClientSlot() { return m_pRemote != nullptr ? m_pRemote->getRemoteHandle() : -1; }

bool CRemoteActionVN460::SessionFunctionConcurrent() {
  return m_pRemote != nullptr && m_pRemote->getFunctionConcurrent() != 0;
}

// Only a session over the serial line escapes bytes; a TCP session has no link to ask.
int32_t CRemoteActionVN460::SessionByteEscape(int32_t set) {
  CScpiIn* in = m_pRemote != nullptr ? m_pRemote->getScpiIn() : nullptr;
  CRS232* link = in != nullptr ? in->getRS232() : nullptr;
  if (link == nullptr) return -1;
  // Any value other than 0 or 1 leaves the link as it is: passing -1 only asks. The answer is read
  // back from the link after a change, so it shows the state now in force.
  if (set == 0 || set == 1) link->SetByteEscaping(set == 1);
  return link->GetByteEscaping() ? 1 : 0;
}

void CRemoteActionVN460::SessionEnableRemoteParameter(bool on) {
  if (m_pRemote != nullptr) m_pRemote->enableRemoteParameter(on);
}

bool CRemoteActionVN460::SessionRemoteParameterEnabled() {
  return m_pRemote != nullptr && m_pRemote->isRemoteParameterEnabled();
}

void CRemoteActionVN460::SessionTransferRemoteParameter() {
  if (m_pRemote != nullptr) m_pRemote->transferRemoteParameter();
}

void CRemoteActionVN460::SessionSetTraceLimit(int32_t trace, int32_t percent) {
  // This goes to the output channel, not to the remote session, and needs only that pointer. Both
  // numbers are narrowed to 16 bits, so the caller must keep them in range: a percent of 65536
  // would arrive as 0.
  if (m_pScpiOut != nullptr) m_pScpiOut->setTraceLimit(short(trace), static_cast<unsigned short>(percent));
}
