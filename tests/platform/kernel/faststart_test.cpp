// The fast start in real time: while the board comes up, waits on the time base are skipped
// (a process polling a device register, or every process blocked), events keep their order, and
// after start_complete() the time base runs with the host's clock again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
  void Boot(bool fast, bool virtualTime = false) { sim::Boot(virtualTime, false, fast); }
  void TearDown() override { sim::Halt(); }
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
  // Without the skip the poll takes the board's 3 s on the host as well.
  EXPECT_LT(PollForEvent(3'000'000), 2.5);
  // The board's time has moved by what the model takes.
  EXPECT_GE(BoardSeconds(os::now_tb() - before), 3.0);
  EXPECT_GE(BoardSeconds(os::skipped_ticks()), 2.0);
}

TEST_F(FastStart, BlockedProcessesWakeInTheOrderOfTheirDeadlines) {
  Boot(true);
  std::vector<int> order;
  auto t0 = Clock::now();
  os::Pid late = 0, early = 0;
  // Both wait before the system falls idle: made by a process that ranks above them.
  ASSERT_TRUE(sim::RunInProcess([&] {
    late = sim::Spawn([&] { os::delay(2000); order.push_back(2); }, 10, "late");
    early = sim::Spawn([&] { os::delay(1000); order.push_back(1); }, 11, "early");
  }, 5, "maker"));
  ASSERT_TRUE(os::join(late));
  ASSERT_TRUE(os::join(early));
  EXPECT_LT(HostSeconds(t0), 1.5);   // 2 s without the skip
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
    // Longer than a wait for a descriptor counts as fresh: a loaded host can take that long.
    os::host_call([] { usleep(60'000); });
    atReturn = BoardSeconds(os::now_tb());
  }, 10, "host"));
  ASSERT_TRUE(os::join(waiter));
  EXPECT_LT(atReturn, 0.9);  // the delay's deadline lay a second ahead; the time base did not jump to it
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

// A bring-up polling for a slow device beside a process woken by a periodic timer, which reads
// a device register once for every tick (as a driver re-arming its timer does). Returns how many
// ticks the periodic process had handled when the bring-up saw its device complete.
constexpr int kMaxTicks = 10'000;

// Shared with the model's events, which may outlive the run.
struct TimerRun {
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false}, finished{false};
  os::Semaphore* due = nullptr;
  uint64_t start = 0, period = 0;
};

// The timer runs in the model, one period after the other from the start, until the end.
void ArmTimer(const std::shared_ptr<TimerRun>& run, uint64_t n) {
  os::schedule_at(run->start + run->period * n, [run, n] {
    if (run->finished) return;
    os::signal_sem(run->due);
    ArmTimer(run, n + 1);
  });
}

int TicksWhenTheBringUpCompletes() {
  constexpr uint64_t kPeriodUs = 100, kDeviceUs = 2050;
  auto run = std::make_shared<TimerRun>();
  run->due = os::create_sem(0);
  run->period = os::us_to_ticks(kPeriodUs);
  int seen = -1;
  os::Pid periodic = sim::Spawn([run] {
    while (run->ticks < kMaxTicks) {
      os::hw_poll();
      os::wait_sem(run->due);
      if (run->finished) break;
      ++run->ticks;
    }
  }, 10, "periodic");
  // Both start with the bring-up: starting a host thread takes host time.
  EXPECT_TRUE(sim::RunInProcess([&] {
    run->start = os::now_tb();
    ArmTimer(run, 1);
    os::schedule_at(run->start + os::us_to_ticks(kDeviceUs), [run] { run->done = true; });
    while (!run->done) os::hw_poll();
    seen = run->ticks;
    run->finished = true;
    os::signal_sem(run->due);
  }, 20, "bringup"));
  EXPECT_TRUE(os::join(periodic));
  return seen;
}

TEST_F(FastStart, APeriodicTimerProcessLeavesThePollingBringUpItsTurn) {
  // The device completes after 20 ticks of the board's time. A fast start neither starves the
  // bring-up (it would see the device only once the periodic process has stopped) nor lets the
  // timer fire early. In real time the bring-up's host thread may wake late and see a few more.
  for (bool fast : {false, true}) {
    for (bool virtualTime : {false, true}) {
      SCOPED_TRACE(testing::Message() << "fast start " << fast << ", virtual time " << virtualTime);
      Boot(fast, virtualTime);
      auto t0 = Clock::now();
      int ticks = TicksWhenTheBringUpCompletes();
      if (virtualTime) {
        EXPECT_EQ(ticks, 20);
      } else {
        EXPECT_GE(ticks, 20);
        EXPECT_LT(ticks, kMaxTicks / 2);
      }
      // The ticks tell a starved bring-up; the host's time only a run that never ends.
      EXPECT_LT(HostSeconds(t0), 10.0);
      TearDown();
    }
  }
  Boot(false);
}

TEST_F(FastStart, OnlyAPollMovesTheTimeBase) {
  struct Case {
    const char* what;
    int reads;
    bool writeBetween;
    bool skips;
  } cases[] = {
      {"a few reads", 10, false, false},
      {"reads each followed by a write", 2000, true, false},
      {"a poll", 2000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Boot(true);
    uint64_t skipped = 0, at = 0;
    // Measured inside the process: once it has ended, the idle loop skips to the event.
    EXPECT_TRUE(sim::RunInProcess([&] {
      os::schedule_in(os::us_to_ticks(1'000'000), [] {});
      for (int i = 0; i < c.reads; ++i) {
        os::hw_poll();
        if (c.writeBetween) os::hw_write();
      }
      skipped = os::skipped_ticks();
      at = os::now_tb();
    }));
    EXPECT_EQ(skipped > 0, c.skips);
    // A skip that should not be reaches the event a second ahead.
    EXPECT_LT(BoardSeconds(at), c.skips ? 1.0 : 0.9);
    TearDown();
  }
  Boot(false);
}

TEST_F(FastStart, APollWaitingForItsOwnTimeOutEndsAboutThen) {
  Boot(true);
  // Shared with the event: it may still fire while the kernel shuts down after this test.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  bool firedMeanwhile = true;
  double waited = -1;
  uint64_t skipped = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    os::schedule_in(os::us_to_ticks(1'000'000), [fired] { *fired = true; });
    uint64_t t0 = os::timebase();
    while (os::timebase() - t0 < os::ms_to_ticks(10)) os::hw_poll();
    waited = BoardSeconds(os::now_tb() - t0);
    firedMeanwhile = *fired;
    skipped = os::skipped_ticks();
  }));
  // Steps of 100 us, not a jump to the event a second ahead; a loaded host may add some of its own.
  EXPECT_GE(waited, 0.010);
  EXPECT_LT(waited, 0.5);
  EXPECT_FALSE(firedMeanwhile);
  EXPECT_GT(skipped, 0u);
}

// The program's ready line waits for start_completed(): it holds from start_complete() on, with
// or without a fast start, until the next boot.
TEST_F(FastStart, CompletedFromStartCompleteToTheNextBoot) {
  for (const bool fast : {true, false}) {
    Boot(fast);
    EXPECT_FALSE(os::start_completed()) << "fast " << fast;
    os::start_complete();
    EXPECT_TRUE(os::start_completed()) << "fast " << fast;
    sim::Halt();
  }
  Boot(true);
  EXPECT_FALSE(os::start_completed());
}

TEST_F(FastStart, VirtualTimeIgnoresIt) {
  Boot(true, true);
  PollForEvent(1'000);  // each poll costs the virtual clock a tick
  EXPECT_EQ(os::skipped_ticks(), 0u);
}

}  // namespace
