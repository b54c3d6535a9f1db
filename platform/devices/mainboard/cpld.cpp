#include "devices/mainboard/cpld.h"

namespace devices {

namespace {
// A register of the 16-bit blocks: byte accesses see its high or low half.
uint32_t Part(uint16_t reg, uint32_t off, int width) {
  if (width == 1) return (off & 1) ? reg & 0xFF : reg >> 8;
  return reg;
}
}  // namespace

// ---- crosspoint ---------------------------------------------------------------------------------

Crosspoint::Crosspoint() {
  m_aWritten.fill(kOff);
  m_aActive.fill(kOff);
}

uint32_t Crosspoint::read(uint32_t off, int width) {
  uint32_t r = (off & 0x7F) / 2;
  if (r >= uint32_t(kRegisters)) return 0xFFFF;
  uint16_t v = off < 0x80 ? m_aWritten[r] : m_aCurrent[r];
  return Part(v, off, width);
}

void Crosspoint::write(uint32_t off, uint32_t value, int width) {
  uint32_t r = (off & 0x7F) / 2;
  if (r >= uint32_t(kRegisters) || width == 1) return;   // the switch takes whole words only
  if (width == 4) {   // two registers in one access
    write(off, value >> 16, 2);
    write(off + 2, value & 0xFFFF, 2);
    return;
  }
  ++m_nWrites;
  if (off < 0x80) {
    m_aWritten[r] = uint16_t(value & 0x3F);
    m_aBracketed[r] = m_bUpdateLow;
  } else {
    m_aCurrent[r] = uint16_t(value);
  }
}

void Crosspoint::SetReset(bool low) {
  if (low && !m_bResetLow) {
    ++m_nResets;
    m_aWritten.fill(kOff);
    m_aActive.fill(kOff);
    m_aCurrent.fill(0);
  }
  m_bResetLow = low;
}

void Crosspoint::SetUpdate(bool low) {
  if (!low && m_bUpdateLow) {   // the rising edge takes the configuration over
    ++m_nUpdates;
    m_aActive = m_aWritten;
  }
  m_bUpdateLow = low;
}

// ---- CPLD ---------------------------------------------------------------------------------------

uint16_t Cpld::Status() const {
  uint16_t s = 0xC000;   // unused lines float high
  if (!m_bBlanking) s |= kBlanking;
  if (!m_bMute) s |= kMute;
  if (m_bEcho) s |= m_nControl & kEcho;
  return s;
}

uint32_t Cpld::read(uint32_t off, int width) {
  switch (off & ~1u) {
    case 2: return Part(Status(), off, width);
    case 4: return Part(m_nVersion, off, width);
    default: return Part(0xFFFF, off, width);
  }
}

void Cpld::write(uint32_t off, uint32_t value, int width) {
  if (width != 2) return;   // the firmware writes whole words
  uint16_t v = uint16_t(value);
  switch (off) {
    case 2: {
      ++m_nControlWrites;
      m_nControl = v;
      if (m_pXp) {
        m_pXp->SetReset(!(v & 0x8000));
        m_pXp->SetUpdate(!(v & 0x4000));
      }
      break;
    }
    case 6:
      if (v == kResetCode) ++m_nResets;
      break;
    default: break;
  }
}

}  // namespace devices
