// Processes as fibers on the one processor thread: waits for host sockets that leave the
// processor to the others, kills during such waits, the guard page below each stack, reaping
// of many processes, and what each process keeps for itself (errno, its exceptions).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inet/inet.h"
#include "kernel/hostio.h"
#include "support/hostthreads.h"
#include "support/sim.h"
#include "support/udpbind.h"
#include "support/unwound.h"
#include "support/waitfor.h"

namespace {

using Clock = std::chrono::steady_clock;
const os::SigSel kAny[] = {0};

void* make(uint32_t no) { return os::alloc(8, no); }

// A host listener on loopback, and the firmware's side of a connection to it, made in a process.
struct Connection {
  int listener = -1;
  int host = -1;        // the host's end
  int firmware = -1;    // the stack's socket
  uint16_t port = 0;
  bool Open() {
    listener = kztest::BindHost(SOCK_STREAM, INADDR_LOOPBACK, &port);
    ::listen(listener, 4);
    EXPECT_TRUE(sim::RunInProcess([&] {
      firmware = inet::socket(inet::kStream);
      ASSERT_EQ(inet::connect(firmware, inet::Addr{inet::kLoopback, port}), 0) << inet::error();
    }, 15, "connect", 10'000'000));
    host = ::accept(listener, nullptr, nullptr);
    return firmware >= 0 && host >= 0;
  }
  ~Connection() {
    for (int fd : {listener, host})
      if (fd >= 0) ::close(fd);
  }
};

// The peer reads until the end of the stream or the time: true at the end.
bool PeerSeesTheEnd(int fd, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  char buf[256];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

class Fibers : public ::testing::Test {
 protected:
  void TearDown() override {
    if (os::running()) sim::Halt();
  }
};

// A process waiting in a blocking receive on a socket is a blocked process: others run meanwhile
// (in real time), and data from the host wakes it.
TEST_F(Fibers, AProcessWaitingForASocketLeavesTheProcessorToTheOthers) {
  sim::Boot(false);
  Connection c;
  ASSERT_TRUE(c.Open());
  std::atomic<long> got{-2};
  std::atomic<int> ticks{0};
  char buf[16] = {};
  const os::Pid reader = sim::Spawn([&] { got = inet::recv(c.firmware, buf, sizeof buf); }, 10, "reader");
  const os::Pid ticker = sim::Spawn([&] {
    for (;;) {
      ++ticks;
      os::delay(1);
    }
  }, 20, "ticker");
  EXPECT_TRUE(kztest::WaitFor([&] { return ticks >= 50; })) << "the lower process did not run while the reader waited";
  EXPECT_EQ(got.load(), -2) << "the reader did not wait";
  ASSERT_EQ(::send(c.host, "hello", 5, 0), 5);
  ASSERT_TRUE(os::join(reader, 5'000'000));
  EXPECT_EQ(got.load(), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  os::kill_proc(ticker);
  EXPECT_TRUE(os::join(ticker, 5'000'000));
}

// A kill while a process waits for a socket: it unwinds from the wait at once, and the socket is
// shut down, as the stack does to a call it abandons. In virtual time as well as real time.
TEST_F(Fibers, AKillWhileWaitingForASocketUnwindsTheProcess) {
  for (bool virtualTime : {true, false}) {
    SCOPED_TRACE(virtualTime ? "virtual time" : "real time");
    sim::Boot(virtualTime);
    if (virtualTime) os::free_run(true);
    Connection c;
    ASSERT_TRUE(c.Open());
    std::atomic<bool> unwound{false}, returned{false}, receiving{false};
    const os::Pid victim = sim::Spawn([&] {
      kztest::SetOnLeave s{&unwound};
      char b[8];
      receiving = true;
      inet::recv(c.firmware, b, sizeof b);
      returned = true;
    }, 10, "victim");
    ASSERT_TRUE(kztest::WaitFor([&] { return bool(receiving); })) << "the victim never came to its receive";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));   // and most likely waits in it
    EXPECT_TRUE(os::process_alive(victim));
    ASSERT_TRUE(sim::RunInProcess([&] { os::kill_proc(victim); }, 5, "killer"));
    ASSERT_TRUE(os::join(victim, 5'000'000));
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(returned);
    EXPECT_TRUE(PeerSeesTheEnd(c.host, 20'000)) << "the socket of the killed process stays open";
    ASSERT_TRUE(sim::RunInProcess([&] { inet::close(c.firmware); }));
    sim::Halt();
  }
}

// A socket closed by one process while another waits for it: the waiter comes back with an error
// instead of waiting for ever.
TEST_F(Fibers, ClosingASocketWakesItsWaiter) {
  sim::Boot(false);
  Connection c;
  ASSERT_TRUE(c.Open());
  std::atomic<long> got{-2};
  std::atomic<int> err{0};
  std::atomic<bool> receiving{false};
  const os::Pid reader = sim::Spawn([&] {
    char b[8];
    receiving = true;
    got = inet::recv(c.firmware, b, sizeof b);
    err = inet::error();
  }, 10, "reader");
  ASSERT_TRUE(kztest::WaitFor([&] { return bool(receiving); })) << "the reader never came to its receive";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));   // and most likely waits in it
  ASSERT_TRUE(sim::RunInProcess([&] { inet::close(c.firmware); }, 12, "closer"));
  ASSERT_TRUE(os::join(reader, 5'000'000));
  EXPECT_EQ(got.load(), -1);
  EXPECT_EQ(err.load(), inet::kEBADF);
}

// The receive time-out the firmware sets runs on the host's clock: the call comes back with
// "would block" once it has passed, and not before.
TEST_F(Fibers, AReceiveTimeOutEndsTheWait) {
  sim::Boot(false);
  Connection c;
  ASSERT_TRUE(c.Open());
  long got = 0;
  int err = 0;
  double waited = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    ASSERT_EQ(inet::setsockopt(c.firmware, inet::kSolSocket, inet::kSoRcvTimeo, 60), 0);
    char b[8];
    const auto t0 = Clock::now();
    got = inet::recv(c.firmware, b, sizeof b);
    err = inet::error();
    waited = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    inet::close(c.firmware);
  }, 10, "reader", 30'000'000));
  EXPECT_EQ(got, -1);
  EXPECT_EQ(err, inet::kEWOULDBLOCK);
  EXPECT_GE(waited, 59.0);
  // A time-out lost or read in seconds would wait a minute or for ever.
  EXPECT_LT(waited, 10'000.0);
}

