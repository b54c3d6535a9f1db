// The kill rule: a killed process's destructors (NoUnwind stretches) run to their end, it never
// spins, what it holds comes back, and the stop lets the destructors of killed processes end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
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
using Clock = std::chrono::steady_clock;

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
    if (os::wait_sem(lock)) {
      ++*given;
      os::signal_sem(lock);
    }
  }
};

// ---- where the kill is carried out -------------------------------------------------------------

// A killed process that waits for a device's interrupt without blocking: the kill comes inside a
// stretch (at an interrupt lock's end), and the code after the lock runs up to its next kernel
// call. The loop's kernel calls are of one kind per case. Spinning there at the top rank, it would
// keep the interrupt out for ever; it either unwinds at once or lets the interrupt in, and goes no
// further than its loop. The interrupt is pending with the kill as the lock ends, or raised from
// the host a hundred calls later; in virtual and in real time.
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
  // An interrupt pending with the kill runs before the victim goes on: a few calls at most.
  constexpr int kBoundWithTheKill = 1000;
  for (const bool virtualTime : {true, false}) {
    for (const bool deviceWithTheKill : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << (virtualTime ? ", virtual time" : ", real time")
                                        << (deviceWithTheKill ? ", the interrupt pending with the kill" : ""));
        sim::Boot(virtualTime);
        std::atomic<bool> ready{false}, lockOver{false}, unwound{false}, after{false};
        std::atomic<int> spins{0};
        std::atomic<os::Pid> victim{0};
        os::create_process_fn(os::ProcType::Interrupt, "killer", [&] { os::kill_proc(victim); }, 3, kKill);
        const os::Pid device =
            os::create_process_fn(os::ProcType::Interrupt, "device", [&] { ready = true; }, 4, kDevice);
        const os::Pid v = sim::Spawn([&] {
          victim = os::current_process();
          kztest::SetOnLeave outer{&unwound};
          {
            os::IntLock lock;
            os::raise_vector(kKill);   // the killer runs as the lock ends
            if (deviceWithTheKill) os::raise_vector(kDevice);
          }
          lockOver = true;
          {
            std::unique_ptr<os::NoUnwind> stretch;
            if (c.inOneStretch) stretch = std::make_unique<os::NoUnwind>();
            while (!ready && spins < kBound) {
              c.step();
              ++spins;
            }
          }
          os::delay(1);
          after = true;
        }, 20, "victim");
        if (!deviceWithTheKill) {
          kztest::WaitFor([&] { return spins >= 100 || !os::process_alive(v); });
          os::raise_interrupt(device);
        }
        EXPECT_TRUE(os::join(v, 30'000'000));
        EXPECT_LT(spins.load(), deviceWithTheKill ? kBoundWithTheKill : kBound / 10) << "the killed process spun";
        EXPECT_TRUE(lockOver) << "the process ended inside the lock's end";
        EXPECT_TRUE(unwound) << "the killed process ended without unwinding";
        EXPECT_FALSE(after) << "the killed process went on past its wait";
        sim::Halt();
      }
    }
  }
}

// A kill that arrives while a process is preempted inside a kernel call: a socket call that does
// not wait returns (a destructor may make it), and the process unwinds at its next wait; any
// other kernel call unwinds at once.
TEST_F(Sim, KillThatArrivesInASocketCallThatDoesNotWaitWaitsForTheNextWait) {
  constexpr uint32_t kVector = 14;
  struct Case {
    const char* what;
    void (*call)();
    bool returns;
  };
  const Case cases[] = {
      {"socket call", [] { os::io_call(); }, true},
      {"time-base read", [] { os::timebase(); }, false},
  };
  std::atomic<os::Pid> victim{0};
  os::create_process_fn(os::ProcType::Interrupt, "killer", [&] { os::kill_proc(victim); }, 3, kVector);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> returned{false}, after{false};
    const os::Pid v = sim::Spawn([&] {
      victim = os::current_process();
      os::raise_vector(kVector);   // the killer preempts the victim inside the call
      c.call();
      returned = true;
      os::delay(1);
      after = true;
    }, 20, "victim");
    ASSERT_TRUE(os::join(v, 10'000'000));
    EXPECT_EQ(returned.load(), c.returns);
    EXPECT_FALSE(after.load());
  }
}

