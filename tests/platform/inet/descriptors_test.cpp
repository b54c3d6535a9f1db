// Sockets the host refuses for want of a descriptor: the first is kept for the program's start to
// end on, with what kind it was; a connection that finds none is not (its client waits), and a new
// configuration forgets them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "inet/inet.h"
#include "kernel/os.h"
#include "support/inetboard.h"
#include "support/sim.h"

namespace {

rlimit g_Before{};

// From now on the host gives no new descriptor: the limit is the lowest free number. Nothing of a
// class with virtual functions is touched until Free(): the undefined-behaviour sanitizer's check
// of such an object makes a pipe, and fails without a descriptor.
void NoneFree() {
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit rl = g_Before;
  rl.rlim_cur = rlim_t(next);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
}

void Free() { ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &g_Before), 0); }

class Descriptors : public kztest::InetBoard {
 protected:
  void SetUp() override {
    InetBoard::SetUp();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &g_Before), 0);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_NOFILE, &g_Before);
    InetBoard::TearDown();
  }
};

TEST_F(Descriptors, TheFirstSocketRefusedIsKeptWithItsKind) {
  std::string what = "untouched";
  EXPECT_EQ(inet::descriptors_short(&what), 0);
  EXPECT_EQ(what, "");
  int err = 0, kind = 0;
  ASSERT_TRUE(sim::RunInProcess([&kind, &err] {
    NoneFree();
    kind = inet::socket(inet::kDgram);
    err = inet::error();
    const int stream = inet::socket(inet::kStream);   // the first one refused stays the one told
    Free();
    if (kind >= 0) inet::close(kind);
    if (stream >= 0) inet::close(stream);
  }));
  EXPECT_EQ(kind, -1);
  EXPECT_EQ(err, inet::kEMFILE);
  EXPECT_EQ(inet::descriptors_short(&what), EMFILE);
  EXPECT_EQ(what, "a datagram socket");
  // A new configuration (a new run) starts with none.
  kztest::ConfigureInet();
  EXPECT_EQ(inet::descriptors_short(), 0);
}

TEST_F(Descriptors, AConnectionThatFindsNoneIsNotCounted) {
  int accepted = 0, err = 0;
  ASSERT_TRUE(sim::RunInProcess([&accepted, &err] {
    const int ls = inet::socket(inet::kStream);
    ASSERT_GE(ls, 0);
    ASSERT_EQ(inet::bind(ls, inet::Addr{inet::kLoopback, 4321}), 0);
    ASSERT_EQ(inet::listen(ls, 4), 0);
    const int c = kztest::HostConnect(inet::host_port(4321));
    ASSERT_GE(c, 0);
    inet::set_nonblocking(ls, true);
    NoneFree();
    accepted = inet::accept(ls, nullptr);
    err = inet::error();
    Free();
    ::close(c);
    if (accepted >= 0) inet::close(accepted);
    inet::close(ls);
  }));
  EXPECT_EQ(accepted, -1);
  EXPECT_EQ(err, inet::kEMFILE);
  EXPECT_EQ(inet::descriptors_short(), 0);
}

}  // namespace
