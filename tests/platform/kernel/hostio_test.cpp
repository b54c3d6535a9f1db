// Waits for host descriptors through a stop of the whole program and after an error was taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel/hostio.h"
#include "kernel/os.h"
#include "support/sim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWaitMs = 300;
// The wait that a stop of the host program holds past its time-out: the stop must come within it,
// and on a loaded host the child that stops the program may start tenths of a second late.
constexpr uint32_t kStoppedWaitMs = 3000;

// Stops this program (as a debugger or SIGSTOP does) once `go` says the wait is on its way, puts
// a byte into `data` during the stop, and holds the program well past the wait's time-out before
// it lets it go on. Only calls that are safe after fork in a threaded program.
pid_t StopAndWriteDuringTheStop(int go, int data) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  char c;
  if (::read(go, &c, 1) != 1) ::_exit(1);
  ::usleep(50'000);
  ::kill(parent, SIGSTOP);
  // Well into the stop: the program has stopped, its waits are broken off.
  ::usleep(100'000);
  if (::write(data, "x", 1) != 1) ::_exit(2);
  ::usleep((kStoppedWaitMs + 300) * 1000);
  ::kill(parent, SIGCONT);
  ::_exit(0);
}

// Data that came while the host held the program stopped past a wait's time-out ends the wait
// with the data: the look after the stop finds it before any wait is ended as a time-out.
TEST(RealTime, DataThatCameDuringAHostStopEndsTheWait) {
  struct Case {
    const char* what;
    bool watch;   // a stand-in's watch, else a process waiting
  };
  for (const Case& c : {Case{"process wait", false}, Case{"watch", true}}) {
    SCOPED_TRACE(c.what);
    sim::Boot(false);
    int fds[2], go[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = StopAndWriteDuringTheStop(go[0], fds[1]);
    ASSERT_GT(child, 0);
    std::atomic<int> got{-1};
    if (c.watch) {
      os::watch_fd(fds[0], POLLIN, [&](short ev) { got = ev; }, kStoppedWaitMs);
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (got < 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      ASSERT_TRUE(sim::RunInProcess([&] {
        [[maybe_unused]] ssize_t n = ::write(go[1], "g", 1);
        got = os::wait_fd(fds[0], POLLIN, kStoppedWaitMs);
      }, 10, "waiter", 30'000'000));
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the stopping child failed: " << st;
    EXPECT_GE(got.load(), 0) << "the watch never called back";
    EXPECT_TRUE(got.load() > 0 && (got.load() & POLLIN)) << "ended as a time-out: " << got.load();
    sim::Halt();
    for (int fd : {fds[0], fds[1], go[0], go[1]}) ::close(fd);
  }
}

// A datagram socket connected to a port nobody listens on: a datagram sent there brings the
// host's error (ECONNREFUSED) to the socket.
int RefusedDatagramSocket() {
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &n);
  ::close(probe);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// An error the processor saw on a descriptor and that a call has taken since is not told again:
// a later wait waits (for its whole time, nothing comes), a later watch does not fire.
TEST(RealTime, AnErrorTakenIsNotToldAgain) {
  enum class Kind { ExactLook, AfterTry, Watch };
  struct Case {
    const char* what;
    Kind kind;
  };
  for (const Case& c : {Case{"exact look", Kind::ExactLook}, Case{"wait after a try", Kind::AfterTry},
                        Case{"watch", Kind::Watch}}) {
    SCOPED_TRACE(c.what);
    sim::Boot(false);
    const int s = RefusedDatagramSocket();
    ASSERT_GE(s, 0);
    std::atomic<int> taken{0}, got{-1};
    std::atomic<bool> errorSeen{false};
    Clock::duration waited{};
    ASSERT_TRUE(sim::RunInProcess([&] {
      // The socket joins the processor's set, where it stays; then the error comes and the
      // processor keeps its edge, told to nobody.
      os::wait_fd(s, POLLIN, 1);
      [[maybe_unused]] ssize_t n = ::send(s, "x", 1, 0);
      errorSeen = (os::wait_fd(s, POLLIN, 5000) & POLLERR) != 0;
      os::delay(20);
      char b;
      taken = ::recv(s, &b, 1, 0) < 0 ? errno : 0;
      const auto t0 = Clock::now();
      if (c.kind == Kind::ExactLook) {
        got = os::wait_fd(s, POLLIN, kWaitMs);
      } else if (c.kind == Kind::AfterTry) {
        if (::recv(s, &b, 1, 0) < 0 && errno == EAGAIN) got = os::wait_fd(s, POLLIN, kWaitMs, true);
      }
      waited = Clock::now() - t0;
    }, 10, "taker", 30'000'000));
    ASSERT_TRUE(errorSeen.load()) << "no error came to the socket";
    ASSERT_EQ(taken.load(), ECONNREFUSED);
    if (c.kind == Kind::Watch) {
      os::watch_fd(s, POLLIN, [&](short ev) { got = ev; }, kWaitMs);
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (got < 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      EXPECT_GE(waited, std::chrono::milliseconds(kWaitMs)) << "the wait ended early";
    }
    EXPECT_EQ(got.load(), 0) << "told of the error again";
    sim::Halt();
    ::close(s);
  }
}

}  // namespace
