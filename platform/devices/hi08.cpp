/*
 * Models a host port's registers between the host's byte accesses and a peer on the DSP side. Host
 * bytes are assembled into 24-bit words and offered to the peer; words for the host queue in m_Rx
 * and pass one at a time through the receive register. UpdateRequest derives the interrupt request
 * from the full flags, the enable bits and reset, so it must follow a change to them.
 */
#include "devices/hi08.h"

#include "board/ports.h"
#include "board/siu.h"

namespace devices {

namespace {
constexpr uint32_t kResetLine = 0x00100000;  // PA11, low holds the DSP in reset
}

Hi08::Hi08() { ResetRegs(); }

Hi08::~Hi08() { Unwire(); }

void Hi08::Wire(int slot) {
  // Wiring again first drops the earlier bus attachment and port watch.
  Unwire();
  board::localbus_attach(slot, this);
  m_nWatch = board::port_watch(board::PortA, kResetLine, [this](uint32_t, uint32_t pins) {
    SetReset(!(pins & kResetLine));
  });
  m_bWired = true;
  // The line already has a level at this point, so it is read once here.
  SetReset(!(board::port_pins(board::PortA) & kResetLine));
}

void Hi08::Unwire() {
  if (!m_bWired) return;
  board::localbus_detach(this);
  board::port_unwatch(m_nWatch);
  if (m_bRequest) board::irq5_set(false);
  m_bWired = false;
}

void Hi08::ResetRegs() {
  m_nIcr = 0;
  m_nCvr = 0x32;
  m_nIvr = 0x0F;
  m_nFlags = 0;
  m_cTx[0] = m_cTx[1] = m_cTx[2] = 0;
  m_nTxWord = 0;
  m_bTxFull = false;
  m_nRxWord = 0;
  m_bRxFull = false;
  m_Rx.clear();
}

uint8_t Hi08::Isr() const {
  uint8_t isr = m_nFlags;
  if (m_bRxFull) isr |= kISR_RXDF;
  if (!m_bTxFull) isr |= kISR_TXDE | kISR_TRDY;
  if (m_bRequest) isr |= kISR_HREQ;
  return isr;
}

uint8_t Hi08::Read8(uint32_t reg) {
  if (m_ReadHook) m_ReadHook(reg & 7);
  switch (reg & 7) {
    case kICR: return m_nIcr;
    case kCVR: return m_nCvr;
    case kISR: return Isr();
    case kIVR: return m_nIvr;
    case kRXH: return uint8_t(m_nRxWord >> 16);
    case kRXM: return uint8_t(m_nRxWord >> 8);
    case kRXL: {
      uint8_t v = uint8_t(m_nRxWord);
      // Reading the low byte finishes the word and loads the next one, so the high and middle
      // bytes must be read before it.
      if (m_bRxFull && !m_bReset) {
        m_bRxFull = false;
        LoadRx();
        UpdateRequest();
        if (m_pPeer) m_pPeer->OnRxRead();
      }
      return v;
    }
    default: return 0;
  }
}

void Hi08::Write8(uint32_t reg, uint8_t v) {
  if (m_bReset) return;
  switch (reg & 7) {
    case kICR:
      if (v & kICR_INIT) {
        // Initialise: the transmit registers empty again.
        m_bTxFull = false;
      }
      m_nIcr = uint8_t(v & ~kICR_INIT);
      if (m_pPeer) m_pPeer->OnIcr(m_nIcr);
      UpdateRequest();
      break;
    case kCVR:
      m_nCvr = v;
      // If the peer does not take the command at once, HC stays set for AckCommand to clear.
      if ((v & kCVR_HC) && m_pPeer && m_pPeer->OnHostCommand(uint8_t(v & 0x7F)))
        m_nCvr = uint8_t(m_nCvr & ~kCVR_HC);
      break;
    case kIVR: m_nIvr = v; break;
    case kRXH: m_cTx[0] = v; break;
    case kRXM: m_cTx[1] = v; break;
    case kRXL: {
      m_cTx[2] = v;
      // The low byte sends the word: 0x12, 0x34, 0x56 give 0x123456. The upper bytes persist, so a
      // low byte written alone reuses them.
      m_nTxWord = uint32_t(m_cTx[0]) << 16 | uint32_t(m_cTx[1]) << 8 | m_cTx[2];
      m_bTxFull = true;
      // A word the peer does not take stays for TakeTx.
      if (m_pPeer && m_pPeer->OnHostWord(m_nTxWord)) m_bTxFull = false;
      UpdateRequest();
      break;
    }
    default: break;
  }
}

void Hi08::SetReset(bool held) {
  if (held == m_bReset) return;
  m_bReset = held;
  if (held) ResetRegs();
  UpdateRequest();
  if (m_pPeer) m_pPeer->OnReset(held);
}

void Hi08::PushRx(uint32_t word) {
  if (m_bReset) return;
  m_Rx.push_back(word & 0xFFFFFF);
  LoadRx();
  UpdateRequest();
}

void Hi08::LoadRx() {
  // An unread word is not overwritten; later ones wait in the queue.
  if (m_bRxFull || m_Rx.empty()) return;
  m_nRxWord = m_Rx.front();
  m_Rx.pop_front();
  m_bRxFull = true;
}

bool Hi08::TakeTx(uint32_t* word) {
  if (!m_bTxFull) return false;
  if (word) *word = m_nTxWord;
  m_bTxFull = false;
  UpdateRequest();
  return true;
}

void Hi08::AckCommand() { m_nCvr = uint8_t(m_nCvr & ~kCVR_HC); }

void Hi08::SetDspFlags(bool hf2, bool hf3) {
  m_nFlags = uint8_t((hf2 ? kISR_HF2 : 0) | (hf3 ? kISR_HF3 : 0));
}

void Hi08::UpdateRequest() {
  bool req = !m_bReset && (((m_nIcr & kICR_RREQ) && m_bRxFull) ||
                           ((m_nIcr & kICR_TREQ) && !m_bTxFull));
  // The hook and the interrupt line hear of changes only.
  if (req == m_bRequest) return;
  m_bRequest = req;
  if (m_RequestHook) m_RequestHook(req);
  if (m_bWired) board::irq5_set(req);
}

}  // namespace devices
