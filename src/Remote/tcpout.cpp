/*
 * Collects answers in a segment buffer, sends them over a non-blocking socket and queues what the
 * socket does not take. Answer text goes through MoveOutbufferDoIt into the buffer and on to
 * Transmit, while service requests and status bytes skip the buffer through SendDirect.
 * ProcessLoop calls Flush after each wait to move the queue on. A lost or stalled connection ends
 * in Shut, after which sending does nothing and WakeInput may release the reading side.
 */
#include "Remote/tcpout.h"

#include <cstdio>
#include <cstring>

#include "OSLayer/timeout.h"
#include "Remote/state.h"
#include "MeasuredData/trace.h"
#include "inet/inet.h"

uint32_t CSocketScpiOut::m_ulStallMs = 10000;
// Limit for unsent bytes, 1048576; going beyond it closes the connection.
size_t CSocketScpiOut::m_nQueueMax = 1u << 20;
uint32_t CSocketScpiOut::m_ulDrainQuietMs = 2000;
uint32_t CSocketScpiOut::m_ulDrainMs = 10000;
size_t CSocketScpiOut::m_nDrainMax = 16u << 20;

namespace {

const uint32_t kAnySignal[] = {0};

// Query codes whose answer clears EXTension change bits, and the bits in the order cleared.
struct ExtClear {
  const uint16_t* codes;
  size_t count;
  const uint16_t* bits;
  size_t bitCount;
};
constexpr uint16_t kAllCodes[] = {0x4B};
constexpr uint16_t kAllBits[] = {0x0001, 0x0002, 0x0004, 0x0100, 0x0200, 0x0400, 0x4000, 0x1000, 0x2000};
constexpr uint16_t kMemCodes[] = {0x84};
constexpr uint16_t kMemBits[] = {0x1000, 0x2000};
constexpr uint16_t kAudioCodes[] = {0x10, 0x11, 0x1F, 0x9C, 0x9D, 0xA3, 0xCD};
constexpr uint16_t kAudioBits[] = {0x0100};
constexpr uint16_t kRxCodes[] = {0x99, 0x9A, 0xA4, 0xA7, 0xAB, 0xB0, 0xB1, 0xB3, 0xB5, 0xB7, 0xB8,
                                 0xB9, 0xBA, 0xBB, 0xD7, 0xD8, 0xD9, 0xDB, 0xDD, 0xDE, 0xE2, 0xE6,
                                 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEF, 0x106, 0x10D, 0x10E};
constexpr uint16_t kRxBits[] = {0x0001};
constexpr uint16_t kFScanCodes[] = {0xA8, 0xA9, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC4, 0xC5};
constexpr uint16_t kFScanBits[] = {0x0002};
constexpr uint16_t kLevelCodes[] = {0xBC};
constexpr uint16_t kLevelBits[] = {0x0004};
constexpr uint16_t kMScanCodes[] = {0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xD3, 0xD4};
constexpr uint16_t kMScanBits[] = {0x0200};
constexpr uint16_t kPScanCodes[] = {0xAC, 0xAD, 0xAE, 0xAF, 0xD1, 0xD2};
constexpr uint16_t kPScanBits[] = {0x4000};

// The counts come from sizeof, so both arguments must be real arrays, not pointers.
#define KZ_EXT_ROW(c, b) {c, sizeof(c) / sizeof(c[0]), b, sizeof(b) / sizeof(b[0])}
constexpr ExtClear kExtClear[] = {
    KZ_EXT_ROW(kAllCodes, kAllBits),     KZ_EXT_ROW(kMemCodes, kMemBits),     KZ_EXT_ROW(kAudioCodes, kAudioBits),
    KZ_EXT_ROW(kRxCodes, kRxBits),       KZ_EXT_ROW(kFScanCodes, kFScanBits), KZ_EXT_ROW(kLevelCodes, kLevelBits),
    KZ_EXT_ROW(kMScanCodes, kMScanBits), KZ_EXT_ROW(kPScanCodes, kPScanBits),
};
#undef KZ_EXT_ROW

// Null means the query leaves the EXTension bits alone.
const ExtClear* FindExtClear(COMMAND_MODE_TYPE code) {
  for (const ExtClear& row : kExtClear)
    for (size_t i = 0; i < row.count; ++i)
      if (row.codes[i] == code) return &row;
  return nullptr;
}

uint64_t NowMs() { return CTimeout::TicksToUs(CTimeout::GetTime()) / 1000; }

}  // namespace

