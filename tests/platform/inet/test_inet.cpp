// The IP stack stand-in: binding rules, error numbers, waiting without the CPU, socket events.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "inet/inet.h"
#include "inet/netif.h"
#include "kernel/os.h"
#include "support/inetboard.h"
#include "support/sim.h"
#include "support/waitfor.h"

namespace {

using kztest::HostConnect;

// Binds a host socket to a port of the loopback address that the host picks; returns the port.
uint16_t HostBindPicked(int fd) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return 0;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  return ntohs(sa.sin_port);
}

// An offset that keeps this test program's ports apart from others running at the same time.
int OffsetForThisRun() { return 20000 + int(::getpid() % 20000); }

class Inet : public ::testing::Test {
 protected:
  void SetUp() override {
    inet::Config c;
    c.quiet = true;
    inet::configure(c);
  }
  void TearDown() override {
    if (os::running()) sim::Halt();
    inet::reset();
    inet::configure(inet::Config{});
  }
  static void Quiet(inet::Config c) {
    c.quiet = true;
    inet::configure(c);
  }
  // The host picks every bound port, so runs at the same time never collide; the kernel is up.
  static void BootWithHostPickedPorts() {
    inet::Config c;
    c.ephemeralPorts = true;
    Quiet(c);
    sim::Boot(false);
  }
};

}  // namespace

TEST_F(Inet, BindAddsTheOffsetAndListensOnTheConfiguredAddress) {
  inet::Config c;
  c.portOffset = OffsetForThisRun();
  c.listenAddress = "127.0.0.2";
  Quiet(c);
  int s = inet::socket(inet::kStream);
  ASSERT_GE(s, 0);
  if (inet::bind(s, {inet::kAny, 100}) < 0) {
    ASSERT_EQ(inet::error(), inet::kEADDRINUSE);
    GTEST_SKIP() << "port taken";
  }
  inet::Addr a;
  ASSERT_EQ(inet::local_addr(s, &a), 0);
  EXPECT_EQ(a.port, 100 + c.portOffset);
  EXPECT_EQ(inet::ip_text(a.ip), "127.0.0.2");
  EXPECT_EQ(inet::host_port(100), 0);   // not before it listens
  ASSERT_EQ(inet::listen(s, 5), 0);
  EXPECT_EQ(inet::host_port(100), 100 + c.portOffset);
  int fd = HostConnect(uint16_t(100 + c.portOffset), 0x7F000002);
  EXPECT_GE(fd, 0);
  inet::Addr peer;
  int conn = inet::accept(s, &peer);
  EXPECT_GE(conn, 0);
  EXPECT_EQ(peer.ip >> 24, 127u);
  inet::close(conn);
  ::close(fd);
  inet::close(s);
  // A port beyond the range is refused, not wrapped.
  int t = inet::socket(inet::kStream);
  EXPECT_EQ(inet::bind(t, {inet::kAny, 65535}), -1);
  EXPECT_EQ(inet::error(), inet::kEADDRNOTAVAIL);
  inet::close(t);
}

// The addresses whose connections stay on the host, where a socket bound to "any" takes them:
// "any" itself, the whole loopback network and the host's own interface addresses (the one a
// datagram socket takes toward a documentation address, when the host has a route there); no
// broadcast, multicast or reserved address, nor the first one past the loopback network.
TEST_F(Inet, TheHostsOwnAddresses) {
  for (const char* t : {"0.0.0.0", "127.0.0.1", "127.0.0.2", "127.255.255.254"}) {
    uint32_t ip = 0;
    ASSERT_TRUE(inet::parse_ip(t, &ip));
    EXPECT_TRUE(inet::host_address(ip)) << t;
  }
  for (const char* t : {"255.255.255.255", "224.0.0.1", "240.0.0.1", "128.0.0.1"}) {
    uint32_t ip = 0;
    ASSERT_TRUE(inet::parse_ip(t, &ip));
    EXPECT_FALSE(inet::host_address(ip)) << t;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  sa.sin_addr.s_addr = htonl(0xC0000201u);   // 192.0.2.1
  socklen_t n = sizeof sa;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) == 0) {
    EXPECT_TRUE(inet::host_address(ntohl(sa.sin_addr.s_addr))) << inet::ip_text(ntohl(sa.sin_addr.s_addr));
  }
  ::close(fd);
}

