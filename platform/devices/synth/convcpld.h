// The RF converter module's CPLD: registers 0 (multiplexer, RF path, mode) and 3 (attenuator,
// IF2 output and input, IF2 filters), the sweep-divider and YIG-divider registers (1 and 2; on
// this board's converter below the base, by 2 and by 3), DAC writes (4), the register-5 values
// and the YIG window (6), its test converter at 7. From the registers it derives the dividers
// between the synthesizer's loop and the first LO and the path's switches.
#pragma once

#include <cstdint>

#include "devices/synth/cpldbus.h"

namespace devices {

class ConverterCpld : public CpldBus {
 public:
  // The dividers between the 600 MHz loop and the first LO: sweep divider K, prescaler, YIG
  // ratio and second divider.
  struct Dividers {
    double K = 0, prescaler = 0, ratio = 0, second = 0;
  };

  explicit ConverterCpld(uint8_t base);
  void SetNominalReadings() override;
  void Reset() override;

  // DAC channel values (register 4 frames: channel in the high byte, -1 when never written) and
  // the YIG window (register 6: upper in bits 12..23, lower in bits 0..11).
  int ConvDac(int channel) const;
  uint16_t YigLower() const { return uint16_t(Last(6) & 0xFFF); }
  uint16_t YigUpper() const { return uint16_t((Last(6) >> 12) & 0xFFF); }

  // Register 0 bit 4 is clear in synthesizer mode 2 only.
  bool Mode2() const { return (Last(0) & 0x10) == 0; }
  // The antenna reaches the converter: register 0 bits 3 and 5, the IF2 input not selected.
  bool RfPathOn() const { return (Last(0) & 0x28) == 0x28 && (Last(3) & 0x1000) == 0; }
  uint32_t AttenuationdB() const { return Last(3) & 0x1F; }
  bool IF2OutputOn() const { return (Last(3) & 0x20) == 0; }
  bool Filter20() const { return (Last(3) & 0x200) != 0; }
  bool Filter50() const { return (Last(3) & 0x800) != 0; }
  // False while the registers give no usable dividers.
  bool GetDividers(Dividers* d) const;

 protected:
  void Take(int offset, const SpiFrame& f) override;

 private:
  int m_aDac[256];
};

}  // namespace devices
