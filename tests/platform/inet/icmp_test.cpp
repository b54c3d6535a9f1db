// ICMP echo for raw sockets: replies come back as whole IPv4 packets, from the simulated
// responder as it is told, or from the host's datagram socket where the host allows one.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "inet/icmp.h"
#include "inet/inet.h"
#include "kernel/os.h"
#include "support/sim.h"

namespace {

namespace icmp = inet::icmp;
using Bytes = std::vector<uint8_t>;

// Builds a 64-byte echo request: an 8-byte header, then 56 data bytes that each hold their own
// offset, so a shifted or cut echo would not compare equal.
Bytes Echo(uint16_t id, uint16_t seq) {
  Bytes m(64, 0);
  m[0] = 8;
  m[4] = uint8_t(id >> 8);
  m[5] = uint8_t(id);
  m[6] = uint8_t(seq >> 8);
  m[7] = uint8_t(seq);
  for (size_t i = 8; i < m.size(); ++i) m[i] = uint8_t(i);
  // The sum is taken while bytes 2 and 3 are still zero. With the result stored there, high byte
  // first, a sum over the whole message gives 0, which the tests use to check replies.
  const uint16_t c = icmp::checksum(m.data(), m.size());
  m[2] = uint8_t(c >> 8);
  m[3] = uint8_t(c);
  return m;
}

// The mode and the responder's settings are not tied to a socket, so they are set before each test
// and put back after it; otherwise one test's silent or late addresses would carry over into the
// next.
class Icmp : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    icmp::set_mode(icmp::Mode::kSimulated);
    icmp::reset_responder();
  }
  void TearDown() override {
    icmp::reset_responder();
    icmp::set_mode(icmp::Mode::kAuto);
    sim::Sim::TearDown();
  }
  // Everything waiting on the socket now.
  static std::vector<Bytes> Drain(int s, std::vector<uint32_t>* from = nullptr) {
    // The socket must be non-blocking: only a failing read ends the loop, so a blocking one would
    // wait here once the queue is empty. Sender addresses are appended to `from`, which is not
    // cleared first.
    std::vector<Bytes> out;
    for (;;) {
      Bytes b(256);
      inet::Addr a;
      const long n = inet::recvfrom(s, b.data(), b.size(), 0, &a);
      if (n < 0) break;
      b.resize(size_t(n));
      out.push_back(b);
      if (from != nullptr) from->push_back(a.ip);
    }
    return out;
  }
};

TEST_F(Icmp, TheResponderAnswersWithAnIpPacketAndAKnownHeader) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    const int s = inet::socket(inet::kRawIcmp);
    ASSERT_GE(s, 0);
    ASSERT_EQ(inet::set_nonblocking(s, true), 0);
    EXPECT_EQ(inet::setsockopt(s, inet::kSolSocket, inet::kSoRcvBuf, 49152), 0);
    const Bytes req = Echo(0x4A60, 7);
    EXPECT_EQ(inet::sendto(s, req.data(), req.size(), 0, inet::Addr{0x0A000001u, 0}), 64);
    std::vector<uint32_t> from;
    const auto got = Drain(s, &from);
    ASSERT_EQ(got.size(), 1u);
    const Bytes& p = got[0];
    // 20 bytes of IPv4 header and the 64 of the message.
    ASSERT_EQ(p.size(), 84u);
    // Version 4 and a header of 5 words of 4 bytes, 20 in all; the 1 in byte 9 is the protocol
    // number of ICMP.
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(p[9], 1);
    EXPECT_EQ(icmp::checksum(p.data(), 20), 0);
    EXPECT_EQ(from[0], 0x0A000001u);
    EXPECT_EQ((Bytes{p[12], p[13], p[14], p[15]}), (Bytes{10, 0, 0, 1}));
    // The echo of the request as a reply: type 0, the same identifier, sequence and data.
    Bytes reply(p.begin() + 20, p.end());
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(icmp::checksum(reply.data(), reply.size()), 0);
    // Compared from byte 4 on, since the type differs between request and reply and the checksum
    // with it.
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), req.begin() + 4));
    EXPECT_EQ(icmp::requests().size(), 1u);
    EXPECT_EQ(icmp::requests()[0].bytes, req);
    // Nothing more waits: a non-blocking read says so.
    Bytes b(256);
    EXPECT_EQ(inet::recvfrom(s, b.data(), b.size(), 0, nullptr), -1);
    EXPECT_EQ(inet::error(), inet::kEWOULDBLOCK);
    inet::close(s);
  }));
}

