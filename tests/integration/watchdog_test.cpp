// The whole receiver: a UDP destination registered over SCPI stops getting datagrams while its
// address does not answer pings, and gets them again once it does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "Startup/startup.h"
#include "board/board.h"
#include "database/container/datacontainer.h"
#include "debug/testio.h"
#include "devices/population.h"
#include "inet/icmp.h"
#include "inet/inet.h"
#include "kernel/os.h"
#include "modimage/modimages.h"
#include "scene/scene.h"
#include "serial/sccuart.h"
#include "support/sim.h"
#include "support/udpbind.h"

namespace {

namespace icmp = inet::icmp;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kQuiet = 0x7F000002u;  // 127.0.0.2

class WholeReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    icmp::set_mode(icmp::Mode::kSimulated);
    icmp::reset_responder();
    inet::Config ic;
    ic.ephemeralPorts = true;
    ic.quiet = true;
    inet::configure(ic);
    serial::Config sc;
    ASSERT_EQ(serial::configure(sc), "");
    os::Config kc;
    kc.virtualTime = true;
    kc.quiet = true;
    kc.keepBuffersAtShutdown = true;
    os::boot(kc);
    board::init();
    m_Devices.Attach();
    for (uint32_t i = 0; i < modimage::kImageCount; ++i)
      if (auto* part = m_Devices.Module(int(modimage::kImages[i].slot)))
        part->Load(modimage::kImages[i].data, modimage::kImages[i].length);
    m_Devices.PlugIfDsp(&scene::Current());
    std::vector<uint32_t> pids(count_blocks_size);
    create_children(pids.data(), pids.size());
    // Time runs on whenever the receiver waits, for the sockets this test talks over.
    os::free_run(true);
    ASSERT_TRUE(os::run_until([] { return inet::host_port(5555) != 0; }, 120'000'000));
  }
  void TearDown() override {
    if (m_nScpi >= 0) ::close(m_nScpi);
    os::shutdown();
    serial::reset();
    inet::reset();
    m_Devices.Detach();
    board::reset();
    icmp::reset_responder();
    icmp::set_mode(icmp::Mode::kAuto);
  }

  // One SCPI line; the reply line for a query.
  std::string Scpi(const std::string& line) {
    if (m_nScpi < 0) {
      m_nScpi = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(inet::host_port(5555));
      if (::connect(m_nScpi, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
    }
    const std::string l = line + "\n";
    if (::send(m_nScpi, l.data(), l.size(), MSG_NOSIGNAL) != ssize_t(l.size())) return "not sent";
    if (line.find('?') == std::string::npos) return "";
    std::string reply;
    char c = 0;
    pollfd p{m_nScpi, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::recv(m_nScpi, &c, 1, 0) == 1 && c != '\n')
      if (c != '\r') reply += c;
    return reply;
  }

  devices::BoardDevices m_Devices;
  int m_nScpi = -1;
};

// A UDP receiver on 127.0.0.2.
struct CDestination {
  CDestination() { m_nFd = kztest::BindUdp(kQuiet, &m_usPort); }
  ~CDestination() { ::close(m_nFd); }
  // Datagrams that came within ms, counted until there are `enough`.
  int Count(int ms, int enough = INT_MAX) {
    int n = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char b[70000];
    for (;;) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{m_nFd, POLLIN, 0};
      if (n >= enough || left <= 0 || ::poll(&p, 1, left) <= 0) return n;
      while (::recv(m_nFd, b, sizeof b, MSG_DONTWAIT) > 0) ++n;
    }
  }
  // Takes what comes until nothing has come for quietMs; false when it still flows after limitMs.
  bool FallsQuiet(int quietMs, int limitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Count(quietMs) > 0)
      if (Clock::now() > end) return false;
    return true;
  }
  int m_nFd;
  uint16_t m_usPort;
};

size_t RequestsTo(uint32_t ip) {
  size_t n = 0;
  for (const auto& r : icmp::requests()) n += r.ip == ip ? 1 : 0;
  return n;
}

// Waits in real time until fn holds.
bool Eventually(const std::function<bool()>& fn, int ms = 60000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!fn()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One boot per test program: the receiver's objects live for the whole run.
TEST_F(WholeReceiver, TraceServerFromModuleStorageAndDestinationsThatFallSilent) {
  // The debug terminal's address is the one stored in the processor board's module at start-up,
  // and the element shows it.
  uint32_t ulElement = 1;
  ASSERT_TRUE(sim::RunInProcess([&] { ulElement = DataContainer.getIPTraceServer(); }));
  EXPECT_EQ(ulElement, CTestIO::GetIPTraceServer());

  // A UDP destination that stops answering pings stops getting datagrams until it answers.
  CDestination d;
  const std::string dest = "\"127.0.0.2\"," + std::to_string(d.m_usPort);
  EXPECT_EQ(Scpi("SYST:COMM:LAN:PING?"), "1");
  Scpi("OUTP:SQU OFF");
  Scpi("FREQ 433.92 MHz");
  Scpi("SYST:AUD:REM:MODE 1");
  EXPECT_EQ(Scpi("SYST:ERR?"), "0,\"No error\"");
  Scpi("TRAC:UDP:TAG " + dest + ",AUD");
  EXPECT_EQ(Scpi("SYST:ERR?"), "0,\"No error\"");
  ASSERT_GT(d.Count(30'000, 1), 0) << "no datagram came";
  // Silent: after four unanswered requests the output stops.
  icmp::respond(kQuiet, icmp::Reply::kSilent);
  const size_t n0 = RequestsTo(kQuiet);
  ASSERT_TRUE(Eventually([&] { return RequestsTo(kQuiet) >= n0 + 5; }));
  EXPECT_TRUE(d.FallsQuiet(200, 30'000)) << "the output did not stop";   // what was on its way
  EXPECT_EQ(d.Count(500), 0);
  // It answers again: the output resumes.
  icmp::respond(kQuiet, icmp::Reply::kAnswer);
  const size_t n1 = RequestsTo(kQuiet);
  ASSERT_TRUE(Eventually([&] { return RequestsTo(kQuiet) >= n1 + 2; }));
  EXPECT_GT(d.Count(30'000, 1), 0) << "the output did not resume";
}

}  // namespace
