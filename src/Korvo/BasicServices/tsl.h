// The link driver: protocol components joined to a peer program over plain TCP or UDP sockets.
// A frame {sync word, length in words, payload} received on a link becomes the data of one
// message along the route its opener chose; a message sent to a link component leaves as its
// data (TCP frame, or part of a UDP datagram). One master component opens, closes and lists the
// links; each link has a receive task and a transmit task.
#pragma once

#include <cstdint>

#include "Korvo/OS/kos.h"
#include "inet/inet.h"
#include "kernel/os.h"

inline constexpr uint32_t kTslSync = 0xFB746572u;
inline constexpr uint32_t kTslMinFrame = 24, kTslMaxFrame = 65000, kTslResyncLimit = 614400;
inline constexpr uint32_t kTslOpenBytes = 112, kTslStatusBytes = 196;
inline constexpr uint32_t kTslKindStart = 513, kTslKindRunning = 2;
inline constexpr uint32_t kTslTimeout = 5'000'000;
inline constexpr uint32_t kTslSigAnnounce = 0x1A88, kTslSigTransmit = 0x1B4B;
inline constexpr uint32_t kTslMaxQueued = 16;
inline constexpr uint32_t kStcpObject = 0x02170000, kStcpAck = 0x02170001;

// Link states.
enum : uint32_t {
  NOT_CONFIGURED = 0, SERVER_UDP = 1, CLIENT_UDP = 2, SERVER_INIT = 3, SERVER_TCP = 4, CLIENT_TCP = 5,
  LINK_ERROR = 6
};

// Fault codes.
inline constexpr uint32_t kTsdRefused = 0x02100000, kTsdUnknownCmd = 0x02100001, kTsdNoOpenOp = 0x02100004,
                          kTsdListCount = 0x02100005, kTsdNotOpen = 0x02100100, kTsdNoFreeLink = 0x02100106,
                          kTsdWrongSource = 0x02100202, kTsdBadMode = 0x02100205, kTsdSequence = 0x0210020D,
                          kTsdBudget = 0x0210020E, kTsdNoRoute = 0x0210020F, kTsdStcpBase = 0x02100300;
inline constexpr uint32_t kTslConnect = 0x02100203, kTslSocket = 0x02100401, kTslWakeConnect = 0x02100402,
                          kTslListen = 0x02100403, kTslBind = 0x02100404, kTslAccept = 0x02100405,
                          kTslClose = 0x02100406, kTslNotSupported = 0x02100407, kTslNeverConnected = 0x02100408,
                          kTslNoSocket = 0x02100409, kTslNoWakeAck = 0x0210040A, kTslEnv = 0x0210040B,
                          kTslBothSockets = 0x0210040C, kTslNoMode = 0x0210040D, kTslPeerClosed = 0x0210040F,
                          kTslPeerClosedTx = 0x02100410, kTslSend = 0x02100411, kTslRecv = 0x02100412,
                          kTslTxNotConfigured = 0x02100413, kTslTxClientTcp = 0x02100414,
                          kTslTxServerUdp = 0x02100415, kTslUnknown = 0x02100416, kTslWrongLength = 0x02100417,
                          kTslBadSync = 0x02100418, kTslUnwanted = 0x02100419, kTslStaleAnnounce = 0x0210041A,
                          kTslNoAnnounce = 0x0210041B, kTslServerPortUsed = 0x0210041D,
                          kTslAddrPortUsed = 0x0210041E, kTslReuse = 0x0210041F, kTslNoDelay = 0x02100420,
                          kTslTxFull = 0x02100421, kTslTxWaiting = 0x02100424, kTslTxLeft = 0x02100425,
                          kTslTxServerInit = 0x02100426, kTslFlush = 0x02100427, kTslUdpZero = 0x02100428,
                          kTslUdpNothing = 0x02100429, kTslUdpLength = 0x0210042A, kTslUdpFull = 0x0210042B,
                          kTslWakeShort = 0x0210042C, kTslNoError = 0x0210042D;

struct TsdLimiter {
  uint32_t count;
  uint64_t next;   // big timer, microseconds
  const char* text;
};

