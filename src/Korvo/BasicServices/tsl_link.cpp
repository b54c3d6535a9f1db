// The link layer: records and start-up, opening a link in one of its four socket modes, the
// receive task (frames in, TCP transmission out), UDP accumulation, closing, and the link layer's
// rate-limited fault reports.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Korvo/BasicServices/bs.h"
#include "Korvo/BasicServices/tsl.h"
#include "Korvo/OS/cst.h"
#include "Korvo/OS/tdr.h"
#include "database/container/containerhooks.h"

namespace {

TslMaster g_Master{};
TslLink* volatile tsd_masterslave = nullptr;
uint32_t g_nLinks = 0;
TslLink* tss_cntrlptr = nullptr;

constexpr uint32_t kLimiterFirst = 0x02100400, kLimiterLast = 0x02100430;

void StartFault(uint32_t code, const char* text, uint32_t line) {
  voidBAS_RegisterFault_Internal(g_Master.component, 0, code, 3, __FILE__, line, text, int32_t(g_Master.resTimeout),
                                 kCptBiteMan);
}

// The link of the calling task, through its "TSL" variable.
TslLink* OwnLink() {
  std::string v;
  if (!os::get_env(os::current_process(), "TSL", v)) return nullptr;
  char* end = nullptr;
  unsigned long i = std::strtoul(v.c_str(), &end, 10);
  if (end == v.c_str() || i >= g_nLinks) return nullptr;
  return &tss_cntrlptr[i];
}

// "Soc=%d, Err=0x%X, Str=%s"
std::string SocketText(int sock, const char* step) {
  char t[120];
  std::snprintf(t, sizeof t, "Soc=%d, Err=0x%X, Str=%s", sock, uintGetLastError(sock), step);
  return t;
}

void LinkFault(TslSocketState* ss, uint32_t code, const char* text, uint32_t line, TslLink* l) {
  voidRegisterFault(code, text, __FILE__, line, l ? l->component : g_Master.component, ss);
}
#define TSL_FAULT(code, text) LinkFault(ss, (code), (text), __LINE__, l)

// A failure puts the link into LINK_ERROR, unless terminate has already taken the link down.
void SetError(TslSocketState* ss, uint32_t code) {
  if (ss->state == NOT_CONFIGURED) return;
  ss->state = LINK_ERROR;
  ss->lastError = code;
}

void CloseSock(int& s) {
  if (s >= 0) inet::close(s);
  s = -2;
}

// ---- socket set-up ---------------------------------------------------------------------------

uint32_t ConfigureServerTCP(TslLink* l) {
  TslSocketState* ss = l->ss;
  char service[48];
  std::snprintf(service, sizeof service, "a link-driver link (component 0x%X)", unsigned(l->component));
  uint32_t code = 0;
  int s = inet::socket(inet::kStream);
  if (s < 0) {
    ss->listenSock = -2;
    code = kTslSocket;
  } else if (inet::setsockopt(s, inet::kIpProtoTcp, inet::kTcpNoDelay, 1) < 0) {
    code = kTslNoDelay;
  } else if (inet::setsockopt(s, inet::kSolSocket, inet::kSoReuseAddr, 1) < 0) {
    code = kTslReuse;
  } else if (inet::bind(s, {inet::kAny, uint16_t(ss->port)}) < 0) {
    // A failed bind leaves no pending error on the socket: the stack's error of the call says why.
    const uint32_t why = uint32_t(inet::error());
    const uint32_t pending = uintGetLastError(s);
    char t[40];
    std::snprintf(t, sizeof t, "Bind error code =0x%X", pending != 0 ? pending : why);
    TSL_FAULT(0, t);
    code = kTslBind;
  } else if (inet::listen(s, 1, service) < 0) {
    code = kTslListen;
  } else {
    inet::local_addr(s, &ss->bound);
    ss->listenSock = s;
    return 0;
  }
  TSL_FAULT(code, (SocketText(s, "Error in Configure TCP Server ")).c_str());
  if (s >= 0) inet::close(s);   // a failed set-up leaves no socket behind
  ss->listenSock = -2;
  return code;
}

uint32_t ConfigureClientTCP(TslLink* l) {
  TslSocketState* ss = l->ss;
  if (ss->dataSock >= 0) return 0;
  int s = inet::socket(inet::kStream);
  uint32_t code = 0;
  if (s < 0)
    code = kTslConnect;
  else if (inet::setsockopt(s, inet::kIpProtoTcp, inet::kTcpNoDelay, 1) < 0)
    code = kTslNoDelay;
  else if (inet::setsockopt(s, inet::kSolSocket, inet::kSoReuseAddr, 1) < 0)
    code = kTslReuse;
  else if (inet::connect(s, {ss->addr, uint16_t(ss->port)}) < 0)
    code = kTslConnect;
  if (code != 0) {
    TSL_FAULT(code, (SocketText(s, "Error in Configure TCP Client ")).c_str());
    if (s >= 0) inet::close(s);
    return code;
  }
  ss->dataSock = s;
  ClientConnected();
  return 0;
}

uint32_t ConfigureClientUDP(TslLink* l) {
  TslSocketState* ss = l->ss;
  int s = inet::socket(inet::kDgram);
  uint32_t code = 0;
  if (s < 0) {
    code = kTslSend;
  } else {
    ss->peer = {ss->addr, uint16_t(ss->port)};
    inet::setsockopt(s, inet::kSolSocket, inet::kSoSndBuf, 65500);
    if (inet::setsockopt(s, inet::kSolSocket, inet::kSoReuseAddr, 1) < 0)
      code = kTslReuse;
    else if (inet::connect(s, ss->peer) < 0)
      code = kTslConnect;
  }
  if (code != 0) {
    TSL_FAULT(code, (SocketText(s, "Error in Configure UDP Client ")).c_str());
    if (s >= 0) inet::close(s);
    return code;
  }
  ss->dataSock = s;
  ss->udpLen = 0;
  ss->udpDrop = false;
  return exTSS_connectionEstablished(l, 0);
}

uint32_t ConfigureServerUDP(TslLink* l) {
  TslSocketState* ss = l->ss;
  int s = inet::socket(inet::kDgram);
  uint32_t code = 0;
  if (s < 0 || inet::bind(s, {inet::kAny, uint16_t(ss->port)}) < 0)
    code = kTslConnect;
  else if (inet::setsockopt(s, inet::kSolSocket, inet::kSoReuseAddr, 1) < 0)
    code = kTslReuse;
  if (code != 0) {
    TSL_FAULT(code, (SocketText(s, "Error in Configure UDP Server ")).c_str());
    if (s >= 0) inet::close(s);
    return code;
  }
  inet::local_addr(s, &ss->bound);
  ss->dataSock = s;
  return 0;
}

// ---- receiving ---------------------------------------------------------------------------------

// The links rest together: every link receives while another pours, or the processes below them
// would never get the processor while several links pour.
CLinkRest g_Rest;

uint64_t TslNow() { return TDR_ToU64(bigtimeTDR_ReadBigtimer()); }

// Before a receive: waits out the links' rest, beginning it when it falls due.
void Rested() {
  for (;;) {
    const uint64_t now = TslNow();
    const uint64_t until = g_Rest.Until(now);
    if (until <= now) return;
    voidKOS_TaskSleep(uint32_t(until - now));
  }
}

// One receive of up to n bytes into p (flags: kMsgPeek leaves them there): 0 with `got` set, or
// the code of what ended the stream.
uint32_t RecvSome(TslLink* l, uint8_t* p, uint32_t n, int flags, uint32_t& got) {
  TslSocketState* ss = l->ss;
  for (;;) {
    Rested();
    int s = ss->dataSock;
    if (s < 0) return kTslNoSocket;
    // Tried without waiting first: a link that waits for its peer leaves the processor.
    long r = inet::recv(s, p, n, flags | inet::kMsgDontWait);
    if (r < 0 && inet::error() == inet::kEWOULDBLOCK) {
      g_Rest.Waits(TslNow());
      r = inet::recv(s, p, n, flags);
    }
    if (r == 0) {
      SetError(ss, kTslPeerClosed);
      return kTslPeerClosed;
    }
    if (r < 0) {
      if (inet::error() == inet::kEINTR) continue;
      TSL_FAULT(kTslRecv, (SocketText(s, "Error in 'recv' ")).c_str());
      // A failing stream keeps failing: the link stops reading instead of spinning.
      SetError(ss, kTslRecv);
      return kTslRecv;
    }
    got = uint32_t(r);
    return 0;
  }
}

// Reads exactly n bytes: 0, or the code of what ended it.
uint32_t ReadAll(TslLink* l, uint8_t* p, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    uint32_t some = 0;
    if (uint32_t r = RecvSome(l, p + got, n - got, 0, some); r != 0) return r;
    got += some;
  }
  return 0;
}

