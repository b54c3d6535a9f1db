// The hardware stack on the default simulated board: every module's EEPROM holds its default
// image, the IF DSP model hears a scene through the signal path the registers set up, and the
// unit's module search finds the modules as the receiver does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "DrvInterface/hwdrvkz720.h"
#include "DrvLowLevel/busfixture.h"
#include "DrvModule/dsp/dsp56k_images.h"
#include "DrvModule/fpga/fpga_kz720mainboard.h"
#include "DrvModule/unit.h"
#include "OSLayer/timesrv.h"
#include "support/defaultboard.h"
#include "devices/population.h"
#include "modimage/modimages.h"
#include "scene/scene.h"

namespace stacktest {

struct Receiver : CHwDrvClient {
  void InitCallback(CModule* m, uint32_t slot) override { seen.emplace_back(m, slot); }
  std::vector<std::pair<CModule*, uint32_t>> seen;
};

class HardwareStack : public BusTest {
 protected:
  static constexpr uint64_t kFreq = 98'500'000;
  static constexpr uint32_t kProgramWords = 64;

  void SetUp() override {
    BusTest::SetUp();
    testboard::Populate(m_Board, m_Scene, kFreq, 55.0);
    if (HasFatalFailure()) return;
    dspimage::Build(m_aProgram, kProgramWords, dspimage::kProgramKZ720, dspimage::kCodeVersion, 0x130312, 5);
    fpgaimage::Build(m_aFpga, 16, 3);
  }
  void TearDown() override {
    pTimeServer = nullptr;  // its process ended with the test
    m_Board.Detach();
    BusTest::TearDown();
  }

  // In a process: the time server, the unit with its driver (null if a module is missing), and
  // the module search.
  std::unique_ptr<CKZ720Unit> Search(CHwDrvKZ720** drv) {
    TimeServer.Init();
    pTimeServer = &TimeServer;
    auto unit = std::make_unique<CKZ720Unit>();
    *drv = dynamic_cast<CHwDrvKZ720*>(unit->Init());
    unit->SearchAndCreateModules();
    // Without all five modules there is nothing to drive.
    EXPECT_EQ(unit->GetInstanceCount(), 5);
    for (uint32_t s = 0; s < 5; s++)
      if (unit->pGetInstanceById(s) == nullptr) *drv = nullptr;
    return unit;
  }

  // The search, then the driver started as the receiver starts it (the LAN side first); the
  // unit, null when a module is missing.
  std::unique_ptr<CKZ720Unit> Start(CHwDrvKZ720** drv, Receiver& rx) {
    auto unit = Search(drv);
    if (*drv == nullptr) return unit;
    EXPECT_EQ((*drv)->InitRemoteIF(&rx), 1);
    EXPECT_EQ((*drv)->Init(&rx), 0);
    // The receiver asks the DSP for what its clients measure; the DSP measures only that.
    EXPECT_EQ((*drv)->SetSensorFunction(SENSFUNC_TYPE(0, 0x7FF)), 0);
    return unit;
  }

  // In a process: the driver started on the default board, then the body with it.
  void RunStarted(const std::function<void(CHwDrvKZ720& drv, CKZ720Unit& unit, Receiver& rx)>& body) {
    ASSERT_TRUE(sim::RunInProcess(
        [&] {
          CHwDrvKZ720* drv = nullptr;
          Receiver rx;
          auto unit = Start(&drv, rx);
          ASSERT_NE(drv, nullptr);
          body(*drv, *unit, rx);
        },
        15, "root"));
  }

  // A spying subclass in the place of the module the search made, on the same identity and
  // EEPROM location.
  template <class T>
  void Replace(CUnit& unit, uint32_t slot, T* fresh) {
    CModule* old = unit.pGetInstanceById(slot);
    ASSERT_NE(old, nullptr);
    MODULEDATA_IDENT_TYPE id = old->GetIdentifier();
    fresh->SetCreate(&unit, old->GetBusType(), old->GetEEPromType(), old->GetDevAddr(), &id);
    fresh->SetStatus(old->GetStatus());
    ASSERT_EQ(unit.ExchangeInstanceById(slot, fresh), old);
    delete old;
  }

  devices::BoardDevices m_Board;
  scene::Scene m_Scene;
  uint32_t m_aProgram[kProgramWords] = {};
  unsigned char m_aFpga[64] = {};
};


}  // namespace stacktest
