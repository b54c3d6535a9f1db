// A booted board with the bus drivers' clocks and time base set as the bring-up sets them.
#pragma once

#include <functional>

#include "DrvLowLevel/bus8260.h"
#include "DrvLowLevel/hostbus.h"
#include "DrvLowLevel/i2c8260.h"
#include "DrvLowLevel/spi8260.h"
#include "OSLayer/timeout.h"
#include "board/cpmclock.h"
#include "support/sim.h"

class BusTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CBus8260::m_nSysclk = int32_t(board::brg_clock());
    CBus8260::m_nCpmclk = int32_t(board::cpm_clock());
    CI2c8260::m_bOpen = 0;
    CSPI8260::m_bOpen = 0;
    CHostBus::m_bOpen = 0;
  }
  static bool Run(const std::function<void()>& fn) { return sim::RunInProcess(fn); }
  // Microseconds of the time base.
  static uint64_t NowUs() { return CTimeout::TicksToUs(os::now_tb()); }
};
