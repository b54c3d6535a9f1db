// The mainboard on the simulated board: its EEPROM with a module-data image, CPLD, crosspoint,
// FPGA, volume device, test converter, temperature sensor and timers, reached through the
// receiver's own buses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "DrvLowLevel/busfixture.h"
#include "DrvModule/fakes.h"
#include "DrvModule/fpga/fpga_kz720mainboard.h"
#include "DrvModule/mainboard.h"
#include "DrvModule/unit.h"
#include "OSLayer/timeout.h"
#include "board/ports.h"
#include "devices/eeprom.h"
#include "devices/mainboard/boardtemp.h"
#include "board/fcceth.h"
#include "devices/mainboard/mainboard.h"

namespace mbtest {

// The mainboard's image: test converter 1 mV per count, supplies 0..7, temperatures 8..11,
// Ethernet address 00:0A:E4:72:18:3D.
inline std::vector<uint8_t> MainboardImage(bool lanBlocks = true, bool tempPoints = true) {
  modtest::ImageBuilder b(85193024, 1);
  modtest::Payload tc;
  tc.u16(2500).u16(2500).u16(0).u16(0);
  b.Block(18010, tc.b);
  for (uint16_t i = 0; i < 8; ++i) b.Block(18000, modtest::TestpointPayload(i, "SUPPLY", {{1, 0, 4000}}));
  if (tempPoints) {
    const char* names[4] = {"TEMP CPU", "TEMP FPGA", "TEMP PS", "TEMP BOARD"};
    for (uint16_t i = 0; i < 4; ++i) b.Block(18000, modtest::TestpointPayload(uint16_t(8 + i), names[i], {{1, 0, 80}}));
  }
  if (lanBlocks) {
    modtest::Payload e;
    e.u8(0x3D).u8(0x18).u8(0x72).u8(0xE4).u8(0x0A).u8(0x00);
    b.Block(18030, e.b);
  }
  b.End();
  return b.bytes;
}

class MainboardRig : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    fcceth::ResetInterface();
    LoadImage(MainboardImage());
    eeprom.Attach();
    devs.Attach();
    temp.Attach();
    // A short bitstream that the FPGA reports finished keeps the tests quick; the bring-up
    // tests send the whole one.
    devs.fpga.SetStatusOverride(0x0C);
  }
  void TearDown() override {
    temp.Detach();
    devs.Detach();
    eeprom.Detach();
    BusTest::TearDown();
  }
  void LoadImage(const std::vector<uint8_t>& img) {
    eeprom.Fill(0xFF);
    eeprom.Load(img.data(), uint32_t(img.size()));
    std::memcpy(ident.m_aRaw, img.data(), sizeof ident.m_aRaw);
  }
  // Makes the unit and the mainboard (in a process); Init when asked.
  void Make(bool init = true) {
    unit = std::make_unique<CKZ720Unit>();
    unit->Init();
    MODULEDATA_IDENT_TYPE id = ident;
    mb.reset(static_cast<CKZ720Mainboard*>(CKZ720Mainboard::CreateModule(unit.get(), BUS_I2C,
                                                                          CEEProm::EEPROM_TYPE2, 0, &id)));
    if (!fullImage) {
      fpgaimage::Build(shortImage, 16, 3);
      mb->SetFPGAImage(shortImage, 16);
    }
    if (init) mb->Init();
  }
  // In a process: the test body with a brought-up mainboard.
  void Run(const std::function<void()>& body, bool init = true) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      Make(init);
      body();
      mb.reset();
      unit.reset();
    }));
  }
  uint32_t Pins(board::Port p) { return board::port_pins(p); }
  bool Pin(board::Port p, int pin) { return (Pins(p) >> (31 - pin)) & 1; }

  devices::I2cEeprom eeprom{2, 0};
  devices::MainboardDevices devs;
  devices::BoardTempSensor temp;
  MODULEDATA_IDENT_TYPE ident{};
  bool fullImage = false;
  unsigned char shortImage[64] = {};
  std::unique_ptr<CKZ720Unit> unit;
  std::unique_ptr<CKZ720Mainboard> mb;
};

}  // namespace mbtest
