// Everything of the mainboard that the firmware reaches besides its EEPROM and temperature
// sensor: CPLD, crosspoint switch, FPGA with its configuration interface and the boot flash
// byte, volume device, test converter and the general-purpose timers of the sweep timer.
#pragma once

#include "devices/mainboard/audio.h"
#include "devices/mainboard/cpld.h"
#include "devices/mainboard/fpga.h"
#include "devices/mainboard/gptimers.h"

namespace devices {

class MainboardDevices {
 public:
  MainboardDevices() = default;
  ~MainboardDevices() { Detach(); }
  MainboardDevices(const MainboardDevices&) = delete;
  MainboardDevices& operator=(const MainboardDevices&) = delete;

  // Puts everything on the board; call after board::init.
  void Attach();
  void Detach();

  Crosspoint crosspoint;
  Cpld cpld{&crosspoint};
  MainboardFpga fpga;
  VolumeDevice volume;
  TestConverter testConverter{42};

 private:
  bool m_bAttached = false;
};

}  // namespace devices