struct TslLink;
using TslTransmit = uint32_t (*)(TslLink*, typKOS_MSG_MEM_REF*);
using TslOp = uint32_t (*)(TslLink*);

// Transmit flow control of one link.
struct StcpState {
  TslLink* back;
  uint32_t peerNa, peerCpt, expected, acks, window, base;
  TsdLimiter* block;
  TslTransmit transmit;
};

// What the master and the links share for replies and fault reports.
struct TsdRecord {
  uint32_t component;
  uint32_t kind;
  const char* name;
  uint32_t faultFlag;
  uint32_t segment;
  uint32_t resTimeout;
};

struct TslSocketState {
  int listenSock = -2, dataSock = -2;
  uint32_t port = 0, addr = 0;
  volatile uint32_t state = NOT_CONFIGURED;
  uint32_t queued = 0;   // raised by the transmit task, lowered by the receive task
  uint32_t lastError = 0;
  inet::Addr peer{};
  inet::Addr bound{};   // where the listen or server socket was actually bound
  volatile int32_t wake = 0;
  uint8_t* buffer = nullptr;
  uint32_t udpLen = 0;
  bool udpDrop = false;   // an overflowed datagram: its parts are dropped up to the last one
  os::Pid rxPid = 0, txPid = 0;
  struct {
    uint64_t next;
    uint32_t count;
  } limit[49]{};
};

// Route and filter words.
enum : uint32_t { kRtNa = 0, kRtCpt, kRtObject, kRtGroup, kRtService, kRtMode, kRtC1, kRtC2, kRtRes1, kRtRes2,
                  kRtTimeout, kRtWords };

struct TslLink : TsdRecord {
  StcpState stcp;
  uint32_t master;
  uint32_t rxSegment, txSegment;
  uint32_t cmdTimeout;
  uint32_t role, addr, port, transport;
  uint32_t route[kRtWords];
  uint32_t budget;
  uint32_t filter[kRtWords];
  uint32_t rxBytes, rxFrames, rxErrors;
  uint32_t txReserved, txPackets, txErrors;
  TsdLimiter rxBlock, txBlock;
  uint32_t reqNa, reqCpt, reqInv;
  uint32_t (*terminate)(TslLink*);
  TslTransmit sendData;
  uint32_t (*statusData)(TslLink*, uint32_t* size);
  TslOp reset;
  uint32_t (*reopen)(TslLink*, const typSTANDARDMESSAGEHEADER*, const uint8_t*);
  TslSocketState* ss;
  uint32_t index;
};

struct TslRow {
  TslLink* link;
  uint32_t open;
  uint32_t closeNa, closeCpt, closeInv;
};

struct TslMaster : TsdRecord {
  uint32_t cmdTimeout;
  uint32_t fixed1;
  uint32_t links;
  TslRow* table;
  uint32_t (*open)(TslMaster*, const typSTANDARDMESSAGEHEADER*, const uint8_t*, TslLink*);
  uint32_t (*terminate)(TslMaster*);
  os::Pid pid;
};

// Start-up and the master's operations.
uint32_t exTS_INIT_TESSALINE(uint32_t master, uint32_t slots, uint32_t links, uint32_t, uint32_t priority);
uint32_t exTSM_openConnection(TslMaster* m, const typSTANDARDMESSAGEHEADER* req, const uint8_t* open,
                              TslLink* link);
uint32_t exTSM_terminate(TslMaster* m);
// Link operations.
uint32_t exTSS_sendData(TslLink* l, typKOS_MSG_MEM_REF* msg);
uint32_t exTSS_terminate(TslLink* l);
uint32_t exTSS_dataReceived(TslLink* l, typKOS_MSG_MEM_REF* msg, uint32_t w9, uint32_t w10, uint32_t last);
uint32_t exTSS_connectionEstablished(TslLink* l, uint32_t group);
uint32_t exTSS_sendEvent(TslLink* l, uint32_t code);
void voidRegisterFault(uint32_t code, const char* text, const char* file, uint32_t line, uint32_t reporter,
                       TslSocketState* ss);
uint32_t uintGetLastError(int sock);