// The frame head; `length` gets the frame length in bytes once the sync word matched.
uint32_t exRecTCPlenght(TslReader& rd, uint32_t& length) {
  uint8_t head[8];
  uint32_t r = rd.Read(head, 8);
  if (r != 0) return r;
  if (KOS_Get32(head) != kTslSync) return kTslBadSync;
  uint32_t words = KOS_Get32(head + 4);
  // Compared in words, so no length wraps.
  if (words < kTslMinFrame / 4) {
    rd.Fault(kTslMinFrame, "Lenght is less that 'kFRAME_MIN_LENGHT'");
    return kTslMinFrame;
  }
  if (words > kTslMaxFrame / 4) {
    rd.Fault(kTslMaxFrame, "Lenght greater than 'kFRAME_MAX_LENGHT'");
    return kTslMaxFrame;
  }
  length = words * 4;
  return 0;
}

// Byte by byte to the next sync sequence with a length in range, so only a checked length ever
// leaves here. What has come is scanned a buffer at a time and only what the search passed over is
// taken: a peer pouring junk costs a call per buffer, not one per byte.
uint32_t exRecSyncFrame(TslReader& rd, uint32_t& length) {
  static const uint8_t kSync[4] = {0xFB, 0x74, 0x65, 0x72};
  uint8_t chunk[4096];
  uint32_t p = 0;
  uint8_t last4[4] = {};
  // One byte further: true once a head with a length in range ends at it.
  auto step = [&](uint8_t b) {
    if (p < 4) {
      p = b == kSync[p] ? p + 1 : 0;
      return false;
    }
    last4[p - 4] = b;
    if (p < 7) {
      ++p;
      return false;
    }
    uint32_t words = KOS_Get32(last4);
    if (words >= kTslMinFrame / 4 && words <= kTslMaxFrame / 4) {
      length = words * 4;
      return true;
    }
    p = 0;
    return false;
  };
  for (;;) {
    uint32_t got = 0;
    uint32_t r = rd.Peek(chunk, sizeof chunk, got);
    if (r != 0) return r;
    const bool taken = got == 0;   // no look ahead: one byte read
    if (taken) {
      if ((r = rd.Read(chunk, 1)) != 0) return r;
      got = 1;
    }
    uint32_t used = 0;
    bool found = false;
    while (used < got && !found) found = step(chunk[used++]);
    if (!taken && (r = rd.Read(chunk, used)) != 0) return r;
    if (found) return 0;
  }
}

// The link's socket as a reader.
class CSocketReader : public TslReader {
 public:
  explicit CSocketReader(TslLink* l) : m_pLink(l) {}
  uint32_t Read(uint8_t* p, uint32_t n) override {
    if (m_pLink->ss->dataSock < 0) {
      Fault(kTslNoSocket, "Socket is Not configured ?");
      return kTslNoSocket;
    }
    return ReadAll(m_pLink, p, n);
  }
  uint32_t Peek(uint8_t* p, uint32_t n, uint32_t& got) override {
    got = 0;
    if (m_pLink->ss->dataSock < 0) {
      Fault(kTslNoSocket, "Socket is Not configured ?");
      return kTslNoSocket;
    }
    return RecvSome(m_pLink, p, n, inet::kMsgPeek, got);
  }
  void Fault(uint32_t code, const char* text) override {
    LinkFault(m_pLink->ss, code, text, __LINE__, m_pLink);
  }