// ---- destructors run to their end ----------------------------------------------------------------

// A destructor that makes every kind of kernel call a destructor makes, some in nested stretches,
// and takes a lock on the way; the kill is raised at the call numbered killAt.
constexpr uint32_t kRowKillVector = 21;
constexpr int kCallsPerDestructor = 6;
struct Released {
  os::Semaphore* units;
  os::Semaphore* lock;
  std::atomic<int>* calls;
  int killAt;
  std::atomic<int>* ended;
  Released(os::Semaphore* u, os::Semaphore* l, std::atomic<int>* c, int at, std::atomic<int>* e)
      : units(u), lock(l), calls(c), killAt(at), ended(e) {}
  Released(const Released&) = delete;
  void at() {
    if ((*calls)++ == killAt) os::raise_vector(kRowKillVector);   // the killer runs at this call
  }
  ~Released() {
    os::NoUnwind outer;
    at();
    {
      os::NoUnwind inner;
      os::signal_sem(units);
      at();
      {
        os::NoUnwind innermost;
        os::timebase();
      }
    }
    at();
    os::wait_sem(lock);
    at();
    os::delay(0);
    os::signal_sem(lock);
    at();
    {
      os::IntLock masked;
      os::hw_poll();
    }
    at();
    os::io_call();
    ++*ended;
  }
};

// A row of destructors, each a stretch that makes kernel calls (a container of held units cleared
// at once), with the kill arriving at each of those calls in turn: every destructor runs to its
// end, the frames around the row unwind, and nothing after the row runs. The long rows are far
// longer than any count of stretches a kill could be made to wait for.
TEST_F(Sim, AKillAtAnyCallOfARowOfDestructorsLetsTheWholeRowRun) {
  std::atomic<os::Pid> victim{0};
  os::create_process_fn(os::ProcType::Interrupt, "killer", [&] { os::kill_proc(victim); }, 3, kRowKillVector);
  struct Row {
    int length, killAt;
  };
  std::vector<Row> rows;
  for (int at = 0; at < 3 * kCallsPerDestructor; ++at) rows.push_back({3, at});
  rows.push_back({1000, 0});
  rows.push_back({1000, 500 * kCallsPerDestructor + 3});
  rows.push_back({1000, 1000 * kCallsPerDestructor - 1});
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "a row of " << row.length << ", the kill at call " << row.killAt);
    os::Semaphore* units = os::create_sem(row.length);
    os::Semaphore* lock = os::create_sem(1);
    std::atomic<int> calls{0}, ended{0};
    std::atomic<bool> outerGone{false}, after{false};
    const os::Pid v = sim::Spawn([&] {
      victim = os::current_process();
      kztest::SetOnLeave outer{&outerGone};
      {
        std::deque<Released> held;
        for (int i = 0; i < row.length; ++i) {
          os::wait_sem(units);
          held.emplace_back(units, lock, &calls, row.killAt, &ended);
        }
      }
      os::delay(1);
      after = true;
    }, 20, "victim");
    ASSERT_TRUE(os::join(v, 60'000'000));
    EXPECT_EQ(ended.load(), row.length) << "destructors that never ran to their end";
    EXPECT_EQ(os::get_sem(units), row.length) << "units kept by the killed process";
    EXPECT_EQ(os::get_sem(lock), 1) << "the lock taken in a destructor stays taken";
    EXPECT_TRUE(outerGone) << "the frames around the row never unwound";
    EXPECT_FALSE(after) << "the killed process went on past the row";
    os::kill_sem(units);
    os::kill_sem(lock);
  }
}

