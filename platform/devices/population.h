// The bus devices of the receiver's board in their places: the five module EEPROMs (I2C 64, 192
// and 0 of kind 2; SPI 199 and 213 of kind 5), the mainboard's temperature sensor at I2C 0x98,
// the preselector's SPI devices (64 to 68 and the DAC latch at 7) and the IF DSP's host port in
// slot 0 of the host window. Parts start erased; the caller loads the
// module images and plugs the DSP model into the host port.
#pragma once

#include "devices/eeprom.h"
#include "devices/hi08.h"
#include "devices/presel/preselector.h"
#include "devices/tempsensor.h"

namespace devices {

class BoardDevices {
 public:
  // Slot ids of the module search: 0 preselector, 1 RF converter, 2 synthesizer, 3 IF section,
  // 4 mainboard.
  static constexpr int kSlots = 5;

  BoardDevices();
  ~BoardDevices();
  // Puts everything on the board's buses; call after board::init.
  void Attach();
  void Detach();
  // The EEPROM of a module slot, null for another number.
  EepromBase* Module(int slot);

  I2cEeprom preselector{2, 64};
  SpiEeprom rfConverter{199};
  SpiEeprom synthesizer{213};
  I2cEeprom ifSection{2, 192};
  I2cEeprom mainboard{2, 0};
  TempSensor temperature;
  Hi08 hostPort;
  Preselector preselectorRegs;  // the preselector's registers, DAC and test converter on SPI

 private:
  bool m_bAttached = false;
};

}  // namespace devices
