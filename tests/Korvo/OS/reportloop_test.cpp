// Fault-log reports to a local component that refuses them: whatever the refusal, its confirmation
// or an echo causes is logged without triggering the next report, with every component of the
// node as the report address, in virtual time.
#include "../korvofixture.h"
#include "Korvo/BasicServices/timeman.h"
#include "Korvo/OS/cst.h"
#include "Korvo/OS/cvo.h"
#include "devices/vxi/vxicontroller.h"

namespace reportloop {

using namespace korvotest;

constexpr uint32_t kVxiCpt = 293;

class ReportLoop : public KorvoSim {
 protected:
  void SetUp() override {
    KorvoSim::SetUp();
    vxi.Attach();
    ASSERT_TRUE(sim::RunInProcess([] {
      exBMG_INIT_Echo(kCptEcho, 0, 0, 28);
      KorvoComDriverVXI(kVxiCpt);
      os::Pid tm = os::create_process(os::ProcType::Prioritized, "BS_DeTimeMan", &BS_DeTimeMan, 1024, 20);
      os::Pid td = os::create_process(os::ProcType::Prioritized, "TDR_BS", &TDR_BS, 1024, 20);
      os::Pid lan = os::create_process(os::ProcType::Prioritized, "LanDriver", &StartLANDriver, 1024, 20);
      exKOS_RegisterTask(kCptTimeMan, tm);
      exKOS_RegisterTask(kCptTimeDrv, td);
      for (os::Pid p : {tm, td, lan}) os::start(p);
    }));
    os::advance_us(50'000);
  }
  void TearDown() override {
    KorvoSim::TearDown();
    vxi.Detach();
  }
  devices::VxiController vxi;
};

void Configure(uint32_t na, uint32_t cpt) {
  std::vector<uint8_t> cfg = Words({na, cpt, 0, 0, 0, 1, 0, 1});   // every fault of severity 1 or more
  cfg.resize(cfg.size() + 104);
  Got g;
  ASSERT_TRUE(Ask(kCptBiteMan, 0x02020106, kSvcSet, 0, g, cfg));
  ASSERT_EQ(g.h.w[kHdGroup], 0u);
}

// One real fault gives one report; the address refuses it with one or two faults of its own (the
// drivers also fail to confirm a notification), and that is all: nothing is lost, nothing repeats,
// memory stays where it was and the address still answers.
TEST_F(ReportLoop, RefusedReportsTriggerNoFurtherReports) {
  struct Case {
    const char* name;
    uint32_t cpt;
    uint32_t refusals;   // faults the address logs for one report
  } cases[] = {{"time driver", kCptTimeDrv, 1}, {"echo task", kCptEcho, 1},  {"BITE manager", kCptBiteMan, 1},
               {"debug manager", kCptDebugMan, 1}, {"communication manager", kCptComMan, 1},
               {"LAN driver", kCptLan, 2}, {"VXI driver", kVxiCpt, 2}};
  AsPeer([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ReadLog();
      Configure(kNaLocal, c.cpt);
      os::delay(50);
      const std::size_t pool = os::pool_used();
      voidBAS_RegisterFault_Internal(kPeer, 0, 0x301, 2, "t.c", 1, "real", 100000, kCptBiteMan);
      os::delay(2500);   // past the delayed report too
      const std::size_t after = os::pool_used();
      Configure(kNaUnset, kCptUnset);
      uint32_t lost = 0;
      std::vector<Fault> log = ReadLog(&lost);
      EXPECT_EQ(lost, 0u);
      ASSERT_EQ(log.size(), 1 + c.refusals);
      EXPECT_EQ(log[0].code, 0x301u);
      EXPECT_LT(after, pool + 16'384) << "memory grew from " << pool << " to " << after;
      // the address still answers (the echo task returns what it gets)
      Got g;
      if (c.cpt == kCptEcho)
        EXPECT_TRUE(Ask(c.cpt, 0x1234, 10, 0, g));
      else
        EXPECT_TRUE(Ask(c.cpt, 0, kSvcGet, 0, g));
      EXPECT_EQ(g.h.w[kHdSrcCpt], c.cpt);
    }
  });
}

}  // namespace reportloop