 private:
  TslLink* m_pLink;
};

uint32_t exRecTCPdata(TslLink* l, TslReader& rd, uint8_t* dst, uint32_t n, bool flush) {
  TslSocketState* ss = l->ss;
  if (ss->dataSock < 0) {
    TSL_FAULT(kTslNoSocket, "Socket is Zero ?");
    return kTslNoSocket;
  }
  if (flush) {
    TSL_FAULT(kTslFlush, "Flushing receive socket");
    dst = ss->buffer;
  }
  return rd.Read(dst, n);
}

void ReceiveTcpFrame(TslLink* l) {
  TslSocketState* ss = l->ss;
  uint32_t length = 0;
  CSocketReader rd(l);
  if (TSL_NextHead(rd, length) != 0) return;
  typKOS_MSG_MEM_REF ref{};
  uint32_t r = exKOS_ReserveMessageMemory(&ref, length, l->rxSegment, int32_t(l->route[kRtTimeout]));
  if (r != 0) {
    TSL_FAULT(r, "Error in call 'exKOS_ReserveMessageMemory'");
    if (exRecTCPdata(l, rd, nullptr, length - 8, true) != 0) TSL_FAULT(kTslFlush, "Error in call 'exRecTCPdata'");
    return;
  }
  r = exRecTCPdata(l, rd, ref.data + 8, length - 8, false);
  if (r != 0) {
    if (exKOS_ReleaseMessageMemory(&ref) != 0) TSL_FAULT(kKosNoBuffer, "Error in call 'exKOS_ReleaseMessageMemory'");
    return;
  }
  KOS_Put32(ref.data, kTslSync);
  KOS_Put32(ref.data + 4, length / 4);
  r = exTSS_dataReceived(l, &ref, l->route[kRtC1], (l->route[kRtC2] + 1) & 0x7FFFFFFFu, 0);
  if (r != 0 && r != kTsdBudget) TSL_FAULT(r, "Error in call 'exTSS_dataReceived'");
}

void ReceiveDatagram(TslLink* l) {
  TslSocketState* ss = l->ss;
  Rested();
  int s = ss->dataSock;
  if (s < 0) {
    ss->state = LINK_ERROR;
    ss->lastError = kTslNoSocket;
    return;
  }
  // The datagram's own size, also past the buffer: one longer than a frame is no frame.
  long n = inet::recv(s, ss->buffer, kTslMaxFrame, inet::kMsgDontWait | inet::kMsgTrunc);
  if (n < 0 && inet::error() == inet::kEWOULDBLOCK) {
    g_Rest.Waits(TslNow());
    n = inet::recvfrom(s, ss->buffer, kTslMaxFrame, inet::kMsgTrunc, nullptr);
  }
  if (n == 0) {
    TSL_FAULT(kTslUdpZero, "Graceful shutdown in UDP RX");
    SetError(ss, kTslUdpZero);
    return;
  }
  if (n < 0) {
    if (inet::error() == inet::kEINTR) return;
    TSL_FAULT(kTslRecv, (SocketText(s, "Error in 'recvfrom' ")).c_str());
    SetError(ss, kTslRecv);
    return;
  }
  uint32_t got = uint32_t(n);
  if (got == 8 && ss->state == NOT_CONFIGURED) {   // terminate's wake-up
    if (ss->wake == 0xFFFF) ss->wake = -1;
    return;
  }
  if (uint32_t bad = TSL_CheckDatagram(ss->buffer, got); bad != 0) {
    SetError(ss, bad);
    return;
  }
  typKOS_MSG_MEM_REF ref{};
  uint32_t r = exKOS_ReserveMessageMemory(&ref, got, l->rxSegment, int32_t(l->route[kRtTimeout]));
  if (r != 0) {
    TSL_FAULT(r, "Error in call 'exKOS_ReserveMessageMemory'");
    return;
  }
  std::memcpy(ref.data, ss->buffer, got);
  r = exTSS_dataReceived(l, &ref, l->route[kRtC1], l->route[kRtC2], 0);
  if (r != 0 && r != kTsdBudget) TSL_FAULT(r, "Error in call 'exTSS_dataReceived'");
}

uint32_t WriteAll(TslLink* l, const uint8_t* p, uint32_t n, bool udp) {
  TslSocketState* ss = l->ss;
  int s = ss->dataSock;
  if (s < 0) {
    TSL_FAULT(kTslNoSocket, "Socket is Zero ?");
    return kTslNoSocket;
  }
  long r = inet::send(s, p, n);
  uint32_t code = 0;
  if (r < 0) {
    code = kTslSend;
    TSL_FAULT(code, (SocketText(s, "Error in sending ")).c_str());
  } else if (r == 0 && n > 0) {
    code = udp ? kTslUdpNothing : kTslPeerClosedTx;
    if (udp) TSL_FAULT(code, "Graceful close in transmit");
  } else if (uint32_t(r) != n) {
    code = kTslUnknown;
    TSL_FAULT(code, udp ? " This error can not happen" : "Unknown error");
  }
  if (code != 0) SetError(ss, code);
  return code;
}

// A message handed on by exTSS_sendData goes out as its data.
void TransmitQueued(TslLink* l) {
  TslSocketState* ss = l->ss;
  static const os::SigSel sel[] = {1, kTslSigTransmit};
  void* b = os::receive_w_tmo(100, sel);
  if (!b) return;
  if (ss->queued > 0) --ss->queued;
  typKOS_MSG_MEM_REF ref{b, KOS_Data(b)};
  uint32_t n = KOS_DataLength(b);
  if (n > 0 && WriteAll(l, ref.data, n, false) != 0) TSL_FAULT(kTslSend, "Error in call 'exSendTCPdata'");
  if (exSTCP_PacketProcessed(&l->stcp, &ref) != 0) TSL_FAULT(kTslUnknown, "Error in call 'exSTCP_PacketProcessed'");
  exKOS_ReleaseMessageMemory(&ref);
}

