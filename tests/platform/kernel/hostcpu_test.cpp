// The simulated processor kept on one host core (kz720 --cpu): the processor thread, which runs
// every process and the idle loop, stays there, signals still pass between processes in real
// time, and without the setting the host places it as it likes.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "support/hostthreads.h"
#include "support/sim.h"

namespace {

// The cores each thread of this program may run on, by thread name.
std::map<std::string, cpu_set_t> Affinities() {
  std::map<std::string, cpu_set_t> out;
  kztest::ForEachThread([&](const std::string& name, pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof set, &set) == 0) out[name] = set;
  });
  return out;
}

class HostCpu : public ::testing::Test {
 protected:
  void Boot(int cpu) { sim::Boot(false, false, false, cpu); }
  void TearDown() override { sim::Halt(); }
  // Two processes pass a signal back and forth `rounds` times; the affinities are read while
  // both still live.
  std::map<std::string, cpu_set_t> PingPong(int rounds) {
    static const os::SigSel kAny[] = {0};
    std::atomic<os::Pid> ping{0};
    std::atomic<int> done{0};
    std::map<std::string, cpu_set_t> seen;
    const os::Pid pong = os::create_process_fn(os::ProcType::Prioritized, "pong", [&] {
      for (;;) os::send(os::receive(kAny), ping);
    }, 10);
    ping = os::create_process_fn(os::ProcType::Prioritized, "ping", [&] {
      for (int i = 0; i < rounds; ++i) {
        os::send(os::alloc(8, 1), pong);
        os::free_buf(os::receive(kAny));
      }
      seen = Affinities();
      done = 1;
      for (;;) os::delay(1000);
    }, 10);
    os::start(pong);
    os::start(ping);
    for (int i = 0; i < 20000 && done == 0; ++i) usleep(500);
    EXPECT_EQ(done, 1) << "the processes did not finish their rounds";
    return seen;
  }
};

TEST_F(HostCpu, TheProcessorThreadStaysOnTheChosenCore) {
  const std::vector<int> cores = kztest::HostCores();
  ASSERT_FALSE(cores.empty());
  const int cpu = cores.back();
  Boot(cpu);
  const auto seen = PingPong(2000);
  ASSERT_TRUE(seen.count("processor")) << "no processor thread";
  const cpu_set_t& set = seen.at("processor");
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(CPU_ISSET(cpu, &set));
  // The processes are fibers on that thread, not threads of their own.
  for (const char* name : {"ping", "pong"}) EXPECT_EQ(seen.count(name), 0u) << name;
}

TEST_F(HostCpu, WithoutTheSettingTheProcessorMayRunAnywhere) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  Boot(-1);
  const auto seen = PingPong(100);
  ASSERT_TRUE(seen.count("processor"));
  EXPECT_TRUE(CPU_EQUAL(&seen.at("processor"), &all));
}

TEST(HostCpuUsable, OnlyCoresThisProgramMayUse) {
  const std::vector<int> cores = kztest::HostCores();
  ASSERT_FALSE(cores.empty());
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    const bool allowed = std::find(cores.begin(), cores.end(), c) != cores.end();
    EXPECT_EQ(os::host_cpu_usable(c), allowed) << c;
  }
  for (int bad : {-1, -1000, CPU_SETSIZE, 1 << 30}) EXPECT_FALSE(os::host_cpu_usable(bad)) << bad;
}

}  // namespace