// A blocking send of more than the socket takes at once waits for room and sends everything.
TEST_F(Fibers, ABlockingSendWaitsForRoomAndSendsEverything) {
  sim::Boot(false);
  Connection c;
  ASSERT_TRUE(c.Open());
  std::vector<char> data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  std::atomic<long> sent{-2};
  const os::Pid writer = sim::Spawn([&] { sent = inet::send(c.firmware, data.data(), data.size()); }, 10, "writer");
  std::vector<char> got;
  got.reserve(data.size());
  char buf[65536];
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (got.size() < data.size() && Clock::now() < until) {
    pollfd p{c.host, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const ssize_t n = ::recv(c.host, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ASSERT_TRUE(os::join(writer, 5'000'000));
  EXPECT_EQ(sent.load(), long(data.size()));
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes came within 20 s";
  ASSERT_TRUE(sim::RunInProcess([&] { inet::close(c.firmware); }));
}

// A host call runs on a helper thread; a kill meanwhile cancels it and is carried out once the
// call has returned (its frame stays until then).
TEST_F(Fibers, AKillDuringAHostCallWaitsForTheCallToReturn) {
  sim::Boot(false);
  std::atomic<bool> cancelled{false}, inCall{false}, callDone{false}, unwound{false}, after{false};
  const os::Pid p = sim::Spawn([&] {
    kztest::SetOnLeave s{&unwound};
    os::host_call([&] {
      inCall = true;
      while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      callDone = true;
    }, [&] { cancelled = true; });
    after = true;
  }, 10, "caller");
  ASSERT_TRUE(kztest::WaitFor([&] { return bool(inCall); })) << "the host call never began";
  ASSERT_TRUE(sim::RunInProcess([&] { os::kill_proc(p); }, 5, "killer"));
  ASSERT_TRUE(os::join(p, 5'000'000));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(callDone);
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(after);
}

// A host call's cancel may make kernel calls: it runs without the kernel's lock, and the call
// returns only once the cancel is over.
TEST_F(Fibers, AHostCallsCancelMayMakeKernelCalls) {
  sim::Boot(false);
  std::atomic<bool> inCall{false}, release{false}, cancelOver{false}, killDone{false}, returnedEarly{false};
  const os::Pid p = sim::Spawn([&] {
    // Where the call returns to: the kill unwinds from there.
    struct Returned {
      std::atomic<bool>& early;
      std::atomic<bool>& over;
      ~Returned() { early = !over; }
    } returned{returnedEarly, cancelOver};
    os::host_call([&] {
      inCall = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, [&] {
      release = true;   // the call returns while the cancel still runs
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      os::schedule_in(0, [] {});
      (void)os::now_tb();
      cancelOver = true;
    });
  }, 10, "caller");
  while (!inCall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sim::Spawn([&] {
    os::kill_proc(p);
    killDone = true;
  }, 5, "killer");
  // A cancel run under the lock locks the processor thread for good: nothing else would end.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!killDone && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!killDone) {
    ADD_FAILURE() << "the kill never returned: the cancel's kernel calls locked the processor thread";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  ASSERT_TRUE(os::join(p, 30'000'000));
  EXPECT_TRUE(cancelOver);
  EXPECT_FALSE(returnedEarly) << "the host call returned while its cancel ran";
}

// Readiness watches for the stand-ins: a callback as an event when the descriptor is ready, a
// time-out on the host's clock, and nothing once unwatched.
TEST_F(Fibers, WatchesCallBackAsEvents) {
  sim::Boot(false);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int> readable{-1}, timedOut{-1}, unwatched{-1};
  std::atomic<os::Pid> seenAs{1};
  os::watch_fd(fds[0], POLLIN, [&](short ev) {
    readable = ev;
    seenAs = os::current_process();
  });
  os::watch_fd(-1, 0, [&](short ev) { timedOut = ev; }, 30);
  const os::WatchId gone = os::watch_fd(fds[0], POLLIN, [&](short ev) { unwatched = ev; });
  EXPECT_TRUE(os::unwatch_fd(gone));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readable.load(), -1);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(kztest::WaitFor([&] { return readable >= 0 && timedOut >= 0; }))
      << "readable " << readable.load() << ", timed out " << timedOut.load();
  EXPECT_TRUE(readable.load() > 0 && (readable.load() & POLLIN));
  EXPECT_EQ(seenAs.load(), 0u);
  EXPECT_EQ(timedOut.load(), 0);
  EXPECT_EQ(unwatched.load(), -1);
  EXPECT_FALSE(os::unwatch_fd(gone));
  sim::Halt();
  ::close(fds[0]);
  ::close(fds[1]);
}

// Readiness kept from an edge nobody waited for is not told to a later watch once a call has
// used it up: a listener's request would otherwise send its owner into an accept that blocks.
TEST_F(Fibers, AWatchIsNotToldOfReadinessUsedUpMeanwhile) {
  sim::Boot(false);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int> first{-1}, later{-1};
  os::watch_fd(fds[0], POLLIN, [&](short ev) { first = ev; });
  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  ASSERT_TRUE(kztest::WaitFor([&] { return first >= 0; })) << "the first watch was never told";
  ASSERT_GT(first.load(), 0);
  // An edge with no watch: the processor keeps it.
  ASSERT_EQ(::write(fds[1], "b", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  char buf[4];
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 2);
  os::watch_fd(fds[0], POLLIN, [&](short ev) { later = ev; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(later.load(), -1) << "told of data that was read already";
  ASSERT_EQ(::write(fds[1], "c", 1), 1);
  EXPECT_TRUE(kztest::WaitFor([&] { return later >= 0; })) << "the later watch was never told of new data";
  EXPECT_TRUE(later.load() > 0 && (later.load() & POLLIN));
  sim::Halt();
  ::close(fds[0]);
  ::close(fds[1]);
}

// A process asks whether it may accept or read without blocking. Readiness the processor saw
// earlier, and that a call has used up since, must not answer yes: the web server accepts after
// such a look, and a yes with nothing to take blocked it in the accept with its queue unserved.
TEST_F(Fibers, AReadinessLookIsNotToldOfWhatWasTakenMeanwhile) {
  sim::Boot(false);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::atomic<int> stale{-1}, fresh{-1};
  ASSERT_TRUE(sim::RunInProcess([&] {
    // A first look puts the socket in the processor's set, where it stays.
    EXPECT_EQ(os::wait_fd(fds[0], POLLIN, 1), 0);
    for (int round = 0; round < 20; ++round) {
      // Data comes while nobody waits: the processor keeps the edge. It is read at once.
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
      os::delay(3);
      char c;
      ASSERT_EQ(::read(fds[0], &c, 1), 1);
      const short got = os::wait_fd(fds[0], POLLIN, 20);
      if (got != 0) {
        stale = got;
        return;
      }
    }
    stale = 0;
    // Data that does come later still ends the wait.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      [[maybe_unused]] ssize_t n = ::write(fds[1], "y", 1);
    });
    fresh = os::wait_fd(fds[0], POLLIN, 5000);
    late.join();
  }, 10, "looker", 30'000'000));
  EXPECT_EQ(stale.load(), 0) << "told of data that was read already";
  EXPECT_TRUE(fresh.load() > 0 && (fresh.load() & POLLIN)) << fresh.load();
  sim::Halt();
  ::close(fds[0]);
  ::close(fds[1]);
}

void Recurse(int depth, volatile char* sink) {
  volatile char frame[512];
  frame[0] = char(depth);
  *sink = frame[0];
  if (depth < (1 << 30)) Recurse(depth + 1, frame);
  *sink = frame[1];   // not a tail call
}

// A process that runs out of stack hits the guard page below it: the program ends, naming the
// process, instead of writing over whatever lies below.
TEST(FibersDeathTest, AStackOverflowHitsTheGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::Boot(true);
        volatile char sink = 0;
        sim::RunInProcess([&] { Recurse(0, &sink); }, 15, "deep");
      },
      "stack overflow in process deep");
}

long MappingCount() {
  std::ifstream f("/proc/self/maps");
  long n = 0;
  std::string line;
  while (std::getline(f, line)) ++n;
  return n;
}

long ResidentKb() { return kztest::StatusField("VmRSS"); }

// Servers make a process per connection: thousands of processes, each using some stack, made and
// ended in waves, leave the mappings and the memory where they were. In real time the host thread
// makes them while the processor thread ends and frees the ones before.
class FibersReaped : public Fibers, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Time, FibersReaped, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Virtual" : "Real"; });

TEST_P(FibersReaped, ThousandsOfProcessesAreReapedFlat) {
  sim::Boot(GetParam());
  auto wave = [](int count) {
    std::vector<os::Pid> pids;
    for (int i = 0; i < count; ++i)
      pids.push_back(sim::Spawn([] {
        volatile char stack[64 << 10];
        std::memset(const_cast<char*>(stack), 1, sizeof stack);
        os::free_buf(os::receive(kAny));
      }, 15, "conn"));
    for (os::Pid p : pids) os::send(make(1), p);
    for (os::Pid p : pids) ASSERT_TRUE(os::join(p));
  };
  wave(100);
  const long maps0 = MappingCount(), rss0 = ResidentKb();
  for (int i = 0; i < 30; ++i) wave(100);
  const long maps1 = MappingCount(), rss1 = ResidentKb();
  EXPECT_LE(maps1, maps0 + 8) << "stacks of ended processes stay mapped";
  // 3000 stacks of 64 KiB would be over 190 MB.
  EXPECT_LT(rss1 - rss0, 64 * 1024) << "from " << rss0 << " kB to " << rss1 << " kB";
}

// Jobs that may block the host (a file written and synced) run on a helper thread, one after the
// other in the order given, while the process that gave them goes on; shutdown waits for them.
TEST_F(Fibers, HostJobsRunInOrderOnAHelperThreadWhileTheProcessGoesOn) {
  sim::Boot(false);
  std::mutex m;
  std::vector<int> order;
  std::atomic<bool> release{false};
  std::thread::id processor, helper;
  auto record = [&](int i) {
    std::lock_guard<std::mutex> l(m);
    order.push_back(i);
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    processor = std::this_thread::get_id();
    os::host_async([&] {
      helper = std::this_thread::get_id();
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      record(0);
    });
    for (int i = 1; i < 50; ++i) os::host_async([&record, i] { record(i); });
    os::delay(5);   // the processor still runs processes and time-outs meanwhile
  }));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_TRUE(order.empty()) << "a job ran before the first one had ended";
  }
  release = true;
  sim::Halt();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_NE(helper, processor);
  EXPECT_NE(helper, std::thread::id());
}

