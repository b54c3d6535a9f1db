#include "Remote/scpiin.h"

#include <algorithm>
#include <cstring>

#include "Scpi/parser.h"
#include "OSLayer/timeout.h"
#include "Remote/remote.h"
#include "Remote/tcpout.h"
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
  auto* out = dynamic_cast<CSocketScpiOut*>(m_pScpiOut);
  // A connection shut for unread answers runs no further message.
  const auto shut = [out] { return out != nullptr && out->IsShut(); };
  for (;;) {
    if (shut()) {
      Drain(*out);
      break;
    }
    m_Pace.Idle();
    if (out != nullptr) out->InputWaits(true);
    const long n = inet::recv(m_nSocket, m_acBuffer, kBufferSize);
    if (out != nullptr) out->InputWaits(false);
    m_Pace.Busy();
    if (n <= 0) break;
    // Message by message: the parser takes a chunk cut anywhere.
    char* p = m_acBuffer;
    unsigned long left = static_cast<unsigned long>(n);
    while (left > 0 && m_pParser != nullptr && !shut()) {
      const char* lf = static_cast<char*>(std::memchr(p, '\n', left));
      const unsigned long len = lf != nullptr ? static_cast<unsigned long>(lf - p) + 1 : left;
      m_pParser->ParseString(p, len);
      p += len;
      left -= len;
    }
    m_Pace.Pace();
  }
  m_Pace.Idle();
  // The connection ended: the session goes, and so does this process. Nothing of the session
  // is touched after OnClose.
  m_pRemote->OnClose();
  os::kill_proc(os::current_process());
}

void CSocketScpiIn::Drain(CSocketScpiOut& out) {
  out.DrainTaken();
  auto nowMs = [] { return CTimeout::TicksToUs(CTimeout::GetTime()) / 1000; };
  const uint64_t start = nowMs();
  uint64_t last = start;
  size_t taken = 0;
  while (taken < CSocketScpiOut::m_nDrainMax) {
    const uint64_t now = nowMs();
    const uint64_t end = std::min(start + CSocketScpiOut::m_ulDrainMs, last + CSocketScpiOut::m_ulDrainQuietMs);
    if (now >= end) break;
    m_Pace.Idle();
    const int ready = inet::wait_readable(m_nSocket, uint32_t(end - now));
    m_Pace.Busy();
    if (ready <= 0) break;
    const long r = inet::recv(m_nSocket, m_acBuffer, kBufferSize, inet::kMsgDontWait);
    if (r == 0 || (r < 0 && inet::error() != inet::kEWOULDBLOCK)) break;  // the client's end
    if (r > 0) {
      taken += size_t(r);
      last = nowMs();
    }
    m_Pace.Pace();
  }
}