CSocketScpiOut::CSocketScpiOut() = default;

CSocketScpiOut::~CSocketScpiOut() = default;

long CSocketScpiOut::Init(long lSocket) {
  m_nSocket = static_cast<int32_t>(lSocket);
  AllocNewBuffer();
  return 0;
}

uint32_t CSocketScpiOut::CreateProcess(int prio, bool mayRefuse) {
  const uint32_t pid =
      mayRefuse ? os::try_create_process_fn("Generic", [this] { ProcessLoop(); }, prio)
                : os::create_process_fn(os::ProcType::Prioritized, "Generic", [this] { ProcessLoop(); }, prio);
  // A pid of 0 means no process was created, so there is nothing to register. The process uses
  // this object, which must therefore outlive it.
  if (pid != 0) RegisterHandler(this, pid);
  return pid;
}

// The generic loop of a handler's process, with one addition: while bytes wait for the socket,
// the process looks again every few milliseconds.
void CSocketScpiOut::ProcessLoop() {
  for (;;) {
    void* buf;
    // Three waits: a short one while bytes are unsent, one until the quiet time after Shut has
    // passed, and an unlimited one otherwise.
    if (Unsent() > 0) {
      buf = os::receive_w_tmo(kRetryMs, kAnySignal);
    } else if (m_bShut && !m_bWakeDone) {
      const uint64_t now = NowMs(), at = m_ullShutAt + m_ulDrainQuietMs;
      // Shut at 5000 with a quiet time of 2000, seen at 5500, waits 1500 ms. The comparison keeps
      // the unsigned difference from wrapping once the time has passed.
      buf = os::receive_w_tmo(now >= at ? 0 : uint32_t(at - now), kAnySignal);
    } else {
      buf = os::receive(kAnySignal);
    }
    if (buf != nullptr) {
      if (os::is_object(buf)) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(buf));
      else os::free_buf(buf);
    }
    Flush();
    WakeInput();
  }
}

long CSocketScpiOut::Dispatcher(CSignal* pSig) {
  if (pSig->GetSigNoRoot() == SIG_OUT_STOP) {
    // Nothing more leaves once the session stops.
    m_bStopped = true;
    ResetBuffer();
    m_Queue.clear();
    m_nQueueHead = 0;
  }
  return CScpiOut::Dispatcher(pSig);
}

void CSocketScpiOut::CmdProcessed(COMMAND_MODE_TYPE code, unsigned char query) {
  if (!query) return;
  const ExtClear* row = FindExtClear(code);
  auto* pState = dynamic_cast<CVN460State*>(m_pState);
  if (row == nullptr || pState == nullptr) return;
  // Clears one bit per request, in table order: code 0x84 clears 0x1000, then 0x2000.
  for (size_t i = 0; i < row->bitCount; ++i) pState->SetResetStatExtBit(0, row->bits[i], 0);
}

// ---- status byte and service request ----

void CSocketScpiOut::SetStatusbyte(long stb) {
  // Reacts to the request bit rising. From 0x00, 0x44 triggers and a following 0x54 does not; once
  // OutputStatusbyte has dropped the bit, 0x54 triggers again. While an answer is under way the
  // request is held, so that it does not land inside the answer.
  if ((stb & kStbRqs) && !(m_nStatusbyte & kStbRqs)) {
    if (m_nOutputState == 0) SendDirect("&SRQ", 4);
    else m_nSrqPending = 1;
  }
  m_nStatusbyte = static_cast<int32_t>(stb);
}

void CSocketScpiOut::SetStatusbyteLeaveRsv(long stb) {
  // Keeps the stored request bit and takes the rest: stored 0x04 with a new 0x50 gives 0x10.
  m_nStatusbyte = (m_nStatusbyte & kStbRqs) | static_cast<int32_t>(stb & ~static_cast<long>(kStbRqs));
}

