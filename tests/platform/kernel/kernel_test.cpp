/*
 * Runs small processes on the simulated kernel and checks what they see: signal order, switches by
 * priority, time-outs, semaphores, kills, interrupts, pool exhaustion and the stop. A test body
 * runs on a host thread, starts processes whose lambdas write to its local variables, and reads
 * those only once RunInProcess or os::join says the process has ended. A lower priority number
 * outranks a higher one, and many expected traces follow from that alone. A sent buffer belongs to
 * the receiver, which frees it, so some tests end by checking that no buffer is left alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "support/sim.h"
#include "support/unwound.h"
#include "support/waitfor.h"

namespace {

using sim::Sim;

// The payload is value alone. The signal number goes to os::alloc, and nothing here writes the
// field no by hand.
struct Msg {
  uint32_t no;
  uint32_t value;
};

// The caller owns the buffer until os::send passes it on. No sender here frees or reads a buffer
// it has sent.
void* make(uint32_t no, uint32_t value) {
  auto* m = static_cast<Msg*>(os::alloc(sizeof(Msg), no));
  m->value = value;
  return m;
}

// A selection starts with the count of the numbers that follow it. A count of 0 takes any signal,
// while {1, 2} is one number, the 2.
const os::SigSel kAny[] = {0};

// The receiver first asks for number 2, so 20 overtakes 10, which stays queued. The open receives
// then take the rest by age, 10 before 11, which gives {20, 10, 11}.
TEST_F(Sim, SignalsArriveInOrderAndSelectionPicksByNumber) {
  std::vector<uint32_t> got;
  os::Pid rx = sim::Spawn([&] {
    const os::SigSel onlyTwo[] = {1, 2};
    auto* m = static_cast<Msg*>(os::receive(onlyTwo));
    got.push_back(m->value);
    os::free_buf(m);
    for (int i = 0; i < 2; ++i) {
      m = static_cast<Msg*>(os::receive(kAny));
      got.push_back(m->value);
      os::free_buf(m);
    }
  }, 10, "rx");
  ASSERT_TRUE(sim::RunInProcess([&] {
    os::send(make(1, 10), rx);
    os::send(make(2, 20), rx);
    os::send(make(1, 11), rx);
  }, 12, "tx"));
  ASSERT_TRUE(os::join(rx));
  EXPECT_EQ(got, (std::vector<uint32_t>{20, 10, 11}));
  EXPECT_EQ(os::live_buffers(), 0u);
}

// The receiver at 5 outranks the sender at 20, so it runs to its end inside os::send, before the
// sender's next line.
TEST_F(Sim, SendToHigherPriorityHandsOverAtOnce) {
  std::vector<std::string> trace;
  os::Pid hi = sim::Spawn([&] {
    void* m = os::receive(kAny);
    trace.push_back("hi got");
    os::free_buf(m);
  }, 5, "hi");
  ASSERT_TRUE(sim::RunInProcess([&] {
    trace.push_back("lo sends");
    os::send(make(1, 0), hi);
    trace.push_back("lo after send");
  }, 20, "lo"));
  EXPECT_EQ(trace, (std::vector<std::string>{"lo sends", "hi got", "lo after send"}));
}

TEST_F(Sim, MaskedSendDefersHandoverUntilUnmask) {
  std::vector<std::string> trace;
  os::Pid hi = sim::Spawn([&] {
    os::free_buf(os::receive(kAny));
    trace.push_back("hi");
  }, 5, "hi");
  ASSERT_TRUE(sim::RunInProcess([&] {
    // Under the mask the send only queues the signal. The switch to the waiting process comes
    // inside intr_unmask, so "hi" lands before "unmasked".
    os::intr_mask();
    os::send(make(1, 0), hi);
    trace.push_back("still masked");
    os::intr_unmask();
    trace.push_back("unmasked");
  }, 20, "lo"));
  EXPECT_EQ(trace, (std::vector<std::string>{"still masked", "hi", "unmasked"}));
}

TEST_F(Sim, ReceiveWithTimeoutInVirtualTime) {
  uint64_t t0 = 0, t1 = 0;
  // Starts as a non-null value so that the check for nullptr proves the receive really returned
  // null.
  void* r = reinterpret_cast<void*>(1);
  ASSERT_TRUE(sim::RunInProcess([&] {
    t0 = os::now_tb();
    r = os::receive_w_tmo(250, kAny);
    t1 = os::now_tb();
  }));
  EXPECT_EQ(r, nullptr);
  EXPECT_GE(t1 - t0, os::ms_to_ticks(250));
  // The time-out may be neither early nor as much as a millisecond late.
  EXPECT_LT(t1 - t0, os::ms_to_ticks(251));
}

// Compares absolute time stamps across two boots, so both the delays and the clock's starting
// point must repeat exactly.
TEST_F(Sim, DelayIsRepeatable) {
  auto run = [] {
    std::vector<uint64_t> stamps;
    sim::RunInProcess([&] {
      for (int i = 0; i < 5; ++i) {
        os::delay(1000);
        stamps.push_back(os::now_tb());
      }
    });
    return stamps;
  };
  auto a = run();
  sim::Halt();
  sim::Boot(true);
  auto b = run();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a, b);
  // Five stamps have four delays between them, hence 4 x 1000 ms.
  EXPECT_GE(a[4] - a[0], os::ms_to_ticks(4000));
}

TEST_F(Sim, ReceiveFromTakesOnlyThatSender) {
  std::vector<uint32_t> got;
  // Every process exists before any runs: the receiver names its sender by pid.
  auto make_proc = [](const char* name, int prio, std::function<void()> body) {
    return os::create_process_fn(os::ProcType::Prioritized, name, std::move(body), prio);
  };
  os::Pid rx = 0, b = 0;
  rx = make_proc("rx", 25, [&] {
    void* first = nullptr;
    while (!first) first = os::receive_w_tmo(1000, kAny);  // wait until both are queued
    os::free_buf(first);
    // Value 2 from a is still queued here and any number would match it, yet it must be passed
    // over. The receive waits until b sends value 3 at about 5 ms, well inside the 100 ms.
    auto* m = static_cast<Msg*>(os::receive_from(100, kAny, b));
    // 0 records a time-out, as no signal in this test carries that value.
    got.push_back(m ? m->value : 0);
    if (m) os::free_buf(m);
  });
  os::Pid a = make_proc("a", 10, [&] {
    os::send(make(1, 1), rx);
    os::send(make(1, 2), rx);
    os::delay(50);
  });
  b = make_proc("b", 10, [&] {
    os::delay(5);
    os::send(make(1, 3), rx);
  });
  for (os::Pid p : {rx, a, b}) os::start(p);
  ASSERT_TRUE(os::join(rx));
  os::join(a);
  os::join(b);
  EXPECT_EQ(got, (std::vector<uint32_t>{3}));
}

// Receives of every kind against a plain model of the queue (the oldest signal the selection
// and the sender take): a long queue of one number with a few others among it, more numbers than
// the kernel keeps queues for, two senders, selective, open and sender-bound receives.
TEST_F(Sim, ReceiveTakesTheOldestMatchAsAPlainQueueWould) {
  struct Sent {
    uint32_t no, value;
    os::Pid from;
  };
  std::vector<Sent> model;
  std::vector<std::string> faults;
  // Lies outside the numbers 1000 to 1120 used for the test signals, so the receiver can sleep on
  // it while the whole queue builds up, and the model need not hold it.
  constexpr uint32_t kGo = 0xFFFF;
  std::vector<os::Pid> senders;
  os::Pid rx = sim::Spawn([&] {
    const os::SigSel go[] = {1, kGo};
    os::free_buf(os::receive(go));
    // A fixed seed makes each run draw the same receives, so a wrong pick can be repeated.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    // A step may match nothing and leave the model as it was, so the count of steps is bounded.
    // What remains is drained below.
    for (int step = 0; step < 4000 && !model.empty(); ++step) {
      std::vector<os::SigSel> sel{0};
      const uint32_t kind = next(4);
      // Kinds 1 and 2 select by number, and kind 3 selects by number and sender. Each selection
      // holds one to four numbers, possibly with repeats.
      if (kind != 0)   // 0: any number
        for (uint32_t k = 0, n = 1 + next(4); k < n; ++k) {
          sel.push_back(next(3) == 0 ? 1000 : 1001 + next(120));   // mostly the rarer numbers
          ++sel[0];
        }
      // There is one entry for each sending process, 80 in all, and those processes have ended by
      // now. Their signals must still be found by the pid that sent them.
      const os::Pid from = kind == 3 ? senders[next(uint32_t(senders.size()))] : 0;
      auto want = model.end();
      // Scans from the oldest entry and stops at the first match, which is the signal the kernel
      // has to pick.
      for (auto it = model.begin(); it != model.end() && want == model.end(); ++it) {
        bool numberOk = sel[0] == 0;
        for (uint32_t k = 1; k <= sel[0]; ++k) numberOk = numberOk || sel[k] == it->no;
        if (numberOk && (from == 0 || it->from == from)) want = it;
      }
      // A time-out of 0 never waits: the receive gives a queued match or null at once.
      auto* m = static_cast<Msg*>(from != 0 ? os::receive_from(0, sel.data(), from) : os::receive_w_tmo(0, sel.data()));
      // Values count up from 1, so 0 can stand for "nothing taken" on both sides.
      const uint32_t got = m != nullptr ? m->value : 0, expected = want != model.end() ? want->value : 0;
      if (got != expected)
        faults.push_back("step " + std::to_string(step) + ": got " + std::to_string(got) + ", want " +
                         std::to_string(expected));
      if (m != nullptr) os::free_buf(m);
      if (want != model.end()) model.erase(want);
    }
    // What is left comes in the order it was sent.
    while (auto* m = static_cast<Msg*>(os::receive_w_tmo(0, kAny))) {
      if (model.empty() || m->value != model.front().value) faults.push_back("left over out of order: " + std::to_string(m->value));
      if (!model.empty()) model.erase(model.begin());
      os::free_buf(m);
    }
  }, 25, "rx");
  uint32_t value = 1, seed = 777;
  for (int round = 0; round < 40; ++round)
    for (int who = 0; who < 2; ++who)
      ASSERT_TRUE(sim::RunInProcess([&] {
        senders.push_back(os::current_process());
        for (int k = 0; k < 30; ++k) {
          // The seed is shared by reference among all senders, so each process goes on with the
          // sequence instead of repeating the same 30 numbers.
          seed = seed * 1103515245u + 12345u;
          // Nine in ten of one number (the empty buffers a source holds), the rest spread wide.
          const uint32_t no = (seed >> 16) % 10 != 0 ? 1000 : 1001 + (seed >> 8) % 120;
          model.push_back({no, value, senders.back()});
          os::send(make(no, value++), rx);
        }
      }, 10, who == 0 ? "tx0" : "tx1"));
  ASSERT_TRUE(sim::RunInProcess([&] { os::send(make(kGo, 0), rx); }, 10, "go"));
  ASSERT_TRUE(os::join(rx));
  // The message is built only when the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(faults.empty()) << faults.size() << " wrong picks, first: " << faults.front();
  EXPECT_TRUE(model.empty()) << model.size() << " signals not taken";
}

// The newest signal waiting for a process, whatever its number and whatever was taken before
// it; none once the queue is empty or the process has gone.
TEST_F(Sim, LastQueuedIsTheNewestWaitingSignal) {
  std::vector<void*> sent;
  // Holds addresses for comparison only. The buffers behind them may be freed by the time they are
  // checked.
  std::vector<void*> seen;
  constexpr uint32_t kGo = 0xFFFF;
  os::Pid rx = sim::Spawn([&] {
    const os::SigSel go[] = {1, kGo};
    os::free_buf(os::receive(go));
    const os::Pid self = os::current_process();
    seen.push_back(os::last_queued(self));
    // The middle one taken out of turn: the newest stays.
    const os::SigSel two[] = {1, 2};
    os::free_buf(os::receive(two));
    seen.push_back(os::last_queued(self));
    // The newest taken: the one before it is the newest now.
    const os::SigSel one[] = {1, 1};
    void* a = os::receive(one);
    // The receive took sent[0], the older of the two with number 1, so sent[2] is still the
    // newest. Only the next receive takes sent[2] and empties the queue.
    seen.push_back(os::last_queued(self));
    os::free_buf(a);
    os::free_buf(os::receive(one));
    seen.push_back(os::last_queued(self));
  }, 25, "rx");
  ASSERT_TRUE(sim::RunInProcess([&] {
    for (uint32_t no : {1u, 2u, 1u}) {
      sent.push_back(make(no, 0));
      os::send(sent.back(), rx);
    }
    EXPECT_EQ(os::last_queued(rx), sent[2]);
    os::send(make(kGo, 0), rx);
  }, 10, "tx"));
  ASSERT_TRUE(os::join(rx));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], sent[2]) << "the go signal was taken: the third one is the newest";
  EXPECT_EQ(seen[1], sent[2]);
  EXPECT_EQ(seen[2], sent[2]) << "the first of number 1 is taken first";
  EXPECT_EQ(seen[3], nullptr);
  EXPECT_EQ(os::last_queued(rx), nullptr) << "a process that has gone has nothing waiting";
}

TEST_F(Sim, CountingSemaphoreBlocksAndReleases) {
  os::Semaphore* s = os::create_sem(1);
  std::vector<std::string> trace;
  os::Pid w = sim::Spawn([&] {
    os::wait_sem(s);
    trace.push_back("first");
    os::wait_sem(s);
    trace.push_back("second");
  }, 10, "w");
  ASSERT_TRUE(sim::RunInProcess([&] {
    os::delay(10);
    // The semaphore starts at 1. The first wait brings it to 0 and the second to -1, so a negative
    // count shows a process waiting.
    EXPECT_EQ(os::get_sem(s), -1);
    // Must be recorded before the signal, because the waiter at 10 outranks this process and runs
    // as soon as it is released.
    trace.push_back("signal");
    os::signal_sem(s);
  }, 20, "s"));
  ASSERT_TRUE(os::join(w));
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "signal", "second"}));
}

TEST_F(Sim, KilledProcessUnwindsFromItsBlockingCall) {
  std::atomic<bool> unwound{false};
  os::Pid victim = sim::Spawn([&] {
    kztest::SetOnLeave fl{&unwound};
    os::receive(kAny);
    ADD_FAILURE() << "receive returned";
  }, 10, "victim");
  ASSERT_TRUE(sim::RunInProcess([&] {
    // Gives the victim time to block in its receive, so that the kill finds it there.
    os::delay(1);
    os::kill_proc(victim);
  }, 20));
  ASSERT_TRUE(os::join(victim));
  EXPECT_TRUE(unwound);
}

// The interrupt process has number 20 and the running one 0, yet it still gets in: an interrupt
// process is not held back by a prioritized one.
TEST_F(Sim, InterruptProcessPreemptsAtNextKernelCall) {
  std::vector<std::string> trace;
  os::Pid ip = os::create_process_fn(os::ProcType::Interrupt, "irq", [&] { trace.push_back("irq"); }, 20, 7);
  (void)ip;
  ASSERT_TRUE(sim::RunInProcess([&] {
    os::schedule_in(os::us_to_ticks(50), [] { os::raise_vector(7); });
    trace.push_back("before");
    uint64_t end = os::timebase() + os::us_to_ticks(200);
    // The empty loop relies on os::timebase being a kernel call, where the event due at 50 us can
    // be delivered. The end at 200 us leaves room for it.
    while (os::timebase() < end) {
    }
    trace.push_back("after");
  }, 0));
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "irq", "after"}));
}

TEST_F(Sim, HostCallReleasesTheToken) {
  std::atomic<int> other{0};
  sim::Spawn([&] { other = 1; }, 20, "other");
  ASSERT_TRUE(sim::RunInProcess([&] {
    // The other process ranks below this one, 20 against 5. If it has not run yet, it needs the
    // CPU that this process lets go for the length of the host call.
    os::host_call([&] { kztest::WaitFor([&] { return other != 0; }); });
    EXPECT_EQ(other, 1) << "the other process never ran during the host call";
  }, 5));
}

// RunInProcess must still succeed after the error, which shows that the kernel lives on when one
// process ends this way.
TEST_F(Sim, FatalHookEndsOnlyTheCallingProcess) {
  std::vector<uint32_t> codes;
  os::set_fatal_hook([&](uint32_t c, uint32_t) { codes.push_back(c); });
  ASSERT_TRUE(sim::RunInProcess([] {
    os::error(0x123456);
  }));
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x123456}));
}

TEST_F(Sim, PoolExhaustionConsultsTheErrorHandlerOnce) {
  // The small pool has to be set at boot, so the fixture's system is stopped and another is booted
  // with its own configuration.
  sim::Halt();
  os::Config c;
  c.virtualTime = true;
  c.quiet = true;
  c.poolBytes = 1000;
  os::boot(c);
  board::init();
  // Static because the error handler captures nothing. It is set back to 0 for a repeated run in
  // the same program.
  static int calls = 0;
  calls = 0;
  os::set_error_handler([](bool user, uint32_t code, uint32_t) -> int {
    // The first matching error finds calls at 0, raises it to 1 and goes on to extend the pool.
    // The second finds 1 and returns 0, which leaves the error fatal, so calls ends at 2 with one
    // code recorded.
    if (user || (code & 0xFFFF) != 0x12 || calls++) return 0;
    os::extend_pool(1000);
    return 1;
  });
  std::vector<uint32_t> codes;
  os::set_fatal_hook([&](uint32_t c, uint32_t) { codes.push_back(c); });
  ASSERT_TRUE(sim::RunInProcess([] {
    void* a = os::alloc(900, 1);
    void* b = os::alloc(900, 1);  // extension
    EXPECT_NE(b, nullptr);
    os::free_buf(a);
    os::free_buf(b);
    // The pool now has 2000 bytes, so 1900 fit once both earlier buffers are free, but another 900
    // do not. That failure ends the process, and the line that frees c1 is not reached.
    void* c1 = os::alloc(1900, 1);
    os::alloc(900, 1);  // a second exhaustion is the end
    os::free_buf(c1);
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(codes.size(), 1u);
}

TEST_F(Sim, SignalToEndedProcessIsDropped) {
  os::Pid gone = sim::Spawn([] {}, 10, "gone");
  ASSERT_TRUE(os::join(gone));
  ASSERT_TRUE(sim::RunInProcess([&] { os::send(make(1, 1), gone); }));
  // The sender gave its buffer away and no receiver exists to free it, so the kernel itself must
  // have done so.
  EXPECT_EQ(os::live_buffers(), 0u);
}

// A stop while a process holds the CPU: the kill reaches it at its next kernel call, and a process
// it makes before then ends too instead of keeping shutdown waiting for its start.
TEST_F(Sim, AProcessMadeWhileTheSystemStopsEndsWithIt) {
  std::atomic<bool> spinning{false}, go{false}, made{false};
  sim::Spawn([&] {
    spinning = true;
    while (!go) std::this_thread::yield();  // no kernel call meanwhile
    os::create_process_fn(os::ProcType::Prioritized, "late", [] { os::delay(1000); }, 10);
    made = true;
    os::delay(1);
  }, 10, "maker");
  while (!spinning) std::this_thread::yield();
  // Runs on a thread of its own because the stop has to wait for the spinning maker, which this
  // thread releases only afterwards.
  auto stopped = std::async(std::launch::async, [] { os::shutdown(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  go = true;
  if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "shutdown still waits";
    // Returning would not help: the future from std::async waits in its destructor for the
    // shutdown to end, so the program would hang there.
    std::_Exit(1);  // the stuck shutdown cannot be undone
  }
  // Shows that the creation during the stop returned to the maker, so the case was really reached.
  EXPECT_TRUE(made);
}

TEST_F(Sim, AdvanceRunsTimeToTheTarget) {
  uint64_t before = os::now_tb();
  os::advance_us(10'000'000);
  EXPECT_EQ(os::now_tb() - before, os::us_to_ticks(10'000'000));
}

// A host thread that joins a process finds the time base where the process ended, however
// long the host takes to notice: a busy neighbour's timers do not run the clock ahead.
TEST_F(Sim, JoinStopsVirtualTimeWhereTheProcessEnded) {
  std::atomic<bool> stop{false};
  os::Pid ticker = sim::Spawn([&] {
    while (!stop) os::delay(1);
  }, 20, "ticker");
  for (int round = 0; round < 20; ++round) {
    uint64_t ended = 0;
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::delay(50);
      ended = os::now_tb();
    }, 12, "sleeper"));
    // Let the host thread dawdle too: the clock stands still until it asks for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The ticker's next timer is at most a millisecond away, so a clock that ran on after the
    // sleeper's end would show here as a later time.
    EXPECT_EQ(os::now_tb(), ended) << "round " << round;
  }
  // Must come before the join, as the ticker leaves its loop only when it sees this flag.
  stop = true;
  ASSERT_TRUE(os::join(ticker));
}

}  // namespace
