/*
 * Decodes window accesses into byte-register operations, most significant byte first, and passes
 * finished words and commands to the peer. Words the DSP side pushes wait in a queue whose front
 * the host reads; reading its low byte removes it. PushRx, ClearRx, a taken word and an ICR write
 * end in CheckIrq, which calls the interrupt function only when the request goes from clear to
 * set.
 */
#include "devices/dsp/hi08port.h"

namespace dsp {

Hi08Port::Hi08Port(uint32_t base) : m_nBase(base & ~7u) {}

Hi08Port::~Hi08Port() { Unmap(); }

void Hi08Port::Map() {
  if (m_bMapped) return;
  hw::map(kWindow, kWindowSize, this);
  m_bMapped = true;
}

void Hi08Port::Unmap() {
  if (!m_bMapped) return;
  hw::unmap(this);
  m_bMapped = false;
}

// Forgetting m_bHreq lets the first word after the reset count as a rising edge once RREQ is set
// again. IVR, the transmit bytes and the fault switches keep their values.
void Hi08Port::ResetDsp() {
  ++m_nResets;
  m_Rx.clear();
  m_nIcr = 0;
  m_nCvr = 0x32;
  m_bHF3 = false;
  m_bHreq = false;
  if (m_pPeer) m_pPeer->Reset();
}

void Hi08Port::PushRx(uint32_t word) {
  if (m_Rx.size() >= kMaxRx) return;   // the DSP would stall; drop rather than grow
  m_Rx.push_back(word & 0xFFFFFF);
  CheckIrq();
}

void Hi08Port::ClearRx() {
  m_Rx.clear();
  CheckIrq();
}

uint8_t Hi08Port::Isr() const {
  uint8_t isr = 0;
  if (!m_Rx.empty()) isr |= kRXDF;
  if (!m_bTxStall) isr |= kTXDE;
  if (!m_bTxStall && !m_bDspBusy) isr |= kTRDY;
  if (m_bHF3) isr |= kHF3;
  if ((m_nIcr & kRREQ) && !m_Rx.empty()) isr |= kHREQ;
  return isr;
}

void Hi08Port::CheckIrq() {
  bool hreq = (m_nIcr & kRREQ) && !m_Rx.empty();
  bool rising = hreq && !m_bHreq;
  m_bHreq = hreq;
  if (rising && m_Irq) m_Irq();
}

uint8_t Hi08Port::ReadReg(uint32_t reg) {
  uint32_t head = m_Rx.empty() ? m_nLastRx : m_Rx.front();
  switch (reg) {
    case ICR: return m_nIcr;
    case CVR: return m_nCvr;
    case ISR: return Isr();
    case IVR: return m_bIvrDead ? 0xFF : m_nIvr;
    case RXH: return uint8_t(head >> 16);
    case RXM: return uint8_t(head >> 8);
    // The head was read before the pop, so this returns the byte of the word being removed; with
    // the queue empty the last word taken is read again.
    case RXL:
      if (!m_Rx.empty()) {
        m_nLastRx = m_Rx.front();
        m_Rx.pop_front();
        CheckIrq();
      }
      return uint8_t(head);
    default: return 0;
  }
}

void Hi08Port::WriteReg(uint32_t reg, uint8_t v) {
  switch (reg) {
    case ICR:
      m_nIcr = v;
      CheckIrq();
      break;
    case CVR:
      m_nCvr = v;
      if (v & 0x80) {
        if (m_bHoldHC) break;   // the DSP never takes it
        m_nCvr = v & 0x7F;      // taken: HC clears
        if (m_pPeer) m_pPeer->HostCommand(v & 0x7F);
      }
      break;
    case IVR:
      m_nIvr = v;
      break;
    case RXH: m_nTx[0] = v; break;
    case RXM: m_nTx[1] = v; break;
    case RXL:
      m_nTx[2] = v;
      if (m_bTxStall) break;   // the write is lost while TXDE is clear
      if (m_pPeer) m_pPeer->HostWord(uint32_t(m_nTx[0]) << 16 | uint32_t(m_nTx[1]) << 8 | m_nTx[2]);
      break;
    default: break;
  }
}

uint32_t Hi08Port::read(uint32_t off, int width) {
  if (off < m_nBase || off >= m_nBase + 8) return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFFu;
  uint32_t reg = off - m_nBase;
  uint32_t v = 0;
  // With 0x123456 queued, a 32-bit read at register 4 gives 0x00123456; RXL is read last, so all
  // three bytes come from one word.
  for (int i = 0; i < width; ++i) v = v << 8 | (reg + i < 8 ? ReadReg(reg + i) : 0xFF);
  return v;
}

void Hi08Port::write(uint32_t off, uint32_t value, int width) {
  if (off < m_nBase || off >= m_nBase + 8) return;
  uint32_t reg = off - m_nBase;
  for (int i = 0; i < width; ++i) {
    if (reg + i < 8) WriteReg(reg + i, uint8_t(value >> (8 * (width - 1 - i))));
  }
}

}  // namespace dsp
