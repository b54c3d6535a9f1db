// The fast start in real time: while the board comes up, waits on the time base are skipped
// (a process polling a device register, or every process blocked), events keep their order, and
// after start_complete() the time base runs with the host's clock again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <unistd.h>
#include <vector>

#include "support/sim.h"

namespace {

using Clock = std::chrono::steady_clock;

double HostSeconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double BoardSeconds(uint64_t ticks) { return double(ticks) / double(os::timebase_freq()); }

class FastStart : public ::testing::Test {
 protected:
  void Boot(bool fast, bool virtualTime = false) {
    os::Config c;
    c.virtualTime = virtualTime;
    c.quiet = true;
    c.fastStart = fast;
    os::boot(c);
    board::init();
  }
  void TearDown() override {
    os::shutdown();
    board::reset();
  }
  // Polls like a driver waiting for its controller until a model event `us` ahead has fired;
  // returns the host seconds the wait took.
  static double PollForEvent(uint64_t us) {
    std::atomic<bool> done{false};
    double host = -1;
    EXPECT_TRUE(sim::RunInProcess([&] {
      os::schedule_in(os::us_to_ticks(us), [&] { done = true; });
      auto t0 = Clock::now();
      while (!done) os::hw_poll();
      host = HostSeconds(t0);
    }));
    return host;
  }
};

TEST_F(FastStart, APolledDeviceCompletesAtOnceInTheBoardsTime) {
  Boot(true);
  uint64_t before = os::now_tb();
  EXPECT_LT(PollForEvent(3'000'000), 1.0);
  // The board's time has moved by what the model takes.
  EXPECT_GE(BoardSeconds(os::now_tb() - before), 3.0);
  EXPECT_GE(BoardSeconds(os::skipped_ticks()), 2.0);
}

TEST_F(FastStart, BlockedProcessesWakeInTheOrderOfTheirDeadlines) {
  Boot(true);
  std::vector<int> order;
  auto t0 = Clock::now();
  os::Pid late = sim::Spawn([&] { os::delay(2000); order.push_back(2); }, 10, "late");
  os::Pid early = sim::Spawn([&] { os::delay(1000); order.push_back(1); }, 11, "early");
  ASSERT_TRUE(os::join(late));
  ASSERT_TRUE(os::join(early));
  EXPECT_LT(HostSeconds(t0), 1.0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(BoardSeconds(os::now_tb()), 2.0);
}

TEST_F(FastStart, AHostCallJustBegunIsNotSkippedOver) {
  Boot(true);
  double atReturn = -1;
  os::Pid waiter = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    // The waiter runs, and blocks, once this process has gone into its host call.
    waiter = sim::Spawn([] { os::delay(1000); }, 11, "waiter");
    os::host_call([] { usleep(10'000); });
    atReturn = BoardSeconds(os::now_tb());
  }, 10, "host"));
  ASSERT_TRUE(os::join(waiter));
  EXPECT_LT(atReturn, 0.5);  // the delay's deadline lay ahead; the time base did not jump to it
  EXPECT_GE(BoardSeconds(os::now_tb()), 1.0);
}

TEST_F(FastStart, AfterTheStartTheTimeBaseFollowsTheHostAgain) {
  Boot(true);
  PollForEvent(1'000'000);
  os::start_complete();
  uint64_t skipped = os::skipped_ticks();
  // A second call changes nothing.
  os::start_complete();
  EXPECT_GE(PollForEvent(50'000), 0.045);
  EXPECT_EQ(os::skipped_ticks(), skipped);
}

TEST_F(FastStart, WithoutItAWaitTakesItsTimeOnTheHost) {
  Boot(false);
  EXPECT_GE(PollForEvent(50'000), 0.045);
  EXPECT_EQ(os::skipped_ticks(), 0u);
}

TEST_F(FastStart, VirtualTimeIgnoresIt) {
  Boot(true, true);
  PollForEvent(1'000);  // each poll costs the virtual clock a tick
  EXPECT_EQ(os::skipped_ticks(), 0u);
}

}  // namespace