void CSocketScpiOut::OutputStatusbyte() {
  const int v = m_nStatusbyte & 0xFF;
  // Three digits with leading zeros: 0x44 is 68 and goes out as &068.
  const char text[4] = {'&', static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                        static_cast<char>('0' + v % 10)};
  SendDirect(text, 4);
  // Reporting the byte uses up the request, so the next SetStatusbyte with the bit set counts as
  // new.
  m_nStatusbyte &= ~static_cast<int32_t>(kStbRqs);
}

void CSocketScpiOut::ClearMessageAvailable() {
  // Changes the register directly instead of by request. The change comes back to this object
  // through SetStb or SetStbLeaveRsv.
  if (m_pState != nullptr) m_pState->setstatusbit(REG_STB, kStbMessageAvailable, 0);
}

// ---- answers ----

void CSocketScpiOut::MoveOutbufferDoIt(const char* text, long length, Boolean newPart, CTrace* trace) {
  if (length <= 0) return;
  // Remembered before anything is added, because the first part takes no separator and is the one
  // that sets message available. Parts 1 and 20 become 1;20 with a length of 4.
  const bool bWasEmpty = m_nAnswerLength == 0;
  if (!bWasEmpty && newPart) {
    AddCharacter(';');
    ++m_nAnswerLength;
  }
  if (trace != nullptr) AddTraceData(trace, length);
  else AddMem(text, length);
  if (bWasEmpty && m_pState != nullptr) m_pState->setstatusbit(REG_STB, kStbMessageAvailable, 1);
  m_nAnswerLength += static_cast<int32_t>(length);
}

void CSocketScpiOut::Output() {
  AddCharacter('\r');
  AddCharacter('\n');
  // A held request follows the finished answer in the same buffer, on a line of its own.
  if (m_nSrqPending) {
    AddMem("&SRQ\r\n", 6);
    m_nSrqPending = 0;
  }
  SendBuffer();
  m_nAnswerLength = 0;
  ClearMessageAvailable();
}

void CSocketScpiOut::Reset() {
  // Drops what is still in the segment buffer. Segments already passed to Transmit are not called
  // back.
  ResetBuffer();
  m_nAnswerLength = 0;
  ClearMessageAvailable();
  // A service request held for the discarded answer goes out now, as it would while idle.
  if (m_nSrqPending) {
    SendDirect("&SRQ", 4);
    m_nSrqPending = 0;
  }
}

// ---- buffers ----

void CSocketScpiOut::AllocNewBuffer() { m_nBufferLength = 0; }

void CSocketScpiOut::SendBuffer() {
  if (m_nBufferLength == 0) return;
  Transmit(m_acBuffer, static_cast<size_t>(m_nBufferLength));
  AllocNewBuffer();
}

void CSocketScpiOut::ResetBuffer() { m_nBufferLength = 0; }

void CSocketScpiOut::AddCharacter(long c) {
  // A full segment is sent when the next byte needs room, not when it fills up.
  if (m_nBufferLength >= kSegment) SendBuffer();
  m_acBuffer[m_nBufferLength++] = static_cast<char>(c);
}

void CSocketScpiOut::AddMem(const char* text, long length) {
  // Splits long text across segments: with 10 bytes free, 25 bytes fill the 10, send the segment
  // and continue with 15.
  while (length > 0) {
    if (m_nBufferLength >= kSegment) SendBuffer();
    long n = kSegment - m_nBufferLength;
    if (n > length) n = length;
    std::memcpy(m_acBuffer + m_nBufferLength, text, static_cast<size_t>(n));
    m_nBufferLength += static_cast<int32_t>(n);
    text += n;
    length -= n;
  }
}

void CSocketScpiOut::AddTraceData(CTrace* trace, long length) {
  while (length > 0) {
    if (m_nBufferLength >= kSegment) SendBuffer();
    long n = kSegment - m_nBufferLength;
    if (n > length) n = length;
    // Reads straight into the free part of the segment, which spares a second buffer for long
    // traces.
    trace->ReadElements(reinterpret_cast<uint8_t*>(m_acBuffer + m_nBufferLength), static_cast<uint32_t>(n), true);
    m_nBufferLength += static_cast<int32_t>(n);
    length -= n;
  }
}

