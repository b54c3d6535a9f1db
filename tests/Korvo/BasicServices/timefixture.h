// The time manager and the node's time driver started on a booted kernel, in virtual time.
#pragma once

#include "../korvofixture.h"
#include "Korvo/BasicServices/timeman.h"

namespace timetest {

using namespace korvotest;

class TimeSim : public KorvoSim {
 protected:
  void SetUp() override {
    KorvoSim::SetUp();
    ASSERT_TRUE(sim::RunInProcess([] {
      os::Pid tm = os::create_process(os::ProcType::Prioritized, "BS_DeTimeMan", &BS_DeTimeMan, 1024, 20);
      os::Pid td = os::create_process(os::ProcType::Prioritized, "TDR_BS", &TDR_BS, 1024, 20);
      exKOS_RegisterTask(kCptTimeMan, tm);
      exKOS_RegisterTask(kCptTimeDrv, td);
      os::start(tm);
      os::start(td);
    }));
    os::advance_us(50'000);
  }
  uint32_t Loads() { return fpga.WriteCount(0x1C); }   // the load bit is cleared and set: two writes a load
};

inline std::vector<uint8_t> Time(uint64_t us) { return Words({uint32_t(us), uint32_t(us >> 32)}); }

}  // namespace timetest
