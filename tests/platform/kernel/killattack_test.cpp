// The kill rule under attack: rows of destructors, nested stretches, kills among killed processes,
// removed semaphores, and the stop entered while processes unwind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/hostio.h"
#include "support/sim.h"
#include "support/unwound.h"
#include "support/waitfor.h"

namespace {

using sim::Sim;

const os::SigSel kAny[] = {0};

// A destructor that makes every kind of kernel call a destructor makes, some in nested stretches,
// and takes a lock on the way; the kill is raised at the call numbered killAt.
constexpr uint32_t kKillVector = 21;
constexpr int kCallsPerDestructor = 6;
struct Rich {
  os::Semaphore* units;
  os::Semaphore* lock;
  std::atomic<int>* calls;
  int killAt;
  std::atomic<int>* ended;
  Rich(os::Semaphore* u, os::Semaphore* l, std::atomic<int>* c, int at, std::atomic<int>* e)
      : units(u), lock(l), calls(c), killAt(at), ended(e) {}
  Rich(const Rich&) = delete;
  void at() {
    if ((*calls)++ == killAt) os::raise_vector(kKillVector);
  }
  ~Rich() {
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

TEST_F(Sim, AttackKillAtEveryCallOfNestedDestructorRows) {
  std::atomic<os::Pid> victim{0};
  os::create_process_fn(os::ProcType::Interrupt, "killer", [&] { os::kill_proc(victim); }, 3, kKillVector);
  struct Row {
    int length, killAt;
  };
  std::vector<Row> rows;
  for (int at = 0; at < 3 * kCallsPerDestructor; ++at) rows.push_back({3, at});
  rows.push_back({1000, 0});
  rows.push_back({1000, 500 * kCallsPerDestructor + 3});
  rows.push_back({1000, 1000 * kCallsPerDestructor - 1});
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "row of " << row.length << ", kill at call " << row.killAt);
    os::Semaphore* units = os::create_sem(row.length);
    os::Semaphore* lock = os::create_sem(1);
    std::atomic<int> calls{0}, ended{0};
    std::atomic<bool> outer{false}, after{false};
    const os::Pid v = sim::Spawn([&] {
      victim = os::current_process();
      kztest::SetOnLeave f{&outer};
      {
        std::deque<Rich> held;
        for (int i = 0; i < row.length; ++i) {
          os::wait_sem(units);
          held.emplace_back(units, lock, &calls, row.killAt, &ended);
        }
      }
      os::delay(1);
      after = true;
    }, 20, "victim");
    ASSERT_TRUE(os::join(v, 60'000'000));
    EXPECT_EQ(ended.load(), row.length);
    EXPECT_EQ(os::get_sem(units), row.length);
    EXPECT_EQ(os::get_sem(lock), 1);
    EXPECT_TRUE(outer);
    EXPECT_FALSE(after);
    os::kill_sem(units);
    os::kill_sem(lock);
  }
}

// The destructor's lock is held by a process that is killed too (before or after the victim; the
// holder of lower and of higher priority): both unwind, the destructor gets the lock.
TEST_F(Sim, AttackDestructorWaitsForAKilledHolder) {
  struct Case {
    int holderPrio;
    bool holderFirst;
  };
  for (const Case c : {Case{25, false}, Case{25, true}, Case{15, false}, Case{15, true}}) {
    SCOPED_TRACE(testing::Message() << "holder prio " << c.holderPrio << (c.holderFirst ? ", killed first" : ""));
    os::Semaphore* lock = os::create_sem(1);
    std::atomic<int> given{0};
    std::atomic<bool> holderOut{false};
    struct Handle {
      os::Semaphore* lock;
      std::atomic<int>* given;
      ~Handle() {
        os::NoUnwind d;
        if (os::wait_sem(lock)) {
          ++*given;
          os::signal_sem(lock);
        }
      }
    };
    struct Unit {
      os::Semaphore* s;
      std::atomic<bool>* out;
      ~Unit() {
        os::NoUnwind d;
        os::delay(3);   // gives it back only after a wait
        os::signal_sem(s);
        *out = true;
      }
    };
    const os::Pid holder = sim::Spawn([&] {
      os::wait_sem(lock);
      Unit u{lock, &holderOut};
      os::delay(100000);
    }, c.holderPrio, "holder");
    const os::Pid v = sim::Spawn([&] {
      Handle h{lock, &given};
      os::delay(100000);
    }, 20, "victim");
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::delay(5);
      if (c.holderFirst) {
        os::kill_proc(holder);
        os::kill_proc(v);
      } else {
        os::kill_proc(v);
        os::delay(2);
        os::kill_proc(holder);
      }
    }, 10));
    ASSERT_TRUE(os::join(v, 10'000'000));
    ASSERT_TRUE(os::join(holder, 10'000'000));
    EXPECT_TRUE(holderOut);
    EXPECT_EQ(given.load(), 1);
    EXPECT_EQ(os::get_sem(lock), 1);
    os::kill_sem(lock);
  }
}

