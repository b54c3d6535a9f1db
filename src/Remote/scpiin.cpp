#include "Remote/scpiin.h"

#include "Scpi/parser.h"
#include "Remote/remote.h"
#include "inet/inet.h"

long CSocketScpiIn::Init(long lSocket) {
  m_nSocket = static_cast<int32_t>(lSocket);
  return 0;
}

// The start signal is queued before the process runs, so it is the first thing it finds.
void CSocketScpiIn::RegisterCallback(uint32_t) { Send(new CNewSocketIn(this), false, true); }

long CSocketScpiIn::Dispatcher(CSignal* pSig) {
  if (pSig->GetSigNoRoot() != SIG_SCPI_IN_START) return 0;
  CSignalHandler::Dispatcher(pSig);
  MainLoop();
  return 1;
}

void CSocketScpiIn::MainLoop() {
  if (m_pRemote == nullptr || m_pRemote->newParameter() == nullptr) return;
  for (;;) {
    m_Pace.Idle();
    const long n = inet::recv(m_nSocket, m_acBuffer, kBufferSize);
    m_Pace.Busy();
    if (n <= 0) break;
    if (m_pParser != nullptr) m_pParser->ParseString(m_acBuffer, static_cast<unsigned long>(n));
    m_Pace.Pace();
  }
  m_Pace.Idle();
  // The connection ended: the session goes, and so does this process. Nothing of the session
  // is touched after OnClose.
  m_pRemote->OnClose();
  os::kill_proc(os::current_process());
}
