#include "devices/synth/cpldbus.h"

#include <cstdio>

namespace devices {

std::string SpiFrame::Hex() const {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    s += b;
  }
  return s;
}

// ---- one CPLD address ---------------------------------------------------------------------------

void CpldPort::Select() { m_Cur.clear(); }

void CpldPort::Deselect() { Close(); }

uint8_t CpldPort::Exchange(uint8_t mosi) {
  if (m_Cur.empty()) m_nClock = board::spi_stats().lastClock;
  m_Cur.push_back(mosi);
  return 0xFF;
}

void CpldPort::DataStrobe() { Close(); }

void CpldPort::Close() {
  if (m_Cur.empty()) return;
  m_pBus->Record(m_nAddress, m_nClock, std::move(m_Cur));
  m_Cur.clear();
}

// ---- converter --------------------------------------------------------------------------------------

uint8_t Max192::Exchange(uint8_t mosi) {
  if (mosi & 0x80) {
    // Channel code SEL2..SEL0 as the part numbers its single-ended inputs.
    static const int kChannel[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    m_nChannel = kChannel[(mosi >> 4) & 7];
    m_bRead = true;
    m_nPhase = 0;
    m_nConversions++;
    return 0;
  }
  if (!m_bRead || m_nChannel < 0) return 0;
  uint16_t w = uint16_t(m_aReading[m_nChannel] << 5);
  uint8_t out = m_nPhase == 0 ? uint8_t(w >> 8) : m_nPhase == 1 ? uint8_t(w) : 0;
  m_nPhase++;
  return out;
}

// ---- a module's CPLD ------------------------------------------------------------------------------

CpldBus::CpldBus(uint8_t base, bool synthesizer)
    : m_nBase(base), m_bSynth(synthesizer), m_Adc(uint8_t(base + 7)) {
  // The module EEPROMs sit at 199 and 213, between the CPLD addresses.
  static const int kSynth[] = {0, 1, 2, 3, 4, 6, 9, 11, 12};
  static const int kConv[] = {-3, -2, 0, 1, 2, 3, 4, 5, 6};
  for (int off : synthesizer ? kSynth : kConv) m_Ports.push_back(new CpldPort(this, uint8_t(base + off)));
}

CpldBus::~CpldBus() {
  Detach();
  for (CpldPort* p : m_Ports) delete p;
}

void CpldBus::Attach() {
  for (CpldPort* p : m_Ports) board::spi_attach(p->Address(), p);
  board::spi_attach(m_Adc.Address(), &m_Adc);
  m_bAttached = true;
}

void CpldBus::Detach() {
  if (!m_bAttached) return;
  for (CpldPort* p : m_Ports) board::spi_detach(p);
  board::spi_detach(&m_Adc);
  m_bAttached = false;
}

bool CpldBus::DecodeSyncon(const SpiFrame& f, uint8_t* reg, uint32_t* value) {
  if (f.bytes.size() < 2 || f.bytes.size() > 5) return false;
  *reg = f.bytes.back();
  uint32_t v = 0;
  for (size_t i = 0; i + 1 < f.bytes.size(); i++) v = (v << 8) | f.bytes[i];
  *value = v;
  return true;
}

void CpldBus::Record(uint8_t address, uint32_t clock, std::vector<uint8_t> bytes) {
  int off = int(address) - int(m_nBase);
  SpiFrame f{address, clock, std::move(bytes)};
  uint32_t v = 0;
  for (uint8_t b : f.bytes) v = (v << 8) | b;
  const bool syncon = m_bSynth && (off == 2 || off == 4 || off == 12);
  if (syncon) {
    uint8_t reg;
    uint32_t val;
    if (DecodeSyncon(f, &reg, &val)) m_Syncon[{off, reg}] = val;
  } else {
    m_Last[off] = v;
  }
  m_Frames.push_back(std::move(f));
}

std::vector<SpiFrame> CpldBus::FramesAt(int offset) const {
  std::vector<SpiFrame> out;
  for (const SpiFrame& f : m_Frames)
    if (int(f.address) - int(m_nBase) == offset) out.push_back(f);
  return out;
}

uint32_t CpldBus::Last(int offset) const {
  auto it = m_Last.find(offset);
  return it == m_Last.end() ? 0 : it->second;
}

uint32_t CpldBus::SynconReg(int offset, uint8_t reg) const {
  auto it = m_Syncon.find({offset, reg});
  return it == m_Syncon.end() ? 0 : it->second;
}

}  // namespace devices
