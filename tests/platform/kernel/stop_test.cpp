// Stopping a process and starting it again where it stopped; environment variables per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/sim.h"

namespace {

using sim::Sim;
const os::SigSel kAny[] = {0};

TEST_F(Sim, ProcessThatStopsItselfGoesOnAfterStart) {
  std::atomic<int> step{0};
  os::Pid p = sim::Spawn([&] {
    step = 1;
    os::stop(os::current_process());
    step = 2;
    os::stop(os::current_process());
    step = 3;
  });
  os::advance_us(10'000);
  EXPECT_EQ(step, 1);
  EXPECT_TRUE(os::stopped(p));
  os::advance_us(1'000'000);
  EXPECT_EQ(step, 1) << "a stopped process stays where it is";
  ASSERT_TRUE(sim::RunInProcess([&] { os::start(p); }));
  os::advance_us(10'000);
  EXPECT_EQ(step, 2);
  ASSERT_TRUE(sim::RunInProcess([&] { os::start(p); }));
  EXPECT_TRUE(os::join(p, 1'000'000));
  EXPECT_EQ(step, 3);
}

// A process stopped while it waits keeps what arrives meanwhile and takes it once started.
TEST_F(Sim, StoppedReceiverTakesItsSignalOnlyAfterStart) {
  std::atomic<uint32_t> got{0};
  os::Pid p = sim::Spawn([&] {
    void* s = os::receive(kAny);
    got = os::signo(s);
    os::free_buf(s);
  });
  os::advance_us(1000);
  ASSERT_TRUE(sim::RunInProcess([&] {
    os::stop(p);
    os::send(os::alloc(4, 0x77), p);
  }));
  os::advance_us(100'000);
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(sim::RunInProcess([&] { os::start(p); }));
  EXPECT_TRUE(os::join(p, 1'000'000));
  EXPECT_EQ(got, 0x77u);
}

// A delay that ends while the process is stopped does not run it; the start does.
TEST_F(Sim, StopHoldsAProcessPastItsDelay) {
  std::atomic<int> laps{0};
  os::Pid p = sim::Spawn([&] {
    for (;;) {
      os::delay(10);
      ++laps;
    }
  });
  os::advance_us(55'000);
  int before = laps;
  EXPECT_GE(before, 4);
  ASSERT_TRUE(sim::RunInProcess([&] { os::stop(p); }));
  os::advance_us(200'000);
  int held = laps;
  EXPECT_LE(held, before + 1);
  ASSERT_TRUE(sim::RunInProcess([&] { os::start(p); }));
  os::advance_us(100'000);
  EXPECT_GE(laps, held + 5);
  os::kill_proc(p);
}

TEST_F(Sim, KillEndsAStoppedProcess) {
  os::Pid p = sim::Spawn([&] { os::stop(os::current_process()); });
  os::advance_us(1000);
  ASSERT_TRUE(os::stopped(p));
  os::kill_proc(p);
  EXPECT_TRUE(os::join(p, 1'000'000));
}

TEST_F(Sim, EnvironmentBelongsToEachProcess) {
  os::Pid a = sim::Spawn([] { os::stop(os::current_process()); });
  os::Pid b = sim::Spawn([] { os::stop(os::current_process()); });
  os::advance_us(1000);
  ASSERT_TRUE(os::set_env(a, "TSL", "3"));
  ASSERT_TRUE(os::set_env(b, "TSL", "4"));
  std::string v;
  ASSERT_TRUE(os::get_env(a, "TSL", v));
  EXPECT_EQ(v, "3");
  ASSERT_TRUE(os::get_env(b, "TSL", v));
  EXPECT_EQ(v, "4");
  EXPECT_FALSE(os::get_env(a, "OTHER", v));
  EXPECT_FALSE(os::set_env(0x7FFFFFFF, "TSL", "1"));
  os::kill_proc(a);
  os::kill_proc(b);
}

// A stop that keeps the buffers in use keeps the signals still waiting for their receiver too:
// what they carry may own memory that nothing else points to.
TEST(KeptAtStop, SignalsStillWaitingAreKeptWithTheBuffersInUse) {
  sim::Boot(true, true);
  os::Pid p = sim::Spawn([] {
    const os::SigSel only[] = {1, 99};
    os::receive(only);
  });
  void* waiting = nullptr;
  ASSERT_TRUE(sim::RunInProcess([&] {
    waiting = os::alloc(16, 7);
    os::send(waiting, p);
  }));
  EXPECT_TRUE(os::is_buffer(waiting));
  sim::Halt();
  EXPECT_TRUE(os::is_buffer(waiting)) << "the signal waiting in a queue was freed at the stop";
}

// Real time: a process stopped from another process while it sleeps in a host call is held when
// the call returns and goes on after the start.
TEST(RealTime, StopHoldsAProcessReturningFromAHostCall) {
  sim::Boot(false);
  std::atomic<int> step{0};
  std::atomic<bool> release{false};
  os::Pid p = sim::Spawn([&] {
    os::host_call([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    step = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(sim::RunInProcess([&] { os::stop(p); }));
  release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(step, 0);
  ASSERT_TRUE(sim::RunInProcess([&] { os::start(p); }));
  EXPECT_TRUE(os::join(p, 30'000'000)) << "the started process never went on";
  EXPECT_EQ(step, 1);
  sim::Halt();
}

}  // namespace
