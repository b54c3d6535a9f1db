// The sweep timer's bounded wait in real time: the end of the count within the bound ends the
// wait, a timer that does not report gives up after the bound, and a report that comes after
// its wait gave up is dropped before the next sweep.
#include <gtest/gtest.h>

#include <chrono>

#include "DrvModule/module.h"
#include "OSLayer/signal.h"
#include "kernel/os.h"
#include "support/sim.h"

namespace {

// Reports the end of the count to the process that started it, after a real delay.
class DelayedTimer : public CSweepTimer {
 public:
  explicit DelayedTimer(uint32_t ms) : m_nMs(ms) {}
  void SweepTimer_Start(uint32_t, uint32_t) override {
    const os::Pid starter = os::current_process();
    const uint32_t ms = m_nMs;
    sim::Spawn([starter, ms] {
      os::delay(ms);
      os::send(new CSignal(kSigSweepEnd), starter);
    }, 14, "sweepend");
  }
  void SweepTimer_Stop() override {}
  void SweepTimer_Wait() override {}

 private:
  uint32_t m_nMs;
};

using SweepWaitRealTime = sim::RealTime;

TEST_F(SweepWaitRealTime, BoundedWaitEndsOnTheReportOrGivesUp) {
  ASSERT_TRUE(sim::RunInProcess([] {
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point t0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    struct Case {
      uint32_t reportMs, boundUs;
      bool ends;
    } cases[] = {
        // A report that does not end the wait shows as the whole bound; one that comes far after
        // the bound cannot be taken for a report in time on a slow host.
        {5, 2'000'000, true},
        {300, 20'000, false},
    };
    for (const auto& c : cases) {
      DelayedTimer t(c.reportMs);
      const auto t0 = Clock::now();
      t.SweepTimer_Start(2'000'000, 10);
      EXPECT_EQ(t.SweepTimer_WaitFor(c.boundUs), c.ends) << c.reportMs;
      const auto took = ms(t0);
      if (c.ends) {
        EXPECT_GE(took, int64_t(c.reportMs) - 1);
        EXPECT_LT(took, int64_t(c.boundUs / 1000));
        continue;
      }
      EXPECT_GE(took, int64_t(c.boundUs / 1000) - 1);
      // The late report arrives after all; the drain drops it so that the next wait does not
      // take it for its own.
      os::delay(c.reportMs + 20);
      t.SweepTimer_Drain();
      const auto t1 = Clock::now();
      EXPECT_FALSE(t.SweepTimer_WaitFor(10'000));
      EXPECT_GE(ms(t1), 9);
    }
  }));
}

}  // namespace