void Accept(TslLink* l) {
  TslSocketState* ss = l->ss;
  if (ss->dataSock < 0 && ss->listenSock >= 0) {
    inet::Addr peer{};
    int c = inet::accept(ss->listenSock, &peer);
    if (ss->wake == 0xFFFF) {   // terminate is waking the task
      ss->wake = -1;
      if (c >= 0) inet::close(c);
      return;
    }
    if (c < 0) {
      ss->dataSock = -2;
      SetError(ss, kTslAccept);
      TSL_FAULT(kTslAccept, "Could not accecpt a client");
      return;
    }
    ss->dataSock = c;
    ss->peer = peer;
    if (exTSS_connectionEstablished(l, 0) == 0)
      ss->state = SERVER_TCP;
    else
      TSL_FAULT(kTslUnknown, "Error in call; exTSS_connectionEstablished()");
  }
  os::delay(100);
}

void task_tss_rx() {
  TslLink* l = OwnLink();
  if (!l) return;
  TslSocketState* ss = l->ss;
  static const os::SigSel sel[] = {1, kTslSigTransmit};
  for (;;) {
    switch (ss->state) {
      case NOT_CONFIGURED:
      case CLIENT_UDP:
      case LINK_ERROR:
        if (void* b = os::receive_w_tmo(12, sel)) {
          typKOS_MSG_MEM_REF ref{b, KOS_Data(b)};
          if (exKOS_ReleaseMessageMemory(&ref) != 0)
            TSL_FAULT(kKosNoBuffer, "Error in call 'exKOS_ReleaseMessageMemory'");
          if (ss->queued > 0) --ss->queued;
          TSL_FAULT(kTslTxWaiting, "Transmit buffer must be Zero");
        }
        break;
      case SERVER_INIT:
        Accept(l);
        break;
      case SERVER_TCP:
        TransmitQueued(l);
        break;
      case CLIENT_TCP:
        ReceiveTcpFrame(l);
        break;
      case SERVER_UDP:
        ReceiveDatagram(l);
        break;
      default:
        TSL_FAULT(kTslUnknown, "Unknown error");
        return;
    }
  }
}

// Takes what waits in the calling transmit task's queue: it will never be transmitted.
void DrainQueue(TslLink* l) {
  for (;;) {
    typKOS_MSG_DESCRIPTOR d{};
    uint32_t r = exKOS_WaitForMessage(&d, l->component, 0);
    if (r == kKosPollEmpty || r == kKosTimeout) return;
    if (r != 0) {
      voidTSD_SendFaultMessage(l, r, -1, __LINE__, __FILE__, "Error in call 'exKOS_WaitForMessage'");
      return;
    }
    // Taken before it is reported: it may hold the last free place of the segment the report needs.
    exKOS_DiscardMessage(&d);
    voidTSD_SendFaultMessage(l, kTslUnwanted, -1, __LINE__, __FILE__, "Unwanteded message in message queue '");
  }
}

// Drains what came for the link while it was closed, then serves one open per pass.
void task_tss_tx() {
  TslLink* l = tsd_masterslave;
  if (!l) return;
  l->kind = kTslKindRunning;
  l->name = "0xDEADBEEF";
  l->terminate = &exTSS_terminate;
  l->sendData = &exTSS_sendData;
  l->statusData = [](TslLink* k, uint32_t*) -> uint32_t {
    voidTSD_SendFaultMessage(k, kTslNotSupported, -1, __LINE__, __FILE__,
                             "func: fillQuerySlaveStatusSpecificData is not supported");
    return kTslNotSupported;
  };
  l->reset = [](TslLink* k) -> uint32_t {
    voidTSD_SendFaultMessage(k, kTslNotSupported, -1, __LINE__, __FILE__, "func: Reset is not supported");
    return kTslNotSupported;
  };
  l->reopen = [](TslLink* k, const typSTANDARDMESSAGEHEADER*, const uint8_t*) -> uint32_t {
    voidTSD_SendFaultMessage(k, kTslNotSupported, -1, __LINE__, __FILE__, "func: Reopen is not supported");
    return kTslNotSupported;
  };
  bool first = true;
  for (;;) {
    if (!first) DrainQueue(l);
    first = false;
    void* a = os::alloc(4, kTslSigAnnounce);
    os::send(a, g_Master.pid);
    voidTSS_startCmdInterface(l);
    os::stop(os::current_process());
    os::intr_unmask();   // masked by the stop command's reply
  }
}

void task_tsm_master() {
  // A peer's stop of the master holds for the rest of its session; the next session finds the
  // master serving again.
  for (;;) {
    voidTSM_startCmdInterface(&g_Master);
    KOS_AwaitSessionEnd();
  }
}

// The fault of an open that clashes with component `cpt` of this node (a link, or the LAN driver at
// the protocol port): its port (a server) or its address and port (a client) are used there, or
// the two would be joined.
uint32_t Clash(TslLink* l, uint32_t cpt) {
  char t[80];
  TslSocketState* ss = l->ss;
  if (l->addr == 0) {
    std::snprintf(t, sizeof t, "Server port %u already used in cptid=0x%X", l->port, cpt);
    TSL_FAULT(kTslServerPortUsed, t);
    return kTslServerPortUsed;
  }
  std::snprintf(t, sizeof t, "IP 0x%X and Port %u already used, cptid=0x%X", l->addr, l->port, cpt);
  TSL_FAULT(kTslAddrPortUsed, t);
  return kTslAddrPortUsed;
}

// The binary protocol's own port (the LAN driver's) is never a link's: its driver gives the
// listening socket up while a client is connected, and a link on the port would keep it from
// listening again once the client has left. A server link names the firmware's port, a client
// link the host's, where the offset is added.
uint32_t ProtocolPortClash(TslLink* l) {
  uint32_t own = l->addr == 0 ? kCstPort : inet::host_port(kCstPort);
  if (own == 0) own = kCstPort + uint32_t(inet::config().portOffset);
  return l->port == own ? Clash(l, kCptLan) : 0;
}

