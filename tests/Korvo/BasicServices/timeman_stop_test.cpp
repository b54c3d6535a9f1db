// Stopping the time services: a stopped time manager or time driver is silent and acts on nothing
// for the rest of the link session; the next session finds it serving again, the node's time
// driver registered with the manager exactly once.
#include "timefixture.h"

namespace {

using namespace timetest;

constexpr uint32_t kArmHigh = 0x20, kArmLow = 0x24;

void Stop(uint32_t cpt) {
  Got g;
  ASSERT_TRUE(Ask(cpt, 1, kSvcStop, 0, g));
  EXPECT_EQ(g.h.w[kHdService], 12u);
  EXPECT_EQ(g.h.w[kHdGroup], 0u);
  EXPECT_TRUE(g.data.empty());
}

TEST_F(TimeSim, StoppedManagerIsSilentUntilTheSessionEnds) {
  AsPeer([&] {
    Got g;
    const uint32_t arms = fpga.WriteCount(kArmHigh);
    Stop(kCptTimeMan);
    EXPECT_FALSE(Ask(kCptTimeMan, 0, kSvcGet, 2, g, {}, 300'000));
    EXPECT_FALSE(Ask(kCptTimeMan, kObjTimeArm, kSvcSet, 0, g, Time(0x0000000212345678ull), 300'000));
    Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeRegister, kSvcNotify, 0, Words({0}));
    os::delay(50);
    EXPECT_EQ(fpga.WriteCount(kArmHigh), arms) << "nothing armed by a stopped manager";
    ASSERT_TRUE(Ask(kCptTimeDrv, 0, kSvcGet, 0, g)) << "the driver serves on";

    BS_NotifySessionEnd();
    os::delay(50);
    ASSERT_TRUE(Ask(kCptTimeMan, 0, kSvcGet, 2, g));
    ASSERT_EQ(g.data.size(), 32u);
    EXPECT_EQ(Word(g.data, 2), 0u) << "time not set";
    EXPECT_EQ(Word(g.data, 3), 1u) << "the node's driver registered again";
    // the registration sent while stopped was dropped: only the node's driver is armed
    ASSERT_TRUE(Ask(kCptTimeMan, kObjTimeArm, kSvcSet, 0, g, Time(0x0000000312345678ull)));
    EXPECT_EQ(g.h.w[kHdGroup], 0u);
    os::delay(50);
    EXPECT_EQ(fpga.Reg(kArmHigh), 3u);
    EXPECT_EQ(fpga.Reg(kArmLow), 0x12345678u);
    EXPECT_EQ(fpga.WriteCount(kArmHigh), arms + 1) << "armed once";
    EXPECT_FALSE(Next(kPeer, g, 100'000)) << "no arm for the registration of the last session";
  });
}

TEST_F(TimeSim, StoppedDriverNeitherArmsNorLoadsUntilTheSessionEnds) {
  AsPeer([&] {
    Got g;
    uint32_t arms = fpga.WriteCount(kArmHigh), loads = Loads();
    Stop(kCptTimeDrv);
    ASSERT_TRUE(Ask(kCptTimeMan, kObjTimeArm, kSvcSet, 0, g, Time(0x0000000400000010ull)));
    EXPECT_EQ(g.h.w[kHdGroup], 0u) << "the manager answers for itself";
    Send(kPeer, kNaLocal, kCptTimeDrv, kObjTimeSet, kSvcNotify, 0);
    os::delay(50);
    EXPECT_EQ(fpga.WriteCount(kArmHigh), arms);
    EXPECT_EQ(Loads(), loads);
    EXPECT_FALSE(Ask(kCptTimeDrv, 0, kSvcGet, 0, g, {}, 300'000));

    BS_NotifySessionEnd();
    os::delay(50);
    ASSERT_TRUE(Ask(kCptTimeDrv, 0, kSvcGet, 0, g));
    // nothing armed in the stopped session is loaded by the fresh driver
    Send(kPeer, kNaLocal, kCptTimeDrv, kObjTimeSet, kSvcNotify, 0);
    os::delay(50);
    EXPECT_EQ(Loads(), loads);
    // the driver registered anew, and still once: each arm reaches the registers once, each arm
    // is loaded by one set
    for (uint64_t t : {0x0000000500000001ull, 0x0000000600000002ull}) {
      ASSERT_TRUE(Ask(kCptTimeMan, kObjTimeArm, kSvcSet, 0, g, Time(t)));
      os::delay(50);
      EXPECT_EQ(fpga.WriteCount(kArmHigh), ++arms);
      EXPECT_EQ(fpga.Reg(kArmHigh), uint32_t(t >> 32));
      Send(kPeer, kNaLocal, kCptTimeDrv, kObjTimeSet, kSvcNotify, 0);
      os::delay(50);
      EXPECT_EQ(Loads(), loads += 2);
      EXPECT_GE(fpga.Stamp(), t);
    }
    ASSERT_TRUE(Ask(kCptTimeMan, 0, kSvcGet, 2, g));
    EXPECT_EQ(Word(g.data, 3), 1u) << "master registered";
  });
}

// A session end without a stop leaves a running service as it is.
TEST_F(TimeSim, SessionEndKeepsARunningManagerArmedOnce) {
  AsPeer([&] {
    Got g;
    const uint32_t arms = fpga.WriteCount(kArmHigh);
    BS_NotifySessionEnd();
    BS_NotifySessionEnd();
    os::delay(50);
    ASSERT_TRUE(Ask(kCptTimeMan, kObjTimeArm, kSvcSet, 0, g, Time(0x0000000700000003ull)));
    os::delay(50);
    EXPECT_EQ(fpga.WriteCount(kArmHigh), arms + 1) << "the node's driver is listed once";
  });
}

// Object 1 with another service than stop is refused and stops nothing.
TEST_F(TimeSim, StopWithAnotherServiceStopsNothing) {
  AsPeer([&] {
    for (uint32_t cpt : {kCptTimeMan, kCptTimeDrv}) {
      for (uint32_t svc : {kSvcGet, kSvcSet, kSvcAction, kSvcNotify}) {
        Got g;
        EXPECT_FALSE(Ask(cpt, 1, svc, 0, g, {}, 200'000)) << cpt << " service " << svc;
        EXPECT_TRUE(Ask(cpt, 0, kSvcGet, 0, g)) << cpt << " still serves after service " << svc;
      }
      EXPECT_TRUE(Logged(ReadLog(), cpt, kBsWrongService)) << cpt;
    }
  });
}

}  // namespace
