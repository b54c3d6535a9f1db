/*
 * Runs a SCPI session over a serial link by replacing the two channels of the TCP session.
 * StartRS232Session opens one link, registers the session's factory and asks the data container
 * for a client, passing the link's id where a socket number would go. Both channels look the link
 * up by that id, so it must be open before the session is made. Received chunks go straight to the
 * parser; answers collect in a transmit message taken from the link, which is written when it is
 * full or when the answer ends.
 */
#include "Remote/rs232scpi.h"

#include <cstring>

#include "Scpi/parser.h"
#include "Remote/remote.h"
#include "Remote/state.h"
#include "MeasuredData/trace.h"
#include "database/container/datacontainer.h"

namespace {
constexpr uint32_t kLineClear = 0x10008;
struct LineError {
  uint32_t bits;
  E_TYPE type;
};
// -361, -362, -363.
constexpr LineError kLineErrors[] = {{kSccParityError, 50}, {kSccFramingError, 51}, {kSccOverrun, 52}};
}  // namespace

// ---- session ----

CRemote* CRS232ScpiRemote::CreateRemote() { return new CRS232ScpiRemote; }

void CRS232ScpiRemote::init(CDataContainer* pDc, int32_t nSlot, int32_t nSocket, int32_t, int32_t, int32_t,
                            int32_t, int32_t) {
  // The serial channels have to exist before the base init runs. Only a missing one is created, so
  // a repeated init keeps the pair it has.
  if (m_pScpiIn == nullptr) m_pScpiIn = new CRS232ScpiIn;
  if (m_pScpiOut == nullptr) m_pScpiOut = new CRS232ScpiOut;
  CSocketScpiRemote::init(pDc, nSlot, nSocket, 0, 0, 0, 0, 0);
}

// No socket to shut: the line stays.
void CRS232ScpiRemote::OnClose() { CRemote::OnClose(); }

// ---- input ----

void CRS232ScpiIn::MainLoop() {
  m_pRS232 = CRS232::FromId(m_nSocket);
  if (m_pRS232 == nullptr || m_pRemote == nullptr || m_pRemote->newParameter() == nullptr) return;
  m_pRS232->SetRxProcess(this);
  auto* text = reinterpret_cast<unsigned char*>(m_acBuffer);
  for (;;) {
    m_Pace.Idle();
    const long n = m_pRS232->Recv(text, kBufferSize);
    m_Pace.Busy();
    // Unlike on a socket, an empty or failed receive does not end the loop: a serial line has no
    // connection that could close.
    if (n <= 0) continue;
    // A chunk that starts with '$' is not for the parser, whatever follows in it; inside a
    // block's data a '$' is a byte of the block like any other (dropped, the block would lose
    // bytes and swallow the commands behind it instead).
    if (m_acBuffer[0] == '$' && !(m_pParser != nullptr && m_pParser->InBlockData())) continue;
    if (m_pParser != nullptr) m_pParser->ParseString(m_acBuffer, static_cast<unsigned long>(n));
    m_Pace.Pace();
  }
}

// ---- output ----

CRS232ScpiOut::~CRS232ScpiOut() {
  delete m_pTxMsg;
  m_pTxMsg = nullptr;
}

long CRS232ScpiOut::Init(long lLink) {
  m_nSocket = static_cast<int32_t>(lLink);
  m_pRS232 = CRS232::FromId(lLink);
  // Without a link no transmit message is ever taken, and Append and SendMessage then drop their
  // text.
  if (m_pRS232 == nullptr) return -1;
  m_pRS232->SetErrorProcess(this);
  AllocNewBuffer();
  return 0;
}

long CRS232ScpiOut::Dispatcher(CSignal* pSig) {
  if (pSig->GetHandle() == 0 || pSig->GetSigNoRoot() != SIG_RS232_ERROR) return CSocketScpiOut::Dispatcher(pSig);
  const CState::CHandling handling(m_pState);
  const uint32_t bits = static_cast<CRS232MessageEx*>(pSig)->m_nBits;
  // Both bits of the mask must be set; 0x8 alone, for example, clears nothing.
  if ((bits & kLineClear) == kLineClear && m_pRS232 != nullptr) {
    m_pRS232->ClearRxQueue();
    m_pRS232->ClearTxQueue();
  }
  // One signal can carry several errors, and each gets its own queue entry, in table order.
  for (const LineError& e : kLineErrors)
    if ((bits & e.bits) == e.bits && m_pState != nullptr) m_pState->write_err_queue(e.type, nullptr);
  delete pSig;
  return 1;
}