// Whether a peer at `ip` and host port `port` is the socket `at` where a server link of this node
// is bound: its own address, or any address of the host when the socket took them all.
bool ReachesOwn(uint32_t ip, uint32_t port, const inet::Addr& at) {
  if (at.port == 0 || port != at.port) return false;
  return ip == at.ip || (at.ip == inet::kAny && inet::host_address(ip));
}

// Two links of this node joined to each other pass every frame round between them for ever, and
// no peer is needed for that: a client link whose peer is a server link of this node with the
// same transport is refused, and so is a UDP server link bound where a UDP client link of this
// node sends (a TCP server cannot listen where a connection of this node already goes).
// The open link it would join, or null.
TslLink* OwnPeer(const TslLink* l) {
  for (uint32_t i = 0; i < g_Master.links; ++i) {
    const TslRow& row = g_Master.table[i];
    if (!row.open || row.link == l || row.link->transport != l->transport) continue;
    TslLink* o = row.link;
    if (l->addr != 0 && o->addr == 0 && ReachesOwn(l->addr, l->port, o->ss->bound)) return o;
    if (l->addr == 0 && l->transport == 2 && o->addr != 0 && ReachesOwn(o->addr, o->port, l->ss->bound)) return o;
  }
  return nullptr;
}

uint32_t CheckIfExist(TslLink* l) {
  uint32_t result = ProtocolPortClash(l);
  if (l->addr != 0)
    if (const TslLink* o = OwnPeer(l)) result = Clash(l, o->component);
  for (uint32_t i = 0; i < g_Master.links; ++i) {
    TslRow& row = g_Master.table[i];
    if (!row.open || row.link == l) continue;
    TslLink* o = row.link;
    if (o->port == l->port && o->addr == l->addr) result = Clash(l, o->component);
  }
  return result;
}

}  // namespace

TslMaster* TSL_Master() { return g_Master.table ? &g_Master : nullptr; }

uint32_t TSL_NextHead(TslReader& r, uint32_t& length) {
  uint32_t code = exRecTCPlenght(r, length);
  if (code == kTslMaxFrame || code == kTslBadSync) code = exRecSyncFrame(r, length);
  return code;
}

uint32_t TSL_CheckDatagram(const uint8_t* d, uint32_t n) {
  if (n < 8 || KOS_Get32(d) != kTslSync) return kTslBadSync;
  uint32_t words = KOS_Get32(d + 4);
  if (words < kTslMinFrame / 4 || words > kTslMaxFrame / 4 || words * 4 != n) return kTslUdpLength;
  return 0;
}

uint32_t uintGetLastError(int sock) {
  int v = 0;
  if (sock < 0 || inet::getsockopt(sock, inet::kSolSocket, inet::kSoError, &v) < 0) return kTslNoError;
  return uint32_t(v);
}

bool TSL_DestinationAllowed(uint32_t ip, const typSTANDARDMESSAGEHEADER& req) {
  if (CDestinationList::m_bAnyDestination) return true;
  // A requester inside the receiver counts as one on loopback; a peer of the protocol session is
  // the session's own address.
  uint32_t client = inet::kLoopback;
  if (req.w[kHdSrcNa] != kNaLocal) {
    client = 0;
    CDR_CNTRL* lan = CST_Record();
    CstBlock* blk = lan ? static_cast<CstBlock*>(lan->priv) : nullptr;
    inet::Addr a{};
    if (blk && blk->sock >= 0 && inet::peer_addr(blk->sock, &a) == 0) client = a.ip;
  }
  if (client == 0) return false;
  if ((client >> 24) == 127) return (ip >> 24) == 127;
  return ip == client;
}

void voidRegisterFault(uint32_t code, const char* text, const char* file, uint32_t line, uint32_t reporter,
                       TslSocketState* ss) {
  if (code >= kLimiterFirst && code <= kLimiterLast && ss) {
    auto& row = ss->limit[code & 0xFF];
    ++row.count;
    uint64_t now = TDR_ToU64(bigtimeTDR_ReadBigtimer());
    if (now < row.next) return;
    row.next = now + 1'000'000;
    char t[80];
    if (std::strlen(text) <= 54)
      std::snprintf(t, sizeof t, "cnt=%u,%s", row.count, text);
    else
      std::snprintf(t, sizeof t, "%s", text);
    row.count = 0;
    voidBAS_RegisterFault_Internal(reporter, 0, code, 2, file, line, t, int32_t(kTslTimeout), kCptBiteMan);
    if (code == kTslPeerClosed || code == kTslSend || code == kTslWrongLength || code == kTslBadSync ||
        code == kTslTxFull)
      if (TslLink* l = OwnLink()) exTSS_sendEvent(l, code);
    return;
  }
  voidBAS_RegisterFault_Internal(reporter, 0, code, 2, file, line, text, int32_t(kTslTimeout), kCptBiteMan);
  os::delay(250);
}

// Records of an earlier start (a restart inside the program, tests): its processes are gone.
static void FreeRecords() {
  for (uint32_t i = 0; tss_cntrlptr && i < g_nLinks; ++i) {
    delete[] tss_cntrlptr[i].ss->buffer;
    delete tss_cntrlptr[i].ss;
  }
  delete[] tss_cntrlptr;
  delete[] g_Master.table;
  tss_cntrlptr = nullptr;
  g_Master = TslMaster{};
  tsd_masterslave = nullptr;
  g_Rest = CLinkRest{};
}

