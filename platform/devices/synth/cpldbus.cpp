#include "devices/synth/cpldbus.h"

#include <cstdio>

#include "devices/recordlog.h"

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

void Max192::SetReading(int channel, uint16_t reading) {
  for (uint16_t& r : m_aReading[channel & 7]) r = reading & 0x3FF;
}

uint16_t Max192::Reading(int channel) const {
  const int ch = channel & 7;
  const bool muxed = (m_nMuxed >> ch) & 1;
  return m_aReading[ch][muxed && m_fSelected ? m_fSelected() & 7 : 0];
}

uint8_t Max192::Exchange(uint8_t mosi) {
  if (mosi & 0x80) {
    // Channel code SEL2..SEL0 as the part numbers its single-ended inputs.
    static const int kChannel[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    m_nChannel = kChannel[(mosi >> 4) & 7];
    m_nSample = Reading(m_nChannel);  // the input is sampled as the conversion starts
    m_bRead = true;
    m_nPhase = 0;
    m_nConversions++;
    return 0;
  }
  if (!m_bRead || m_nChannel < 0) return 0;
  uint16_t w = uint16_t(m_nSample << 5);
  uint8_t out = m_nPhase == 0 ? uint8_t(w >> 8) : m_nPhase == 1 ? uint8_t(w) : 0;
  m_nPhase++;
  return out;
}

// ---- a module's CPLD ------------------------------------------------------------------------------

CpldBus::CpldBus(uint8_t base, bool synthesizer)
    : m_nBase(base), m_bSynth(synthesizer), m_Adc(uint8_t(base + 7)) {
  for (int& d : m_aDac) d = -1;
  // The module EEPROMs sit at 199 and 213, between the CPLD addresses.
  static const int kSynth[] = {0, 1, 2, 3, 4, 6, 9, 11, 12};
  static const int kConv[] = {-3, -2, 0, 1, 2, 3, 4, 5, 6};
  for (int off : synthesizer ? kSynth : kConv) m_Ports.push_back(new CpldPort(this, uint8_t(base + off)));
  // The synthesizer multiplexes channels 0 and 1, the converter channel 6; both select the
  // input with the low bits of the register at the base address.
  m_Adc.SetMultiplexer(synthesizer ? 0x03 : 0x40, [this] { return int(Last(0) & 7); });
  SetNominalReadings();
}

void CpldBus::SetNominalReadings() {
  // Readings by channel and multiplexer input; unused inputs read 0.
  static const uint16_t kSynth[8][8] = {
      // REFLEV, CAL128TUNE, COMB384LEV, COMB640LEV, COMB4224LEV, LD384, +12 V, !LD600
      {650, 500, 625, 625, 625, 50, 625, 812},
      // +5 V, -5 V, +7 V, LD4224, +28 V, TEMP128 (oven at 75 C), !REF_UNL, TEMP (25 C)
      {625, 625, 625, 50, 625, 870, 50, 745},
      {500}, {500}, {510}, {0}, {505}, {0},  // UTUNE128, UTUNE384, UTUNE600, -, UTUNE4224, -
  };
  static const uint16_t kConv[8][8] = {
      {60}, {60}, {550}, {550}, {150}, {75},  // MIX OVL1/2, ADC LO2/3, IF1 OVR, IF2 OVR
      {625, 625, 625, 625, 625, 0, 0, 63},    // +5 V, -5 V, +7 V, +11 V, +28 V, -, -, TEMP (25 C)
      {500},                                  // YIG CURRENT
  };
  const auto& table = m_bSynth ? kSynth : kConv;
  for (int ch = 0; ch < 8; ch++) {
    const bool muxed = m_bSynth ? ch <= 1 : ch == 6;
    for (int in = 0; in < 8; in++) m_Adc.SetReading(ch, in, table[ch][muxed ? in : 0]);
  }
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
    if (!m_bSynth && off == 4 && f.bytes.size() == 2) m_aDac[f.bytes[0]] = f.bytes[1];
  }
  AppendRecord(m_Frames, std::move(f));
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

int CpldBus::ConvDac(int channel) const { return channel >= 0 && channel < 256 ? m_aDac[channel] : -1; }

uint32_t CpldBus::SynconReg(int offset, uint8_t reg) const {
  auto it = m_Syncon.find({offset, reg});
  return it == m_Syncon.end() ? 0 : it->second;
}

}  // namespace devices
