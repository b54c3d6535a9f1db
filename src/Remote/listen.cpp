/*
 * Accepts TCP connections in a process of its own and passes them one at a time to a client
 * handler. Init starts the process and sends it the port; ProcessLoop then takes socket events and
 * port changes and gives both to Dispatcher. A connection request runs through OnConnect, which
 * prepares the socket, and NotifyClient, which blocks until the connect signal is back. A port
 * change runs through SetupListenSocket, whose retry state also sets how long ProcessLoop waits.
 */
#include "Remote/listen.h"

#include <cstdio>

#include "OSLayer/timeout.h"
#include "inet/inet.h"

namespace {

// The first entry counts the signal numbers that follow, so a lone 0 selects any signal.
const uint32_t kAnySignal[] = {0};
constexpr long kPeerClosedEarly = -83;

uint64_t NowMs() { return CTimeout::TicksToUs(CTimeout::GetTime()) / 1000; }

void DropRaw(void* buf) {
  if (os::is_object(buf)) delete static_cast<CSignal*>(buf);
  else os::free_buf(buf);
}

}  // namespace

// ---- the connect signal ----

long CSigConnectTcp::OnReceive() {
  m_ulStatus = STATUS_TAKEN;
  return 0;
}

// OnReceive comes first, so a refused connection is also marked taken. Setting the socket to -1
// keeps a second call from closing a descriptor number that may be in use again.
void CSigConnectTcp::Reject() {
  if (m_ulStatus != STATUS_TAKEN) OnReceive();
  if (m_nSocket >= 0) inet::close(m_nSocket);
  m_nSocket = -1;
  CSigConnect::Reject();
}

// Events go to the calling process, so this must run in the process that will receive them.
// SetupListenSocket meets this because it runs in the listener's own process.
long registerSockErrorEvt(long sd) {
  const int s = static_cast<int>(sd);
  if (inet::setsockopt(s, inet::kSolSocket, inet::kSoEventOwner, static_cast<int>(os::current_process())) < 0 ||
      inet::setsockopt(s, inet::kSolSocket, inet::kSoEvents, 1) < 0)
    return -inet::error();
  int nError = 0;
  if (inet::getsockopt(s, inet::kSolSocket, inet::kSoError, &nError) < 0) return -inet::error();
  return -nError;
}

// ---- the listener ----

CListen::~CListen() { CloseListenSocket(); }

void CListen::Init(CSignalHandler* pClient, unsigned short usPort, unsigned short usOffset, unsigned long ulAddress) {
  m_pClient = pClient;
  m_usOffset = usOffset;
  m_ulAddress = static_cast<uint32_t>(ulAddress);
  char name[16];
  std::snprintf(name, sizeof(name), "Listen%hu", usOffset);
  const uint32_t pid =
      os::create_process_fn(os::ProcType::Prioritized, name, [this] { ProcessLoop(); }, kPrio);
  // The handler is registered before its process starts, and the port is sent last because
  // ChangePort blocks until that process replies.
  RegisterHandler(this, pid);
  StartProcess();
  ChangePort(usPort);
}

void CListen::ChangePort(unsigned short usPort) { delete SendWaitForReply(new CSigChangePort(usPort)); }

// The generic loop of a handler's process, with one addition: a bind that found its address in
// use is tried again when its back-off has passed.
void CListen::ProcessLoop() {
  for (;;) {
    void* buf = nullptr;
    // With a bind pending, the wait is only what is left of the back-off: due at 1250 and now 1000
    // gives 250 ms. Once nothing is left, buf stays null and the bind is tried without receiving
    // first.
    if (m_ulRetryMs != 0) {
      const uint64_t now = NowMs();
      const uint64_t wait = m_ullRetryAt > now ? m_ullRetryAt - now : 0;
      buf = wait > 0 ? os::receive_w_tmo(static_cast<uint32_t>(wait), kAnySignal) : nullptr;
    } else {
      buf = os::receive(kAnySignal);
    }
    if (buf != nullptr) {
      // A number with a non-zero top byte carries a handler's handle and takes the generic route;
      // anything else is wrapped so that Dispatcher can take it as a CSignal.
      if (os::is_object(buf) && (os::signo(buf) >> 24) != 0) {
        CSignalHandler::GenericDispatcher(static_cast<CSignal*>(buf));
      } else {
        CRawSignal raw(buf);
        Dispatcher(&raw);
      }
    } else if (m_ulRetryMs != 0 && NowMs() >= m_ullRetryAt) {
      SetupListenSocket(m_usRetryPort);
    }
  }
}

long CListen::Dispatcher(CSignal* pSig) {
  switch (pSig->GetSigNoRoot()) {
    case inet::kEvConnRequest: {
      // The request may have been queued before a port change closed the socket.
      if (m_nListenSocket < 0) break;
      inet::Addr peer;
      const int sd = inet::accept(m_nListenSocket, &peer);
      if (sd >= 0) OnConnect(sd, peer.ip, peer.port);
      break;
    }
    case SIG_CHANGE_PORT: SetupListenSocket(static_cast<unsigned short>(static_cast<CSigChangePort*>(pSig)->m_ulPort)); break;
    default: break;
  }
  return CSignalHandler::Dispatcher(pSig);
}

void CListen::CloseListenSocket() {
  if (m_nListenSocket >= 0) inet::close(m_nListenSocket);
  m_nListenSocket = -1;
}