uint32_t exTS_INIT_TESSALINE(uint32_t master, uint32_t slots, uint32_t links, uint32_t, uint32_t priority) {
  FreeRecords();
  g_nLinks = links;
  TslMaster& m = g_Master;
  m.component = master;
  m.kind = kTslKindStart;
  m.name = "TessalineDriver";
  m.faultFlag = 0;
  m.resTimeout = kTslTimeout;
  m.cmdTimeout = kTslTimeout;
  m.fixed1 = 1;
  m.links = links;
  m.open = &exTSM_openConnection;
  m.terminate = &exTSM_terminate;
  m.pid = os::create_process(os::ProcType::Prioritized, "task_tsm_master", &task_tsm_master, 1024, int(priority));
  if (uint32_t r = exKOS_RegisterTask(master, m.pid); r != 0) {
    StartFault(r, "Error in exKOS_RegisterTaskAndMemorySize", __LINE__);
    return r;
  }
  m.segment = exKOS_CreateMemorySegment(slots);
  // Records live for the whole run.
  m.table = new TslRow[links + 1]{};
  tss_cntrlptr = new TslLink[links]{};
  for (uint32_t i = 0; i < links; ++i) {
    TslLink& l = tss_cntrlptr[i];
    static_cast<TsdRecord&>(l) = m;
    l.component = master + 1 + i;
    l.faultFlag = 0;
    l.master = master;
    l.cmdTimeout = m.cmdTimeout;
    l.index = i;
    l.rxSegment = exKOS_CreateMemorySegment(slots);
    l.txSegment = exKOS_CreateMemorySegment(slots);
    l.rxBlock.text = "Fault RX";
    l.txBlock.text = "Fault TX";
    m.table[i] = {&l, 0, kNaUnset, kCptUnset, 0};
    l.ss = new TslSocketState;
    TslSocketState* ss = l.ss;
    ss->buffer = new uint8_t[kTslMaxFrame];
    ss->rxPid = os::create_process(os::ProcType::Prioritized, "task_tss_rx", &task_tss_rx, 4096, int(priority) + 1);
    ss->txPid = os::create_process(os::ProcType::Prioritized, "task_tss_tx", &task_tss_tx, 4096, int(priority) + 1);
    KOS_SetClosed(ss->txPid, true);   // until its link is opened
    KOS_MarkInterface(l.component);
    // The transmit task first: messages to the link component reach it.
    if (uint32_t r = exKOS_RegisterTask(l.component, ss->txPid); r != 0) {
      StartFault(r, "Error in exKOS_RegisterTaskAndMemorySize", __LINE__);
      return r;
    }
    if (uint32_t r = exKOS_RegisterTask(l.component, ss->rxPid); r != 0) {
      StartFault(r, "Error in exKOS_AddTask", __LINE__);
      return r;
    }
    std::string idx = std::to_string(i), back;
    for (os::Pid pid : {ss->rxPid, ss->txPid}) {
      if (!os::set_env(pid, "TSL", idx.c_str()) || !os::get_env(pid, "TSL", back) || back != idx) {
        StartFault(kTslEnv, "Error from call 'set_envp'", __LINE__);
        return kTslEnv;
      }
    }
  }
  m.table[links] = {nullptr, 0, 0, 0, 0};
  os::start(m.pid);
  return 0;
}

uint32_t exTSM_terminate(TslMaster* m) {
  voidTSD_SendFaultMessage(m, kTslNotSupported, 3, __LINE__, __FILE__, "func: Terminate is not supported");
  return kTslNotSupported;
}

// Nothing of an open that fails before it starts the link's tasks stays: its sockets are closed,
// the link is not configured, and a replay source told of its connection is told of its end.
static void UndoOpen(TslLink* l) {
  TslSocketState* ss = l->ss;
  const bool connected = ss->state == CLIENT_TCP && ss->dataSock >= 0;
  CloseSock(ss->dataSock);
  CloseSock(ss->listenSock);
  ss->state = NOT_CONFIGURED;
  if (connected) ClientDisConnected();
}

uint32_t exTSM_openConnection(TslMaster* m, const typSTANDARDMESSAGEHEADER* req, const uint8_t* open,
                              TslLink* l) {
  TslSocketState* ss = l->ss;
  if (ss->listenSock >= 0 && ss->dataSock >= 0) return kTslBothSockets;
  l->role = KOS_Get32(open + 4);
  l->addr = KOS_Get32(open + 8);
  l->port = KOS_Get32(open + 12) & 0xFFFF;
  l->transport = KOS_Get32(open + 16);
  for (uint32_t i = 0; i < kRtWords; ++i) {
    l->route[i] = KOS_Get32(open + 20 + 4 * i);
    l->filter[i] = KOS_Get32(open + 68 + 4 * i);
  }
  l->budget = KOS_Get32(open + 64);
  l->reqNa = req->w[kHdSrcNa];
  l->reqCpt = req->w[kHdSrcCpt];
  l->reqInv = req->w[kHdInvoke];
  tsd_masterslave = l;
  ss->port = l->port;
  ss->addr = l->addr;
  l->stcp = StcpState{};
  l->stcp.peerNa = kNaUnset;
  l->stcp.window = 4;
  if (ss->queued != 0) TSL_FAULT(kTslTxWaiting, "Msg in tx buffer must be Zero");
  std::memset(ss->limit, 0, sizeof ss->limit);
  ss->lastError = 0;
  uint32_t r = CheckIfExist(l);
  if (r == 0) {
    bool client = l->addr != 0;
    if (l->port == 0 || (l->role != 0 && l->role != 1) || l->role != (client ? 1u : 0u)) {
      ss->state = NOT_CONFIGURED;
      r = kTslNoMode;
    } else if (l->transport == 1) {
      ss->state = client ? CLIENT_TCP : SERVER_INIT;
      r = client ? ConfigureClientTCP(l) : ConfigureServerTCP(l);
      if (r == 0 && client) {
        r = exTSS_connectionEstablished(l, 0);
        if (r != 0) voidTSD_SendFaultMessage(l, r, 3, __LINE__, __FILE__, "Error in exTSS_connectionEstablished");
      }
    } else if (l->transport == 2) {
      ss->state = client ? CLIENT_UDP : SERVER_UDP;
      r = client ? ConfigureClientUDP(l) : ConfigureServerUDP(l);
      // Where a server is bound is known once it is; nothing was read there yet.
      if (r == 0 && !client)
        if (const TslLink* o = OwnPeer(l)) r = Clash(l, o->component);
    } else {
      ss->state = NOT_CONFIGURED;
      r = kTslNoMode;
    }
  }
  if (r != 0) {
    UndoOpen(l);
    voidTSD_SendFaultMessage(m, r, 3, __LINE__, __FILE__,
                             "Did not start tasks for TessalineDriver because of last error");
    return r;
  }
  static const os::SigSel sel[] = {1, kTslSigAnnounce};
  if (void* stale = os::receive_w_tmo(0, sel)) {
    os::free_buf(stale);
    UndoOpen(l);
    voidTSD_SendFaultMessage(m, kTslStaleAnnounce, -1, __LINE__, __FILE__, "Signal is unknown must not occour");
    return kTslStaleAnnounce;
  }
  KOS_SetClosed(ss->txPid, false);
  os::start(ss->rxPid);
  os::start(ss->txPid);
  void* a = os::receive_w_tmo(5000, sel);
  // Looked at once more, and the transmit task held, with nothing in between: a task held here has
  // not announced itself yet, and announces itself to the open that starts it next. The receive
  // task and the sockets go as at a close.
  os::intr_mask();
  if (!a) a = os::receive_w_tmo(0, sel);
  if (!a) {
    KOS_SetClosed(ss->txPid, true);
    os::stop(ss->txPid);
    os::intr_unmask();
    exTSS_terminate(l);
    voidTSD_SendFaultMessage(m, kTslNoAnnounce, -1, __LINE__, __FILE__, "Client is taking time to connect");
    return kTslNoAnnounce;
  }
  os::intr_unmask();
  os::free_buf(a);
  return 0;
}

