// The trace server's address the processor board stores is the debug terminal's from start-up on;
// a new stored value waits for the next start.
#include <gtest/gtest.h>

#include "OSLayer/timeout.h"
#include "debug/testio.h"
#include "drvfakes.h"
#include "support/sim.h"

namespace {

using drvtest::DrvRig;

class TraceServer : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CTestIO::SetIPTraceServer(0);
  }
  void TearDown() override {
    CTestIO::SetIPTraceServer(0);
    sim::Sim::TearDown();
  }
};

TEST_F(TraceServer, TheStoredAddressIsSetAtStartUpAndAWriteWaitsForTheNext) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    DrvRig rig;
    rig.mb->trace = 0x7F000009u;
    EXPECT_EQ(rig.drv.InitRemoteIF(&rig.rx), 1);
    EXPECT_EQ(CTestIO::GetIPTraceServer(), 0x7F000009u);
    // Written to the module only.
    EXPECT_EQ(rig.drv.SetIPTraceServer(0x7F00000Au).m_nType, 0);
    EXPECT_EQ(rig.mb->trace, 0x7F00000Au);
    EXPECT_EQ(CTestIO::GetIPTraceServer(), 0x7F000009u);
  }));
}

TEST_F(TraceServer, AnUnsetStoredAddressLeavesTheTerminalUnconnected) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    DrvRig rig;
    rig.mb->trace = 0;
    rig.drv.InitRemoteIF(&rig.rx);
    EXPECT_EQ(CTestIO::GetIPTraceServer(), 0u);
  }));
}

}  // namespace
