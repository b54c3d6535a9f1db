// The load gauge: the processor counts as starved only while the data users, or what ranks above
// them, keep it from the ranks below them; work ranked below them, however long, never.
#include <gtest/gtest.h>

#include <cstdint>

#include "OSLayer/loadgauge.h"
#include "kernel/compute.h"
#include "kernel/os.h"
#include "support/sim.h"

namespace {

struct Worker {
  int prio;
  const char* who;
  bool starves;
};

// The system's own ranks (lower numbers rank higher).
const Worker kWorkers[] = {
    {2, "the replay", true},
    {11, "the root process (the panoramas)", true},
    {17, "a replay source", true},
    {20, "the binary protocol's input", false},
    {23, "a link task", false},
    {25, "the web server", false},
};

// A process at each rank computes for 300 ms in 1 ms slices, asking the gauge after each as the
// data users do: whether it ever found the processor starved, by Starved() and by the count of
// the times it said so.
void WorkAtEachRank(bool virtualTime) {
  sim::Boot(virtualTime);
  CLoadGauge::Start();
  for (const Worker& w : kWorkers) {
    // The gauge answers what was asked before.
    ASSERT_TRUE(sim::RunInProcess([] { os::delay(20); }, 31, "pause"));
    const uint32_t seenBefore = CLoadGauge::StarvedSeen();
    bool starved = false;
    ASSERT_TRUE(sim::RunInProcess([&] {
      for (int i = 0; i < 300; ++i) {
        os::compute_us(1000);
        starved = CLoadGauge::Starved() || starved;
      }
    }, w.prio, "worker"));
    EXPECT_EQ(starved, w.starves) << w.who << " at rank " << w.prio;
    EXPECT_EQ(CLoadGauge::StarvedSeen() > seenBefore, w.starves) << w.who << " at rank " << w.prio;
  }
  sim::Halt();
}

TEST(LoadGauge, OnlyTheDataUsersAndWhatRanksAboveThemStarveTheProcessor) { WorkAtEachRank(true); }

// The same in real time: a host that holds the receiver up makes no difference, since the time it
// takes goes to the worker that holds the processor.
TEST(LoadGauge, OnlyTheDataUsersAndWhatRanksAboveThemStarveTheProcessorInRealTime) { WorkAtEachRank(false); }

// A data user that works 99 ms and waits 1 ms, again and again, while the web server has work all
// along: the ranks below get 1 % of the processor, in moments. A gauge ranked above the web server
// answered in each of them and found nothing starved, and the web pages waited for as long as
// the load lasted on a slow host.
TEST(LoadGauge, MomentsBetweenTheDataUsersWorkAreNoShare) {
  sim::Boot(true);
  CLoadGauge::Start();
  bool stop = false;
  const os::Pid web = sim::Spawn([&] {
    while (!stop) {
      os::compute_us(1000);
      (void)os::timebase();
    }
  }, 25, "websrv");
  bool starved = false;
  ASSERT_TRUE(sim::RunInProcess([&] {
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 99; ++j) {
        os::compute_us(1000);
        starved = CLoadGauge::Starved() || starved;
      }
      os::delay(1);
    }
    stop = true;
  }, 11, "data user"));
  EXPECT_TRUE(starved) << "the web server had 1 % of the processor, and the data user shed nothing";
  EXPECT_TRUE(os::join(web, 1'000'000));
  sim::Halt();
}

}  // namespace
