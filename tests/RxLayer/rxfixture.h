// The receiver as client 0 of a real data container in a root process of its own, optionally on
// the default simulated board with the modules the unit finds there. Clients commit change sets
// from processes of their own, as the remote sessions do.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "DrvInterface/hwdrvkz720.h"
#include "DrvLowLevel/bus8260.h"
#include "DrvLowLevel/hostbus.h"
#include "DrvLowLevel/i2c8260.h"
#include "DrvLowLevel/spi8260.h"
#include "DrvModule/unit.h"
#include "RxLayer/bwconv.h"
#include "RxLayer/receiver.h"
#include "board/cpmclock.h"
#include "database/container/containerfixture.h"
#include "devices/population.h"
#include "modimage/modimages.h"
#include "scene/scene.h"

namespace rxtest {

class RxTest : public ctest::ContainerTest {
 protected:
  static constexpr uint64_t kEmitterHz = 433'920'000;

  // The container's fixture, with the kernel in virtual or real time.
  void SetUp() override {
    sim::Boot(!RealTime());
    m_pDc = std::make_unique<CDataContainer>();
    m_pDc->SetFactory(&m_Env);
    m_pDc->SetRemoteFactory(&m_Factory);
    setBwConverters();
  }
  virtual bool RealTime() const { return false; }
  void TearDown() override {
    sim::RunInProcess([&] {
      CSignalHandler::DeRegisterHandler(&m_Rx2);
      CSignalHandler::DeRegisterOSHandler(&m_Rx2);
      m_pUnit.reset();
    }, 30, "teardown");
    if (m_bBoard) {
      m_Board.Detach();
    }
    ctest::ContainerTest::TearDown();
  }

  // The default board with its module images and a scene of one emitter; the unit finds the
  // modules when the root process starts.
  void WithBoard() {
    m_bBoard = true;
    CBus8260::m_nSysclk = int32_t(board::brg_clock());
    CBus8260::m_nCpmclk = int32_t(board::cpm_clock());
    CI2c8260::m_bOpen = 0;
    CSPI8260::m_bOpen = 0;
    CHostBus::m_bOpen = 0;
    m_Board.Attach();
    for (int slot = 0; slot < devices::BoardDevices::kSlots; slot++) {
      const modimage::Image* im = modimage::Find(kImageOfSlot[slot]);
      ASSERT_NE(im, nullptr);
      m_Board.Module(slot)->Load(im->data, im->length);
    }
    m_Scene.SetNoiseFloor(-60.0);
    scene::Emitter e;
    e.freqHz = kEmitterHz;
    e.leveldBuV = 40.0;
    e.bwHz = 12'500;
    e.mod = scene::Mod::FM;
    e.devHz = 2'500;
    m_Scene.Add(e);
    m_Board.PlugIfDsp(&m_Scene);
  }

  // The bring-up in the root process: the unit's module search (with a board), the receiver
  // bound to the container as client 0, its start-up, then the container's.
  void StartReceiver(const std::function<void()>& fnBefore = {}) {
    StartRoot(
        [this, fnBefore] {
          // The container's stand-in gives way to the receiver.
          m_pDc->Clients().removeElement(0);
          m_Rx2.setDataContainer(m_pDc.get());
          m_pDc->newReceiver(&m_Rx2);
          if (m_bBoard) {
            m_pUnit = std::make_unique<CKZ720Unit>();
            m_pUnit->Init();
            m_pUnit->SearchAndCreateModules();
            m_Rx2.Init(m_pUnit.get());
          }
          if (fnBefore) fnBefore();
          m_Rx2.Startup();
        },
        true);
  }

  CHwDrvKZ720* Drv() const { return dynamic_cast<CHwDrvKZ720*>(m_Rx2.GetHwDrv()); }

  // Commits a set filled by fill as session A would; the set's error record.
  CError Commit(const std::function<void(CParameter&)>& fill) { return CommitFrom(m_pA, fill, "sessionA"); }

  static constexpr const char* kImageOfSlot[5] = {"preselector", "rfconverter", "synthesizer", "ifsection",
                                                  "mainboard"};
  CReceiverMon m_Rx2;
  std::unique_ptr<CKZ720Unit> m_pUnit;
  devices::BoardDevices m_Board;
  scene::Scene m_Scene;
  bool m_bBoard = false;
};

}  // namespace rxtest