// Command interface.
void voidTSM_startCmdInterface(TslMaster* m);
void voidTSS_startCmdInterface(TslLink* l);
void voidTSD_SendConfirmation(TsdRecord* rec, typKOS_MSG_MEM_REF* reply, const typSTANDARDMESSAGEHEADER& req,
                              uint32_t error);
void voidTSD_SendFaultMessage(TsdRecord* rec, uint32_t code, int32_t severity, uint32_t line, const char* file,
                              const char* text);
void voidTSD_SendFaultMessage_withManagement(TsdRecord* rec, uint32_t code, int32_t severity, uint32_t line,
                                             const char* file, TsdLimiter* block);
// Flow control.
uint32_t exSTCP_IncomingPacket(StcpState* st, typKOS_MSG_MEM_REF* msg, TslLink* l);
uint32_t exSTCP_PacketProcessed(StcpState* st, typKOS_MSG_MEM_REF* msg);
void voidSTCP_SendFaultMessage_withManagement(StcpState* st, uint32_t result, uint32_t line);

// Callbacks of the replay link source: a TCP client link connected and ended.
void ClientConnected();
void ClientDisConnected();

// Where frame reading takes its bytes from and where it reports.
class TslReader {
 public:
  virtual ~TslReader() = default;
  // Exactly n bytes: 0, or the code of what ended the stream.
  virtual uint32_t Read(uint8_t* p, uint32_t n) = 0;
  // What has come, up to n bytes, without taking it (waits for the first byte): 0 with `got`
  // set, or the code of what ended the stream. A reader that cannot look ahead gives none.
  virtual uint32_t Peek(uint8_t*, uint32_t, uint32_t& got) {
    got = 0;
    return 0;
  }
  virtual void Fault(uint32_t code, const char* text) = 0;
};

// The next frame head of a stream; after a bad sync word or a too-long length the search goes on
// byte by byte (scanning what has come a buffer at a time, where the reader can look ahead), past
// kTslResyncLimit bytes too, for as long as the stream lasts. 0 with `length` in 24..65000 (a
// multiple of 4), or the code that ended it (24 for a too-short length: that head is dropped).
uint32_t TSL_NextHead(TslReader& r, uint32_t& length);
// A received datagram of n bytes, n its whole size (the buffer may hold less: only the head is
// read): 0 when it is one frame of 24..65000 bytes and exactly its length word, else the link's
// error.
uint32_t TSL_CheckDatagram(const uint8_t* d, uint32_t n);

// The links' rest, in time: once the links together have received for kTslRunUs, they all rest
// kTslRestUs, so a pour leaves the processes below them the same share of the processor whatever
// a byte costs (frame size, build, host load). A pause as long as a rest in which the links waited
// for their peers counts as one; a wait of the links for the processor (a loaded host) does not.
inline constexpr uint64_t kTslRunUs = 10'000, kTslRestUs = 10'000;
class CLinkRest {
 public:
  // A link is about to receive at `now` (big timer): until when it waits first (now: not at all).
  // A rest that falls due begins here, for every link.
  uint64_t Until(uint64_t now) {
    if (now < m_nRestEnd) return m_nRestEnd;
    if (m_bWaiting && now >= m_nLast + kTslRestUs) m_nRunStart = now;   // after a pause
    m_bWaiting = false;
    m_nLast = now;
    if (now < m_nRunStart + kTslRunUs) return now;
    m_nRestEnd = now + kTslRestUs;
    m_nRunStart = m_nRestEnd;
    return m_nRestEnd;
  }
  // A link found nothing at `now` and waits for its peer.
  void Waits(uint64_t now) {
    m_bWaiting = true;
    m_nLast = now;
  }

 private:
  uint64_t m_nRunStart = 0, m_nLast = 0, m_nRestEnd = 0;
  bool m_bWaiting = true;   // since start-up
};

// The driver while it runs (tests): the master record, null before start-up.
TslMaster* TSL_Master();
// Whether a client link to `ip` may be opened by the requester of `req` (the own address, or
// loopback for a requester on loopback, unless any destination is allowed).
bool TSL_DestinationAllowed(uint32_t ip, const typSTANDARDMESSAGEHEADER& req);
// The limiter text "<text> (<n> faults suppressed)", at most 79 characters.
void TSD_LimitedText(char out[80], const char* text, uint32_t count);
