// The kill rule: destructors (NoUnwind stretches) run to their end, a killed process never spins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kernel/hostio.h"
#include "support/sim.h"
#include "support/unwound.h"
#include "support/waitfor.h"

namespace {

using sim::Sim;

const os::SigSel kAny[] = {0};

// A semaphore unit (a lock) held for a scope, given back in a stretch.
struct Unit {
  os::Semaphore* s;
  explicit Unit(os::Semaphore* sem) : s(sem) { os::wait_sem(s); }
  Unit(const Unit&) = delete;
  ~Unit() {
    os::NoUnwind inDestructor;
    os::signal_sem(s);
  }
};

// A handle whose destructor takes the lock to unlist itself (as a file handle does on its volume).
struct Handle {
  os::Semaphore* lock;
  std::atomic<int>* given;
  ~Handle() {
    os::NoUnwind inDestructor;
    os::wait_sem(lock);
    ++*given;
    os::signal_sem(lock);
  }
};

// A killed process that waits for an interrupt without blocking: the kill comes inside a stretch
// (at an interrupt lock's end), the device's interrupt a hundred calls later, raised from the
// host. Its loop's kernel calls are of one kind per case. Spinning there at the top rank, it
// would keep the interrupt out for ever; it either unwinds at once or lets the interrupt in. In
// virtual and in real time.
TEST(KillRule, AKilledProcessThatWaitsWithoutBlockingNeverSpins) {
  struct Case {
    const char* what;
    void (*step)();
    bool inOneStretch;
  };
  const Case cases[] = {
      {"time-base reads inside one stretch", [] { os::timebase(); }, true},
      {"register polls inside one stretch", [] { os::hw_poll(); }, true},
      {"receives that do not wait, inside one stretch", [] { os::receive_w_tmo(0, kAny); }, true},
      {"interrupt locks, each a stretch", [] { os::IntLock lock; }, false},
      {"socket calls that do not wait", [] { os::io_call(); }, false},
      {"time-base reads", [] { os::timebase(); }, false},
      {"register polls", [] { os::hw_poll(); }, false},
  };
  constexpr uint32_t kKill = 13, kDevice = 14;
  constexpr int kBound = 5'000'000;   // far more calls than the wait takes when nobody is killed
  for (const bool virtualTime : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (virtualTime ? ", virtual time" : ", real time"));
      sim::Boot(virtualTime);
      std::atomic<bool> ready{false}, unwound{false};
      std::atomic<int> spins{0};
      std::atomic<os::Pid> victim{0};
      os::create_process_fn(os::ProcType::Interrupt, "killer", [&] { os::kill_proc(victim); }, 3, kKill);
      const os::Pid device = os::create_process_fn(os::ProcType::Interrupt, "device", [&] { ready = true; }, 4, kDevice);
      const os::Pid v = sim::Spawn([&] {
        victim = os::current_process();
        kztest::SetOnLeave outer{&unwound};
        {
          os::IntLock lock;
          os::raise_vector(kKill);
        }
        std::unique_ptr<os::NoUnwind> stretch;
        if (c.inOneStretch) stretch = std::make_unique<os::NoUnwind>();
        while (!ready && spins < kBound) {
          c.step();
          ++spins;
        }
      }, 20, "victim");
      kztest::WaitFor([&] { return spins >= 100 || !os::process_alive(v); });
      os::raise_interrupt(device);
      EXPECT_TRUE(os::join(v, 30'000'000));
      EXPECT_LT(spins.load(), kBound / 10) << "the killed process spun";
      EXPECT_TRUE(unwound) << "the killed process ended without unwinding";
      sim::Halt();
    }
  }
}

// A row of destructors, each a stretch that makes kernel calls (a container of held units
// cleared at once), with the kill arriving at each of those calls in turn: every destructor runs
// to its end, the frames around the row unwind, and nothing after the row runs. The last row is
// far longer than any count of stretches a kill could be made to wait for.
TEST_F(Sim, AKillAtAnyCallOfARowOfDestructorsLetsTheWholeRowRun) {
  constexpr uint32_t kVector = 15;
  struct Held {
    os::Semaphore* s;
    std::atomic<int>* calls;
    int killAt;
    std::atomic<int>* released;
    Held(os::Semaphore* sem, std::atomic<int>* c, int at, std::atomic<int>* r) : s(sem), calls(c), killAt(at), released(r) {}
    Held(const Held&) = delete;
    ~Held() {
      os::NoUnwind inDestructor;
      for (int call = 0; call < 3; ++call) {
        if ((*calls)++ == killAt) os::raise_vector(kVector);   // the killer runs at this call
        switch (call) {
          case 0: os::signal_sem(s); break;
          case 1: os::timebase(); break;
          default: os::delay(0); break;
        }
      }
      ++*released;
    }
  };
  std::atomic<os::Pid> victim{0};
  os::create_process_fn(os::ProcType::Interrupt, "killer", [&] { os::kill_proc(victim); }, 3, kVector);
  struct Row {
    int length, killAt;
  };
  std::vector<Row> rows;
  for (int at = 0; at < 3 * 4; ++at) rows.push_back({4, at});
  rows.push_back({200, 0});
  rows.push_back({200, 3 * 199 + 2});
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "a row of " << row.length << ", the kill at call " << row.killAt);
    os::Semaphore* s = os::create_sem(row.length);
    std::atomic<int> calls{0}, released{0};
    std::atomic<bool> outerGone{false}, after{false};
    const os::Pid v = sim::Spawn([&] {
      victim = os::current_process();
      kztest::SetOnLeave outer{&outerGone};
      {
        std::deque<Held> held;
        for (int i = 0; i < row.length; ++i) {
          os::wait_sem(s);
          held.emplace_back(s, &calls, row.killAt, &released);
        }
      }
      os::delay(1);
      after = true;
    }, 20, "victim");
    ASSERT_TRUE(os::join(v, 10'000'000));
    EXPECT_EQ(released.load(), row.length) << "destructors that never ran to their end";
    EXPECT_EQ(os::get_sem(s), row.length) << "units kept by the killed process";
    EXPECT_TRUE(outerGone) << "the frames around the row never unwound";
    EXPECT_FALSE(after) << "the killed process went on past the row";
    os::kill_sem(s);
  }
}