TEST_F(Inet, AnUnprivilegedHostMovesLowPortsUp8000) {
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r");
  int start = 1024;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &start) != 1) start = 1024;
    std::fclose(f);
  }
  if (start <= 900) GTEST_SKIP() << "this host lets anyone bind low ports";
  uint16_t fw = uint16_t(600 + ::getpid() % 300);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(10);
    int s = inet::socket(inet::kStream);
    if (inet::bind(s, {inet::kAny, fw}) < 0) _exit(inet::error() == inet::kEADDRINUSE ? 20 : 11);
    inet::Addr a;
    inet::local_addr(s, &a);
    _exit(a.port == fw + 8000 ? 0 : 12);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 20) GTEST_SKIP() << "port taken";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Inet, APortThatCannotListenIsToldInPlainWords) {
  // A host socket holds a port; the check for the firmware port that maps onto it names the
  // address, the port and the host's reason, and leaves nothing bound.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int held = HostBindPicked(holder);
  ASSERT_NE(held, 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  struct Case {
    const char* address;
    int offset;
    uint16_t firmwarePort;
    std::string want;
  } cases[] = {
      {"127.0.0.1", held - 2000, 2000, "127.0.0.1 port " + std::to_string(held) + ": " + std::strerror(EADDRINUSE)},
      {"192.0.2.1", 0, 2000, "192.0.2.1 port 2000: " + std::string(std::strerror(EADDRNOTAVAIL))},
      {"127.0.0.1", 0, 65535, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    inet::Config cfg;
    cfg.listenAddress = c.address;
    cfg.portOffset = c.offset;
    Quiet(cfg);
    if (c.want.empty()) {
      std::string got = inet::check_listen(c.firmwarePort);
      if (got.find(std::strerror(EADDRINUSE)) != std::string::npos) continue;   // taken by someone
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(inet::check_listen(c.firmwarePort), c.want);
    }
    EXPECT_EQ(inet::host_port(c.firmwarePort), 0);
  }
  ::close(holder);
  // Free again: the same check passes.
  inet::Config cfg;
  cfg.portOffset = held - 2000;
  Quiet(cfg);
  std::string again = inet::check_listen(2000);
  if (again.find(std::strerror(EADDRINUSE)) == std::string::npos) {
    EXPECT_EQ(again, "");
  }
}

TEST_F(Inet, ErrorsComeAsTheStacksNumbers) {
  // A port nobody listens on: find one, then let it go.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t unused = HostBindPicked(probe);
  ::close(probe);

  int s = inet::socket(inet::kStream);
  EXPECT_EQ(inet::connect(s, {inet::kLoopback, unused}), -1);
  EXPECT_EQ(inet::error(), inet::kECONNREFUSED);
  inet::close(s);

  char c;
  EXPECT_EQ(inet::recv(9999, &c, 1), -1);
  EXPECT_EQ(inet::error(), inet::kEBADF);
  int u = inet::socket(inet::kDgram);
  EXPECT_EQ(inet::setsockopt(u, inet::kSolSocket, 0x7777, 1), -1);
  EXPECT_EQ(inet::error(), inet::kENOPROTOOPT);
  EXPECT_EQ(inet::set_nonblocking(u, true), 0);
  EXPECT_EQ(inet::recv(u, &c, 1), -1);
  EXPECT_EQ(inet::error(), inet::kEWOULDBLOCK);
  inet::close(u);
}

TEST_F(Inet, OptionsReachTheHostSocket) {
  int s = inet::socket(inet::kStream);
  int v = 0;
  EXPECT_EQ(inet::setsockopt(s, inet::kSolSocket, inet::kSoKeepAlive, 1), 0);
  EXPECT_EQ(inet::getsockopt(s, inet::kSolSocket, inet::kSoKeepAlive, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(inet::setsockopt(s, inet::kIpProtoTcp, inet::kTcpNoDelay, 1), 0);
  EXPECT_EQ(inet::getsockopt(s, inet::kIpProtoTcp, inet::kTcpNoDelay, &v), 0);
  EXPECT_NE(v, 0);
  EXPECT_EQ(inet::setsockopt(s, inet::kSolSocket, inet::kSoRcvBuf, 65536), 0);
  EXPECT_EQ(inet::getsockopt(s, inet::kSolSocket, inet::kSoRcvBuf, &v), 0);
  EXPECT_GE(v, 65536);
  EXPECT_EQ(inet::setsockopt(s, inet::kIpProtoTcp, inet::kTcpKeepTime, 128), 0);
  EXPECT_EQ(inet::getsockopt(s, inet::kSolSocket, inet::kSoError, &v), 0);
  EXPECT_EQ(v, 0);
  inet::close(s);
  uint32_t ip = 0;
  EXPECT_TRUE(inet::parse_ip("192.168.1.20", &ip));
  EXPECT_EQ(ip, 0xC0A80114u);
  EXPECT_FALSE(inet::parse_ip("1.2.3", &ip));
  EXPECT_FALSE(inet::parse_ip("256.1.1.1", &ip));
}

// A connection on the firmware's `port`: the host's end and the accepted socket.
struct Connection {
  int listener = -1, client = -1, conn = -1;
  bool Up() const { return client >= 0 && conn >= 0; }
  void Close() {
    ::close(client);
    inet::close(conn);
    inet::close(listener);
  }
};

Connection Connect(uint16_t port) {
  Connection c;
  c.listener = inet::socket(inet::kStream);
  EXPECT_EQ(inet::bind(c.listener, {inet::kAny, port}), 0);
  EXPECT_EQ(inet::listen(c.listener, 1), 0);
  c.client = HostConnect(inet::host_port(port));
  c.conn = inet::accept(c.listener, nullptr);
  return c;
}

// Runs `wait` in a process of high rank next to a counting one of lower rank: the count must go
// on while `wait` waits, and `wait` must end once the host's end sends `data`.
void ExpectOthersRunWhileWaiting(int client, const std::function<void()>& wait, const std::string& data) {
  std::atomic<bool> ended{false};
  std::atomic<int> ticks{0};
  os::Pid waiter = sim::Spawn([&] {
    wait();
    ended = true;
  }, 10, "waiter");
  os::Pid counter = sim::Spawn([&] {
    for (;;) {
      ++ticks;
      os::delay(1);
    }
  }, 20, "counter");
  EXPECT_TRUE(kztest::WaitFor([&] { return ticks >= 20; })) << "the lower process did not run meanwhile";
  EXPECT_FALSE(ended.load());
  ::send(client, data.data(), data.size(), 0);
  EXPECT_TRUE(os::join(waiter, 5'000'000));
  os::kill_proc(counter);
  EXPECT_TRUE(os::join(counter, 5'000'000));   // it counts on this frame until it has gone
}

// A datagram longer than the buffer: with kMsgTrunc the result is its whole size (the buffer holds
// its first bytes), without it the cut size; on a stream socket the flag takes and keeps the data.
TEST_F(Inet, ADatagramCutShortTellsItsWholeSize) {
  int u = inet::socket(inet::kDgram);
  ASSERT_GE(u, 0);
  ASSERT_EQ(inet::bind(u, {inet::kAny, 0}), 0);
  inet::Addr at;
  ASSERT_EQ(inet::local_addr(u, &at), 0);
  int h = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 1 << 20;
  ::setsockopt(h, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(at.port);
  struct Case {
    size_t size, room;
    int flags;
    long result;
  };
  const Case cases[] = {
      {100, 10, inet::kMsgTrunc, 100},      {100, 10, 0, 10},
      {65507, 65000, inet::kMsgTrunc, 65507}, {65507, 65000, 0, 65000},
      {65000, 65000, inet::kMsgTrunc, 65000}, {0, 65000, inet::kMsgTrunc, 0},
  };
  std::vector<uint8_t> out(65507), in(65507);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + i / 251);
  for (const Case& c : cases) {
    for (bool from : {false, true}) {
      ASSERT_EQ(::sendto(h, out.data(), c.size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), long(c.size));
      ASSERT_TRUE(kztest::WaitFor([&] { return inet::wait_readable(u, 0) == 1; }));
      std::fill(in.begin(), in.end(), 0);
      inet::Addr sender;
      const long n = from ? inet::recvfrom(u, in.data(), c.room, c.flags | inet::kMsgDontWait, &sender)
                          : inet::recv(u, in.data(), c.room, c.flags | inet::kMsgDontWait);
      EXPECT_EQ(n, c.result) << c.size << " bytes into " << c.room << (from ? ", recvfrom" : ", recv");
      const size_t kept = std::min(c.size, c.room);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(kept), in.begin())) << c.size;
      EXPECT_EQ(in[kept], 0) << c.size;
    }
  }
  ::close(h);
  inet::close(u);

  BootWithHostPickedPorts();
  Connection k = Connect(4000);
  ASSERT_TRUE(k.Up());
  ASSERT_EQ(::send(k.client, "abcdef", 6, 0), 6);
  char buf[4] = {};
  ASSERT_TRUE(kztest::WaitFor([&] { return inet::wait_readable(k.conn, 0) == 1; }));
  EXPECT_EQ(inet::recv(k.conn, buf, 4, inet::kMsgTrunc), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(inet::recv(k.conn, buf, 4, inet::kMsgTrunc), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  k.Close();
}

TEST_F(Inet, AProcessWaitingInReceiveLetsOthersRun) {
  BootWithHostPickedPorts();
  Connection k = Connect(4000);
  ASSERT_GE(k.conn, 0);
  std::atomic<long> got{-2};
  char buf[16] = {};
  ExpectOthersRunWhileWaiting(k.client, [&] { got = inet::recv(k.conn, buf, sizeof buf); }, "hello");
  EXPECT_EQ(got.load(), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  k.Close();
}

// Waiting for data is a wait whatever the socket's mode: a non-blocking socket must not keep the
// CPU from the other processes while it waits.
TEST_F(Inet, WaitingForDataOnANonBlockingSocketLetsOthersRun) {
  BootWithHostPickedPorts();
  Connection k = Connect(4004);
  ASSERT_GE(k.conn, 0);
  ASSERT_EQ(inet::set_nonblocking(k.conn, true), 0);
  std::atomic<int> ready{-2};
  ExpectOthersRunWhileWaiting(k.client, [&] { ready = inet::wait_readable(k.conn, 10'000); }, "x");
  EXPECT_EQ(ready.load(), 1);
  k.Close();
}

// An error taken by one receive (a refused datagram) is not told again: the next receive with
// a time-out waits off the processor, so processes of lower rank run meanwhile, and ends at its
// time-out.
TEST_F(Inet, AReceiveAfterATakenErrorWaitsOffTheProcessor) {
  BootWithHostPickedPorts();
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  const uint16_t unused = HostBindPicked(probe);
  ::close(probe);
  const int u = inet::socket(inet::kDgram);
  ASSERT_EQ(inet::connect(u, {inet::kLoopback, unused}), 0);
  std::atomic<int> ticks{0}, ticksInWait{-1}, firstErr{0}, secondErr{0};
  std::atomic<long> second{0};
  os::Pid counter = sim::Spawn([&] {
    for (;;) {
      ++ticks;
      os::delay(1);
    }
  }, 20, "counter");
  ASSERT_TRUE(sim::RunInProcess([&] {
    char c;
    // A receive that waits puts the socket in the processor's set, where it stays; the error
    // comes while the processor looks at the set.
    inet::setsockopt(u, inet::kSolSocket, inet::kSoRcvTimeo, 20);
    inet::recv(u, &c, 1);
    inet::setsockopt(u, inet::kSolSocket, inet::kSoRcvTimeo, 300);
    inet::send(u, "x", 1);
    inet::wait_readable(u, 5000);
    os::delay(20);
    if (inet::recv(u, &c, 1) < 0) firstErr = inet::error();
    const int before = ticks;
    second = inet::recv(u, &c, 1);
    secondErr = inet::error();
    ticksInWait = ticks - before;
  }, 10, "receiver", 60'000'000));
  os::kill_proc(counter);
  EXPECT_TRUE(os::join(counter, 5'000'000));
  ASSERT_EQ(firstErr.load(), inet::kECONNREFUSED);
  EXPECT_EQ(second.load(), -1);
  EXPECT_EQ(secondErr.load(), inet::kEWOULDBLOCK);
  EXPECT_GT(ticksInWait.load(), 0) << "the receive kept the processor for its whole time-out";
  inet::close(u);
}

// A socket call is a kernel call even when it finds data at once: a process reading a stream
// that never runs dry still lets the kernel look at the descriptors, and a process of higher
// rank that they wake runs before the reader has read everything.
TEST_F(Inet, AReaderThatAlwaysFindsDataLetsAWokenProcessRun) {
  BootWithHostPickedPorts();
  Connection pour = Connect(4005);
  Connection bell = Connect(4006);
  ASSERT_TRUE(pour.Up() && bell.Up());
  int buf = 1 << 20;
  ::setsockopt(pour.client, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  const std::string lots(256 * 1024, 'x');
  ASSERT_EQ(::send(pour.client, lots.data(), lots.size(), 0), long(lots.size()));
  std::atomic<bool> rang{false}, reading{false};
  std::atomic<long> readWhenRang{-1}, read{0};
  os::Pid woken = sim::Spawn([&] {
    char c;
    if (inet::recv(bell.conn, &c, 1) == 1) {
      readWhenRang = read.load();
      rang = true;
    }
  }, 5, "woken");
  os::Pid reader = sim::Spawn([&] {
    char c;
    while (!rang && read < long(lots.size()) && inet::recv(pour.conn, &c, 1) == 1) {
      reading = true;
      ++read;
    }
  }, 10, "reader");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reading && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(reading.load()) << "the reader never read";
  ASSERT_EQ(::send(bell.client, "!", 1, 0), 1);
  EXPECT_TRUE(os::join(woken, 60'000'000));
  EXPECT_TRUE(os::join(reader, 60'000'000));
  EXPECT_TRUE(rang.load()) << "the woken process never ran";
  EXPECT_GE(readWhenRang.load(), 0);
  EXPECT_LT(readWhenRang.load(), long(lots.size())) << "it ran only once the reader had read everything";
  pour.Close();
  bell.Close();
}

// The stack's server answers a route-table request of a process of higher rank: each answer's
// send hands the processor over at once, and the requester asks the stack again meanwhile.
TEST_F(Inet, ARequesterOfHigherRankAsksTheStackAgainBetweenRouteTableAnswers) {
  BootWithHostPickedPorts();
  inet::netif::start_servers();
  constexpr uint32_t kRoutes = inet::netif::kRouteEntries + 6;   // two answers
  for (uint32_t i = 0; i < kRoutes; ++i) inet::netif::add_route(0x0A000000 + i, 0x0A0000FE, 2);
  std::atomic<uint32_t> entries{0}, answers{0};
  std::atomic<bool> done{false};
  sim::Spawn([&] {
    const os::SigSel kAns[] = {1, inet::netif::kRouteTableAns};
    auto* req = static_cast<uint8_t*>(os::alloc(inet::netif::kRouteTableSize, inet::netif::kRouteTableReq));
    std::memset(req + 4, 0, inet::netif::kRouteTableSize - 4);
    os::send(req, os::find_process("ose_inet"));
    for (;;) {
      auto* a = static_cast<uint8_t*>(os::receive_w_tmo(30'000, kAns));
      if (a == nullptr) break;
      const uint32_t n = inet::netif::get32(a + 8);
      os::free_buf(a);
      ++answers;
      entries += n;
      (void)inet::netif::state().routes.size();   // the stack's state, under its lock
      if (n < inet::netif::kRouteEntries) break;
    }
    done = true;
  }, 5, "requester");
  // A send made under the stack's lock locks the one thread for good: nothing else would end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!done) {
    ADD_FAILURE() << "the requester never got the whole route table";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(answers.load(), 2u);
  EXPECT_EQ(entries.load(), kRoutes);
}

TEST_F(Inet, KillingAProcessEndsItsWait) {
  BootWithHostPickedPorts();
  int l = inet::socket(inet::kStream);
  ASSERT_EQ(inet::bind(l, {inet::kAny, 4001}), 0);
  ASSERT_EQ(inet::listen(l, 1), 0);
  std::atomic<bool> inAccept{false};
  os::Pid p = sim::Spawn([&] {
    inAccept = true;
    inet::accept(l, nullptr);
  }, 15, "acceptor");
  while (!inAccept) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  os::kill_proc(p);
  EXPECT_TRUE(os::join(p, 5'000'000));
  EXPECT_FALSE(os::process_alive(p));
  inet::close(l);
}

// A kill that is pending when a process makes a socket call that does not wait: the call does its
// work and returns (destructors make such calls, and a throw out of one ends the program); the
// process unwinds at its next wait. A call that has to wait unwinds there.
TEST_F(Inet, ASocketCallThatDoesNotWaitReturnsToAKilledProcess) {
  static const std::string kLots(64 * 1024, 'x');
  auto fill = [](int s, int flags) {
    while (inet::send(s, kLots.data(), kLots.size(), flags) > 0) {
    }
  };
  struct Case {
    const char* what;
    std::function<void(Connection&)> before;   // in the process, before the kill
    std::function<long(Connection&)> call;
    long want;       // what the call returns
    int wantError;   // and the error number when it fails
    bool returns;    // false: the call waits, and the kill unwinds it there
  };
  char buf[8];
  const Case cases[] = {
      {"send with the don't-wait flag", {}, [](Connection& k) { return inet::send(k.conn, "x", 1, inet::kMsgDontWait); },
       1, 0, true},
      {"send with the don't-wait flag, no room", [&](Connection& k) { fill(k.conn, inet::kMsgDontWait); },
       [](Connection& k) { return inet::send(k.conn, "x", 1, inet::kMsgDontWait); }, -1, inet::kEWOULDBLOCK, true},
      {"send on a non-blocking socket, no room",
       [&](Connection& k) {
         inet::set_nonblocking(k.conn, true);
         fill(k.conn, 0);
       },
       [](Connection& k) { return inet::send(k.conn, "x", 1); }, -1, inet::kEWOULDBLOCK, true},
      {"receive with the don't-wait flag, nothing there", {},
       [&](Connection& k) { return inet::recv(k.conn, buf, sizeof buf, inet::kMsgDontWait); }, -1, inet::kEWOULDBLOCK,
       true},
      {"blocking receive that finds data",
       [](Connection& k) {
         [[maybe_unused]] ssize_t n = ::send(k.client, "abc", 3, 0);
         inet::wait_readable(k.conn, 30'000);
       },
       [&](Connection& k) { return inet::recv(k.conn, buf, sizeof buf); }, 3, 0, true},
      {"blocking send that finds room", {}, [](Connection& k) { return inet::send(k.conn, "x", 1); }, 1, 0, true},
      {"blocking receive with nothing there", {}, [&](Connection& k) { return inet::recv(k.conn, buf, sizeof buf); }, 0,
       0, false},
  };
  BootWithHostPickedPorts();
  uint16_t port = 4010;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection k = Connect(port++);
    ASSERT_TRUE(k.Up());
    std::atomic<int> step{0}, error{0};
    std::atomic<long> got{-2};
    std::atomic<bool> returned{false}, after{false};
    const os::Pid p = sim::Spawn([&] {
      if (c.before) c.before(k);
      step = 1;
      while (step.load() != 2) {
      }   // firmware code between kernel calls: the kill comes meanwhile
      got = c.call(k);
      error = inet::error();
      returned = true;
      os::delay(1);
      after = true;
    }, 15, "victim");
    ASSERT_TRUE(kztest::WaitFor([&] { return step.load() == 1; })) << "the victim never got ready";
    os::kill_proc(p);
    step = 2;
    ASSERT_TRUE(os::join(p, 30'000'000)) << "the killed process never ended";
    EXPECT_EQ(returned.load(), c.returns);
    if (c.returns) {
      EXPECT_EQ(got.load(), c.want);
      if (c.want < 0) {
        EXPECT_EQ(error.load(), c.wantError);
      }
    }
    EXPECT_FALSE(after.load()) << "the killed process went on past its next wait";
    k.Close();
  }
}

TEST_F(Inet, SocketEventsArriveAsSignals) {
  BootWithHostPickedPorts();
  std::atomic<int> listenPort{0}, step{0};
  std::vector<uint32_t> seen;
  std::atomic<bool> done{false};
  os::Pid p = sim::Spawn([&] {
    const uint32_t any[] = {0};
    auto next = [&](int* sock) {
      void* s = os::receive_w_tmo(5000, any);
      if (s == nullptr) return 0u;
      uint32_t no = os::signo(s), w = 0;
      std::memcpy(&w, static_cast<char*>(s) + 4, 4);
      if (sock != nullptr) *sock = int(w);
      os::free_buf(s);
      return no;
    };
    int l = inet::socket(inet::kStream);
    inet::bind(l, {inet::kAny, 4002});
    inet::listen(l, 2);
    inet::setsockopt(l, inet::kSolSocket, inet::kSoEventOwner, int(os::current_process()));
    inet::setsockopt(l, inet::kSolSocket, inet::kSoEvents, 1);
    listenPort = inet::host_port(4002);
    int which = -1;
    seen.push_back(next(&which));   // a connection waits
    if (which != l) seen.push_back(0xBAD);
    int conn = inet::accept(l, nullptr);
    inet::setsockopt(conn, inet::kSolSocket, inet::kSoEventOwner, int(os::current_process()));
    inet::setsockopt(conn, inet::kSolSocket, inet::kSoEvents2, 1);
    step = 1;
    seen.push_back(next(&which));   // data
    if (which != conn) seen.push_back(0xBAD);
    // Told once: nothing more until the data is read.
    seen.push_back(os::receive_w_tmo(100, any) == nullptr ? 0 : 0xBAD);
    char buf[8];
    inet::recv(conn, buf, sizeof buf);
    step = 2;
    seen.push_back(next(nullptr));   // the peer closed
    inet::close(conn);
    inet::close(l);
    done = true;
  }, 15, "events");
  ASSERT_TRUE(kztest::WaitFor([&] { return listenPort != 0; })) << "no listener";
  int fd = HostConnect(uint16_t(listenPort.load()));
  ASSERT_TRUE(kztest::WaitFor([&] { return step == 1 || done; })) << "the connection was not taken";
  ::send(fd, "abc", 3, 0);
  ASSERT_TRUE(kztest::WaitFor([&] { return step == 2 || done; })) << "the data was not read";
  ::close(fd);
  EXPECT_TRUE(os::join(p, 10'000'000));
  ASSERT_TRUE(done.load());
  EXPECT_EQ(seen, (std::vector<uint32_t>{inet::kEvConnRequest, inet::kEvData, 0, inet::kEvClosed}));
}

// The number of the next signal to the calling process within ms (0: none); the signal is freed.
uint32_t NextSignal(uint32_t ms) {
  static const uint32_t any[] = {0};
  void* s = os::receive_w_tmo(ms, any);
  if (s == nullptr) return 0u;
  const uint32_t no = os::signo(s);
  os::free_buf(s);
  return no;
}

// The socket's events (of the kind the option names) go to the calling process.
void TakeEvents(int s, int option) {
  inet::setsockopt(s, inet::kSolSocket, inet::kSoEventOwner, int(os::current_process()));
  inet::setsockopt(s, inet::kSolSocket, option, 1);
}

// A read that leaves data tells data again at once; one that empties the socket waits for more;
// the peer's end comes after the last data is read, told once.
TEST_F(Inet, AReadThatLeavesDataTellsItAgain) {
  BootWithHostPickedPorts();
  Connection k = Connect(4004);
  ASSERT_TRUE(k.Up());
  int conn = k.conn;
  std::atomic<int> step{0};
  std::vector<uint32_t> seen;
  os::Pid p = sim::Spawn([&] {
    char buf[16];
    inet::set_nonblocking(conn, true);
    TakeEvents(conn, inet::kSoEvents2);
    step = 1;
    seen.push_back(NextSignal(5000));   // 10 bytes came
    seen.push_back(uint32_t(inet::recv(conn, buf, 4)));   // 4 of them
    seen.push_back(NextSignal(5000));   // 6 left: told again
    seen.push_back(uint32_t(inet::recv(conn, buf, 4)));
    seen.push_back(NextSignal(5000));   // 2 left
    seen.push_back(uint32_t(inet::recv(conn, buf, sizeof buf)));
    seen.push_back(NextSignal(200));   // empty: nothing
    step = 2;
    seen.push_back(NextSignal(5000));   // 5 more and the end
    seen.push_back(uint32_t(inet::recv(conn, buf, 3)));
    seen.push_back(NextSignal(5000));   // 2 left
    seen.push_back(uint32_t(inet::recv(conn, buf, sizeof buf)));
    seen.push_back(NextSignal(5000));   // now the end
    seen.push_back(NextSignal(200));   // once
  }, 15, "owner");
  ASSERT_TRUE(kztest::WaitFor([&] { return step == 1; })) << "the owner never took the events";
  ::send(k.client, "0123456789", 10, 0);
  ASSERT_TRUE(kztest::WaitFor([&] { return step == 2; }, std::chrono::seconds(60))) << "the owner never emptied the socket";
  ::send(k.client, "abcde", 5, 0);
  ::close(k.client);
  k.client = -1;
  EXPECT_TRUE(os::join(p, 60'000'000));
  const uint32_t data = inet::kEvData;
  EXPECT_EQ(seen, (std::vector<uint32_t>{data, 4, data, 4, data, 2, 0, data, 3, data, 2, inet::kEvClosed, 0}));
  k.Close();
}

// Data told and not yet read, then the connection ends both ways: the hang-up must not tell the
// data again and again (the watcher would spin and flood the owner).
TEST_F(Inet, AHangUpOverUnreadDataTellsNoMoreUntilTheRead) {
  BootWithHostPickedPorts();
  Connection k = Connect(4003);
  ASSERT_TRUE(k.Up());
  int conn = k.conn;
  std::atomic<bool> ready{false}, told{false}, hungUp{false};
  std::vector<uint32_t> seen;
  os::Pid p = sim::Spawn([&] {
    TakeEvents(conn, inet::kSoEvents);
    ready = true;
    seen.push_back(NextSignal(5000));   // data
    told = true;
    while (!hungUp) os::delay(1);
    os::delay(200);
    int extra = 0;
    while (NextSignal(0) != 0) ++extra;
    seen.push_back(uint32_t(extra));   // nothing more while the data waits
    char buf[8];
    seen.push_back(uint32_t(inet::recv(conn, buf, sizeof buf)));
    seen.push_back(NextSignal(5000));   // now the end
  }, 15, "owner");
  ASSERT_TRUE(kztest::WaitFor([&] { return bool(ready); })) << "the owner never took the events";
  ::send(k.client, "abc", 3, 0);
  ASSERT_TRUE(kztest::WaitFor([&] { return bool(told); })) << "the data was never told";
  ::close(k.client);
  k.client = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  inet::shutdown(conn, inet::kShutWrite);   // both ways shut: the host reports a hang-up
  hungUp = true;
  EXPECT_TRUE(os::join(p, 10'000'000));
  EXPECT_EQ(seen, (std::vector<uint32_t>{inet::kEvData, 0, 3, inet::kEvClosed}));
  k.Close();
}
