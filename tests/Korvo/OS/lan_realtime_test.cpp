// The LAN driver in real time: the receive task and the command process share the connection
// while a host client drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "../korvofixture.h"
#include "Korvo/OS/cst.h"
#include "inet/inet.h"
#include "support/korvoclient.h"
#include "support/waitfor.h"

namespace {

using namespace korvotest;

class LanRealTime : public KorvoSim {
 protected:
  void SetUp() override {
    sim::Boot(false);
    fpga.Attach();
    kzclient::StartServices(true);
    sim::Spawn([] { exBMG_INIT_Echo(kCptEcho, 0, 0, 28); });
    ASSERT_TRUE(kztest::WaitFor([&] { return (port = inet::host_port(kCstPort)) != 0; })) << "nothing listens";
  }
  uint16_t port = 0;
};

TEST_F(LanRealTime, SessionsEchoAndBadLengthWords) {
  std::size_t buffers = 0;
  for (uint32_t session = 0; session < 6; ++session) {
    if (session == 1) {
      usleep(100'000);
      buffers = os::live_buffers();
    }
    kzclient::Link link;
    bool connected = false;
    // every listen binds a port of its own here (the host picks them)
    kztest::WaitFor([&] {
      if (connected = link.Connect(inet::host_port(kCstPort)); !connected) usleep(20'000);
      return connected;
    });
    ASSERT_TRUE(connected) << "session " << session << " found nothing listening";
    ASSERT_TRUE(link.Open(0x00010002 + session)) << session;
    std::vector<uint8_t> data(1000);
    for (uint32_t i = 0; i < 200; ++i) {
      data[i % data.size()] = uint8_t(i);
      ASSERT_TRUE(link.Echo(i, data)) << i;
    }
    // a second client is not served meanwhile
    kzclient::Link second;
    if (second.Connect(inet::host_port(kCstPort))) {
      second.Send({0xFFFFFF21, 0xFFFFFFF0, 0xFFFFFF20, 0xFFFFFFF0, 0, 0, 0x02040000, 0x02040000, 3, 1, 0xFFFFFFFF});
      kzclient::Frame f;
      EXPECT_FALSE(second.Recv(f, 200));
    }
    ASSERT_TRUE(link.Echo(999, data)) << "the first client goes on";
    if (session % 2 == 1) {
      uint8_t bad[4] = {0xFF, 0xFF, 0xFF, 0xC4};
      link.SendRaw(bad, 4);
      EXPECT_TRUE(link.ClosedByPeer(30'000));
    }
  }
  // sessions leave no message buffer behind (a fault or two may be on its way to the log)
  EXPECT_TRUE(kztest::WaitFor([&] { return os::live_buffers() <= buffers + 2; }))
      << os::live_buffers() << " buffers live, " << buffers << " after the first session";
}

// What a flood of largest frames did to the pool: frames that went out before the driver held the
// client back for `giveUpMs` (a client held back for good waits for ever, one beside a loaded host
// only a while), the longest time it was held back, and the most the pool held meanwhile.
struct FloodResult {
  uint32_t sent = 0;
  bool heldBack = false;
  int longestStallMs = 0;
  std::size_t peak = 0;
};

FloodResult Flood(kzclient::Link& link, uint32_t na, uint32_t cpt, uint32_t frames, bool readReplies,
                  int giveUpMs = 10'000) {
  using Clock = std::chrono::steady_clock;
  FloodResult r;
  std::vector<uint8_t> f(4 + kCstMaxLength);
  kzclient::Link::Put(&f[0], kCstMaxLength);
  const uint32_t head[11] = {na, cpt, 0xFFFFFF20, 0x100, 0, 0, 0x1234, 0, 6, 0, 0xFFFFFFFF};
  for (int i = 0; i < 11; ++i) kzclient::Link::Put(&f[4 + 4 * i], head[i]);
  std::vector<uint8_t> sink(1 << 16);
  Clock::time_point progress = Clock::now();
  auto stalled = [&] { return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress).count()); };
  for (; r.sent < frames; ++r.sent) {
    std::size_t done = 0;
    while (done < f.size()) {
      pollfd p{link.Fd(), short(POLLOUT | (readReplies ? POLLIN : 0)), 0};
      if (::poll(&p, 1, 100) < 0) return r;
      if (p.revents & POLLIN) ::recv(link.Fd(), sink.data(), sink.size(), MSG_DONTWAIT);
      ssize_t n = 0;
      if (p.revents & POLLOUT) n = ::send(link.Fd(), f.data() + done, f.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += std::size_t(n);
        r.longestStallMs = std::max(r.longestStallMs, stalled());
        progress = Clock::now();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return r;
      } else if (stalled() > giveUpMs) {
        r.longestStallMs = std::max(r.longestStallMs, stalled());
        r.heldBack = true;
        return r;
      }
    }
    r.peak = std::max(r.peak, os::pool_used());
  }
  return r;
}

// A link to the receiver, tried for a generous while (the last session may still be ending); how
// long it took.
bool ConnectNext(kzclient::Link& link, int* ms = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  bool connected = false;
  for (int i = 0; i < 1500 && !(connected = link.Connect(inet::host_port(kCstPort))); ++i) usleep(20'000);
  if (ms) *ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  return connected;
}

// Closes with a reset, as a client does that leaves unread data behind.
void Abort(kzclient::Link& link) {
  linger l{1, 0};
  ::setsockopt(link.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  link.Close();
}

// Floods of largest frames that nobody takes: echoes the client never reads (the driver stops
// reading once the session's share is used, and TCP holds the client back for good), messages for
// a component whose process never takes them (held back while its queue holds its part of the
// share; once it has taken nothing for kCstStuckMs they are refused, and the flood goes on) and
// for a component that does not exist (refused at once). The pool stays bounded, and the receiver
// serves on.
TEST_F(LanRealTime, FloodsThatNobodyTakesKeepThePoolBounded) {
  os::Pid idle = sim::Spawn([] { os::delay(3'600'000); }, 15, "idle");
  ASSERT_TRUE(sim::RunInProcess([idle] { exKOS_RegisterTask(0x777, idle); }));
  struct Case {
    const char* what;
    uint32_t cpt;
    bool readReplies, heldBack;
    int minStallMs, giveUpMs;
  } cases[] = {{"unread echoes", kCptEcho, false, true, 0, 10'000},
               {"a component that never takes", 0x777, true, false, int(kCstStuckMs) / 2, 60'000},
               {"no such component", 0x778, true, false, 0, 10'000}};
  const std::size_t base = os::pool_used();
  const std::size_t bound = base + 2 * kCstShareBytes + 2 * kCstQueueBytes + 8 * kCstBacklogBytes;
  uint32_t na = 0x00010100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kzclient::Link link;
    ASSERT_TRUE(ConnectNext(link));
    ASSERT_TRUE(link.Open(++na));
    FloodResult r = Flood(link, na, c.cpt, 1500, c.readReplies, c.giveUpMs);
    EXPECT_EQ(r.heldBack, c.heldBack) << r.sent << " frames went";
    EXPECT_GE(r.longestStallMs, c.minStallMs) << "held back no longer than that";
    EXPECT_LT(r.peak, bound) << "the pool grew from " << base << " to " << r.peak;
    if (!c.heldBack && !r.heldBack) {
      EXPECT_EQ(r.sent, 1500u);
      // the same session goes on
      std::vector<uint8_t> data(100, 7);
      bool echoed = false;
      for (uint32_t inv = 1; inv < 200 && !echoed; ++inv) echoed = link.Echo(inv, data);
      EXPECT_TRUE(echoed);
    }
    Abort(link);   // unread echoes, or frames not yet read
  }
  // A client whose frames wait for a process that does not take, and that closes: the session ends
  // at once, not when the wait would give up.
  {
    kzclient::Link link;
    ASSERT_TRUE(ConnectNext(link));
    ASSERT_TRUE(link.Open(++na));
    for (uint32_t i = 0; i < 200; ++i) link.Send({na, 0x777, 0xFFFFFF20, 0x100, 0, 0, 0x1234, 0, 6, i, 0xFFFFFFFF});
    usleep(200'000);
    link.Close();
  }
  kzclient::Link link;
  int ms = 0;
  ASSERT_TRUE(ConnectNext(link, &ms));
  EXPECT_LT(ms, int(kCstStuckMs) / 2) << "the session that waited ended only after " << ms << " ms";
  // the receiver serves a new client
  ASSERT_TRUE(link.Open(++na));
  EXPECT_TRUE(link.Echo(1, std::vector<uint8_t>(1000, 1)));
  os::kill_proc(idle);
}

// Runs fn ahead of the driver's processes (which wait meanwhile: fn makes no kernel call), so
// that what it does at the host's sockets reaches the driver all at once, in fn's order; the
// host's stack is given time to have done with it.
void AheadOfTheDriver(const std::function<void()>& fn) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    fn();
    usleep(20'000);
  }, 15, "ahead"));
}

// Connects `first` and `second` ahead of the driver (`between` runs on `first` before the second
// connects), tried until the receiver listens again (the session before may still be ending): the
// receive task meets both at once.
bool ConnectBoth(kzclient::Link& first, kzclient::Link& second, void (*between)(kzclient::Link&) = nullptr) {
  bool both = false;
  kztest::WaitFor([&] {
    AheadOfTheDriver([&] {
      if (!first.Connect(inet::host_port(kCstPort))) return;
      if (between) between(first);
      both = second.Connect(inet::host_port(kCstPort));
    });
    if (!both) {
      first.Close();
      second.Close();
      usleep(20'000);
    }
    return both;
  });
  return both;
}

// A peer that leaves, in each way it can, with the next one connected behind it before the
// driver has run: the next one is served (closing the listening socket would reset it), and
// nothing of the one before reaches it.
TEST_F(LanRealTime, APeerThatLeavesAtOnceLeavesTheNextServed) {
  struct Case {
    const char* what;
    void (*leave)(kzclient::Link&);
  } cases[] = {
      {"closes", [](kzclient::Link& a) { a.Close(); }},
      {"closes in a frame",
       [](kzclient::Link& a) {
         const uint8_t part[30] = {0, 0, 0, 144};
         a.SendRaw(part, sizeof part);
         a.Close();
       }},
      {"resets", [](kzclient::Link& a) { Abort(a); }},
      {"leaves a handshake unanswered",
       [](kzclient::Link& a) {
         a.Send({0xFFFFFF21, 0xFFFFFFF0, 0xFFFFFF20, 0xFFFFFFF0, 0, 0, 0x02040000, 0x02040000, 3, 0xDEAD, 0xFFFFFFFF});
         a.Close();
       }},
  };
  uint32_t na = 0x00010200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kzclient::Link first, next;
    ASSERT_TRUE(ConnectBoth(first, next, c.leave));
    EXPECT_TRUE(next.Handshake(0xB0B0 + na)) << "the next peer's own handshake is answered, first";
    ASSERT_TRUE(next.OpenNode(++na));
    EXPECT_TRUE(next.Echo(1, std::vector<uint8_t>(100, 5)));
  }
}

// Two peers that connect at once: the first is served, the second waits and a third is refused
// meanwhile. The first leaves with a status query and a terminate not yet read: neither their
// answers nor the terminate reach the second peer, which is served next.
TEST_F(LanRealTime, PeersConnectedAtOnceAreServedInTurn) {
  kzclient::Link first, second;
  ASSERT_TRUE(ConnectBoth(first, second));
  const uint32_t na = 0x00010300;
  ASSERT_TRUE(first.Open(na));
  ASSERT_TRUE(second.Send({0xFFFFFF21, 0xFFFFFFF0, 0xFFFFFF20, 0xFFFFFFF0, 0, 0, 0x02040000, 0x02040000, 3, 0x5EC,
                           0xFFFFFFFF}));
  kzclient::Frame f;
  EXPECT_FALSE(second.Recv(f, 300)) << "the second peer is served while the first is";
  kzclient::Link third;
  EXPECT_FALSE(third.Connect(inet::host_port(kCstPort))) << "a third peer is refused";
  ASSERT_TRUE(first.Echo(1, std::vector<uint8_t>(100, 1)));
  AheadOfTheDriver([&] {
    first.Send({na, kCptLan, 0xFFFFFF20, 0x100, 0, 0, 0, 0, kSvcGet, 0x57A, 0xFFFFFFFF});
    first.Send({na, kCptLan, 0xFFFFFF20, 0x100, 0, 0, 1, 0, kSvcStop, 0x7E8, 0xFFFFFFFF});
    first.Close();
  });
  ASSERT_TRUE(second.Recv(f)) << "the second peer is served once the first has gone";
  EXPECT_EQ(f.w[8], 10u);
  EXPECT_EQ(f.w[9], 0x5ECu) << "the second peer's first frame is its handshake reply";
  ASSERT_TRUE(second.OpenNode(na + 1));
  EXPECT_TRUE(second.Echo(2, std::vector<uint8_t>(100, 2))) << "the terminate did not end this session";
}

}  // namespace