// A destructor of an unwinding process takes a lock that another process holds just then (a file
// handle unlisting itself from its volume): it waits for the lock, gives back what it holds, and
// the process ends after it.
TEST_F(Sim, AnUnwindingDestructorWaitsForALockAnotherProcessHolds) {
  os::Semaphore* lock = os::create_sem(1);
  std::atomic<int> given{0};
  std::atomic<bool> holderDone{false};
  std::atomic<os::Pid> victim{0};
  const os::Pid v = sim::Spawn([&] {
    victim = os::current_process();
    Handle h{lock, &given};
    os::delay(1000);
  }, 20, "victim");
  const os::Pid holder = sim::Spawn([&] {
    os::delay(5);
    os::wait_sem(lock);
    os::delay(10);           // holds the lock across a wait
    os::kill_proc(victim);
    os::delay(10);
    EXPECT_EQ(given.load(), 0) << "the destructor went past a lock that is held";
    EXPECT_TRUE(os::process_alive(victim)) << "the destructor was abandoned at the held lock";
    os::signal_sem(lock);
    holderDone = true;
  }, 21, "holder");
  ASSERT_TRUE(os::join(v, 10'000'000));
  ASSERT_TRUE(os::join(holder, 10'000'000));
  EXPECT_TRUE(holderDone);
  EXPECT_EQ(given.load(), 1) << "what the destructor gives back stays taken";
  EXPECT_EQ(os::get_sem(lock), 1);
}

// A killed process whose destructor waits for an interrupt (the end of a transfer) blocks until
// the interrupt comes, then unwinds.
TEST_F(Sim, AKilledProcessThatWaitsForAnInterruptInADestructorBlocksUntilItComes) {
  constexpr uint32_t kDevice = 16;
  std::atomic<os::Pid> victim{0};
  std::atomic<bool> transferOver{false}, outerGone{false};
  std::atomic<int> woken{0};
  os::create_process_fn(os::ProcType::Interrupt, "device", [&] { os::signal_fsem(victim); }, 4, kDevice);
  struct Transfer {
    std::atomic<bool>* over;
    std::atomic<int>* woken;
    ~Transfer() {
      os::NoUnwind inDestructor;
      os::set_fsem(0, os::current_process());
      os::wait_fsem(1);   // the device's interrupt ends the transfer
      ++*woken;
      *over = true;
    }
  };
  const os::Pid v = sim::Spawn([&] {
    victim = os::current_process();
    kztest::SetOnLeave outer{&outerGone};
    Transfer t{&transferOver, &woken};
    os::delay(1000);
  }, 20, "victim");
  ASSERT_TRUE(sim::RunInProcess([&] {
    os::delay(2);
    os::kill_proc(v);
    os::delay(50);
    EXPECT_TRUE(os::process_alive(v)) << "the destructor was abandoned at its wait";
    EXPECT_FALSE(transferOver);
    os::raise_vector(kDevice);
  }, 25));
  ASSERT_TRUE(os::join(v, 10'000'000));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(outerGone);
}

