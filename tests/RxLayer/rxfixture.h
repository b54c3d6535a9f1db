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
#include "RxLayer/measure.h"
#include "RxLayer/scan.h"
#include "RxLayer/receiver.h"
#include "board/cpmclock.h"
#include "database/container/containerfixture.h"
#include "support/defaultboard.h"
#include "devices/population.h"
#include "modimage/modimages.h"
#include "scene/scene.h"

namespace rxtest {

class RxTest : public ctest::ContainerTest {
 protected:
  static constexpr uint64_t kEmitterHz = 433'920'000;
  static constexpr int kIdmaVideo = 1, kIdmaIF = 2;   // the mainboard's stream channels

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
      // Measurements and scans still running would reach the driver as it goes.
      CSignalHandler::DeRegisterHandler(m_Rx2.GetMeasure());
      for (int16_t sMode = 0; sMode < 7; ++sMode)
        if (CScan* pScan = m_Rx2.GetScan(sMode)) CSignalHandler::DeRegisterHandler(pScan);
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
    testboard::Populate(m_Board, m_Scene, kEmitterHz, 40.0);
    if (HasFatalFailure()) return;
  }

  // The bring-up in the root process: the unit's module search (with a board), the receiver
  // bound to the container as client 0, its start-up, then (unless told not to) the container's.
  void StartReceiver(const std::function<void()>& fnBefore = {}, bool bComplete = true) {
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
        bComplete);
  }

  CHwDrvKZ720* Drv() const { return dynamic_cast<CHwDrvKZ720*>(m_Rx2.GetHwDrv()); }

  // The receiver started, with session A as a remote client.
  void StartWithSessionA() {
    StartReceiver();
    InClient([&] { m_pA = NewRemote(2, 0x0A000001); });
    ASSERT_NE(m_pA, nullptr);
  }
  // The default board, the receiver with session A, tuned to the board's emitter.
  void StartTunedToEmitter() {
    WithBoard();
    StartWithSessionA();
    ASSERT_EQ(Commit([](CParameter& p) { p.setFrequency(uint32_t(kEmitterHz)); }), CError());
  }
  // A value read in the root process, where the receiver and the driver live.
  template <class T>
  T RootValue(const std::function<T()>& fn) {
    T v{};
    InClient([&] { InRoot([&] { v = fn(); }); });
    return v;
  }
  // Lets the receiver run for a while (virtual or real time).
  void Wait(uint32_t ms) {
    InClient([&] { os::delay(ms); });
  }

  // Commits a set filled by fill as session A would; the set's error record.
  CError Commit(const std::function<void(CParameter&)>& fill) { return CommitFrom(m_pA, fill, "sessionA"); }

  CReceiverMon m_Rx2;
  std::unique_ptr<CKZ720Unit> m_pUnit;
  devices::BoardDevices m_Board;
  scene::Scene m_Scene;
  bool m_bBoard = false;
};

}  // namespace rxtest