// A destructor of an unwinding process takes a lock that another process holds just then (a file
// handle unlisting itself from its volume): it waits for the lock, and gets it once the holder
// gives it back, whether the holder does so by itself or is killed too (before the victim or after
// it) and gives it back in its own destructor after a wait; holders of higher and of lower rank.
TEST_F(Sim, AnUnwindingDestructorWaitsForALockAnotherProcessHolds) {
  enum class HolderEnds { ByItself, KilledFirst, KilledAfter };
  struct Case {
    const char* what;
    int holderPrio;
    HolderEnds ends;
  };
  const Case cases[] = {
      {"the holder gives it back by itself, ranked above the victim", 15, HolderEnds::ByItself},
      {"the holder gives it back by itself, ranked below the victim", 25, HolderEnds::ByItself},
      {"the holder killed first, ranked above", 15, HolderEnds::KilledFirst},
      {"the holder killed first, ranked below", 25, HolderEnds::KilledFirst},
      {"the holder killed after the victim, ranked above", 15, HolderEnds::KilledAfter},
      {"the holder killed after the victim, ranked below", 25, HolderEnds::KilledAfter},
  };
  // Held by the holder; given back only after a wait, in a stretch.
  struct Held {
    os::Semaphore* s;
    std::atomic<bool>* out;
    ~Held() {
      os::NoUnwind inDestructor;
      os::delay(3);
      os::signal_sem(s);
      *out = true;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os::Semaphore* lock = os::create_sem(1);
    std::atomic<int> given{0};
    std::atomic<bool> holderOut{false};
    const os::Pid holder = sim::Spawn([&] {
      os::wait_sem(lock);
      Held h{lock, &holderOut};
      os::delay(c.ends == HolderEnds::ByItself ? 20 : 100000);   // holds the lock across a wait
    }, c.holderPrio, "holder");
    const os::Pid v = sim::Spawn([&] {
      Handle h{lock, &given};
      os::delay(100000);
    }, 20, "victim");
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::delay(5);
      if (c.ends == HolderEnds::KilledFirst) os::kill_proc(holder);
      os::kill_proc(v);
      os::delay(2);
      EXPECT_EQ(given.load(), 0) << "the destructor went past a lock that is held";
      EXPECT_TRUE(os::process_alive(v)) << "the destructor was abandoned at the held lock";
      if (c.ends == HolderEnds::KilledAfter) {
        os::kill_proc(holder);
        EXPECT_EQ(given.load(), 0) << "the destructor went past a lock that is held";
      }
    }, 10));
    ASSERT_TRUE(os::join(v, 10'000'000));
    ASSERT_TRUE(os::join(holder, 10'000'000));
    EXPECT_TRUE(holderOut) << "the holder's destructor never ran to its end";
    EXPECT_EQ(given.load(), 1) << "what the destructor gives back stays taken";
    EXPECT_EQ(os::get_sem(lock), 1);
    os::kill_sem(lock);
  }
}

