// The receiver's SPI bus: the address cycle of the base bus plus three chip-select lines on
// port B that the board drives from the device address.
#pragma once

#include "DrvLowLevel/spi8260.h"

class CSPI_KZ720 : public CSPI8260 {
 public:
  static constexpr uint32_t kCS_PB4 = 0x08000000, kCS_PB6 = 0x02000000, kCS_PB7 = 0x01000000;
  static constexpr uint32_t kCSAll = kCS_PB4 | kCS_PB6 | kCS_PB7;

  CSPI_KZ720() = default;
  ~CSPI_KZ720() override;

  long Open() override;
  long Close() override;
  using CSPI8260::Reset;
  long Reset() override;
  long SendAddress(unsigned short address) override;

 private:
  static void DeselectAll();
};
