// The link master's table against the links' tasks, in real time: a stop reply that no link's
// transmit task sent, a link stopped by another component of the node, an open that fails after it
// opened sockets, and opens at once after the master's own stop.
#include <dirent.h>

#include "linkfixture.h"

namespace linkinside {

using namespace linktest;

using LinkTable = LinkSim;

// The links the master lists as open, in table order.
std::vector<uint32_t> OpenLinks(Peer& p) {
  Got g;
  if (!p.Request(kMaster, 0, kSvcGet, 0x02100003, g)) return {0xDEAD};
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < Word(g.data, 3); ++i) out.push_back(Word(g.data, 5 + i));
  return out;
}

// A datagram to the server link at `port` (the firmware's) reaches the peer as that link's frame.
bool Carries(Peer& p, uint32_t link, uint32_t port, uint8_t seed) {
  uint16_t own = 0;
  int u = HostUdp(own);
  HostSendTo(u, inet::host_port(uint16_t(port)), Frame(24, seed));
  ::close(u);
  Got g;
  return p.WaitFor([&](const Got& x) { return x.h.w[kHdObject] == 0x4711 && x.data == Frame(24, seed); }, g) &&
         g.h.w[kHdSrcCpt] == link;
}

// Polls pred inside a process (the processor passes on at each pause) for up to 30 s.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    os::delay(10);
  }
  return pred();
}