// Two processes kill each other, each from a destructor of its own too; a killed process is killed
// again by others and by itself, also while it unwinds.
TEST_F(Sim, AttackMutualAndRepeatedKills) {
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

// A process waiting on a semaphore is killed and the semaphore removed before it runs again (from
// inside an interrupt lock, and from a host thread); a killed process whose destructor waits on a
// semaphore that is then removed; a killed process's destructor removes a semaphore others wait on.
TEST_F(Sim, AttackKillAndSemaphoreRemoval) {
  {
    os::Semaphore* s = os::create_sem(0);
    std::atomic<bool> gone{false};
    const os::Pid w = sim::Spawn([&] {
      kztest::SetOnLeave f{&gone};
      os::wait_sem(s);
      ADD_FAILURE() << "went on after its kill";
    }, 20, "waiter");
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::delay(1);
      {
        os::IntLock masked;
        os::kill_proc(w);
        os::kill_sem(s);
      }
      std::vector<os::Semaphore*> reuse;
      for (int i = 0; i < 32; ++i) reuse.push_back(os::create_sem(100 + i));
      os::delay(1);
      for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(os::get_sem(reuse[i]), 100 + i);
        os::kill_sem(reuse[i]);
      }
    }, 10));
    ASSERT_TRUE(os::join(w, 10'000'000));
    EXPECT_TRUE(gone);
  }
  {
    os::Semaphore* s = os::create_sem(0);
    std::atomic<int> result{-1};
    struct Waits {
      os::Semaphore* s;
      std::atomic<int>* r;
      ~Waits() {
        os::NoUnwind d;
        *r = os::wait_sem(s) ? 1 : 0;
      }
    };
    const os::Pid v = sim::Spawn([&] {
      Waits x{s, &result};
      os::delay(100000);
    }, 20, "victim");
    ASSERT_TRUE(sim::RunInProcess([&] {
      os::delay(1);
      os::kill_proc(v);
      os::delay(5);
      EXPECT_TRUE(os::process_alive(v));
      EXPECT_EQ(os::get_sem(s), -1);
      os::kill_sem(s);
      for (int i = 0; i < 8; ++i) os::kill_sem(os::create_sem(7));
    }, 10));
    ASSERT_TRUE(os::join(v, 10'000'000));
    EXPECT_EQ(result.load(), 0);
  }
  for (const int waiterPrio : {10, 30}) {
    SCOPED_TRACE(testing::Message() << "waiters at " << waiterPrio);
    os::Semaphore* s = os::create_sem(0);
    std::atomic<int> errors{0}, done{0};
    struct Remover {
      os::Semaphore* s;
      std::atomic<int>* done;
      ~Remover() {
        os::NoUnwind d;
        os::kill_sem(s);
        os::delay(1);
        ++*done;
      }
    };
    std::vector<os::Pid> ws;
    for (int i = 0; i < 3; ++i) ws.push_back(sim::Spawn([&] { if (!os::wait_sem(s)) ++errors; }, waiterPrio, "w"));
    const os::Pid v = sim::Spawn([&] {
      Remover r{s, &done};
      os::delay(100000);
    }, 20, "victim");
    os::settle();
    os::kill_proc(v);
    ASSERT_TRUE(os::join(v, 10'000'000));
    for (os::Pid w : ws) ASSERT_TRUE(os::join(w, 10'000'000));
    EXPECT_EQ(errors.load(), 3);
    EXPECT_EQ(done.load(), 1);
  }
}