uint32_t exTSS_sendData(TslLink* l, typKOS_MSG_MEM_REF* msg) {
  TslSocketState* ss = l->ss;
  switch (ss->state) {
    case NOT_CONFIGURED:
      TSL_FAULT(kTslTxNotConfigured, "Driver not configured");
      return kTslTxNotConfigured;
    case SERVER_UDP:
      TSL_FAULT(kTslTxServerUdp, "You can not send in Server UDP");
      return kTslTxServerUdp;
    case SERVER_INIT:
      TSL_FAULT(kTslTxServerInit, "Can not send in state SERVER_INIT");
      return kTslTxServerInit;
    case CLIENT_TCP:
      TSL_FAULT(kTslTxClientTcp, "You can not send in Client TCP");
      return kTslTxClientTcp;
    case LINK_ERROR:
      TSL_FAULT(ss->lastError, "Error already occoured");
      return ss->lastError;
    case SERVER_TCP: {
      if (ss->queued >= kTslMaxQueued) {
        TSL_FAULT(kTslTxFull, "TX buffer is full");
        return kTslTxFull;
      }
      void* b = msg->buffer;
      msg->buffer = nullptr;
      msg->data = nullptr;
      std::memcpy(b, &kTslSigTransmit, 4);
      ++ss->queued;
      os::send(b, ss->rxPid);
      return 0;
    }
    case CLIENT_UDP: {
      uint32_t n = KOS_DataLength(msg->buffer);
      if (ss->udpDrop) {
        // parts of an overflowed datagram are dropped up to its last part
      } else if (ss->udpLen + n <= kTslMaxFrame - 1) {
        if (n) std::memcpy(ss->buffer + ss->udpLen, msg->data, n);
        ss->udpLen += n;
        if (exSTCP_PacketProcessed(&l->stcp, msg) != 0)
          TSL_FAULT(kTslUnknown, "Error in call 'exSTCP_PacketProcessed'");
      } else {
        ss->udpLen = 0;
        ss->udpDrop = true;
        TSL_FAULT(kTslUdpFull, "UDP Buffer is FULL");
      }
      if (KOS_Header(msg->buffer)->w[kHdEnd] != 0xFFFFFFFFu) return ss->udpDrop ? kTslUdpFull : 0;
      bool dropped = ss->udpDrop;
      uint32_t len = ss->udpLen;
      ss->udpLen = 0;
      ss->udpDrop = false;
      if (dropped) return kTslUdpFull;
      return WriteAll(l, ss->buffer, len, true);
    }
    default:
      TSL_FAULT(kTslUnknown, "Unknown error occoured");
      return kTslUnknown;
  }
}

uint32_t exTSS_terminate(TslLink* l) {
  TslSocketState* ss = l->ss;
  uint32_t old = ss->state;
  ss->state = NOT_CONFIGURED;
  // From the stop on the link transmits nothing more: what comes for it is refused until it is
  // opened again, and what came before is taken now, not held until then.
  KOS_SetClosed(ss->txPid, true);
  if (os::current_process() == ss->txPid) DrainQueue(l);
  bool woke = false, failed = false;
  if (ss->dataSock < 0 && ss->listenSock >= 0) {
    ss->wake = 0xFFFF;
    TSL_FAULT(kTslNeverConnected, "In terminate but client never connected");
    woke = true;
    // The accept returns with a connection to where the listen socket was actually bound.
    int s = inet::socket(inet::kStream);
    uint32_t code = 0;
    if (s < 0)
      code = kTslSocket;
    else if (inet::connect(s, {ss->bound.ip ? ss->bound.ip : inet::kLoopback, ss->bound.port}) < 0)
      code = kTslWakeConnect;
    if (s >= 0 && inet::close(s) < 0 && code == 0) code = kTslClose;
    os::delay(12);
    if (code != 0) {
      failed = true;
      TSL_FAULT(code, "Error in call to FakeClient");
    }
  }
  if (ss->dataSock >= 0) {
    if (old == SERVER_UDP) {
      ss->wake = 0xFFFF;
      woke = true;
      int s = inet::socket(inet::kDgram);
      uint8_t w[8];
      KOS_Put32(w, kTslSync);
      KOS_Put32(w + 4, 8);
      uint32_t code = 0;
      if (s < 0) {
        code = kTslSocket;
      } else {
        long n = inet::sendto(s, w, 8, 0, {ss->bound.ip ? ss->bound.ip : inet::kLoopback, ss->bound.port});
        if (n < 0) code = kTslWakeConnect;
        else if (n != 8) code = kTslWakeShort;
        if (inet::close(s) < 0 && code == 0) code = kTslClose;
      }
      os::delay(12);
      if (code != 0) {
        failed = true;
        TSL_FAULT(code, "Error in call to FakeClient");
      }
    }
    // Shut down first: a read blocked on the socket returns before the socket is gone.
    int s = ss->dataSock;
    inet::shutdown(s, inet::kShutBoth);
    ss->dataSock = -2;
    if (inet::close(s) < 0) {
      TSL_FAULT(kTslConnect, (SocketText(s, "Closing Socket failed ")).c_str());
      failed = true;
    }
  }
  if (ss->listenSock >= 0) {
    int s = ss->listenSock;
    inet::shutdown(s, inet::kShutBoth);
    ss->listenSock = -2;
    if (inet::close(s) < 0) {
      TSL_FAULT(kTslConnect, (SocketText(s, "Closing Connection socket failed ")).c_str());
      failed = true;
    }
  }
  ss->addr = 0;
  ss->state = NOT_CONFIGURED;
  ss->lastError = 0;
  ss->port = 0;
  ss->udpLen = 0;
  ss->udpDrop = false;
  os::delay(100);
  if (woke && ss->wake != -1) {
    os::delay(100);
    if (ss->wake != -1) TSL_FAULT(kTslNoWakeAck, "No Response after accept");
  }
  if (ss->queued != 0) {
    os::delay(100);
    if (ss->queued != 0) TSL_FAULT(kTslTxLeft, "Transmit buffer must be Zero");
  }
  ss->wake = 0;
  os::stop(ss->rxPid);
  if (old == CLIENT_TCP) ClientDisConnected();
  if (failed) return kTslClose;
  if (woke && old != SERVER_UDP) return kTslNeverConnected;
  return 0;
}