void CListen::SetupListenSocket(unsigned short usPort) {
  if (m_nListenSocket >= 0) {
    if (usPort == m_usPort) return;
    CloseListenSocket();
  }
  // The back-off carries on only for the same port; asking for another one starts it afresh at 250
  // ms.
  const bool bRetry = m_ulRetryMs != 0 && usPort == m_usRetryPort;
  if (!bRetry) m_ulRetryMs = 0;
  m_usPort = usPort;
  const int s = inet::socket(inet::kStream);
  if (s < 0) return;
  inet::setsockopt(s, inet::kSolSocket, inet::kSoReuseAddr, 1);
  if (inet::bind(s, inet::Addr{m_ulAddress, static_cast<uint16_t>(usPort + m_usOffset)}) < 0) {
    const int e = inet::error();
    inet::close(s);
    // Listening on an unbound socket would take a port of the host's choice: nobody could
    // reach it. A port in use is tried again, with a growing pause.
    if (e == inet::kEADDRINUSE) {
      // Successive failures wait 250, 500, 1000, 2000 and then 4000 ms each time.
      m_ulRetryMs = m_ulRetryMs == 0 ? kRetryFirstMs : (m_ulRetryMs * 2 > kRetryMaxMs ? kRetryMaxMs : m_ulRetryMs * 2);
      m_ullRetryAt = NowMs() + m_ulRetryMs;
      m_usRetryPort = usPort;
      char line[128];
      std::snprintf(line, sizeof line, "kz720: port %u (host port %u) is in use, trying again in %u ms\n",
                    static_cast<unsigned>(usPort + m_usOffset),
                    static_cast<unsigned>(usPort + m_usOffset + inet::config().portOffset), m_ulRetryMs);
      os::log_write(2, line);
    }
    return;
  }
  m_ulRetryMs = 0;
  // Stored before listen so that CloseListenSocket can close it if listening or event registration
  // fails.
  m_nListenSocket = s;
  // Events are asked for once the socket listens: polled before, the host's socket reads as a
  // failed connection and would never tell a request.
  if (inet::listen(s, static_cast<int>(m_ulBacklog), m_pszService) < 0 || registerSockErrorEvt(s) < 0) CloseListenSocket();
}

long CListen::SetupConnectedSocket(long sd, uint32_t, uint16_t) {
  const int s = static_cast<int>(sd);
  if (inet::setsockopt(s, inet::kIpProtoTcp, inet::kTcpNoDelay, 1) < 0) return -1;
  if (inet::setsockopt(s, inet::kIpProtoTcp, inet::kTcpKeepInit, 128) < 0) return -1;
  if (inet::setsockopt(s, inet::kSolSocket, inet::kSoKeepAlive, 1) < 0) return -1;
  if (inet::setsockopt(s, inet::kIpProtoTcp, inet::kTcpKeepTime, 64) < 0) return -1;
  return 0;
}

long CListen::RecvUserData(long sd, unsigned char* pBuffer, unsigned int size) {
  if (size == 0) return 0;
  unsigned int got = 0;
  // TCP may deliver the bytes in pieces: for size 8, a read of 5 leaves got at 5 and the next asks
  // for 3.
  while (got < size) {
    const long n = inet::recv(static_cast<int>(sd), pBuffer + got, size - got);
    if (n < 0) return -inet::error();
    if (n == 0) return kPeerClosedEarly;
    got += static_cast<unsigned int>(n);
  }
  return static_cast<long>(size);
}

void CListen::OnConnect(long sd, uint32_t ulAddress, uint16_t usPort) {
  bool bOk = SetupConnectedSocket(sd, ulAddress, usPort) == 0;
  auto* pSig = new CSigConnectTcp(m_usOffset, static_cast<int32_t>(sd), ulAddress, usPort);
  if (bOk) {
    const long n = RecvUserData(sd, pSig->m_aucUserData, m_ulUserDataSize);
    bOk = n >= 0 && static_cast<uint32_t>(n) == m_ulUserDataSize;
    pSig->SetUserDataSize(n > 0 ? static_cast<uint32_t>(n) : 0);
  }
  const int s = static_cast<int>(sd);
  if (bOk && m_ulSendBuffer != 0) bOk = inet::setsockopt(s, inet::kSolSocket, inet::kSoSndBuf, static_cast<int>(m_ulSendBuffer)) == 0;
  if (bOk && m_ulRecvBuffer != 0) bOk = inet::setsockopt(s, inet::kSolSocket, inet::kSoRcvBuf, static_cast<int>(m_ulRecvBuffer)) == 0;
  // Switched last, because RecvUserData would treat a read that finds no data yet as an error.
  if (bOk && m_ulNonBlocking != 0) bOk = inet::set_nonblocking(s, true) == 0;
  if (!bOk) {
    inet::close(s);
    delete pSig;
    return;
  }
  NotifyClient(pSig);
}

// Hands the connection over and waits for it to come back. A port change that arrives
// meanwhile is served at once: the caller of ChangePort may be the very process that is to
// take the connection.
void CListen::NotifyClient(CSigConnectTcp* pSig) {
  if (m_pClient == nullptr) {
    pSig->Reject();
    delete pSig;
    return;
  }
  const uint32_t ulBack = m_pClient->GetHandle() << 24 | SIG_CONNECT;
  m_pClient->Send(pSig, true, true);
  // The leading 2 counts the numbers that follow. For a listener handle of 5 the port change is
  // 0x05130001. New connection requests are not selected, so they wait until this connection is
  // back.
  const uint32_t sel[] = {2, ulBack, m_Handle << 24 | SIG_CHANGE_PORT};
  for (;;) {
    void* buf = os::receive(sel);
    if (buf == nullptr) continue;
    if (os::signo(buf) == ulBack) {
      delete static_cast<CSignal*>(buf);
      return;
    }
    if (os::is_object(buf)) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(buf));
    else DropRaw(buf);
  }
}