TEST_F(Icmp, EachAddressBehavesAsItIsTold) {
  const uint32_t kSilent = 0x0A000002u, kForeign = 0x0A000003u, kLate = 0x0A000004u, kOptions = 0x0A000005u;
  icmp::respond(kSilent, icmp::Reply::kSilent);
  icmp::respond(kForeign, icmp::Reply::kForeign);
  // The delay is in microseconds: 300 ms, so nothing has come after the 200 ms wait below, and the
  // reply is there after 150 more.
  icmp::respond(kLate, icmp::Behaviour{icmp::Reply::kLate, 300'000, 0});
  // Two words of IP options lengthen the header to 7 words: the first byte becomes 0x47 and the
  // packet 28 + 64 = 92 bytes.
  icmp::respond(kOptions, icmp::Behaviour{icmp::Reply::kAnswer, 0, 2});
  ASSERT_TRUE(sim::RunInProcess([&] {
    const int s = inet::socket(inet::kRawIcmp);
    inet::set_nonblocking(s, true);
    for (uint32_t a : {kSilent, kForeign, kLate, kOptions}) {
      const Bytes req = Echo(0x4A60, uint16_t(a));
      inet::sendto(s, req.data(), req.size(), 0, inet::Addr{a, 0});
    }
    std::vector<uint32_t> from;
    auto got = Drain(s, &from);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(from, (std::vector<uint32_t>{kForeign, kOptions}));
    // The foreign reply carries an identifier other than the 0x4A60 sent, so a caller has to
    // compare it to tell its own replies.
    EXPECT_EQ(got[0][20 + 4] << 8 | got[0][20 + 5], 0x4A61);
    EXPECT_EQ(got[1][0], 0x47);
    EXPECT_EQ(got[1].size(), 92u);
    // The late one comes once its time has passed.
    os::delay(200);
    EXPECT_TRUE(Drain(s).empty());
    os::delay(150);
    // Drain appends, so the two earlier senders must go before from[0] can be the late one.
    from.clear();
    got = Drain(s, &from);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(from[0], kLate);
    inet::close(s);
  }));
}

TEST_F(Icmp, InjectedPacketsReachEverySimulatedSocketAndNoHostAddressBinds) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    const int s1 = inet::socket(inet::kRawIcmp), s2 = inet::socket(inet::kRawIcmp);
    inet::set_nonblocking(s1, true);
    inet::set_nonblocking(s2, true);
    icmp::inject(icmp::ipv4_packet(0x0A0000FFu, Echo(1, 2)));
    EXPECT_EQ(Drain(s1).size(), 1u);
    EXPECT_EQ(Drain(s2).size(), 1u);
    EXPECT_EQ(inet::bind(s1, inet::Addr{0xC0A8FFFDu, 0}), -1);
    EXPECT_EQ(inet::error(), inet::kEADDRNOTAVAIL);
    EXPECT_EQ(inet::bind(s2, inet::Addr{inet::kAny, 0}), 0);
    inet::close(s1);
    inet::close(s2);
    // A closed socket gets nothing more.
    icmp::inject(icmp::ipv4_packet(0x0A0000FFu, Echo(1, 2)));
    EXPECT_FALSE(icmp::owns(s1));
  }));
}

TEST_F(Icmp, TheRequestRecordStaysBounded) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    const int s = inet::socket(inet::kRawIcmp);
    inet::set_nonblocking(s, true);
    icmp::respond(0x0A000001u, icmp::Reply::kSilent);
    const Bytes req = Echo(0x4A60, 1);
    // Requests are recorded though their address stays silent, and the silence keeps unread
    // replies from piling up on the socket.
    for (size_t i = 0; i < icmp::kKeptRequests + 50; ++i) inet::sendto(s, req.data(), req.size(), 0, inet::Addr{0x0A000001u, 0});
    EXPECT_EQ(icmp::requests().size(), icmp::kKeptRequests);
    inet::close(s);
  }));
}

// Where the host offers ICMP datagram sockets, a ping of the loopback address comes back with the
// identifier the firmware wrote, behind an IPv4 header.
TEST_F(Icmp, TheHostAnswersThroughItsDatagramSocketWhereAllowed) {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (probe < 0) GTEST_SKIP() << "the host gives no ICMP datagram sockets";
  ::close(probe);
  // SetUp chose the simulated responder; the mode must change before the socket is made.
  icmp::set_mode(icmp::Mode::kAuto);
  ASSERT_TRUE(sim::RunInProcess([&] {
    const int s = inet::socket(inet::kRawIcmp);
    ASSERT_GE(s, 0);
    const Bytes req = Echo(0x4A60, 3);
    EXPECT_EQ(inet::sendto(s, req.data(), req.size(), 0, inet::Addr{inet::kLoopback, 0}), 64);
    // This socket is left blocking, so the bounded wait comes first: a lost reply fails the test
    // after 2 s instead of hanging the read.
    ASSERT_EQ(inet::wait_readable(s, 2000), 1);
    Bytes b(256);
    inet::Addr from;
    const long n = inet::recvfrom(s, b.data(), b.size(), 0, &from);
    ASSERT_EQ(n, 84);
    EXPECT_EQ(from.ip, inet::kLoopback);
    EXPECT_EQ(b[0], 0x45);
    EXPECT_EQ(b[20], 0);
    // Linux puts its own identifier into requests sent through such a socket, so the written one
    // has to be restored in the reply, with a checksum that still fits.
    EXPECT_EQ(b[24] << 8 | b[25], 0x4A60);
    EXPECT_EQ(icmp::checksum(b.data() + 20, 64), 0);
    // The host's socket: the responder saw nothing.
    EXPECT_TRUE(icmp::requests().empty());
    inet::close(s);
  }));
}

}  // namespace