uint32_t exTSS_dataReceived(TslLink* l, typKOS_MSG_MEM_REF* msg, uint32_t w9, uint32_t w10, uint32_t last) {
  if (l->budget != 0 && l->rxBytes >= l->budget) {
    exKOS_ReleaseMessageMemory(msg);
    return kTsdBudget;
  }
  if (l->route[kRtNa] == kNaUnset || l->route[kRtCpt] == kCptUnset) {
    exKOS_ReleaseMessageMemory(msg);
    voidTSD_SendFaultMessage_withManagement(l, kTsdNoRoute, -1, __LINE__, __FILE__, &l->rxBlock);
    ++l->rxErrors;
    return kTsdNoRoute;
  }
  l->rxBytes += KOS_DataLength(msg->buffer);
  if (l->budget != 0 && l->rxBytes >= l->budget) last = 1;
  typSTANDARDMESSAGEHEADER h{};
  h.w[kHdDstNa] = l->route[kRtNa];
  h.w[kHdDstCpt] = l->route[kRtCpt];
  h.w[kHdSrcNa] = kNaLocal;
  h.w[kHdSrcCpt] = l->component;
  h.w[kHdObject] = l->route[kRtObject];
  h.w[kHdGroup] = l->route[kRtGroup];
  h.w[kHdService] = l->route[kRtService];
  uint32_t& c1 = l->route[kRtC1];
  uint32_t& c2 = l->route[kRtC2];
  switch (l->route[kRtMode]) {
    case 0:
      h.w[kHdInvoke] = w9;
      h.w[kHdEnd] = w10;
      break;
    case 1:
      h.w[kHdInvoke] = c1;
      h.w[kHdEnd] = c2;
      ++c1;
      break;
    case 2:
      h.w[kHdInvoke] = c1;
      h.w[kHdEnd] = last ? 0xFFFFFFFFu : c2;
      c2 = last ? 0 : c2 + 1;
      break;
    case 3:
      h.w[kHdInvoke] = c1;
      h.w[kHdEnd] = last ? (c2 | 0x80000000u) : (c2 & 0x7FFFFFFFu);
      c2 = last ? 0 : c2 + 1;
      break;
    default:
      exKOS_ReleaseMessageMemory(msg);
      voidTSD_SendFaultMessage_withManagement(l, kTsdBadMode, -1, __LINE__, __FILE__, &l->rxBlock);
      ++l->rxErrors;
      return kTsdBadMode;
  }
  uint32_t r = exKOS_SendMessageIntern(msg, &h, 0, int32_t(l->resTimeout), 0);
  if (r != 0) {
    exKOS_ReleaseMessageMemory(msg);
    voidTSD_SendFaultMessage_withManagement(l, r, -1, __LINE__, __FILE__, &l->rxBlock);
    ++l->rxErrors;
    return r;
  }
  ++l->rxFrames;
  return 0;
}

namespace {
uint32_t Notify(TslLink* l, uint32_t object, uint32_t group, const uint8_t* data, uint32_t len) {
  typKOS_MSG_MEM_REF ref{};
  uint32_t r = exKOS_ReserveMessageMemory(&ref, len, l->segment, int32_t(l->resTimeout));
  if (r != 0) {
    voidTSD_SendFaultMessage(l, r, -1, __LINE__, __FILE__, "Error in call 'exKOS_ReserveMessageMemory'");
    return r;
  }
  if (len) std::memcpy(ref.data, data, len);
  typSTANDARDMESSAGEHEADER h{{l->reqNa, l->reqCpt, kNaLocal, l->component, 0, 0, object, group, kSvcNotify,
                              l->reqInv, 0xFFFFFFFFu}};
  r = exKOS_SendMessageIntern(&ref, &h, 0, int32_t(l->resTimeout), 0);
  if (r != 0) {
    exKOS_ReleaseMessageMemory(&ref);
    voidTSD_SendFaultMessage(l, r, -1, __LINE__, __FILE__, "Error in call 'exKOS_SendMessageIntern'");
  }
  return r;
}
}  // namespace

uint32_t exTSS_connectionEstablished(TslLink* l, uint32_t group) {
  uint8_t d[16];
  KOS_Put32(d, l->role);
  KOS_Put32(d + 4, l->addr);
  KOS_Put32(d + 8, l->port);
  KOS_Put32(d + 12, l->transport);
  return Notify(l, 0x02100002, group, d, 16);
}

uint32_t exTSS_sendEvent(TslLink* l, uint32_t code) { return Notify(l, 0x02100005, code, nullptr, 0); }
