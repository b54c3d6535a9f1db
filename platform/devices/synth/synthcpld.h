// The synthesizer module's CPLD: control word (offset 0), DAC register (1), reference Syncon (2),
// LO2 register (3), sweep Syncon (4), fine-comb generator (6) and divider (11), its test
// converter at 7. From the registers it derives what the module puts out: the sweep loop's
// divider and frequency, the LO2 state and the mode bit.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "devices/synth/cpldbus.h"

namespace devices {

class SynthesizerCpld : public CpldBus {
 public:
  static constexpr double kF640 = 640e6;
  static constexpr double kLo2Hz = 4224e6;

  explicit SynthesizerCpld(uint8_t base);
  void SetNominalReadings() override;
  void Reset() override;

  // Syncon register values by offset (2 reference, 4 sweep, 12) and register number.
  uint32_t SynconReg(int offset, uint8_t reg) const;
  // The data of a Syncon frame: register number (last byte) and value.
  static bool DecodeSyncon(const SpiFrame& f, uint8_t* reg, uint32_t* value);
  // The OCXO and second DAC values of the DAC register.
  uint16_t OcxoDac() const { return uint16_t((Last(1) >> 12) & 0xFFF); }
  uint16_t SecondDac() const { return uint16_t(Last(1) & 0xFFF); }

  uint16_t ControlWord() const { return uint16_t(Last(0)); }
  // Control bit 11: the loop runs in mode 0 (divider over the loop frequency).
  bool Mode0() const { return (Last(0) & 0x800) != 0; }
  // The sweep Syncon's divider N (registers 5 and 4: N - 1 in 24.40); 0 before it is written.
  double DividerN() const;
  // The 600 MHz loop's frequency for the divider: 640 MHz / N in mode 0, 640 MHz - 640 MHz / N
  // in the other modes; 0 without a divider.
  double LoopHz(bool mode0) const;
  uint16_t Lo2Word() const { return uint16_t(Last(3)); }
  // LO2 on, at its standard frequency (101 in bits 5..7) or tuned (11x).
  bool Lo2On() const;
  // The tuning word of a tuned LO2, 0 at the standard frequency.
  uint16_t Lo2Tuning() const;

 protected:
  void Take(int offset, const SpiFrame& f) override;

 private:
  std::map<std::pair<int, int>, uint32_t> m_Syncon;
};

}  // namespace devices