std::size_t Descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Whether the host can bind the loopback port itself: nothing of the receiver holds it.
bool PortFree(int type, uint32_t port) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(inet::host_port(uint16_t(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

void SendStopReply(uint32_t srcNa, uint32_t link, uint32_t inv) {
  korvotest::Send(link, kNaLocal, kMaster, 1, 12, 0, {}, inv, srcNa);
}

// A message in the shape of a link's stop reply that the link's transmit task did not send (a
// component of the node or a client naming the link as its sender) closes nothing: the link stays
// open in the table, carries its datagrams and closes as usual.
TEST_F(LinkTable, AStopReplyIsTakenOnlyFromTheLinksOwnTransmitTask) {
  Run([&](Peer& p) {
    uint32_t link = p.Open(OpenRecord(0, 0, 7201, 2, ToPeer()));
    ASSERT_EQ(link, kMaster + 1);
    const struct {
      uint32_t na;
      const char* what;
    } senders[] = {{kNaLocal, "this node"}, {kNaParent, "the parent"}, {0x42, "a node address"}};
    uint8_t seed = 1;
    for (const auto& s : senders) {
      SCOPED_TRACE(s.what);
      for (uint32_t inv : {0u, 9u}) SendStopReply(s.na, link, inv);
      EXPECT_EQ(OpenLinks(p), std::vector<uint32_t>{link});
      EXPECT_TRUE(Carries(p, link, 7201, seed++));
    }
    EXPECT_TRUE(Logged(ReadLog(), kMaster, kTsdNotOpen)) << "the refused replies are logged";
    EXPECT_EQ(p.Close(link), 0u);
    EXPECT_EQ(OpenLinks(p), std::vector<uint32_t>{});
    ASSERT_EQ(p.Open(OpenRecord(0, 0, 7202, 2, ToPeer())), link) << "the link opens again";
    EXPECT_TRUE(Carries(p, link, 7202, 9));
    EXPECT_EQ(p.Close(link), 0u);
  });
}

// A link stopped by a component of the node other than the master tells the master too: the
// link is closed in the table and opens again, and is not left open for good with stopped tasks.
TEST_F(LinkTable, ALinkStoppedByAnotherComponentOfTheNodeIsClosedInTheTable) {
  Run([&](Peer& p) {
    uint32_t link = p.Open(OpenRecord(0, 0, 7203, 2, ToPeer()));
    ASSERT_EQ(link, kMaster + 1);
    Got g;
    ASSERT_TRUE(p.Request(link, 1, kSvcStop, 0, g));
    EXPECT_EQ(g.h.w[kHdService], 12u);
    EXPECT_EQ(g.h.w[kHdGroup], 0u);
    EXPECT_TRUE(Eventually([&] { return OpenLinks(p).empty(); })) << "the link is still listed as open";
    EXPECT_TRUE(PortFree(SOCK_DGRAM, 7203));
    ASSERT_EQ(p.Open(OpenRecord(0, 0, 7203, 2, ToPeer())), link);
    EXPECT_TRUE(Carries(p, link, 7203, 3));
    EXPECT_EQ(p.Close(link), 0u);
  });
}

// An open that fails after it opened the link's socket (an announcement of the transmit task that
// was left over) leaves nothing: the socket is closed, a connection it made is ended, the link is
// free, the same port opens again at once, and the process holds as many descriptors as before.
TEST_F(LinkTable, AnOpenThatFailsLeavesNothingOpen) {
  Run([&](Peer& p) {
    uint16_t hp = 0;
    int ls = HostListen(hp);
    uint16_t up = 0;
    int u = HostUdp(up);
    const struct {
      const char* what;
      std::vector<uint8_t> rec;
      int type;
      uint32_t port;
    } cases[] = {
        {"UDP server", OpenRecord(0, 0, 7204, 2, ToPeer()), SOCK_DGRAM, 7204},
        {"TCP server", OpenRecord(0, 0, 7205, 1, ToPeer()), SOCK_STREAM, 7205},
        {"TCP client", OpenRecord(1, inet::kLoopback, hp, 1, ToPeer()), 0, 0},
        {"UDP client", OpenRecord(1, inet::kLoopback, up, 2, ToPeer()), 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::size_t before = Descriptors();
      os::send(os::alloc(4, kTslSigAnnounce), TSL_Master()->pid);
      uint32_t err = 0;
      EXPECT_EQ(p.Open(c.rec, &err), 0u);
      EXPECT_EQ(err, kTslStaleAnnounce);
      if (c.rec[7] == 1 && c.rec[19] == 1) {   // a TCP client: its connection is ended
        int a = HostAccept(ls);
        ASSERT_GE(a, 0);
        EXPECT_TRUE(HostRecv(a, 1, 5000).empty()) << "the connection is closed";
        ::close(a);
      }
      EXPECT_EQ(Descriptors(), before);
      EXPECT_EQ(OpenLinks(p), std::vector<uint32_t>{});
      if (c.port != 0) {
        EXPECT_TRUE(PortFree(c.type, c.port));
      }
      uint32_t link = p.Open(c.rec, &err);
      ASSERT_EQ(link, kMaster + 1) << std::hex << err;
      if (c.type == SOCK_DGRAM) {
        EXPECT_TRUE(Carries(p, link, c.port, 5));
      }
      if (c.rec[7] == 1 && c.rec[19] == 1) ::close(HostAccept(ls));
      uint32_t closed = p.Close(link);
      EXPECT_TRUE(closed == 0 || closed == kTslNeverConnected) << std::hex << closed;
    }
    ::close(ls);
    ::close(u);
  });
}

// An open whose transmit task never announces itself (here: it is gone) fails after 5 s with
// 0x0210041B and frees what it opened: every such open leaves the descriptors as they were and
// the port free, however often it is tried.
TEST_F(LinkTable, AnOpenWithoutItsTransmitTaskFreesItsSocket) {
  Run([&](Peer& p) {
    os::kill_proc(TSL_Master()->table[0].link->ss->txPid);
    os::delay(10);
    const std::size_t before = Descriptors();
    for (int i = 0; i < 2; ++i) {
      uint32_t err = 0;
      EXPECT_EQ(p.Open(OpenRecord(0, 0, 7206, 2, ToPeer()), &err), 0u);
      EXPECT_EQ(err, kTslNoAnnounce);
      EXPECT_EQ(Descriptors(), before) << "open " << i;
      EXPECT_TRUE(PortFree(SOCK_DGRAM, 7206)) << "open " << i;
      EXPECT_EQ(OpenLinks(p), std::vector<uint32_t>{});
    }
  });
}

// The master's own stop stops the open links; when the next session begins at once, links still
// on their way to stopping stay open until their replies come: an open then takes another link
// or is refused for want of one, never a stopping link, and every link it opens carries its own
// datagrams. Once they have stopped, all five open.
TEST_F(LinkTable, OpensAtOnceAfterTheMastersStopTakeNoLinkStillStopping) {
  Run([&](Peer& p) {
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(p.Open(OpenRecord(0, 0, 7210 + i, 2, ToPeer())), kMaster + 1 + i);
    Got g;
    ASSERT_TRUE(p.Request(kMaster, 1, kSvcStop, 0, g));
    BS_NotifySessionEnd();
    std::vector<std::pair<uint32_t, uint32_t>> opened;   // link, port
    for (uint32_t i = 0; i < 3; ++i) {
      uint32_t err = 0;
      uint32_t link = p.Open(OpenRecord(0, 0, 7220 + i, 2, ToPeer()), &err);
      if (link != 0)
        opened.emplace_back(link, 7220 + i);
      else
        EXPECT_EQ(err, kTsdNoFreeLink) << "open " << i;
    }
    uint8_t seed = 20;
    for (const auto& [link, port] : opened) EXPECT_TRUE(Carries(p, link, port, seed++)) << link;
    for (const auto& [link, port] : opened) EXPECT_EQ(p.Close(link), 0u) << link;
    EXPECT_TRUE(Eventually([&] { return OpenLinks(p).empty(); })) << "links left open";
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(p.Open(OpenRecord(0, 0, 7230 + i, 2, ToPeer())), kMaster + 1 + i);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(p.Close(kMaster + 1 + i), 0u);
  });
}

}  // namespace linkinside
