#include "devices/synth/convcpld.h"

namespace devices {

namespace {
constexpr uint8_t kMuxed = 0x40;   // channel 6 behind the multiplexer
}  // namespace

// The module EEPROM sits at 199, between the CPLD addresses.
ConverterCpld::ConverterCpld(uint8_t base) : CpldBus(base, {-3, -2, 0, 1, 2, 3, 4, 5, 6}, kMuxed) {
  for (int& d : m_aDac) d = -1;
  SetNominalReadings();
}

void ConverterCpld::SetNominalReadings() {
  static const uint16_t kTable[8][8] = {
      {60}, {60}, {550}, {550}, {150}, {75},  // MIX OVL1/2, ADC LO2/3, IF1 OVR, IF2 OVR
      {625, 625, 625, 625, 625, 0, 0, 63},    // +5 V, -5 V, +7 V, +11 V, +28 V, -, -, TEMP (25 C)
      {500},                                  // YIG CURRENT
  };
  SetReadings(kTable, kMuxed);
}

void ConverterCpld::Reset() {
  for (int& d : m_aDac) d = -1;
  CpldBus::Reset();
}

void ConverterCpld::Take(int offset, const SpiFrame& f) {
  CpldBus::Take(offset, f);
  if (offset == 4 && f.bytes.size() == 2) m_aDac[f.bytes[0]] = f.bytes[1];
}

int ConverterCpld::ConvDac(int channel) const { return channel >= 0 && channel < 256 ? m_aDac[channel] : -1; }

bool ConverterCpld::GetDividers(Dividers* d) const {
  if (Written(-2) || Written(-3)) {
    // This board's converter: register 1 holds a code of the sweep divider, register 2 the YIG
    // ratio in sixteenths and the prescaler; the second divider is 2.
    static constexpr int8_t kDivider[32] = {1, -1, -1, 3, -1, 5, 6, 7, 2, -1, -1, -1, -1, -1, -1, -1,
                                            4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const uint32_t r1 = Last(-2), r2 = Last(-3);
    const int k = kDivider[r1 & 0x1F];
    const uint32_t presc = r2 & 0x300;
    if (k < 0 || presc == 0x300 || (r2 & 0xFF) == 0) return false;
    d->K = k;
    d->prescaler = presc == 0x100 ? 2 : presc == 0x200 ? 4 : 1;
    d->ratio = (r2 & 0xFF) / 16.0;
    d->second = 2;
    return true;
  }
  // The standard converter: register 1 the sweep divider (128 - K in bits 0..6, bit 7 alone for
  // 1) and bit 8 for the second divider of 2; register 2 the YIG dividers N, M, the cycle
  // count F and the prescaler.
  const uint32_t r1 = Last(1), r2 = Last(2);
  uint32_t k = (128 - (r1 & 0x7F)) & 0x7F;
  if (k == 0) k = (r1 & 0x80) ? 1 : 128;
  const double m = (r2 & 0xF) == 0 ? 16 : 16 - (r2 & 0xF);
  const double n = ((r2 >> 4) & 0xF) == 0 ? 16 : 16 - ((r2 >> 4) & 0xF);
  const double f = (r2 >> 8) & 0x1F;
  static constexpr double kPrescale[4] = {8, 2, 4, 1};
  if (f == 0) return false;
  d->K = k;
  d->prescaler = kPrescale[(r2 >> 13) & 3];
  d->ratio = (n * (f - 1) + m) / f;
  d->second = (r1 & 0x100) ? 2.0 : 1.0;
  return true;
}

}  // namespace devices
