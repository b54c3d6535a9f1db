// The IP stack's socket limit: with "MAX_SOCKET_PCB" in the environment of "ose_inet", a socket
// past the limit fails with the stack's ENOBUFS, a connection past it is dropped, and a closed
// socket makes room again.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "inet/inet.h"
#include "kernel/os.h"
#include "support/inetboard.h"
#include "support/sim.h"

namespace {

class SocketLimit : public kztest::InetBoard {
 protected:
  // The stack's process with its limit, as the program's start sets it.
  static void StackProcess(const char* limit) {
    const os::Pid p = os::create_process_fn(os::ProcType::Prioritized, "ose_inet", [] { os::delay(0x7FFFFFF0); }, 10);
    if (limit != nullptr) { ASSERT_TRUE(os::set_env(p, "MAX_SOCKET_PCB", limit)); }
  }
};

using kztest::HostConnect;

// Whether the host side sees its connection end (EOF or reset) within a generous time.
bool Dropped(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

TEST_F(SocketLimit, TheSocketPastTheLimitFailsUntilOneCloses) {
  StackProcess("250");
  ASSERT_TRUE(sim::RunInProcess([] {
    std::vector<int> s;
    for (int i = 0; i < 250; ++i) {
      const int k = inet::socket(i % 2 ? inet::kStream : inet::kDgram);
      ASSERT_GE(k, 0) << "socket " << i + 1;
      s.push_back(k);
    }
    for (inet::Type t : {inet::kStream, inet::kDgram}) {
      EXPECT_EQ(inet::socket(t), -1) << "type " << int(t);
      EXPECT_EQ(inet::error(), inet::kENOBUFS);
    }
    // A connection that comes while the stack is full is dropped.
    ASSERT_EQ(inet::close(s.back()), 0);
    s.pop_back();
    const int ls = inet::socket(inet::kStream);
    ASSERT_GE(ls, 0);
    ASSERT_EQ(inet::bind(ls, inet::Addr{inet::kLoopback, 4321}), 0);
    ASSERT_EQ(inet::listen(ls, 4), 0);
    const int c = HostConnect(inet::host_port(4321));
    ASSERT_GE(c, 0);
    EXPECT_EQ(inet::accept(ls, nullptr), -1);
    EXPECT_EQ(inet::error(), inet::kENOBUFS);
    EXPECT_TRUE(Dropped(c)) << "the connection past the limit was kept";
    ::close(c);
    // Room again: one socket closed, one made; then a connection is taken.
    ASSERT_EQ(inet::close(s.back()), 0);
    s.pop_back();
    const int c2 = HostConnect(inet::host_port(4321));
    const int a = inet::accept(ls, nullptr);
    EXPECT_GE(a, 0);
    EXPECT_EQ(inet::socket(inet::kDgram), -1);
    EXPECT_EQ(inet::error(), inet::kENOBUFS);
    ::close(c2);
    inet::close(a);
    inet::close(ls);
    for (int k : s) inet::close(k);
  }));
}

// A listener whose accept found no descriptor free waits until a socket is closed, or 100 ms of
// the board's time at most (then its accept tries again).
TEST_F(SocketLimit, AwaitingADescriptorEndsWhenASocketClosesOrAfterAPause) {
  struct Case {
    const char* what;
    int closeAfterMs;   // -1: none closes
    uint64_t wantUs;
  };
  for (const Case& c : {Case{"a socket closes", 10, 10'000}, Case{"none closes", -1, 100'000}}) {
    SCOPED_TRACE(c.what);
    int s = -1;
    ASSERT_TRUE(sim::RunInProcess([&] { s = inet::socket(inet::kDgram); }));
    ASSERT_GE(s, 0);
    if (c.closeAfterMs >= 0)
      sim::Spawn([&] {
        os::delay(uint32_t(c.closeAfterMs));
        inet::close(s);
      }, 10, "closer");
    uint64_t waited = 0;
    ASSERT_TRUE(sim::RunInProcess([&] {
      const uint64_t t0 = os::now_tb();
      inet::await_descriptor();
      waited = (os::now_tb() - t0) * 1'000'000 / os::timebase_freq();
    }));
    EXPECT_GE(waited, c.wantUs);
    EXPECT_LT(waited, c.wantUs + 5'000);
    if (c.closeAfterMs < 0) inet::close(s);
  }
}

// Without the setting the stack has no limit of its own.
TEST_F(SocketLimit, NoSettingNoLimit) {
  StackProcess(nullptr);
  ASSERT_TRUE(sim::RunInProcess([] {
    std::vector<int> s;
    for (int i = 0; i < 300; ++i) {
      const int k = inet::socket(inet::kDgram);
      ASSERT_GE(k, 0) << "socket " << i + 1;
      s.push_back(k);
    }
    for (int k : s) inet::close(k);
  }));
}

}  // namespace