// A killed process whose wait lies in a stretch blocks until what it waits for comes, without
// spinning meanwhile, goes on with it, and unwinds at its next kernel call after the stretch: a
// semaphore unit in a stretch that is no destructor (the unit then given back), the end of a
// transfer that a device's interrupt tells a destructor, and a signal that a destructor retries
// its receive for while unwinding (outside any stretch).
TEST_F(Sim, AKilledProcessWaitsInAStretchUntilWhatItWaitsForComes) {
  enum class Wait { SemaphoreInAStretch, InterruptInADestructor, SignalRetriedInADestructor };
  struct Case {
    const char* what;
    Wait wait;
  };
  const Case cases[] = {
      {"a semaphore unit in a stretch", Wait::SemaphoreInAStretch},
      {"a device's interrupt in a destructor", Wait::InterruptInADestructor},
      {"a signal retried in a destructor", Wait::SignalRetriedInADestructor},
  };
  constexpr uint32_t kDevice = 16;
  std::atomic<os::Pid> victim{0};
  os::create_process_fn(os::ProcType::Interrupt, "device", [&] { os::signal_fsem(victim); }, 4, kDevice);
  // Waits for the end of a transfer, the device's interrupt.
  struct Transfer {
    std::atomic<int>* tries;
    std::atomic<bool>* over;
    ~Transfer() {
      os::NoUnwind inDestructor;
      os::set_fsem(0, os::current_process());
      ++*tries;
      os::wait_fsem(1);
      *over = true;
    }
  };
  // Retries its receive until a signal comes; a spinning wait would count up to its bound.
  struct Drain {
    std::atomic<int>* tries;
    std::atomic<bool>* over;
    ~Drain() {
      void* m = nullptr;
      while (!m && ++*tries < 1000) m = os::receive_w_tmo(0x7FFFFFFF, kAny);
      if (m) os::free_buf(m);
      *over = m != nullptr;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os::Semaphore* s = os::create_sem(0);
    std::atomic<int> tries{0};
    std::atomic<bool> over{false}, outerGone{false}, after{false};
    const os::Pid v = sim::Spawn([&] {
      victim = os::current_process();
      kztest::SetOnLeave outer{&outerGone};
      if (c.wait == Wait::SemaphoreInAStretch) {
        os::NoUnwind stay;
        ++tries;
        os::wait_sem(s);
        over = true;
        os::signal_sem(s);
      } else if (c.wait == Wait::InterruptInADestructor) {
        Transfer t{&tries, &over};
        os::delay(100000);
      } else {
        Drain d{&tries, &over};
        os::delay(100000);
      }
      os::delay(1);
      after = true;
    }, 10, "victim");
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::delay(2);
      os::kill_proc(v);
      os::delay(50);
      EXPECT_TRUE(os::process_alive(v)) << "the killed process was abandoned at its wait";
      EXPECT_FALSE(over) << "the wait ended before what it waits for came";
      EXPECT_EQ(tries.load(), 1) << "the killed process spun on its wait";
      if (c.wait == Wait::SemaphoreInAStretch) {
        EXPECT_EQ(os::get_sem(s), -1) << "the killed process left its wait";
        os::signal_sem(s);
      } else if (c.wait == Wait::InterruptInADestructor) {
        os::raise_vector(kDevice);
      } else {
        os::send(os::alloc(8, 1), v);
      }
    }, 20));
    ASSERT_TRUE(os::join(v, 10'000'000));
    EXPECT_TRUE(over) << "the wait did not go on with what came";
    EXPECT_EQ(tries.load(), 1);
    EXPECT_TRUE(outerGone) << "the frames around the stretch never unwound";
    EXPECT_FALSE(after) << "the killed process went on past the stretch";
    if (c.wait == Wait::SemaphoreInAStretch) {
      EXPECT_EQ(os::get_sem(s), 1) << "the stretch did not give the unit back";
    }
    os::kill_sem(s);
  }
}

// ---- kills among killed processes and removed semaphores -----------------------------------------

// Two processes kill each other, each from a destructor of its own too; a killed process is killed
// again by others and by itself, also while it unwinds.
TEST_F(Sim, MutualAndRepeatedKillsUnwindEachProcessOnce) {
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE(testing::Message() << "variant " << variant);
    std::atomic<os::Pid> a{0}, b{0};
    std::atomic<int> dA{0}, dB{0}, afterSelf{0};
    struct Killer {
      std::atomic<os::Pid>* other;
      std::atomic<int>* done;
      int variant;
      std::atomic<int>* afterSelf;
      ~Killer() {
        os::NoUnwind d;
        os::kill_proc(*other);
        os::delay(1);
        if (variant >= 2) os::kill_proc(os::current_process());   // killed again, by itself
        os::timebase();
        ++*afterSelf;
        ++*done;
      }
    };
    struct Later {
      std::atomic<int>* n;
      ~Later() {
        {
          os::NoUnwind d;
          os::delay(1);
        }
        os::timebase();   // outside a stretch, while unwinding
        ++*n;
      }
    };
    std::atomic<int> later{0};
    // One of the pair: self is its own pid, other the one it kills.
    auto spawn = [&](std::atomic<os::Pid>& self, std::atomic<os::Pid>& other, std::atomic<int>& done,
                     int prio, const char* name) {
      return sim::Spawn([&, s = &self, o = &other, d = &done] {
        *s = os::current_process();
        Later l{&later};
        Killer k{o, d, variant, &afterSelf};
        os::delay(10);
        if (variant % 2 == 0) os::kill_proc(*o);
        os::delay(100000);
      }, prio, name);
    };
    const os::Pid pa = spawn(a, b, dA, 20, "a");
    const os::Pid pb = spawn(b, a, dB, 22, "b");
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::delay(5);
      os::kill_proc(pa);
      os::kill_proc(pa);
      os::kill_proc(pb);
    }, 10));
    ASSERT_TRUE(os::join(pa, 10'000'000));
    ASSERT_TRUE(os::join(pb, 10'000'000));
    EXPECT_EQ(dA.load(), 1);
    EXPECT_EQ(dB.load(), 1);
    EXPECT_EQ(afterSelf.load(), 2);
    EXPECT_EQ(later.load(), 2) << "destructors after a self-kill in a destructor did not run";
  }
}

