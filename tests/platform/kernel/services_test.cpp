// Kernel calls kept for later users: fast semaphores, attach, environment, free run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sim.h"
#include "support/waitfor.h"

namespace {

using sim::Sim;

// Selects no particular number: the attach test below receives 0x77 through it.
const os::SigSel kAny[] = {0};

// A process of rank 10 that waits for two signals on its fast semaphore, then notes "released".
os::Pid StartFsemWaiter(std::vector<std::string>& trace) {
  // The process keeps a reference to the caller's trace, so the vector has to outlive it.
  os::Pid w = os::create_process_fn(os::ProcType::Prioritized, "w", [&trace] {
    os::wait_fsem(2);
    trace.push_back("released");
  }, 10);
  // Zeroed before the start, so the wait counts down from a known value: 0 less the 2 signals
  // asked for gives the -2 read below, and each signal adds one until 0 releases the waiter.
  os::set_fsem(0, w);
  os::start(w);
  return w;
}

TEST_F(Sim, FastSemaphoreWaitsForAsManySignalsAsItCounts) {
  std::vector<std::string> trace;
  const os::Pid w = StartFsemWaiter(trace);
  ASSERT_TRUE(sim::RunInProcess([&] {
    EXPECT_EQ(os::get_fsem(w), -2);
    os::signal_fsem(w);
    trace.push_back("one");
    EXPECT_EQ(os::get_fsem(w), -1);
    os::signal_fsem(w);  // w ranks higher: it runs at once
    trace.push_back("two");
  }, 20));
  EXPECT_EQ(trace, (std::vector<std::string>{"one", "released", "two"}));
  EXPECT_EQ(os::get_fsem(w), 0);  // gone
}

// Setting the count of a waiter to zero or more lets it go on, as signals to that count would.
TEST_F(Sim, SettingAFastSemaphoreReleasesItsWaiter) {
  struct Case {
    int value;
    bool released;
  };
  // From -2, a set to -1 still leaves one signal owing, while 0 and 3 leave none.
  for (const Case& c : {Case{-1, false}, Case{0, true}, Case{3, true}}) {
    std::vector<std::string> trace;
    const os::Pid w = StartFsemWaiter(trace);
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::set_fsem(c.value, w);   // w ranks higher: once released it runs at once
      trace.push_back("set");
    }, 20));
    const std::vector<std::string> want =
        c.released ? std::vector<std::string>{"released", "set"} : std::vector<std::string>{"set"};
    EXPECT_EQ(trace, want) << c.value;
    if (!c.released) {
      // One signal takes -1 to 0, which frees the waiter the set left waiting.
      ASSERT_TRUE(sim::RunInProcess([&] { os::signal_fsem(w); }, 20));
      EXPECT_EQ(trace.back(), "released") << c.value;
    }
    // The waiter must be over before this round's trace goes out of scope.
    EXPECT_TRUE(os::join(w, 1'000'000)) << c.value;
  }
}

TEST_F(Sim, AttachTellsTheWatcherWhenAProcessEnds) {
  os::Pid worker = os::create_process_fn(os::ProcType::Prioritized, "worker", [] { os::delay(20); }, 10);
  os::SigNo no = 0;
  os::Pid from = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    // Attached while the worker has not started, so it cannot end unwatched.
    os::attach(os::current_process(), worker, 0x77);
    os::start(worker);
    void* m = os::receive_w_tmo(1000, kAny);
    // A failure here leaves only the lambda; `no` and `from` then stay 0 and the checks after it
    // fail too.
    ASSERT_NE(m, nullptr);
    no = os::signo(m);
    from = os::sender(m);
    // The receiver owns the signal's buffer; unless it is freed, the count of live buffers below
    // is not 0.
    os::free_buf(m);
  }, 20));
  EXPECT_EQ(no, 0x77u);
  EXPECT_EQ(from, worker);
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(Sim, EnvironmentIsPerProcessAndEndsWithIt) {
  os::Pid a = os::create_process_fn(os::ProcType::Prioritized, "a", [] {}, 10);
  os::Pid b = os::create_process_fn(os::ProcType::Prioritized, "b", [] {}, 10);
  std::string v;
  EXPECT_TRUE(os::set_env(a, "HOST", "alpha"));
  EXPECT_TRUE(os::get_env(a, "HOST", v));
  EXPECT_EQ(v, "alpha");
  EXPECT_FALSE(os::get_env(b, "HOST", v));
  EXPECT_FALSE(os::set_env(a, nullptr, "x"));
  // The body is empty, so starting the process is enough to end it, and its environment with it.
  os::start(a);
  ASSERT_TRUE(os::join(a));
  EXPECT_FALSE(os::get_env(a, "HOST", v));
  EXPECT_FALSE(os::set_env(a, "HOST", "again"));
  // This one was never started, so it has to be killed before the join can succeed.
  os::kill_proc(b);
  ASSERT_TRUE(os::join(b));
}

TEST_F(Sim, ErrnoIsPerProcess) {
  int* host = os::errno_ptr();
  *host = 5;
  ASSERT_TRUE(sim::RunInProcess([&] {
    // A separate address is not enough: the 9 stored next must also leave the host's 5 as it was.
    EXPECT_NE(os::errno_ptr(), host);
    *os::errno_ptr() = 9;
  }));
  EXPECT_EQ(*host, 5);
}

TEST_F(Sim, FreeRunLetsTimeRunWhileTheTestWaitsInRealTime) {
  os::Pid p = sim::Spawn([] { os::delay(60'000); }, 10, "sleeper");
  os::free_run(true);
  const bool ended = kztest::WaitFor([&] { return !os::process_alive(p); });
  os::free_run(false);
  EXPECT_TRUE(ended) << "a minute of the board's time did not pass within 30 s";
  // A lower bound, since time may run on between the sleeper's end and the switch back.
  EXPECT_GE(os::now_tb(), os::ms_to_ticks(60'000));
}

}  // namespace
