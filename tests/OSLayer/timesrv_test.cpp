/*
 * Checks the time-out service and CWait on a simulated board: tick arithmetic, expiry modes,
 * handle reuse, retriggering, and what a wait does when it gets no timer. A test process brings
 * the service up, requests time-outs and sits in WaitForSignal, during which Expiries::Dispatcher
 * stores root, handle and microseconds since t0 for later comparison. The service, its table m_Tmo
 * and the time base are global, so TimeSrv::TearDown clears the service between tests. The time
 * base must be set before ticks are converted, and t0 taken just before the request or retrigger
 * being timed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "OSLayer/timesrv.h"
#include "OSLayer/wait.h"
#include "board/board.h"
#include "board/risctimers.h"
#include "kernel/compute.h"
#include "support/sim.h"

namespace {

using sim::Sim;

// Collects expiries (root, time in microseconds since the collector started).
class Expiries : public CSignalHandler {
 public:
  // Casts whatever arrives to CTimeSrvSignal without a check, so nothing but timer expiries may be
  // sent to this handler. The fields are read before the delete, since the handler owns the
  // signal.
  long Dispatcher(CSignal* sig) override {
    auto* t = static_cast<CTimeSrvSignal*>(sig);
    got.push_back({sig->GetSigNoRoot(), t->m_nHandle, CTimeout::TicksToUs(os::now_tb() - t0)});
    delete sig;
    return 1;
  }
  // list[0] counts the roots and the roots start at list[1]. Appending stops once the count
  // reaches max, and the remaining roots are dropped silently. An empty list with served = {1}
  // becomes {1, 1}.
  void GetFilter(uint32_t* list, uint32_t max) override {
    for (uint32_t r : served)
      if (list[0] < max) list[++list[0]] = r;
  }
  std::vector<uint32_t> served;
  struct Hit {
    uint32_t root, handle;
    uint64_t us;
  };
  std::vector<Hit> got;
  // In raw time-base ticks, not microseconds. Tests move it forward to time an expiry from a
  // retrigger.
  uint64_t t0 = 0;
};

// Brings the time-out service up the way the bring-up does, in the calling process.
void StartTimeService() {
  CTimeout::SetTimebase(board::bus_clock() / 4);
  // In kHz, so 99 MHz becomes 99000.
  CTimeSrv::m_nSysclk = uint32_t(board::cpm_clock() / 1000);
  TimeServer.Init();
  // Set only after Init, so whoever goes through the pointer finds an initialised service.
  pTimeServer = &TimeServer;
}

// The service up in the calling process, its expiries to e, their times counted from now.
void StartCollecting(Expiries& e) {
  StartTimeService();
  CSignalHandler::RegisterHandler(&e, os::current_process());
  // Taken last, so that the bring-up does not count towards the recorded times.
  e.t0 = os::now_tb();
}

class TimeSrv : public Sim {
 protected:
  // Both globals outlive a test. Without this reset, the tests that look at a CWait from before
  // the service runs would depend on what ran earlier.
  void TearDown() override {
    pTimeServer = nullptr;
    CTimeSrv::m_bInit = 0;
    Sim::TearDown();
  }
};

TEST(TimeConversions, FollowTheHardwareArithmetic) {
  CTimeSrv::m_nSysclk = 99000;
  struct Case {
    uint32_t us, ticks;
  } cases[] = {{30000, 2900}, {50000, 4833}, {1'000'000, 96679}, {10'000, 966}, {0, 0}};
  // One tick is 1024 CPM clocks and fractions are cut off: 30000 us * 99 / 1024 = 2900.4 gives
  // 2900, and 50000 us gives 4833 from 4833.98.
  for (auto c : cases) EXPECT_EQ(CTimeSrv::UsToTicks(c.us), c.ticks) << c.us;
  // 2900 ticks * 1024 / 99 = 29995.96 us, so the way back rounds to 29996 where truncation would
  // give 29995.
  EXPECT_EQ(CTimeSrv::RoundTime(30000), 29996u);

  CTimeout::SetTimebase(16'500'000);  // 66 MHz bus
  CTimeout t;
  t.SetTimeout(1000);
  EXPECT_EQ(t.m_nTimeout, 16500u);
  EXPECT_EQ(CTimeout::TicksToUs(16500), 999u);  // 32.32 factor truncates
  // Beyond 2^32 us (71.6 minutes of uptime) and at both ends of the bus clocks; the factor's
  // truncation costs a few microseconds in two hours.
  struct Span {
    uint32_t freq;
    uint64_t ticks, us;
  } spans[] = {{16'500'000, 16'500'000ull * 7200, 7'199'999'993},
               {1'000'000, 1'000'000ull * 86400 * 365, 86400ull * 365 * 1'000'000},
               {536'870'911, 536'870'911ull * 7200, 7'199'999'986}};
  for (auto c : spans) {
    // At 1 MHz a tick is exactly one microsecond and a whole year converts without loss. The other
    // two rates come out 7 and 14 us low over 7200 s.
    CTimeout::SetTimebase(c.freq);
    EXPECT_EQ(CTimeout::TicksToUs(c.ticks), c.us) << c.freq;
  }
  CTimeout::SetTimebase(16'500'000);
  CTimeout never;
  EXPECT_TRUE(never.Expired());  // start 0 counts as expired
}

TEST(TimeConversions, BoardClocksGiveTheCpmFrequency) {
  // Booted and halted by hand because a plain TEST has no fixture to do it.
  sim::Boot(true);
  EXPECT_EQ(board::cpm_clock(), 99'000'000u);
  sim::Halt();
}

TEST_F(TimeSrv, OneShotFiresOnceAndFreesItsSlot) {
  Expiries e;
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartCollecting(e);
    uint32_t h = 0;
    ASSERT_EQ(TimeServer.RequestTmo(&h, 30000, CTimeSrv::ONESHOT, &e, 0x42), 0u);
    // The upper 16 bits of a handle are the slot index, here the first slot.
    EXPECT_EQ(h >> 16, 0u);
    EXPECT_EQ(e.WaitForSignal(0x42, 1000), 1);
    EXPECT_EQ(CTimeSrv::m_Tmo[0].active, 0u);
    EXPECT_EQ(TimeServer.CancelTmo(h), 0u);  // an expired one-shot still answers to its handle
    // The cancel just above retired the handle, so a retrigger with it is refused.
    EXPECT_EQ(TimeServer.RetriggerTmo(h, 0), CTimeSrv::kErrBadHandle);
    // 200 ms is more than six periods of 30 ms, so a timer wrongly left running would show up
    // here.
    EXPECT_EQ(e.WaitForSignal(0x42, 200), 0);
  }));
  ASSERT_EQ(e.got.size(), 1u);
  EXPECT_NEAR(double(e.got[0].us), 29996, 3);
}

TEST_F(TimeSrv, PeriodicFiresEveryPeriodUntilCancelled) {
  Expiries e;
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartCollecting(e);
    uint32_t h = 0;
    TimeServer.RequestTmo(&h, 50000, CTimeSrv::PERIODIC, &e, 7);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(e.WaitForSignal(7, 1000), 1);
    EXPECT_EQ(TimeServer.CancelTmo(h), 0u);
    EXPECT_EQ(e.WaitForSignal(7, 500), 0);
  }));
  // The gaps between expiries are compared, not their distance from t0. The expected gap is 4833 *
  // 1024 / 99, about 49990 us, not the 50000 requested.
  ASSERT_EQ(e.got.size(), 4u);
  // 4833 ticks of 1024 CPM clocks at 99 MHz
  for (size_t i = 1; i < 4; ++i) EXPECT_NEAR(double(e.got[i].us - e.got[i - 1].us), CTimeSrv::RoundTime(50000), 3);
}

// A processor held far past a periodic timer's period (a host that ran the receiver late) finds
// one expiry for all the periods that ended meanwhile, as the event bit latches them, and the
// timer goes on from the period under way: the board runs one expiry, not one per period missed,
// and counts the rest. The next expiries keep the timer's grid.
TEST_F(TimeSrv, APeriodicTimerHeldFarPastItsPeriodExpiresOnceAndKeepsItsGrid) {
  struct Case {
    uint32_t periodUs;
    uint64_t heldUs;
  } cases[] = {{10000, 35'000}, {10000, 2'000'000}, {1000, 30'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.periodUs) + " us held " + std::to_string(c.heldUs));
    Expiries e;
    uint32_t ranBefore = 0, ranHeld = 0;
    uint64_t missedHeld = 0;
    ASSERT_TRUE(sim::RunInProcess([&] {
      StartCollecting(e);
      uint32_t h = 0;
      TimeServer.RequestTmo(&h, c.periodUs, CTimeSrv::PERIODIC, &e, 8);
      const int slot = int(h >> 16);
      EXPECT_EQ(e.WaitForSignal(8, 1000), 1);
      // The counters are read after the first expiry, so the differences below cover the hold
      // alone.
      ranBefore = board::risc_timer_expiries(slot);
      const uint64_t missedBefore = board::risc_timer_missed(slot);
      // Keeps the processor busy instead of sleeping, so the process cannot take expiries while
      // the periods run out.
      os::compute_us(c.heldUs);
      EXPECT_EQ(e.WaitForSignal(8, 1000), 1);   // the one for the hold
      ranHeld = board::risc_timer_expiries(slot) - ranBefore;
      missedHeld = board::risc_timer_missed(slot) - missedBefore;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(e.WaitForSignal(8, 1000), 1);
      EXPECT_EQ(TimeServer.CancelTmo(h), 0u);
    }));
    // The period in microseconds as the timer counts it: ticks of 1024 CPM clocks.
    const double period = double(CTimeSrv::UsToTicks(c.periodUs)) * 1024.0 * 1e6 / double(board::cpm_clock());
    EXPECT_EQ(ranHeld, 1u) << "expiries run for one hold";
    // One of the periods that ended is the expiry that ran, hence the minus one: 35000 / 9991.8 -
    // 1 is about 2.5. The period is kept as a fraction because rounding 992.97 us to 993 would add
    // up to almost a whole period over the 30 s hold.
    EXPECT_NEAR(double(missedHeld), double(c.heldUs) / period - 1, 1.5);
    ASSERT_EQ(e.got.size(), 5u);
    // The one for the hold came when the hold ended; the next ones on the grid of the first, a
    // period apart.
    for (size_t i = 2; i < 5; ++i) {
      // got[1] is the late expiry delivered when the hold ended and lies off the grid, so the
      // check starts at got[2]. For the same reason the gap between neighbours is tested only from
      // got[3] on.
      const double at = double(e.got[i].us - e.got[0].us) / period;
      EXPECT_NEAR(at, std::round(at), 0.02) << i;
      if (i > 2) {
        EXPECT_NEAR(double(e.got[i].us - e.got[i - 1].us), period, 3) << i;
      }
    }
  }
}

TEST_F(TimeSrv, KeptAndStoredTimeoutsRunOnlyWhenRetriggered) {
  Expiries e;
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartTimeService();
    CSignalHandler::RegisterHandler(&e, os::current_process());
    uint32_t kept = 0, stored = 0;
    TimeServer.RequestTmo(&kept, 20000, CTimeSrv::KEPT, &e, 1);
    TimeServer.RequestTmo(&stored, 20000, CTimeSrv::STORED, &e, 2);
    // The entry requested as STORED reads KEPT: the two differ only in whether the request starts
    // the timer.
    EXPECT_EQ(CTimeSrv::m_Tmo[1].mode, CTimeSrv::KEPT);
    EXPECT_EQ(e.WaitForSignal(1, 100), 1);
    EXPECT_EQ(e.WaitForSignal(1, 100), 0);  // once per start
    EXPECT_EQ(e.WaitForSignal(2, 100), 0);  // never started
    // A kept time-out holds its slot after expiring, unlike a one-shot, whose active flag drops to
    // 0.
    EXPECT_EQ(CTimeSrv::m_Tmo[0].active, 1u);
    e.t0 = os::now_tb();
    EXPECT_EQ(TimeServer.RetriggerTmo(kept, 0), 0u);  // same length
    // A length other than 0 replaces the stored one, 20000 us here, and starts the timer with it.
    EXPECT_EQ(TimeServer.RetriggerTmo(stored, 40000), 0u);
    EXPECT_EQ(e.WaitForSignal(1, 100), 1);
    EXPECT_EQ(e.WaitForSignal(2, 100), 1);
    // The new length stays for later retriggers.
    e.t0 = os::now_tb();
    e.got.clear();
    // Length 0 means the last one set, so this must run 40 ms and not the 20 ms of the original
    // request.
    EXPECT_EQ(TimeServer.RetriggerTmo(stored, 0), 0u);
    EXPECT_EQ(e.WaitForSignal(2, 100), 1);
    ASSERT_EQ(e.got.size(), 1u);
    EXPECT_NEAR(double(e.got[0].us), 40000, 15);
  }));
}

TEST_F(TimeSrv, SeventeenthRequestFails) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartTimeService();
    uint32_t h[17];
    // These requests name a process instead of a handler. At 100 ms each, none can expire before
    // the cancels below.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(TimeServer.RequestTmo(&h[i], 100000, false, os::current_process(), 0x1000 + i), 0u);
    EXPECT_EQ(TimeServer.RequestTmo(&h[16], 100000, false, os::current_process(), 0x2000), CTimeSrv::kErrNoSlot);
    EXPECT_EQ(h[16], CTimeSrv::kNoTimer);
    EXPECT_EQ(TimeServer.CancelTmo(CTimeSrv::kNoTimer), CTimeSrv::kErrBadHandle);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(TimeServer.CancelTmo(h[i]), 0u);
    // A stale handle of a reused slot is refused.
    uint32_t again = 0;
    TimeServer.RequestTmo(&again, 100000, false, os::current_process(), 0x3000);
    // The same slot is handed out again, so the handles differ only in their lower 16 bits. That
    // difference is what lets the service refuse h[0] while accepting the new handle.
    EXPECT_EQ(again >> 16, h[0] >> 16);
    EXPECT_EQ(TimeServer.CancelTmo(h[0]), CTimeSrv::kErrBadHandle);
    EXPECT_EQ(TimeServer.CancelTmo(again), 0u);
  }));
}

TEST_F(TimeSrv, LongTimeoutRunsAFullPeriodThenTheRest) {
  Expiries e;
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartCollecting(e);
    uint32_t h = 0;
    TimeServer.RequestTmo(&h, 1'000'000, CTimeSrv::ONESHOT, &e, 3);
    // The whole length is kept in ticks. It exceeds the 65536 a single hardware run can count, so
    // it takes two runs: 96679 - 65536 = 31143.
    EXPECT_EQ(CTimeSrv::m_Tmo[0].remaining, 96679u);
    EXPECT_EQ(e.WaitForSignal(3, 2000), 1);
    EXPECT_EQ(board::risc_timer_expiries(0), 2u);  // 65536 ticks, then 31143
    EXPECT_FALSE(board::risc_timer_running(0));
  }));
  ASSERT_EQ(e.got.size(), 1u);
  EXPECT_NEAR(double(e.got[0].us), double(CTimeSrv::RoundTime(1'000'000)), 5);
}

TEST_F(TimeSrv, ExactMultipleOfTheFullPeriodExpiresOnce) {
  Expiries e;
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartTimeService();
    CSignalHandler::RegisterHandler(&e, os::current_process());
    // 131072 ticks = two full periods.
    uint32_t us = 0;
    while (CTimeSrv::UsToTicks(us) < 131072) us += 1;
    // One microsecond is 99/1024 of a tick, less than one, so stepping by 1 us cannot skip a tick
    // count. The loop stops at 1355735 us.
    ASSERT_EQ(CTimeSrv::UsToTicks(us), 131072u);
    uint32_t h = 0;
    TimeServer.RequestTmo(&h, us, CTimeSrv::ONESHOT, &e, 4);
    EXPECT_EQ(e.WaitForSignal(4, 3000), 1);
    // With nothing left over after the second full run, a further run of zero ticks must not be
    // started or signalled.
    EXPECT_EQ(e.WaitForSignal(4, 3000), 0);
    EXPECT_FALSE(board::risc_timer_running(0));
  }));
}

TEST_F(TimeSrv, FunctionTimeoutsAreCalled) {
  // Static, so that the lambda can use it without a capture. It is zeroed separately because the
  // initialiser runs only once per program, even if the test is repeated.
  static int calls = 0;
  calls = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartTimeService();
    uint32_t h = 0;
    TimeServer.RequestTmo(&h, 10000, CTimeSrv::PERIODIC, [] { ++calls; });
    // A period is 966 ticks, about 9.99 ms. The fifth call comes near 50 ms and the sixth would
    // come near 60 ms, so 55 ms leaves room on both sides.
    os::delay(55);
    TimeServer.CancelTmo(h);
  }));
  EXPECT_EQ(calls, 5);
}

TEST_F(TimeSrv, WaitSpinsUpTo100usAndSleepsBeyond) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    CTimeout::SetTimebase(board::bus_clock() / 4);
    // Before the service runs: kernel delay, 0 ms below 1000 us.
    CWait early;
    early.Start(500);
    EXPECT_FALSE(early.m_bBusyWait);
    EXPECT_FALSE(early.m_bTimeService);
    uint64_t t0 = os::now_tb();
    early.Wait();
    // 500 us is cut down to a delay of 0 ms, so the wait returns almost at once.
    EXPECT_LT(os::now_tb() - t0, os::us_to_ticks(50));

    StartTimeService();
    CWait spin;
    spin.Start(100);
    EXPECT_TRUE(spin.m_bBusyWait);
    t0 = os::now_tb();
    spin.Wait();
    EXPECT_GE(os::now_tb() - t0, os::us_to_ticks(99));
    // A spinning wait takes no timer slot.
    EXPECT_EQ(CTimeSrv::m_Tmo[0].active, 0u);

    CWait sleep;
    // Read before Start, which builds its private signal number from the current counter.
    uint16_t counter = CWait::m_nSigNoCounter;
    sleep.Start(101);
    EXPECT_FALSE(sleep.m_bBusyWait);
    EXPECT_TRUE(sleep.m_bTimeService);
    EXPECT_EQ(sleep.m_Sel[1], CWait::kPrivateBase + counter);
    EXPECT_EQ(CTimeSrv::m_Tmo[0].active, 1u);
    sleep.Wait();
    CWait longer;
    t0 = os::now_tb();
    longer.Start(20000);
    longer.Wait();
    EXPECT_NEAR(double(CTimeout::TicksToUs(os::now_tb() - t0)), 20000, 20);
  }));
  // The expiry signals that ended the sleeping waits must have been freed by them.
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(TimeSrv, VirtualTimeRunsAreRepeatable) {
  auto run = [] {
    Expiries e;
    sim::RunInProcess([&] {
      StartTimeService();
      CSignalHandler::RegisterHandler(&e, os::current_process());
      e.served = {1};  // served while waiting for root 2
      e.t0 = os::now_tb();
      uint32_t a, b;
      TimeServer.RequestTmo(&a, 30000, CTimeSrv::PERIODIC, &e, 1);
      TimeServer.RequestTmo(&b, 200000, CTimeSrv::PERIODIC, &e, 2);
      // Ten periods of 200 ms last about 2 s. Meanwhile root 1 expires about 66 times and is
      // served through the filter, which puts the total near 76, above the 60 demanded at the end.
      for (int i = 0; i < 10; ++i) e.WaitForSignal(2, 1000);
      TimeServer.CancelTmo(a);
      TimeServer.CancelTmo(b);
    });
    std::vector<uint64_t> out;
    // Packs both values into one number. The times stay near 2,000,000 us, well below 2^28, so
    // they do not run into the root bits.
    for (auto& h : e.got) out.push_back(h.root << 28 | h.us);
    return out;
  };
  auto a = run();
  // Rebooting gives the second run a fresh machine, so equal results do not come from state
  // carried over.
  sim::Halt();
  sim::Boot(true);
  auto b = run();
  EXPECT_EQ(a, b);
  EXPECT_GT(a.size(), 60u);
}

TEST_F(TimeSrv, WaitWithEverySlotTakenSleepsAtLeastTheWholeTime) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    {
      // Before the service runs, the delay counts whole milliseconds only.
      CWait early;
      early.Start(500);
      uint64_t t0 = os::now_tb();
      early.Wait();
      EXPECT_LT(os::now_tb() - t0, os::ms_to_ticks(1));
    }
    StartTimeService();
    // Ten-second time-outs hold every slot for the whole test, which forces each wait below onto
    // the kernel delay.
    uint32_t h[CTimeSrv::kSlots];
    for (uint32_t i = 0; i < CTimeSrv::kSlots; ++i)
      ASSERT_EQ(TimeServer.RequestTmo(&h[i], 10'000'000, false, os::current_process(), 0x1000 + i), 0u);
    struct Case {
      uint32_t us, atLeastMs;
    } cases[] = {{101, 1}, {500, 1}, {999, 1}, {1000, 1}, {1001, 2}, {2500, 3}};
    for (auto c : cases) {
      CWait w;
      // With the service up but no slot free, the delay rounds up to whole milliseconds: 101 us
      // sleeps 1 ms and 1001 us sleeps 2 ms, so a wait is never shorter than asked.
      w.Start(c.us);
      EXPECT_FALSE(w.m_bTimeService) << c.us;
      uint64_t t0 = os::now_tb();
      w.Wait();
      uint64_t took = os::now_tb() - t0;
      EXPECT_GE(took, os::ms_to_ticks(c.atLeastMs)) << c.us;
      EXPECT_LT(took, os::ms_to_ticks(c.atLeastMs) + os::us_to_ticks(100)) << c.us;
    }
    for (uint32_t x : h) TimeServer.CancelTmo(x);
  }));
}

TEST_F(TimeSrv, RetriggerRestartsARunningTimeoutFromTheBeginning) {
  Expiries e;
  struct Case {
    // The 1 s length needs two hardware runs and the first ends after about 678 ms. Retriggering
    // at 800 ms therefore hits the second run and at 300 ms the first, and either way the full
    // length must start over.
    const char* what;
    uint32_t us;
    CTimeSrv::TIMER_MODE_TYPE mode;
    uint32_t retriggerAfterMs;
  } cases[] = {
      {"periodic", 50'000, CTimeSrv::PERIODIC, 30},
      {"longer than a hardware run", 1'000'000, CTimeSrv::ONESHOT, 800},
      {"longer, retriggered in its first run", 1'000'000, CTimeSrv::ONESHOT, 300},
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartTimeService();
    CSignalHandler::RegisterHandler(&e, os::current_process());
    for (auto c : cases) {
      e.got.clear();
      uint32_t h = 0;
      ASSERT_EQ(TimeServer.RequestTmo(&h, c.us, c.mode, &e, 5), 0u);
      os::delay(c.retriggerAfterMs);
      // Times count from the retrigger. A periodic timer that merely carried on would expire after
      // 20 ms instead of 50.
      e.t0 = os::now_tb();
      ASSERT_EQ(TimeServer.RetriggerTmo(h, 0), 0u) << c.what;
      EXPECT_EQ(e.WaitForSignal(5, 3000), 1) << c.what;
      if (c.mode == CTimeSrv::PERIODIC) {
        EXPECT_EQ(e.WaitForSignal(5, 3000), 1) << c.what;
        TimeServer.CancelTmo(h);
      } else {
        EXPECT_EQ(e.WaitForSignal(5, 3000), 0) << c.what;  // once only
      }
      ASSERT_FALSE(e.got.empty()) << c.what;
      EXPECT_NEAR(double(e.got[0].us), double(CTimeSrv::RoundTime(c.us)), 5) << c.what;
      // Only the periodic case reaches a second expiry. It must come two periods after the
      // retrigger.
      if (e.got.size() > 1) { EXPECT_NEAR(double(e.got[1].us), 2.0 * CTimeSrv::RoundTime(c.us), 10) << c.what; }
    }
  }));
}

TEST_F(TimeSrv, RequestFailsWhenTheTimerCommandIsNeverTaken) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    StartTimeService();
    // The command flag stays set, so the request has to give up by itself. It must then return no
    // handle and leave the slot free.
    board::immr().poke(board::kCPCR, board::kCPCR_FLG, 4);  // the CPM never lets go
    uint32_t h = 0;
    EXPECT_EQ(TimeServer.RequestTmo(&h, 30000, CTimeSrv::ONESHOT, os::current_process(), 0x42),
              CTimeSrv::kErrTimerDead);
    EXPECT_EQ(h, CTimeSrv::kNoTimer);
    EXPECT_EQ(CTimeSrv::m_Tmo[0].active, 0u);
    // A timed wait then sleeps rather than waiting for an expiry that never comes.
    CWait w;
    w.Start(2000);
    EXPECT_FALSE(w.m_bTimeService);
    board::immr().poke(board::kCPCR, 0, 4);
    // Once the flag clears, the same request succeeds, so the failed one left nothing behind that
    // blocks the timer.
    EXPECT_EQ(TimeServer.RequestTmo(&h, 30000, CTimeSrv::ONESHOT, os::current_process(), 0x42), 0u);
    EXPECT_EQ(TimeServer.CancelTmo(h), 0u);
  }));
}

}  // namespace
