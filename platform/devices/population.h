// The devices of the receiver's board in their places: the five module EEPROMs (I2C 64, 192 and 0
// of kind 2; SPI 199 and 213 of kind 5), the mainboard's temperature sensor at I2C 0x98 and the
// rest of its logic (CPLD, crosspoint, FPGA, volume device, test converter, the timers of the
// sweep timer), the CPLDs of the synthesizer and the RF converter with their test converters,
// the preselector's SPI devices (64 to 68 and the DAC latch at 7) and the IF DSP's host port in
// slot 0 of the host window, and the IF section's test converter. The test converters start with
// the readings of healthy modules. Parts start erased; the caller loads the module images and plugs
// the DSP model into the host port (PlugIfDsp, or a model of its own).
#pragma once

#include <cstdint>
#include <memory>

#include "devices/dsp/ifdsp.h"
#include "devices/eeprom.h"
#include "devices/hi08.h"
#include "devices/mainboard/boardtemp.h"
#include "devices/mainboard/mainboard.h"
#include "devices/mainboard/streams.h"
#include "devices/presel/preselector.h"
#include "devices/signalpath.h"
#include "devices/synth/convcpld.h"
#include "devices/synth/synthcpld.h"
#include "devices/vxi/vxicontroller.h"
#include "devices/testgen/combgen.h"

namespace devices {

class BoardDevices {
 public:
  // Slot ids of the module search: 0 preselector, 1 RF converter, 2 synthesizer, 3 IF section,
  // 4 mainboard.
  static constexpr int kSlots = 5;
  // First SPI address of each module's CPLD registers.
  static constexpr uint8_t kSynthesizerCpld = 208, kRFConverterCpld = 200;
  static constexpr uint8_t kIFConverter = 41;
  // The synthesizer CPLD's offset of the fine-comb divider.
  static constexpr int kCombDivider = 11;

  BoardDevices();
  ~BoardDevices();
  BoardDevices(const BoardDevices&) = delete;
  BoardDevices& operator=(const BoardDevices&) = delete;
  // Puts everything on the board's buses; call after board::init.
  void Attach();
  void Detach();
  // The EEPROM of a module slot, null for another number.
  EepromBase* Module(int slot);

  // The IF DSP model behind the host port, hearing the scene given through the signal path the
  // registers set up; the mainboard FPGA's IF level is the level at the IF section's input.
  // Unplugged again by Detach.
  dsp::IfDspModel& PlugIfDsp(const scene::Scene* sc);
  void UnplugIfDsp();
  dsp::IfDspModel* IfDsp() { return m_pIfDsp.get(); }

  I2cEeprom preselector{2, 64};
  SpiEeprom rfConverter{199};
  SpiEeprom synthesizer{213};
  I2cEeprom ifSection{2, 192};
  I2cEeprom mainboard{2, 0};
  BoardTempSensor temperature;  // the mainboard's processor, supply, FPGA and board readings
  MainboardDevices mainboardLogic;
  SynthesizerCpld synthesizerRegs{kSynthesizerCpld};
  ConverterCpld rfConverterRegs{kRFConverterCpld};
  Hi08 hostPort;
  Preselector preselectorRegs;  // the preselector's registers, DAC and test converter on SPI
  // The IF section's test converter at SPI 41, 2.5 mV per count: +5 V, !LD CLK (low while the
  // clock is locked), +3.3 V, +1.8 V, IF level, temperature (250 mV at 25 degrees C).
  TestConverter ifConverter{kIFConverter, {2000, 100, 1320, 720, 840, 100, 0, 0}};
  // What the registers above make of the antenna signal.
  SignalPath signalPath{synthesizerRegs, rfConverterRegs, preselectorRegs};
  // The FPGA's IF and video sample streams, hearing what the IF DSP hears.
  StreamDevices streams{mainboardLogic.fpga};
  VxiController vxi;  // the VXI bus controller behind the message windows
  // The synthesizer's comb test generator, as the IF stream and the IF DSP see it.
  CombGenerator comb;

 private:
  std::unique_ptr<dsp::IfDspModel> m_pIfDsp;
  bool m_bAttached = false;
};

}  // namespace devices
