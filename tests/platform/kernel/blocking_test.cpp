// Blocking, wake-ups, kill and reaping, in virtual and in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hostthreads.h"
#include "support/sim.h"
#include "support/waitfor.h"

namespace {

using sim::Sim;
using Clock = std::chrono::steady_clock;

// Names no signal number; the receives below get signal 1 with it.
const os::SigSel kAny[] = {0};

// Eight bytes make two 32-bit words: the value goes into the second, and the first is left as
// alloc returned it. The caller has to send the buffer or free it.
void* make(uint32_t no, uint32_t value) {
  auto* m = static_cast<uint32_t*>(os::alloc(8, no));
  m[1] = value;
  return m;
}

uint32_t value_of(void* m) { return static_cast<uint32_t*>(m)[1]; }

int host_threads() { return int(kztest::StatusField("Threads")); }

// Three kinds of waker race a process that is on its way into receive: a device event sending
// from inside a kernel call, an interrupt process, and a host thread (the socket side).
TEST(RealTime, NoReceiveWaitsPastItsSignal) {
  sim::Boot(false);
  constexpr int kRounds = 1500;
  constexpr uint32_t kVector = 9;
  // A lost wake-up waits out the whole time-out, seconds; a slow host delays a receive by tenths.
  constexpr uint32_t kTimeoutMs = 5000;
  std::atomic<os::Pid> rx{0};
  // Starts equal to the host thread's done, so that thread sends nothing before round 2, the first
  // one meant for it.
  std::atomic<int> hostRound{-1};
  std::atomic<bool> quit{false};
  os::create_process_fn(os::ProcType::Interrupt, "irq", [&] { os::send(make(1, 0), rx); }, 5, kVector);
  std::thread host([&] {
    int done = -1;
    while (!quit) {
      int r = hostRound.load();
      // Spins without sleeping, to answer a new round within microseconds, and sends once for each
      // round number it sees.
      if (r == done) continue;
      done = r;
      // Round 26, for example, sends 26 % 23 = 3 us after the thread sees it.
      auto until = Clock::now() + std::chrono::microseconds(r % 23);
      while (Clock::now() < until) {
      }
      os::send(make(1, 0), rx);
    }
  });
  int lost = 0;
  Clock::duration worst{};
  ASSERT_TRUE(sim::RunInProcess([&] {
    rx = os::current_process();
    for (int i = 0; i < kRounds; ++i) {
      // 17, 23 and 5 share no factor with the 3 of the switch, so each waker meets the receive at
      // every offset in turn. Round 18 is a device event after 18 % 17 = 1 us.
      uint64_t soon = os::us_to_ticks(uint64_t(i % 17));
      switch (i % 3) {
        case 0: os::schedule_in(soon, [&rx] { os::send(make(1, 0), rx); }); break;
        case 1: os::schedule_in(soon, [] { os::raise_vector(kVector); }); break;
        default: hostRound = i; break;
      }
      for (int k = i % 5; k > 0; --k) os::timebase();  // kernel calls on the way in
      auto t0 = Clock::now();
      // Each round starts one send and does one receive, so a signal that comes after its time-out
      // would be taken by a later round.
      void* m = os::receive_w_tmo(kTimeoutMs, kAny);
      worst = std::max(worst, Clock::now() - t0);
      if (!m) ++lost;
      else os::free_buf(m);
    }
  }, 10, "rx", 60'000'000));
  // The host thread leaves its loop only on quit, and it calls into the kernel, so it is joined
  // before the halt.
  quit = true;
  host.join();
  sim::Halt();
  EXPECT_EQ(lost, 0);
  // The limit is 4500 ms. It catches a signal that was queued but did not wake the receiver: the
  // receive then returns a buffer at the time-out, and lost stays 0.
  EXPECT_LT(worst, std::chrono::milliseconds(kTimeoutMs * 9 / 10))
      << "a receive took " << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()
      << " ms: its signal woke it only with the time-out";
}

TEST_F(Sim, InterruptProcessSendsToAProcessPreemptedInsideReceive) {
  constexpr uint32_t kVector = 11;
  std::atomic<os::Pid> rx{0};
  std::vector<std::string> trace;
  os::create_process_fn(os::ProcType::Interrupt, "irq", [&] {
    trace.push_back("irq sends");
    os::send(make(1, 7), rx);
  }, 0, kVector);
  void* got = nullptr;
  uint64_t waited = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    rx = os::current_process();
    os::schedule_in(0, [] { os::raise_vector(kVector); });  // due as the receive starts
    uint64_t t0 = os::now_tb();
    got = os::receive_w_tmo(1000, kAny);
    waited = os::now_tb() - t0;
    trace.push_back("received");
  }));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(value_of(got), 7u);
  // Under 1 ms of a 1000 ms time-out: the signal ended the wait.
  EXPECT_LT(waited, os::ms_to_ticks(1));
  EXPECT_EQ(trace, (std::vector<std::string>{"irq sends", "received"}));
  os::free_buf(got);
}