// The collected text must leave first, because SendDirect bypasses the buffer. The call with null
// sends just the terminator: an answer "1" goes out as "1\r\n", and a pending request follows as
// "&SRQ\r\n".
void CRS232ScpiOut::Output() {
  SendBuffer();
  SendDirect(nullptr, 0);
  if (m_nSrqPending) {
    SendDirect("&SRQ", 4);
    m_nSrqPending = 0;
  }
  m_nAnswerLength = 0;
  ClearMessageAvailable();
}

void CRS232ScpiOut::AllocNewBuffer() {
  if (m_pRS232 != nullptr && m_pTxMsg == nullptr) m_pTxMsg = m_pRS232->TxAlloc();
}

void CRS232ScpiOut::SendBuffer() {
  if (m_pTxMsg == nullptr || m_pTxMsg->m_nLength == 0) return;
  CRS232MessageTx* m = m_pTxMsg;
  // Cleared before the hand-over, since AllocNewBuffer takes a new message only when this pointer
  // is null, and the old one is not touched again here.
  m_pTxMsg = nullptr;
  if (m_bStopped) delete m;
  else m_pRS232->Write(m);
  AllocNewBuffer();
}

void CRS232ScpiOut::ResetBuffer() {
  if (m_pTxMsg != nullptr) m_pTxMsg->Reset();
}

void CRS232ScpiOut::Append(const uint8_t* p, uint32_t n) {
  // Ends early when no new message could be had; the rest of the text is then dropped.
  while (n > 0 && m_pTxMsg != nullptr) {
    if (m_pTxMsg->Full()) {
      SendBuffer();
      continue;
    }
    const uint32_t k = m_pTxMsg->Append(p, n);
    p += k;
    n -= k;
  }
}

void CRS232ScpiOut::AddCharacter(long c) {
  const uint8_t b = static_cast<uint8_t>(c);
  Append(&b, 1);
}

void CRS232ScpiOut::AddMem(const char* text, long length) {
  if (text == nullptr || length <= 0) return;
  Append(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length));
}

void CRS232ScpiOut::AddTraceData(CTrace* trace, long length) {
  while (trace != nullptr && length > 0 && m_pTxMsg != nullptr) {
    if (m_pTxMsg->Full()) {
      SendBuffer();
      continue;
    }
    uint32_t k = m_pTxMsg->Free();
    if (k > static_cast<uint32_t>(length)) k = static_cast<uint32_t>(length);
    // Reads from the ring directly into the message, so the message's length is advanced by hand.
    // With 10 bytes free and 25 to send, 10 go now and 15 into later messages.
    trace->ReadElements(m_pTxMsg->m_aData + m_pTxMsg->m_nLength, k, true);
    m_pTxMsg->m_nLength += k;
    length -= static_cast<long>(k);
  }
}

void CRS232ScpiOut::SendMessage(const char* text, uint32_t length, bool escaped) {
  if (m_pRS232 == nullptr || m_bStopped) return;
  while (true) {
    CRS232MessageTx* m = m_pRS232->TxAlloc();
    if (m == nullptr) return;
    const uint32_t k = m->Append(reinterpret_cast<const uint8_t*>(text), length);
    m->m_bEscaped = escaped;
    m_pRS232->Write(m);
    text += k;
    length -= k;
    if (length == 0) return;
  }
}

long CRS232ScpiOut::SendDirect(const char* text, long length) {
  if (text != nullptr && length > 0) SendMessage(text, static_cast<uint32_t>(length), false);
  // The terminator is never escaped.
  SendMessage("\r\n", 2, true);
  return length;
}

// ---- start-up ----

CRS232* pRS232Link = nullptr;

int32_t StartRS232Session(CDataContainer* dc) {
  if (dc == nullptr) return -1;
  if (pRS232Link == nullptr) {
    pRS232Link = new CRS232;
    // A failed open removes the link again, so that the next start tries afresh instead of reusing
    // it.
    if (pRS232Link->Open("SCCUART", serial::kUnit, CRS232::ConvBaudRateEnum(6), 0, 0, 1, 0, '\n', 0, 0) != 0) {
      StopRS232Link();
      return -1;
    }
  }
  CRemote::SetEntry(CRS232ScpiRemote::kRemoteType, &CRS232ScpiRemote::CreateRemote);
  return dc->newClient(static_cast<int32_t>(CRS232ScpiRemote::kRemoteType), static_cast<int32_t>(pRS232Link->GetId()),
                       0, 0, 0, 0, 0);
}

void StopRS232Link() {
  delete pRS232Link;
  pRS232Link = nullptr;
}