// A killed process polls inside a stretch for what a process of lower priority does: it behaves
// as it would unkilled (a poll that outranks the process it waits for spins either way); what
// is checked is that a kill does not make it spin where unkilled it would not: polls with delay
// between them (the lower one runs in the delays), and the lower one killed too.
TEST(KillAttackRealTime, AKilledPollerAndALowerProcess) {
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

// The stop while processes unwind: destructors that wait for a lock, for a delay, and for a host
// call. Every destructor runs to its end.
TEST(KillAttackStop, AStopWhileProcessesUnwindLetsDestructorsEnd) {
  for (int round = 0; round < 6; ++round) {
    const bool withDelay = round % 2 == 1;
    SCOPED_TRACE(testing::Message() << "round " << round << (withDelay ? ", destructors delay" : ""));
    sim::Boot(false);
    os::Semaphore* lock = os::create_sem(1);
    std::atomic<int> ends{0}, delays{0}, hosts{0}, started{0};
    struct Slow {
      os::Semaphore* lock;
      std::atomic<int>* ends;
      std::atomic<int>* delays;
      std::atomic<int>* hosts;
      bool withDelay;
      ~Slow() {
        os::NoUnwind d;
        if (os::wait_sem(lock)) {
          if (withDelay) os::delay(2);
          ++*delays;
          os::host_call([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
          ++*hosts;
          os::signal_sem(lock);
        }
        ++*ends;
      }
    };
    constexpr int kProcs = 6;
    std::vector<os::Pid> ps;
    for (int i = 0; i < kProcs; ++i)
      ps.push_back(sim::Spawn([&] {
        Slow s{lock, &ends, &delays, &hosts, withDelay};
        ++started;
        os::delay(100000);
      }, 10 + i, "slow"));
    ASSERT_TRUE(kztest::WaitFor([&] { return started == kProcs; }));
    for (int i = 0; i < kProcs / 2; ++i) os::kill_proc(ps[i]);   // these unwind now
    std::thread a([] { os::shutdown(); });
    os::shutdown();
    a.join();
    EXPECT_EQ(ends.load(), kProcs);
    EXPECT_EQ(delays.load(), kProcs) << "a destructor's delay was given up at the stop";
    EXPECT_EQ(hosts.load(), kProcs);
    sim::Halt();
  }
}

// The stop keeps time and events going for the destructors of killed processes: a delay, then a
// lock a device event gives back (a wait with no time-out of its own), in virtual and real time.
TEST(KillAttackStop, WhatADestructorWaitsForAtTheStopStillComes) {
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

// What never ends keeps the stop only up to its bound of a second: a periodic device event that
// comes again and again, a destructor that waits for a lock nobody gives back, and (real time) one
// that polls for ever. The periodic event does not outlive the stop.
std::atomic<int> gTicks{0};
void Tick() {
  os::schedule_in(os::ms_to_ticks(1), [] {
    ++gTicks;
    Tick();
  });
}

TEST(KillAttackStop, APeriodicEventAndEndlessWaitsKeepTheStopOnlyUpToItsBound) {
  for (const bool virtualTime : {true, false}) {
    SCOPED_TRACE(virtualTime ? "virtual time" : "real time");
    sim::Boot(virtualTime);
    os::Semaphore* lock = os::create_sem(0);
    std::atomic<int> started{0};
    struct Waits {
      os::Semaphore* s;
      ~Waits() {
        os::NoUnwind d;
        os::wait_sem(s);
      }
    };
    static std::atomic<bool> never{false};
    struct Polls {
      ~Polls() {
        os::NoUnwind d;
        while (!never) os::hw_poll();
      }
    };
    sim::Spawn([&] {
      Tick();
      Waits w{lock};
      ++started;
      os::delay(100000);
    }, 10, "waits");
    if (!virtualTime)
      sim::Spawn([&] {
        Polls p;
        ++started;
        os::delay(100000);
      }, 12, "polls");
    if (virtualTime) os::settle();
    ASSERT_TRUE(kztest::WaitFor([&] { return started == (virtualTime ? 1 : 2); }));
    const auto t0 = std::chrono::steady_clock::now();
    sim::Halt();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "the stop outlived its bound";
    const int ticks = gTicks;
    EXPECT_GT(ticks, 0);
    sim::Boot(virtualTime);
    ASSERT_TRUE(sim::RunInProcess([] { os::delay(5); }));
    EXPECT_EQ(gTicks.load(), ticks) << "an event of the stopped system ran after the next boot";
    sim::Halt();
  }
}

// In a death test's child: a hang ends the child with status 7 after 10 s.
void EndIfHung() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    _exit(7);
  }).detach();
}

// The stop entered from inside a process ends (in a child, with a bound: a hang must not hang
// the test program).
TEST(KillAttackStopDeathTest, AStopFromInsideAProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndIfHung();
        sim::Boot(false);
        std::atomic<bool> back{false};
        sim::Spawn([&] {
          os::shutdown();
          back = true;
        }, 10, "stopper");
        kztest::WaitFor([&] { return !os::running(); }, std::chrono::seconds(8));
        _exit(os::running() ? 6 : 0);
      },
      testing::ExitedWithCode(0), "");
}


// The stop entered from a device event (on the processor thread, no process) ends too.
TEST(KillAttackStopDeathTest, AStopFromAnEventEnds) {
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

}  // namespace

namespace {

// The stop while a destructor polls for a device's event that was due before the stop (a transfer
// ending): the stop ends (in a child, with a bound).
std::atomic<bool> gTransferDone{false};
struct Transfer {
  ~Transfer() {
    os::NoUnwind d;
    while (!gTransferDone) os::hw_poll();
  }
};

void StopWhileADestructorPolls() {
  EndIfHung();
  sim::Boot(false);
  sim::Spawn([] {
    os::schedule_in(os::ms_to_ticks(200), [] { gTransferDone = true; });
    Transfer t;
    os::delay(100000);
  }, 10, "transfer");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  os::shutdown();
  _exit(0);
}

TEST(KillAttackStopDeathTest, AStopWhileADestructorPollsForADeviceEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopWhileADestructorPolls(), testing::ExitedWithCode(0), "");
}

}  // namespace
