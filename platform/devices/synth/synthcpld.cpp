#include "devices/synth/synthcpld.h"

namespace devices {

namespace {
// The module EEPROM sits at 213, between the CPLD addresses.
constexpr uint8_t kMuxed = 0x03;   // channels 0 and 1 behind the multiplexer
}  // namespace

SynthesizerCpld::SynthesizerCpld(uint8_t base) : CpldBus(base, {0, 1, 2, 3, 4, 6, 9, 11, 12}, kMuxed) {
  SetNominalReadings();
}

void SynthesizerCpld::SetNominalReadings() {
  // Readings by channel and multiplexer input; unused inputs read 0.
  static const uint16_t kTable[8][8] = {
      // REFLEV, CAL128TUNE, COMB384LEV, COMB640LEV, COMB4224LEV, LD384, +12 V, !LD600
      {650, 500, 625, 625, 625, 50, 625, 812},
      // +5 V, -5 V, +7 V, LD4224, +28 V, TEMP128 (oven at 75 C), !REF_UNL, TEMP (25 C)
      {625, 625, 625, 50, 625, 870, 50, 745},
      {500}, {500}, {510}, {0}, {505}, {0},  // UTUNE128, UTUNE384, UTUNE600, -, UTUNE4224, -
  };
  SetReadings(kTable, kMuxed);
}

void SynthesizerCpld::Reset() {
  m_Syncon.clear();
  CpldBus::Reset();
}

bool SynthesizerCpld::DecodeSyncon(const SpiFrame& f, uint8_t* reg, uint32_t* value) {
  if (f.bytes.size() < 2 || f.bytes.size() > 5) return false;
  *reg = f.bytes.back();
  uint32_t v = 0;
  for (size_t i = 0; i + 1 < f.bytes.size(); i++) v = (v << 8) | f.bytes[i];
  *value = v;
  return true;
}

void SynthesizerCpld::Take(int offset, const SpiFrame& f) {
  if (offset == 2 || offset == 4 || offset == 12) {
    uint8_t reg;
    uint32_t val;
    if (DecodeSyncon(f, &reg, &val)) m_Syncon[{offset, reg}] = val;
    return;
  }
  CpldBus::Take(offset, f);
}

uint32_t SynthesizerCpld::SynconReg(int offset, uint8_t reg) const {
  auto it = m_Syncon.find({offset, reg});
  return it == m_Syncon.end() ? 0 : it->second;
}

double SynthesizerCpld::DividerN() const {
  const uint64_t n = uint64_t(SynconReg(4, 5) & 0xFFFFFF) << 32 | SynconReg(4, 4);
  if (n == 0) return 0.0;
  return 1.0 + double(n) / 1099511627776.0;   // 2^40
}

double SynthesizerCpld::LoopHz(bool mode0) const {
  const double N = DividerN();
  if (N == 0.0) return 0.0;
  return mode0 ? kF640 / N : kF640 - kF640 / N;
}

bool SynthesizerCpld::Lo2On() const {
  const uint16_t w = Lo2Word();
  return (w & 0xE0) == 0xA0 || (w & 0xC0) == 0xC0;
}

uint16_t SynthesizerCpld::Lo2Tuning() const {
  const uint16_t w = Lo2Word();
  return (w & 0xC0) == 0xC0 ? uint16_t(w & 0x1F) : 0;
}

}  // namespace devices