long CSocketScpiOut::SendDirect(const char* text, long length) {
  // The limit of 46 leaves room for the line end in the 48 bytes of line.
  if (length < 0 || length > 46) return -1;
  if (m_bShut || m_bStopped || m_nSocket < 0) return -2;
  char line[48];
  std::memcpy(line, text, static_cast<size_t>(length));
  line[length] = '\r';
  line[length + 1] = '\n';
  Transmit(line, static_cast<size_t>(length) + 2);
  // Transmit can itself shut the connection, so the flag is checked again.
  return m_bShut ? -2 : length;
}

// ---- the socket ----

void CSocketScpiOut::Transmit(const char* data, size_t length) {
  if (m_bShut || m_bStopped || m_nSocket < 0 || length == 0) return;
  size_t sent = 0;
  // Bytes that already wait go first.
  if (Unsent() == 0) {
    const long r = inet::send(m_nSocket, data, length, inet::kMsgDontWait);
    if (r > 0) sent = static_cast<size_t>(r);
    else if (r < 0 && inet::error() != inet::kEWOULDBLOCK) {
      // The connection is gone; the input process notices and closes the session.
      Shut();
      return;
    }
    if (sent == length) return;
    // Starts the stall clock, as the queue is about to become non-empty.
    m_ullStallStart = NowMs();
  }
  // Example: with 1048000 bytes waiting, 1000 more make 1049000, above 1048576, and the connection
  // is shut.
  if (Unsent() + (length - sent) > m_nQueueMax) {
    os::log("scpi: client on socket %d takes no answers, connection closed", m_nSocket);
    Shut();
    return;
  }
  if (m_nQueueHead > 0 && m_nQueueHead == m_Queue.size()) {
    m_Queue.clear();
    m_nQueueHead = 0;
  }
  m_Queue.insert(m_Queue.end(), data + sent, data + length);
}

void CSocketScpiOut::Flush() {
  if (Unsent() == 0 || m_bShut) return;
  const long r = inet::send(m_nSocket, m_Queue.data() + m_nQueueHead, Unsent(), inet::kMsgDontWait);
  if (r < 0 && inet::error() != inet::kEWOULDBLOCK) {
    Shut();
    return;
  }
  if (r > 0) {
    m_nQueueHead += static_cast<size_t>(r);
    // Any progress restarts the clock, so a slow client that keeps reading is not cut off.
    m_ullStallStart = NowMs();
    if (m_nQueueHead == m_Queue.size()) {
      m_Queue.clear();
      m_nQueueHead = 0;
    } else if (m_nQueueHead > m_nQueueMax / 2) {
      m_Queue.erase(m_Queue.begin(), m_Queue.begin() + static_cast<long>(m_nQueueHead));
      m_nQueueHead = 0;
    }
    return;
  }
  if (NowMs() - m_ullStallStart >= m_ulStallMs) {
    os::log("scpi: client on socket %d read nothing for %u ms, connection closed", m_nSocket, m_ulStallMs);
    Shut();
  }
}

// Ends the answers: the end of the connection follows what the host already holds. The socket
// stays open for reading, since a close with the client's bytes unread would reset the
// connection and destroy those answers on their way; the input process takes what still comes
// (CSocketScpiIn::Drain) and then closes the session.
void CSocketScpiOut::Shut() {
  m_bShut = true;
  // Start of the quiet time that ProcessLoop and WakeInput measure.
  m_ullShutAt = NowMs();
  m_Queue.clear();
  m_nQueueHead = 0;
  ResetBuffer();
  if (m_nSocket >= 0) inet::shutdown(m_nSocket, inet::kShutWrite);
}

void CSocketScpiOut::WakeInput() {
  if (!m_bShut || m_bWakeDone || NowMs() - m_ullShutAt < m_ulDrainQuietMs) return;
  // Set even if the read side is left alone below, so this runs once and ProcessLoop returns to
  // its unlimited wait.
  m_bWakeDone = true;
  // Ending the read side makes a blocked receive in the input process return. It is skipped when
  // draining has been taken up or the session is stopped.
  if (m_bInputWaits && !m_bDrainTaken && !m_bStopped && m_nSocket >= 0) inet::shutdown(m_nSocket, inet::kShutRead);
}