// A semaphore removed while processes wait on it wakes them with an error, and is gone whole:
// semaphores made right after it (in its memory, maybe) are never touched by what the waiters and
// their kills do afterwards. Waiters of higher and of lower rank than the remover; the remover a
// process, a killed process's destructor, or a process that kills a waiter in the same interrupt
// lock; a waiter killed after the removal, before it ran again, gives back nothing; waiters that
// wait in the destructors of killed processes get the error too.
TEST_F(Sim, ARemovedSemaphoreWakesItsWaitersWithAnError) {
  enum class Remover { AProcess, AKilledProcessesDestructor, KillingAWaiterInTheSameLock };
  struct Case {
    const char* what;
    int waiterPrio;          // the remover's is 20
    bool waitInDestructors;  // the waiters are killed and wait in their destructors
    Remover remover;
    bool killAWaiterAfter;
    int errors;              // waiters that wake with the error (the others are killed first)
  };
  const Case cases[] = {
      {"waiters above the remover, one killed after", 10, false, Remover::AProcess, true, 3},
      {"waiters below the remover, one killed after, before it ran again", 30, false, Remover::AProcess, true, 2},
      {"waiters above a killed remover", 10, false, Remover::AKilledProcessesDestructor, false, 3},
      {"waiters below a killed remover", 30, false, Remover::AKilledProcessesDestructor, false, 3},
      {"waiters above, one killed in the removal's lock", 10, false, Remover::KillingAWaiterInTheSameLock, false, 2},
      {"waiters below, one killed in the removal's lock", 30, false, Remover::KillingAWaiterInTheSameLock, false, 2},
      {"killed waiters above, waiting in destructors", 10, true, Remover::AProcess, false, 3},
      {"killed waiters below, waiting in destructors", 30, true, Remover::AProcess, false, 3},
  };
  constexpr int kWaiters = 3, kReused = 64;
  struct WaitsInDestructor {
    os::Semaphore* s;
    std::atomic<int>* units;
    std::atomic<int>* errors;
    ~WaitsInDestructor() {
      os::NoUnwind inDestructor;
      ++*(os::wait_sem(s) ? units : errors);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os::Semaphore* s = os::create_sem(0);
    std::vector<os::Semaphore*> reused;
    std::atomic<int> errors{0}, units{0}, removerDone{0};
    std::atomic<bool> left[kWaiters] = {}, wentOn[kWaiters] = {};
    std::vector<os::Pid> waiters;
    for (int i = 0; i < kWaiters; ++i)
      waiters.push_back(sim::Spawn([&, i] {
        kztest::SetOnLeave l{&left[i]};
        if (c.waitInDestructors) {
          WaitsInDestructor w{s, &units, &errors};
          os::delay(100000);
        } else {
          ++(os::wait_sem(s) ? units : errors);
        }
        wentOn[i] = true;
      }, c.waiterPrio, "waiter"));
    os::settle();
    if (c.waitInDestructors) {
      for (os::Pid w : waiters) os::kill_proc(w);
      os::settle();
    }
    ASSERT_EQ(os::get_sem(s), -kWaiters) << "not every waiter waits";
    auto remove = [&] {
      if (c.remover == Remover::KillingAWaiterInTheSameLock) {
        os::IntLock masked;
        os::kill_proc(waiters[0]);
        os::kill_sem(s);
      } else {
        os::kill_sem(s);
      }
      for (int i = 0; i < kReused; ++i) reused.push_back(os::create_sem(100 + i));
    };
    struct RemovesInDestructor {
      std::function<void()> remove;
      std::atomic<int>* done;
      ~RemovesInDestructor() {
        os::NoUnwind inDestructor;
        remove();
        os::delay(1);
        ++*done;
      }
    };
    if (c.remover == Remover::AKilledProcessesDestructor) {
      const os::Pid r = sim::Spawn([&] {
        RemovesInDestructor d{remove, &removerDone};
        os::delay(100000);
      }, 20, "remover");
      os::settle();
      os::kill_proc(r);
      ASSERT_TRUE(os::join(r, 10'000'000));
      EXPECT_EQ(removerDone.load(), 1) << "the remover's destructor never ran to its end";
    } else {
      ASSERT_TRUE(sim::RunInProcess([&] {
        if (c.waitInDestructors) {
          for (os::Pid w : waiters) EXPECT_TRUE(os::process_alive(w)) << "a destructor was abandoned at its wait";
        }
        remove();
        if (c.killAWaiterAfter) os::kill_proc(waiters[0]);
      }, 20));
    }
    for (os::Pid w : waiters) ASSERT_TRUE(os::join(w, 10'000'000));
    EXPECT_EQ(units.load(), 0);
    EXPECT_EQ(errors.load(), c.errors);
    for (int i = 0; i < kWaiters; ++i) EXPECT_TRUE(left[i]) << "waiter " << i << " ended without unwinding";
    if (c.errors < kWaiters) {
      EXPECT_FALSE(wentOn[0]) << "the killed waiter went on after its kill";
    }
    ASSERT_EQ(reused.size(), std::size_t(kReused));
    for (int i = 0; i < kReused; ++i) {
      EXPECT_EQ(os::get_sem(reused[i]), 100 + i) << "a semaphore made after the removal was changed";
      os::kill_sem(reused[i]);
    }
  }
}

// ---- real time -------------------------------------------------------------------------------------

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

// A killed process polls inside a stretch for what a process of lower priority does: it behaves
// as it would unkilled (a poll that outranks the process it waits for spins either way); what
// is checked is that a kill does not make it spin where unkilled it would not: polls with delay
// between them (the lower one runs in the delays), and the lower one killed too.
TEST(KillRealTime, AKilledPollerLetsALowerProcessRunInItsDelays) {
  for (const bool virtualTime : {true, false}) {
    SCOPED_TRACE(virtualTime ? "virtual time" : "real time");
    sim::Boot(virtualTime);
    struct Poll {
      std::atomic<bool>* flag;
      std::atomic<int>* spins;
      ~Poll() {
        os::NoUnwind d;
        while (!*flag && *spins < 2'000'000) {
          os::timebase();
          os::hw_poll();
          os::io_call();
          os::receive_w_tmo(0, kAny);
          if (++*spins % 100 == 0) os::delay(1);
        }
      }
    };
    std::atomic<bool> flag{false};
    std::atomic<int> spins{0};
    const os::Pid v = sim::Spawn([&] {
      Poll p{&flag, &spins};
      os::delay(100000);
    }, 20, "poller");
    const os::Pid low = sim::Spawn([&] {
      os::delay(20);
      for (int i = 0; i < 50; ++i) os::timebase();
      flag = true;
    }, 28, "low");
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::delay(1);
      os::kill_proc(v);
    }, 10));
    EXPECT_TRUE(os::join(v, 30'000'000));
    EXPECT_TRUE(os::join(low, 30'000'000));
    EXPECT_TRUE(flag);
    EXPECT_LT(spins.load(), 2'000'000);
    sim::Halt();
  }
}

