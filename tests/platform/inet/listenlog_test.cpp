// A listener that listens again on its port after every client logs its line once; listeners that
// come and go log theirs at most once a minute, the next line shown counting those held back, so a
// connection flood cannot grow the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>

#include "board/board.h"
#include "inet/inet.h"
#include "kernel/os.h"
#include "support/sim.h"
#include "support/udpbind.h"

namespace {

// A loopback port the host has free now.
uint16_t FreePort() {
  uint16_t port = 0;
  ::close(kztest::BindHost(SOCK_STREAM, INADDR_LOOPBACK, &port));
  return port;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ListenLog, RepeatedLinesAreHeldBackAndCounted) {
  const uint16_t port = FreePort();
  inet::Config ic;
  ic.portOffset = port - 1;   // the firmware's port 1
  inet::configure(ic);
  os::Config c;
  c.virtualTime = true;
  os::boot(c);
  board::init();
  auto listenOnce = [] {
    ASSERT_TRUE(sim::RunInProcess([] {
      int s = inet::socket(inet::kStream);
      ASSERT_EQ(inet::bind(s, {inet::kAny, 1}), 0);
      ASSERT_EQ(inet::listen(s, 1), 0);
      inet::close(s);
    }));
  };
  const std::string line = "inet: listening on 127.0.0.1:" + std::to_string(port);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) listenOnce();
  os::advance_us(30'000'000);
  listenOnce();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(out, line), 1u) << out;
  testing::internal::CaptureStderr();
  os::advance_us(31'000'000);
  listenOnce();
  listenOnce();
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(out, line), 1u) << out;
  EXPECT_NE(out.find(line + " (5 more like this held back since it was last shown)"), std::string::npos) << out;
  sim::Halt();
}

// One process that listens again on its port whenever its client has left (as the binary
// protocol's server does) tells it once, however long it runs; moved to another port and back,
// it tells each move.
TEST(ListenLog, ListeningAgainOnTheSamePortIsToldOnce) {
  uint16_t port = FreePort(), other = FreePort();
  while (other == port) other = FreePort();
  if (other < port) std::swap(port, other);
  inet::Config ic;
  ic.portOffset = port - 1;   // the firmware's port 1, and the other's above it
  inet::configure(ic);
  const uint16_t elsewhere = uint16_t(other - port + 1);
  os::Config c;
  c.virtualTime = true;
  os::boot(c);
  board::init();
  const std::string line = "inet: listening on 127.0.0.1:" + std::to_string(port);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sim::RunInProcess([elsewhere] {
    auto listenOnce = [](uint16_t p) {
      int s = inet::socket(inet::kStream);
      ASSERT_EQ(inet::bind(s, {inet::kAny, p}), 0);
      ASSERT_EQ(inet::listen(s, 1), 0);
      inet::close(s);
    };
    for (int i = 0; i < 5; ++i) {
      listenOnce(1);
      os::delay(61'000);
    }
    // Elsewhere and back.
    listenOnce(elsewhere);
    listenOnce(1);
  }));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(out, line), 2u) << out;
  EXPECT_EQ(Count(out, "held back"), 0u) << out;
  sim::Halt();
}

}  // namespace
