/*
 * Gathers the bytes sent to a module's CPLD addresses into frames, keeps the latest value per
 * register, and answers as the module's converter. A port collects bytes until a strobe or
 * deselect, then hands them to the bus, which updates the register through the virtual Take and
 * logs the frame. Registers are keyed by offset from the base address, which may be negative. The
 * value last written at offset 0 also picks the converter's multiplexer input.
 */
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
  // The frame carries the clock in force at its first byte.
  if (m_Cur.empty()) m_nClock = board::spi_stats().lastClock;
  m_Cur.push_back(mosi);
  return 0xFF;
}

void CpldPort::DataStrobe() { Close(); }

void CpldPort::Close() {
  // A strobe followed by a deselect thus yields one frame, not a second empty one.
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
    // Control byte 0x90 has code 1, which selects channel 2.
    m_nChannel = kChannel[(mosi >> 4) & 7];
    m_nSample = Reading(m_nChannel);  // the input is sampled as the conversion starts
    m_bRead = true;
    m_nPhase = 0;
    m_nConversions++;
    return 0;
  }
  if (!m_bRead || m_nChannel < 0) return 0;
  // The ten bits go out high byte first, above five zero bits: 625 becomes 0x4E20, sent as 4E,
  // then 20.
  uint16_t w = uint16_t(m_nSample << 5);
  uint8_t out = m_nPhase == 0 ? uint8_t(w >> 8) : m_nPhase == 1 ? uint8_t(w) : 0;
  m_nPhase++;
  return out;
}

// ---- a module's CPLD ------------------------------------------------------------------------------

CpldBus::CpldBus(uint8_t base, std::initializer_list<int> offsets, uint8_t muxedChannels)
    : m_nBase(base), m_Adc(uint8_t(base + 7)) {
  for (int off : offsets) m_Ports.push_back(new CpldPort(this, uint8_t(base + off)));
  // The multiplexer's input is chosen by the low bits of the register at the base address.
  m_Adc.SetMultiplexer(muxedChannels, [this] { return int(Last(0) & 7); });
}

void CpldBus::SetReadings(const uint16_t (&table)[8][8], uint8_t muxed) {
  for (int ch = 0; ch < 8; ch++) {
    const bool m = (muxed >> ch) & 1;
    // A channel without the multiplexer gets column 0 at all eight inputs.
    for (int in = 0; in < 8; in++) m_Adc.SetReading(ch, in, table[ch][m ? in : 0]);
  }
}

void CpldBus::Reset() {
  m_Frames.clear();
  m_Last.clear();
  SetNominalReadings();
}

CpldBus::~CpldBus() {
  // Ports must leave the SPI bus before they are deleted, as it was given their raw pointers.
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

void CpldBus::Take(int offset, const SpiFrame& f) {
  uint32_t v = 0;
  // First byte is most significant: 01 F4 gives 500. Beyond four bytes, only the last four remain.
  for (uint8_t b : f.bytes) v = (v << 8) | b;
  m_Last[offset] = v;
}

void CpldBus::Record(uint8_t address, uint32_t clock, std::vector<uint8_t> bytes) {
  SpiFrame f{address, clock, std::move(bytes)};
  // Take must come first, because the next line moves the frame away.
  Take(int(address) - int(m_nBase), f);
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
  // An unwritten register reads the same as one written with 0.
  return it == m_Last.end() ? 0 : it->second;
}

}  // namespace devices