// A semaphore removed while processes wait on it wakes them with an error; a waiter killed
// afterwards, before it ran again, gives back nothing to the removed semaphore (whose memory is
// used again meanwhile). Waiters of higher and of lower rank than the remover.
TEST_F(Sim, ARemovedSemaphoreWakesItsWaitersWithAnError) {
  for (const int waiterPrio : {10, 30}) {
    SCOPED_TRACE(testing::Message() << "waiters at priority " << waiterPrio);
    os::Semaphore* s = os::create_sem(0);
    std::atomic<int> errors{0}, units{0};
    std::vector<os::Pid> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.push_back(sim::Spawn([&] { ++(os::wait_sem(s) ? units : errors); }, waiterPrio, "waiter"));
    os::settle();   // all three wait
    ASSERT_TRUE(sim::RunInProcess([&] {
      EXPECT_EQ(os::get_sem(s), -3);
      os::kill_sem(s);
      std::vector<os::Semaphore*> reuse;
      for (int i = 0; i < 64; ++i) reuse.push_back(os::create_sem(i));
      os::kill_proc(waiters[0]);
      for (std::size_t i = 0; i < reuse.size(); ++i) {
        EXPECT_EQ(os::get_sem(reuse[i]), int(i)) << "a semaphore made after the removal was changed";
        os::kill_sem(reuse[i]);
      }
    }, 20));
    for (os::Pid w : waiters) ASSERT_TRUE(os::join(w, 10'000'000));
    EXPECT_EQ(units.load(), 0);
    EXPECT_EQ(errors.load(), waiterPrio < 20 ? 3 : 2);
  }
}

// Kills from host threads (twice for some processes, from two threads at once), stops, starts and
// signals from host threads, all at random moments of processes that hold a semaphore unit across
// kernel calls and give it back in a stretch. Each process unwinds exactly once, the unit comes
// back, every signal is freed, and nothing throws out of a destructor (that would end the program).
TEST(KillRealTime, HostKillsRacingStretchesUnwindOnceAndGiveEverythingBack) {
  sim::Boot(false);
  constexpr int kRounds = 20, kVictims = 12;
  const std::size_t before = os::live_buffers();
  std::mt19937 rng(12345);
  struct Life {
    std::atomic<int>* n;
    ~Life() { ++*n; }
  };
  for (int round = 0; round < kRounds; ++round) {
    os::Semaphore* s = os::create_sem(1);
    std::atomic<int> unwound{0}, started{0};
    std::vector<os::Pid> v;
    for (int i = 0; i < kVictims; ++i)
      v.push_back(sim::Spawn([&] {
        ++started;   // a victim killed before it ever ran unwinds nothing
        Life life{&unwound};
        for (uint32_t n = 0;; ++n) {
          {
            Unit u(s);
            os::timebase();
            if (n % 3 == 0) os::delay(0);
            {
              os::IntLock masked;
              os::timebase();
            }
          }
          void* m = os::receive_w_tmo(n % 2, kAny);
          if (m != nullptr) os::free_buf(m);
        }
      }, 10 + i % 5, "victim"));
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      std::mt19937 r(round);
      while (sending) {
        os::send(os::alloc(16, 1 + r() % 4), v[r() % v.size()]);
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 200));
      }
    });
    std::thread stopper([&] {
      std::mt19937 r(round * 7 + 1);
      for (int i = 0; i < 50; ++i) {
        const os::Pid p = v[r() % v.size()];
        os::stop(p);
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
        os::start(p);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
    std::thread k1([&] {
      for (os::Pid p : v) {
        os::kill_proc(p);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    std::thread k2([&] {
      for (auto it = v.rbegin(); it != v.rend(); ++it) {
        os::kill_proc(*it);
        std::this_thread::sleep_for(std::chrono::microseconds(70));
      }
    });
    k1.join();
    k2.join();
    stopper.join();
    for (os::Pid p : v) ASSERT_TRUE(os::join(p, 30'000'000)) << "round " << round << ": a victim did not end";
    sending = false;
    sender.join();
    EXPECT_EQ(unwound.load(), started.load()) << "round " << round << ": victims that ended without unwinding";
    EXPECT_EQ(os::get_sem(s), 1) << "round " << round << ": the semaphore unit did not come back";
    os::kill_sem(s);
  }
  EXPECT_EQ(os::live_buffers(), before) << "signals of killed or stopped processes left behind";
  sim::Halt();
}

// The system's stop entered from two host threads at once (a fatal signal while the program
// ends), with processes whose destructors take a lock that another of them holds: both stops
// return, every destructor ran to its end, and the kernel boots again.
TEST(KillAtStop, AStopEnteredFromTwoThreadsAtOnceRunsOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    sim::Boot(false);
    os::Semaphore* lock = os::create_sem(1);
    std::atomic<int> given{0}, started{0};
    constexpr int kProcs = 8;
    for (int i = 0; i < kProcs; ++i)
      sim::Spawn([&] {
        Handle h{lock, &given};
        ++started;
        for (;;) {
          {
            Unit held{lock};
            os::delay(1);   // holds the lock across a wait
          }
          os::timebase();
        }
      }, 10 + i % 3, "holder");
    ASSERT_TRUE(kztest::WaitFor([&] { return started == kProcs; }));
    std::thread a([] { os::shutdown(); });
    std::thread b([] { os::shutdown(); });
    a.join();
    b.join();
    EXPECT_FALSE(os::running());
    EXPECT_EQ(given.load(), kProcs) << "destructors that did not run to their end at the stop";
    sim::Halt();
  }
}

}  // namespace
