// The IF DSP behind the host bus on the simulated board: the HI08 register file in a slot, the
// DSP model behind it watching one FM emitter, and the host bus opened. Rigs for a DSP module
// derive from it and add the module.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "DrvLowLevel/hostbus_8260.h"
#include "OSLayer/sighandler.h"
#include "OSLayer/signal.h"
#include "devices/dsp/ifdsp.h"
#include "devices/hi08.h"
#include "scene/scene.h"
#include "support/sim.h"

namespace dsptest {

struct HostPortRig {
  explicit HostPortRig(int slot) {
    m_Scene.SetNoiseFloor(-60.0);
    scene::Emitter e;
    e.freqHz = 145'500'000;
    e.leveldBuV = 40.0;
    e.bwHz = 12'500;
    e.mod = scene::Mod::FM;
    e.devHz = 2500;
    m_Scene.Add(e);
    m_Hi08.Wire(slot);
    m_pModel = std::make_unique<dsp::IfDspModel>(m_Hi08, &m_Scene);
    m_Bus.SetBusId(BUS_HOST);
    EXPECT_EQ(m_Bus.Open(), 0);
  }
  ~HostPortRig() { m_Bus.Close(); }
  HostPortRig(const HostPortRig&) = delete;
  HostPortRig& operator=(const HostPortRig&) = delete;

  // Dispatches the signals of this process until pred holds or ms have passed.
  static bool DispatchUntil(const std::function<bool()>& pred, uint32_t ms = 10000) {
    uint64_t end = os::timebase() + os::ms_to_ticks(ms);
    static const uint32_t kAny[] = {0};
    while (!pred()) {
      uint64_t now = os::timebase();
      if (now >= end) return false;
      void* r = os::receive_w_tmo(uint32_t((end - now) * 1000 / os::timebase_freq()) + 1, kAny);
      if (r) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(r));
    }
    return true;
  }

  scene::Scene m_Scene;
  devices::Hi08 m_Hi08;
  std::unique_ptr<dsp::IfDspModel> m_pModel;
  CHostBus8260 m_Bus;
};

}  // namespace dsptest