TEST_F(Sim, DeviceEventsSendAsNoProcess) {
  // Start at 1 so that the zeros expected below can only come from the event and the receive.
  os::Pid seen = 1, from = 1, owner = 1;
  ASSERT_TRUE(sim::RunInProcess([&] {
    os::Pid me = os::current_process();
    os::schedule_in(0, [&, me] {
      seen = os::current_process();
      void* m = make(1, 1);
      // Read before the send, which hands the buffer on to the receiver.
      owner = os::owner(m);
      os::send(m, me);
    });
    void* m = os::receive_w_tmo(10, kAny);
    ASSERT_NE(m, nullptr);
    from = os::sender(m);
    os::free_buf(m);
  }));
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(from, 0u);
}

TEST_F(Sim, KillOfAReadyProcessThatNeverRan) {
  std::atomic<bool> ran{false};
  bool goneAtOnce = false;
  ASSERT_TRUE(sim::RunInProcess([&] {
    // Rank 5 runs ahead of rank 20, so the victim becomes ready but gets no turn before the kill.
    os::Pid victim = sim::Spawn([&] { ran = true; }, 20, "victim");
    os::kill_proc(victim);
    goneAtOnce = !os::process_alive(victim);
  }, 5, "killer"));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(goneAtOnce);
}

TEST_F(Sim, PreemptedVictimRunsNoCodeAfterTheKill) {
  constexpr uint32_t kVector = 12;
  std::atomic<long> count{0}, atKill{-1};
  std::atomic<os::Pid> victim{0};
  os::create_process_fn(os::ProcType::Interrupt, "killer", [&] {
    // Taken before the kill, so a single increment by the victim afterwards makes the two counts
    // differ.
    atKill = count.load();
    os::kill_proc(victim);
  }, 3, kVector);
  const os::Pid v = sim::Spawn([&] {
    victim = os::current_process();   // known before the killer runs
    os::schedule_in(os::us_to_ticks(200), [] { os::raise_vector(kVector); });
    for (;;) {
      ++count;
      // Virtual time moves on at kernel calls; without one in the loop the event 200 us ahead
      // would not come due.
      os::timebase();
    }
  }, 20, "victim");
  ASSERT_TRUE(os::join(v, 10'000'000));
  EXPECT_GT(atKill.load(), 0);
  EXPECT_EQ(count.load(), atKill.load());
}

TEST_F(Sim, KillDuringASemaphoreWaitGivesTheCountBack) {
  os::Semaphore* s = os::create_sem(0);
  std::vector<std::string> trace;
  os::Pid a = sim::Spawn([&] { os::wait_sem(s); trace.push_back("a"); }, 10, "a");
  os::Pid b = sim::Spawn([&] { os::wait_sem(s); trace.push_back("b"); }, 11, "b");
  ASSERT_TRUE(sim::RunInProcess([&] {
    // Each waiter takes the count down by one. This process, at rank 20, runs only once a and b,
    // at 10 and 11, are both blocked, hence -2.
    EXPECT_EQ(os::get_sem(s), -2);
    os::kill_proc(a);
    EXPECT_EQ(os::get_sem(s), -1);
    os::signal_sem(s);  // goes to b, the one left
    EXPECT_EQ(os::get_sem(s), 0);
  }, 20));
  ASSERT_TRUE(os::join(b));
  EXPECT_FALSE(os::process_alive(a));
  EXPECT_EQ(trace, (std::vector<std::string>{"b"}));
}

// A process per connection: ended processes give back their host threads at once, and
// shutdown after many of them stays quick.
TEST(RealTime, EndedProcessesAreReaped) {
  sim::Boot(false);
  // Counted after the boot, so the kernel's own threads are part of the baseline.
  int before = host_threads();
  for (int i = 0; i < 300; ++i) {
    os::Pid p = sim::Spawn([] { os::delay(0); }, 10, "conn");
    // Joined before the next is spawned, so one such process exists at a time and threads add up
    // only if they are not given back.
    ASSERT_TRUE(os::join(p, 5'000'000));
  }
  int after = host_threads();
  // The host may show a thread's end slightly late, so this polls; after keeps the last count for
  // the check below.
  kztest::WaitFor([&] { return (after = host_threads()) <= before; });
  EXPECT_LE(after, before) << "host threads of ended processes stay";
  auto t0 = Clock::now();
  sim::Halt();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(Sim, OnlyLiveSignalBuffersAreBuffers) {
  uint32_t onStack[4] = {};
  void* m = make(1, 1);
  EXPECT_TRUE(os::is_buffer(m));
  // Points into the middle of the array, with two zeroed words on either side.
  EXPECT_FALSE(os::is_buffer(onStack + 2));
  // The address of the value word inside a live buffer: only the start of a buffer counts.
  EXPECT_FALSE(os::is_buffer(static_cast<char*>(m) + 4));
  os::free_buf(m);
  EXPECT_FALSE(os::is_buffer(m));
}

}  // namespace