// ---- the stop ----------------------------------------------------------------------------------------

// The system's stop entered from two host threads at once (a fatal signal while the program ends)
// while processes hold a lock across waits and their destructors take it, wait on and make a host
// call (some of them killed and unwinding already): both stops return, every destructor runs to
// its end (its delay and its host call not given up), and the kernel boots again.
TEST(KillAtStop, AStopEnteredFromTwoThreadsAtOnceLetsEveryDestructorEnd) {
  struct Slow {
    os::Semaphore* lock;
    bool withDelay;
    std::atomic<int>* given;
    std::atomic<int>* delays;
    std::atomic<int>* hosts;
    std::atomic<int>* ends;
    ~Slow() {
      os::NoUnwind inDestructor;
      if (os::wait_sem(lock)) {
        ++*given;
        if (withDelay) os::delay(2);
        ++*delays;
        os::host_call([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
        ++*hosts;
        os::signal_sem(lock);
      }
      ++*ends;
    }
  };
  constexpr int kProcs = 8;
  for (int round = 0; round < 12; ++round) {
    const bool withDelay = round % 2 == 1, halfKilled = round / 2 % 2 == 1;
    SCOPED_TRACE(testing::Message() << "round " << round << (withDelay ? ", destructors delay" : "")
                                    << (halfKilled ? ", half of them unwinding already" : ""));
    sim::Boot(false);
    os::Semaphore* lock = os::create_sem(1);
    std::atomic<int> given{0}, delays{0}, hosts{0}, ends{0}, started{0};
    std::vector<os::Pid> ps;
    for (int i = 0; i < kProcs; ++i)
      ps.push_back(sim::Spawn([&] {
        Slow slow{lock, withDelay, &given, &delays, &hosts, &ends};
        ++started;
        for (;;) {
          {
            Unit held{lock};
            os::delay(1);   // holds the lock across a wait
          }
          os::timebase();
        }
      }, 10 + i % 3, "holder"));
    ASSERT_TRUE(kztest::WaitFor([&] { return started == kProcs; })) << "not every process started";
    if (halfKilled)
      for (int i = 0; i < kProcs / 2; ++i) os::kill_proc(ps[i]);   // these unwind now
    std::thread a([] { os::shutdown(); });
    std::thread b([] { os::shutdown(); });
    a.join();
    b.join();
    EXPECT_FALSE(os::running());
    EXPECT_EQ(given.load(), kProcs) << "destructors that did not get the lock at the stop";
    EXPECT_EQ(delays.load(), kProcs) << "a destructor's delay was given up at the stop";
    EXPECT_EQ(hosts.load(), kProcs) << "a destructor's host call was given up at the stop";
    EXPECT_EQ(ends.load(), kProcs) << "destructors that did not run to their end at the stop";
    sim::Halt();
  }
}

// The stop keeps time and events going for the destructors of killed processes: a delay, then a
// lock a device event gives back (a wait with no time-out of its own), in virtual and real time.
TEST(KillAtStop, WhatADestructorWaitsForAtTheStopStillComes) {
  for (const bool virtualTime : {true, false}) {
    SCOPED_TRACE(virtualTime ? "virtual time" : "real time");
    sim::Boot(virtualTime);
    os::Semaphore* done = os::create_sem(0);
    std::atomic<int> got{-1};
    std::atomic<bool> waiting{false};
    struct AwaitsTheDevice {
      os::Semaphore* done;
      std::atomic<int>* got;
      ~AwaitsTheDevice() {
        os::NoUnwind d;
        os::delay(20);
        *got = os::wait_sem(done) ? 1 : 0;
      }
    };
    sim::Spawn([&] {
      AwaitsTheDevice a{done, &got};
      os::schedule_in(os::ms_to_ticks(40), [done] { os::signal_sem(done); });
      waiting = true;
      os::delay(100000);
    }, 10, "transfer");
    if (virtualTime) os::settle();
    ASSERT_TRUE(kztest::WaitFor([&] { return waiting.load(); }));
    sim::Halt();
    EXPECT_EQ(got.load(), 1) << "the destructor's delay or the device's event was given up at the stop";
  }
}

// A periodic device event: comes every millisecond for ever.
std::atomic<int> gTicks{0};
void Tick() {
  os::schedule_in(os::ms_to_ticks(1), [] {
    ++gTicks;
    Tick();
  });
}

// At the stop, killed processes whose destructors wait for what nothing can bring any more (a
// delay of a minute, a signal from nobody, a lock whose holder ended without giving it back) end
// there: the stop does not hang. Beside a periodic device event that comes again and again and
// (real time) a destructor that polls for ever, the stop takes up to its bound of a second, and
// the periodic event does not outlive it.
TEST(KillAtStop, WaitsThatNothingCanEndKeepTheStopOnlyUpToItsBound) {
  struct Case {
    const char* what;
    bool endless;   // the periodic event, and in real time the endless poll
    std::chrono::seconds bound;
  };
  const Case cases[] = {
      {"waits nothing can end", false, std::chrono::seconds(3)},
      {"beside a periodic event and an endless poll", true, std::chrono::seconds(5)},
  };
  static std::atomic<bool> never{false};
  struct Waits {
    int kind;
    os::Semaphore* lock;
    std::atomic<int>* waiting;
    ~Waits() {
      os::NoUnwind inDestructor;
      ++*waiting;
      if (kind == 0) os::delay(60'000);
      if (kind == 1) os::receive(kAny);
      if (kind == 2) os::wait_sem(lock);
      if (kind == 3)
        while (!never) os::hw_poll();
    }
  };
  for (const bool virtualTime : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (virtualTime ? ", virtual time" : ", real time"));
      sim::Boot(virtualTime);
      os::Semaphore* lock = os::create_sem(0);   // taken by a process long gone
      std::atomic<int> started{0}, waiting{0};
      const int kinds = c.endless && !virtualTime ? 4 : 3;
      for (int kind = 0; kind < kinds; ++kind)
        sim::Spawn([&, kind] {
          if (c.endless && kind == 0) Tick();
          Waits w{kind, lock, &waiting};
          ++started;
          os::receive(kAny);
        }, 10 + kind, "victim");
      if (virtualTime) os::settle();
      ASSERT_TRUE(kztest::WaitFor([&] { return started == kinds; })) << "not every process started";
      const auto t0 = Clock::now();
      sim::Halt();
      EXPECT_LT(Clock::now() - t0, c.bound) << "the stop outlived its bound";
      EXPECT_EQ(waiting.load(), kinds) << "destructors that never began their wait at the stop";
      if (!c.endless) continue;
      const int ticks = gTicks;
      EXPECT_GT(ticks, 0);
      sim::Boot(virtualTime);
      ASSERT_TRUE(sim::RunInProcess([] { os::delay(5); }));
      EXPECT_EQ(gTicks.load(), ticks) << "an event of the stopped system ran after the next boot";
      sim::Halt();
    }
  }
}

// In a death test's child: a hang ends the child with status 7 after 10 s.
void EndIfHung() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    _exit(7);
  }).detach();
}