// The host's errno is each process's own, across switches.
TEST_F(Fibers, EachProcessKeepsItsOwnHostErrno) {
  sim::Boot(true);
  int seen = 0;
  const os::Pid other = sim::Spawn([] {
    for (;;) {
      os::free_buf(os::receive(kAny));
      errno = EPIPE;
    }
  }, 5, "other");
  ASSERT_TRUE(sim::RunInProcess([&] {
    errno = EINTR;
    os::send(make(1), other);   // the other runs at once and sets its own
    seen = errno;
  }, 15));
  EXPECT_EQ(seen, EINTR);
}

// Exceptions in flight and being handled are each process's own: a process killed while another
// unwinds an exception of its own unwinds as well (rather than ending where it stands), and a
// handler that lets another process throw and catch meanwhile still rethrows its own.
TEST_F(Fibers, EachProcessKeepsItsOwnExceptions) {
  sim::Boot(true);
  std::atomic<bool> victimUnwound{false};
  const os::Pid victim = sim::Spawn([&] {
    kztest::SetOnLeave s{&victimUnwound};
    os::receive(kAny);
  }, 10, "victim");
  struct KillOnUnwind {
    os::Pid victim;
    ~KillOnUnwind() { os::kill_proc(victim); }   // the victim ranks higher and runs here
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    try {
      KillOnUnwind k{victim};
      throw std::runtime_error("own");
    } catch (const std::runtime_error&) {
    }
  }, 20, "thrower"));
  ASSERT_TRUE(os::join(victim));
  EXPECT_TRUE(victimUnwound);

  std::atomic<int> otherCaught{0};
  const os::Pid other = sim::Spawn([&] {
    os::free_buf(os::receive(kAny));
    try {
      throw 2;
    } catch (int v) {
      os::free_buf(os::receive(kAny));   // back to the handler while this one is handled
      otherCaught = v;
    }
  }, 10, "other");
  int rethrown = 0;
  ASSERT_TRUE(sim::RunInProcess([&] {
    try {
      throw 1;
    } catch (int) {
      os::send(make(1), other);   // the other throws and waits inside its handler
      try {
        throw;
      } catch (int v) {
        rethrown = v;
      }
    }
    os::send(make(1), other);
  }, 20, "handler"));
  ASSERT_TRUE(os::join(other));
  EXPECT_EQ(otherCaught.load(), 2);
  EXPECT_EQ(rethrown, 1);
}

}  // namespace
