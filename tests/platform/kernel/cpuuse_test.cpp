// The processor time by process (--cpu-use): each process apart, events by kind, and the log's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kernel/compute.h"
#include "kernel/core.h"
#include "kernel/os.h"

namespace {

TEST(CpuUse, LinesTellTheIntervalThenOneEntryEachWithItsPidAndRank) {
  const std::vector<os::CpuUse> use = {
      {os::UseKind::Process, "kz720p1p", 0x10003, 11, 123'400'000, 1234},
      {os::UseKind::Process, "Generic", 0x1002a, 6, 10'000'000, 99},
      {os::UseKind::Interrupt, "IDMA3", 0x10007, 20, 3'000'000, 800},
      {os::UseKind::Process, "Generic", 0x1002b, 5, 0, 1},
      {os::UseKind::Process, "Generic", 0, 6, 40'000'000, 5120, 398},
      {os::UseKind::Events, "devices::Model::Arm(unsigned int)::{lambda()#1}", 0, 0, 31'000'000, 300},
      {os::UseKind::Idle, "idle loop", 0, 0, 400'000, 10},
  };
  const std::vector<std::string> want = {
      "processor time over the last 1.002 s: 0.208 s used (20.7 %)",
      "  process    12.3 %    0.123 s     1234 turns  pid 0x10003 rank 11  kz720p1p",
      "  process     1.0 %    0.010 s       99 turns  pid 0x1002a rank 6  Generic",
      "  interrupt   0.3 %    0.003 s      800 turns  pid 0x10007 rank 20  IDMA3",
      "  process     0.0 %    0.000 s        1 turns  pid 0x1002b rank 5  Generic",
      "  process     4.0 %    0.040 s     5120 turns  398 ended, rank 6  Generic",
      "  events      3.1 %    0.031 s      300 turns  devices::Model::Arm(unsigned int)::{lambda()#1}",
      "  idle        0.0 %    0.000 s       10 turns  idle loop",
  };
  EXPECT_EQ(os::cpu_use_lines(use, 1'002'000'000), want);
  // No time at all (the stop right after the start) divides by nothing.
  EXPECT_EQ(os::cpu_use_lines({}, 0), std::vector<std::string>{"processor time over the last 0.000 s: 0.000 s used (0.0 %)"});
}

// An event's kind is named by its callback's type, without the parameter lists that would make a
// line of the kernel's own wake-up as long as three.
TEST(CpuUse, EventNamesLeaveOutParameterLists) {
  const std::pair<const char*, const char*> cases[] = {
      {"os::detail::block_until(os::detail::Proc*, std::unique_lock<std::mutex>&, os::detail::On, "
       "std::function<bool ()> const&, unsigned long)::{lambda()#1}",
       "os::detail::block_until(...)::{lambda()#1}"},
      {"board::(anonymous namespace)::arm(int)::{lambda()#1}", "board::(anonymous namespace)::arm(...)::{lambda()#1}"},
      {"devices::Fpga::Attach()::{lambda()#1}", "devices::Fpga::Attach()::{lambda()#1}"},
      {"void (*)()", "void (*)()"},
      {"f(g(int), h(x))::{lambda(int)#2}", "f(...)::{lambda(...)#2}"},
      {"broken(int", "broken(int"},
      {"", ""},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(os::detail::short_type_name(type), name) << type;
}

// A kernel in virtual time, stopped however the test ends.
class CpuUseCount : public ::testing::Test {
 protected:
  static void Boot(bool counted) {
    os::Config c;
    c.virtualTime = true;
    c.quiet = true;
    c.cpuUse = counted;
    os::boot(c);
  }
  void TearDown() override { os::shutdown(); }
};

// Two processes of one name (the SCPI sessions' "Generic" ones) are counted apart while they run;
// events count by the kind of callback; processes come first, then events, then the idle loop,
// most first within each. Once ended, a process's count joins the one of its name and rank.
TEST_F(CpuUseCount, ProcessesOfOneNameAreCountedApartWhileTheyRunAndTogetherOnceEnded) {
  Boot(true);
  os::Semaphore* done = os::create_sem(0);
  auto busy = [done] {
    for (int i = 0; i < 5; ++i) os::delay(1);
    os::wait_sem(done);
  };
  const os::Pid a = os::create_process_fn(os::ProcType::Prioritized, "Generic", busy, 6);
  const os::Pid b = os::create_process_fn(os::ProcType::Prioritized, "Generic", busy, 5);
  os::schedule_in(os::ms_to_ticks(2), [] {});
  os::start(a);
  os::start(b);
  ASSERT_TRUE(os::run_until([done] { return os::get_sem(done) == -2; }, 1'000'000)) << "both never came to wait";

  const std::vector<os::CpuUse> use = os::cpu_use(true);
  std::vector<os::Pid> generic;
  bool events = false;
  for (size_t i = 0; i < use.size(); ++i) {
    const os::CpuUse& u = use[i];
    if (u.kind == os::UseKind::Process && u.name == "Generic") {
      generic.push_back(u.pid);
      EXPECT_EQ(u.prio, u.pid == a ? 6 : 5);
      EXPECT_EQ(u.ended, 0u);
      EXPECT_GE(u.turns, 6u) << "a turn at the start and after each delay";
    }
    events = events || u.kind == os::UseKind::Events;
    if (u.kind == os::UseKind::Events) {
      EXPECT_NE(u.name.find("lambda"), std::string::npos) << u.name;
    }
    if (i == 0) continue;
    const os::CpuUse& before = use[i - 1];
    const auto group = [](os::UseKind k) { return k == os::UseKind::Interrupt ? 0 : int(k); };
    EXPECT_LE(group(before.kind), group(u.kind)) << i;
    if (group(before.kind) == group(u.kind)) {
      EXPECT_GE(before.ns, u.ns) << i;
    }
  }
  ASSERT_EQ(generic.size(), 2u);
  EXPECT_NE(generic[0], generic[1]);
  EXPECT_TRUE(events);
  ASSERT_FALSE(use.empty());
  EXPECT_EQ(use.back().kind, os::UseKind::Idle);

  // Ended: one line for each rank, with how many, and no pid.
  os::signal_sem(done);
  os::signal_sem(done);
  ASSERT_TRUE(os::join(a));
  ASSERT_TRUE(os::join(b));
  std::vector<std::pair<int, uint64_t>> ended;
  for (const os::CpuUse& u : os::cpu_use(true))
    if (u.name == "Generic") {
      EXPECT_EQ(u.pid, 0u);
      ended.emplace_back(u.prio, u.ended);
    }
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::pair<int, uint64_t>>{{5, 1}, {6, 1}}));
  // Reported: counting goes on without them.
  os::advance_us(10'000);
  for (const os::CpuUse& u : os::cpu_use(false)) EXPECT_NE(u.name, "Generic");
}

// Hundreds of processes of one name that come and go between two reports (SCPI sessions over a
// run told only at the stop): what is kept of them stays one count, which tells them all.
TEST_F(CpuUseCount, EndedProcessesAreKeptAsOneCountOfTheirNameAndRank) {
  Boot(true);
  auto counts = [] {
    os::detail::Lock lk(os::detail::K().m);
    return os::detail::K().use.size();
  };
  auto session = [](int prio) {
    const os::Pid p = os::create_process_fn(os::ProcType::Prioritized, "Generic", [] { os::delay(1); }, prio);
    os::start(p);
    return os::join(p);
  };
  ASSERT_TRUE(session(6));
  ASSERT_TRUE(session(5));
  const size_t before = counts();
  constexpr uint64_t kSessions = 400;
  for (uint64_t i = 0; i < kSessions; ++i) ASSERT_TRUE(session(i % 2 == 0 ? 6 : 5));
  EXPECT_LE(counts(), before) << "a count kept for each process that ended";
  uint64_t told = 0, turns = 0;
  size_t lines = 0;
  for (const os::CpuUse& u : os::cpu_use(true)) {
    if (u.name != "Generic") continue;
    ++lines;
    told += u.ended;
    turns += u.turns;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(told, kSessions + 2);
  EXPECT_GE(turns, 2 * (kSessions + 2)) << "a turn at the start and after the delay";
}

TEST_F(CpuUseCount, NothingIsCountedUnlessAsked) {
  Boot(false);
  const os::Pid p = os::create_process_fn(os::ProcType::Prioritized, "p", [] { os::delay(1); }, 5);
  os::start(p);
  ASSERT_TRUE(os::join(p));
  EXPECT_TRUE(os::cpu_use(true).empty());
}

// The time the ranks from a number down hold the processor: each process's computing goes to
// its rank, the stretch of the one that holds it now included; interrupt processes and the idle
// loop count for none, and nothing is counted before it is asked for.
TEST_F(CpuUseCount, HeldTimeGoesToTheRanksCounted) {
  Boot(false);
  const uint64_t ms = os::ms_to_ticks(1);
  bool interrupted = false;
  (void)os::create_process_fn(os::ProcType::Interrupt, "intr", [&] {
    os::compute_us(4000);   // counts for none
    interrupted = true;
  }, 30, 9);
  auto run = [](int prio, uint64_t us, bool interrupt) {
    const os::Pid p = os::create_process_fn(os::ProcType::Prioritized, "worker", [=] {
      if (interrupt) os::raise_vector(9);
      os::compute_us(us);
      os::delay(1);
    }, prio);
    os::start(p);
    return os::join(p);
  };
  ASSERT_TRUE(run(20, 5000, false));
  EXPECT_EQ(os::held_ticks(), 0u) << "counted before it was asked for";

  os::count_held_from(18);
  ASSERT_TRUE(run(20, 5000, true));
  ASSERT_TRUE(run(10, 3000, false));
  EXPECT_TRUE(interrupted);
  // A few ticks besides: the time base creeps at kernel calls.
  EXPECT_NEAR(double(os::held_ticks()), double(5 * ms), double(ms) / 10);

  os::count_held_from(5);   // counting on from here, rank 10 now among them
  const uint64_t from = os::held_ticks();
  ASSERT_TRUE(run(10, 3000, false));
  EXPECT_NEAR(double(os::held_ticks() - from), double(3 * ms), double(ms) / 10);

  os::count_held_from(18);
  uint64_t before = 0, during = 0;
  const os::Pid now = os::create_process_fn(os::ProcType::Prioritized, "now", [&] {
    before = os::held_ticks();
    os::compute_us(2000);
    during = os::held_ticks();
  }, 18);
  os::start(now);
  ASSERT_TRUE(os::join(now));
  EXPECT_NEAR(double(during - before), double(2 * ms), double(ms) / 10);
}

}  // namespace