// In a death test's child: ends it with `code`, saying what never came.
[[noreturn]] void EndForWant(int code, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  _exit(code);
}

// The stop entered from inside a process ends (in a child, with a bound: a hang must not hang
// the test program).
TEST(KillAtStopDeathTest, AStopFromInsideAProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndIfHung();
        sim::Boot(false);
        sim::Spawn([] { os::shutdown(); }, 10, "stopper");
        kztest::WaitFor([&] { return !os::running(); }, std::chrono::seconds(8));
        _exit(os::running() ? 6 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// The stop entered from a device event (on the processor thread, no process) ends too.
TEST(KillAtStopDeathTest, AStopFromAnEventEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndIfHung();
        sim::Boot(false);
        sim::Spawn([] { os::delay(100000); }, 10, "sleeper");
        os::schedule_in(os::ms_to_ticks(5), [] { os::shutdown(); });
        kztest::WaitFor([&] { return !os::running(); }, std::chrono::seconds(8));
        _exit(os::running() ? 6 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// The stop while a destructor polls for a device's event that was due before the stop (a transfer
// ending): the stop ends (in a child, with a bound), and the poll ends with the event.
std::atomic<bool> gTransferDone{false}, gTransferStarted{false}, gPollOver{false};
struct PolledTransfer {
  ~PolledTransfer() {
    os::NoUnwind d;
    while (!gTransferDone) os::hw_poll();
    gPollOver = true;
  }
};

void StopWhileADestructorPolls() {
  EndIfHung();
  sim::Boot(false);
  sim::Spawn([] {
    os::schedule_in(os::ms_to_ticks(200), [] { gTransferDone = true; });
    PolledTransfer t;
    gTransferStarted = true;
    os::delay(100000);
  }, 10, "transfer");
  if (!kztest::WaitFor([] { return gTransferStarted.load(); }, std::chrono::seconds(8)))
    EndForWant(4, "the transfer never started");
  os::shutdown();
  if (!gPollOver) EndForWant(5, "the destructor's poll never saw the device's event");
  _exit(0);
}

TEST(KillAtStopDeathTest, AStopWhileADestructorPollsForADeviceEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopWhileADestructorPolls(), testing::ExitedWithCode(0), "");
}

}  // namespace
