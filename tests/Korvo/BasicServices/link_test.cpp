// The link driver in real time: links in each socket mode against host sockets, the master's
// commands, the transmit filter and flow control, frame resynchronisation and UDP joining.
#include "linkfixture.h"

#include "Korvo/OS/cst.h"

namespace {

using namespace linktest;

bool IsNotify(const Got& g, uint32_t obj) { return g.h.w[kHdObject] == obj && g.h.w[kHdService] == kSvcNotify; }

// Sends a message to a link from the peer.
void ToLink(uint32_t link, const std::vector<uint8_t>& data, uint32_t obj = 0x1234, uint32_t w10 = kEnd,
            uint32_t svc = kSvcNotify, uint32_t w9 = 0, uint32_t group = 0) {
  typKOS_MSG_MEM_REF ref{};
  ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, uint32_t(data.size()), 0, 0), 0u);
  if (!data.empty()) std::memcpy(ref.data, data.data(), data.size());
  Hdr h{{kNaLocal, link, kNaLocal, kPeer, 0, 0, obj, group, svc, w9, w10}};
  ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, 0, 0, 0), 0u);
}

std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

using LinkRealTime = LinkSim;

TEST_F(LinkRealTime, ServerTcpLinkSendsDataAndAcknowledgesFlowControl) {
  Run([&](Peer& p) {
    uint32_t link = p.Open(OpenRecord(0, 0, 7101, 1, ToPeer()));
    ASSERT_EQ(link, kMaster + 1);
    uint16_t port = inet::host_port(7101);
    ASSERT_NE(port, 0);
    int c = HostConnect(port);
    ASSERT_GE(c, 0);
    Got g;
    ASSERT_TRUE(p.WaitFor([](const Got& x) { return IsNotify(x, 0x02100002); }, g));
    EXPECT_EQ(g.h.w[kHdSrcCpt], link);
    EXPECT_EQ(g.data, Words({0, 0, 7101, 1}));
    // flow-controlled packets 0..5, then the closing packet
    std::string expect;
    for (uint32_t n = 0; n < 6; ++n) {
      std::string s = "packet " + std::to_string(n) + ";";
      expect += s;
      ToLink(link, Bytes(s.c_str()), kStcpObject, n, kSvcNotify, 9, 0x33);
    }
    ToLink(link, Bytes("end"), kStcpObject, kEnd, kSvcStop, 9, 0x33);
    expect += "end";
    std::vector<uint8_t> got = HostRecv(c, expect.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), expect);
    // packets 0, 1 and 5 and the closing packet, and no more
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{9, 4}, {9, 4}, {9, 4}, {12, 0}};
    std::vector<std::pair<uint32_t, uint32_t>> acks;   // service, data words
    auto isAck = [](const Got& x) { return x.h.w[kHdObject] == kStcpAck; };
    while (p.WaitFor(isAck, g, acks.size() < want.size() ? 30'000'000 : 500'000)) {
      EXPECT_EQ(g.h.w[kHdGroup], 0x33u);
      EXPECT_EQ(g.h.w[kHdInvoke], 9u);
      acks.push_back({g.h.w[kHdService], g.data.empty() ? 0 : Word(g.data, 0)});
    }
    EXPECT_EQ(acks, want);
    // a packet out of sequence once a transfer runs is not sent
    ToLink(link, Bytes("zero"), kStcpObject, 0);
    ToLink(link, Bytes("three"), kStcpObject, 3);
    ToLink(link, Bytes("one"), kStcpObject, 1);
    got = HostRecv(c, 7);
    EXPECT_EQ(std::string(got.begin(), got.end()), "zeroone");
    EXPECT_EQ(p.Close(link), 0u);
    ::close(c);
  });
}

// Frames into a TCP client link arrive as messages with the route's words, numbered by its mode.
TEST_F(LinkRealTime, ClientTcpLinkNumbersFramesByMode) {
  struct Case {
    uint32_t mode, budget;
    std::vector<std::pair<uint32_t, uint32_t>> words;   // w9, w10 of three frames
  };
  // Frames of 24 bytes; a budget of 48 makes the second frame the last.
  const Case cases[] = {
      {0, 0, {{5, 8}, {5, 8}, {5, 8}}},                 // counter 1, counter 2 + 1
      {1, 0, {{0, 7}, {1, 7}, {2, 7}}},
      {2, 48, {{5, 0}, {5, kEnd}}},
      {3, 48, {{5, 0}, {5, 0x80000001u}}},
  };
  Run([&](Peer& p) {
    for (const Case& tc : cases) {
      uint16_t hp = 0;
      int ls = HostListen(hp);
      uint32_t link = p.Open(OpenRecord(1, inet::kLoopback, hp, 1, ToPeer(tc.mode, 5, 7), tc.budget));
      ASSERT_NE(link, 0u) << tc.mode;
      int c = HostAccept(ls);
      ASSERT_GE(c, 0);
      Got g;
      ASSERT_TRUE(p.WaitFor([](const Got& x) { return IsNotify(x, 0x02100002); }, g));
      EXPECT_EQ(g.data, Words({1, inet::kLoopback, hp, 1}));
      for (uint8_t i = 0; i < 3; ++i) HostSend(c, Frame(24, i));
      for (std::size_t i = 0; i < tc.words.size(); ++i) {
        ASSERT_TRUE(p.WaitFor([](const Got& x) { return x.h.w[kHdObject] == 0x4711; }, g)) << tc.mode << " " << i;
        EXPECT_EQ(g.h.w[kHdSrcCpt], link);
        EXPECT_EQ(g.h.w[kHdGroup], 0x22u);
        EXPECT_EQ(g.h.w[kHdService], kSvcNotify);
        EXPECT_EQ(g.data, Frame(24, uint8_t(i)));
        EXPECT_EQ(g.h.w[kHdInvoke], tc.words[i].first) << tc.mode << " " << i;
        EXPECT_EQ(g.h.w[kHdEnd], tc.words[i].second) << tc.mode << " " << i;
      }
      // past the budget nothing more arrives
      if (tc.budget) {
        EXPECT_FALSE(p.WaitFor([](const Got& x) { return x.h.w[kHdObject] == 0x4711; }, g, 300'000));
      }
      EXPECT_EQ(p.Close(link), 0u);
      ::close(c);
      ::close(ls);
    }
  });
}

// A head with length word 5 costs that head; after a bad sync word the search goes byte by byte,
// and FB FB 74 65 72 is not taken as a start.
TEST_F(LinkRealTime, ClientTcpLinkResynchronises) {
  Run([&](Peer& p) {
    uint16_t hp = 0;
    int ls = HostListen(hp);
    uint32_t link = p.Open(OpenRecord(1, inet::kLoopback, hp, 1, ToPeer()));
    ASSERT_NE(link, 0u);
    int c = HostAccept(ls);
    ASSERT_GE(c, 0);
    std::vector<uint8_t> s = Words({kTslSync, 5});   // too short: only the head is taken
    std::vector<uint8_t> f1 = Frame(32, 1);
    s.insert(s.end(), f1.begin(), f1.end());
    s.insert(s.end(), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});   // bad sync word: byte-wise search
    std::vector<uint8_t> missed = {0xFB, 0xFB, 0x74, 0x65, 0x72, 0, 0, 0, 6};
    s.insert(s.end(), missed.begin(), missed.end());
    std::vector<uint8_t> f2 = Frame(28, 2);
    s.insert(s.end(), f2.begin(), f2.end());
    std::vector<uint8_t> tooLong = Words({kTslSync, 16251});   // 65004 bytes: searched past
    s.insert(s.end(), tooLong.begin(), tooLong.end());
    std::vector<uint8_t> f3 = Frame(24, 3);
    s.insert(s.end(), f3.begin(), f3.end());
    HostSend(c, s);
    Got g;
    for (const auto& want : {f1, f2, f3}) {
      ASSERT_TRUE(p.WaitFor([](const Got& x) { return x.h.w[kHdObject] == 0x4711; }, g));
      EXPECT_EQ(g.data, want);
    }
    EXPECT_FALSE(p.WaitFor([](const Got& x) { return x.h.w[kHdObject] == 0x4711; }, g, 200'000));
    // the peer's end puts the link in error; the close still ends it cleanly
    ::close(c);
    EXPECT_EQ(p.Close(link), 0u);
    ::close(ls);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(Logged(log, kMaster + 1, kTslMinFrame));
    EXPECT_TRUE(Logged(log, kMaster + 1, kTslMaxFrame));
  });
}

TEST_F(LinkRealTime, UdpServerLinkTakesMatchingDatagramsUntilOneMismatches) {
  Run([&](Peer& p) {
    uint32_t link = p.Open(OpenRecord(0, 0, 7102, 2, ToPeer()));
    ASSERT_NE(link, 0u);
    uint16_t port = inet::host_port(7102);
    ASSERT_NE(port, 0);
    uint16_t own = 0;
    int u = HostUdp(own);
    HostSendTo(u, port, Frame(40, 1));
    Got g;
    ASSERT_TRUE(p.WaitFor([](const Got& x) { return x.h.w[kHdObject] == 0x4711; }, g));
    EXPECT_EQ(g.data, Frame(40, 1));
    EXPECT_EQ(g.h.w[kHdEnd], 0u) << "counter 2 itself";
    std::vector<uint8_t> bad = Frame(40, 2);
    bad.resize(44);   // the length word says 40
    HostSendTo(u, port, bad);
    os::delay(50);
    HostSendTo(u, port, Frame(40, 3));
    EXPECT_FALSE(p.WaitFor([](const Got& x) { return x.h.w[kHdObject] == 0x4711; }, g, 300'000));
    EXPECT_EQ(p.Close(link), 0u);
    // opened again, the link reads again
    link = p.Open(OpenRecord(0, 0, 7102, 2, ToPeer()));
    ASSERT_NE(link, 0u);
    port = inet::host_port(7102);
    HostSendTo(u, port, Frame(24, 4));
    ASSERT_TRUE(p.WaitFor([](const Got& x) { return x.h.w[kHdObject] == 0x4711; }, g));
    EXPECT_EQ(g.data, Frame(24, 4));
    EXPECT_EQ(p.Close(link), 0u);
    ::close(u);
  });
}

// Parts join into one datagram of exactly their length; an overflowing datagram is dropped whole
// and the link goes on.
TEST_F(LinkRealTime, UdpClientLinkJoinsPartsExactly) {
  Run([&](Peer& p) {
    uint16_t hp = 0;
    int u = HostUdp(hp);
    uint32_t link = p.Open(OpenRecord(1, inet::kLoopback, hp, 2, ToPeer()));
    ASSERT_NE(link, 0u);
    Got g;
    ASSERT_TRUE(p.WaitFor([](const Got& x) { return IsNotify(x, 0x02100002); }, g));
    ToLink(link, Bytes("abcde"), 0x1234, 0);
    ToLink(link, Bytes("fghijkl"), 0x1234, 1);
    ToLink(link, Bytes("mno"), 0x1234, kEnd);
    std::vector<uint8_t> d = HostRecvDatagram(u);
    EXPECT_EQ(std::string(d.begin(), d.end()), "abcdefghijklmno");
    std::vector<uint8_t> big(30000, 0x5A);
    for (int i = 0; i < 3; ++i) ToLink(link, big, 0x1234, uint32_t(i));
    ToLink(link, Bytes("tail"), 0x1234, kEnd);
    EXPECT_TRUE(HostRecvDatagram(u, 300).empty()) << "the overflowing datagram is dropped";
    ToLink(link, Bytes("next"), 0x1234, kEnd);
    d = HostRecvDatagram(u);
    EXPECT_EQ(std::string(d.begin(), d.end()), "next");
    EXPECT_EQ(p.Close(link), 0u);
    ::close(u);
  });
}

TEST_F(LinkRealTime, MasterCommandsAndRefusals) {
  Run([&](Peer& p) {
    Got g;
    // link list with every link free
    ASSERT_TRUE(p.Request(kMaster, 0, kSvcGet, 0x02100003, g));
    EXPECT_EQ(g.data, Words({1, kTslTimeout, kTslTimeout, 0, 5, 131, 132, 133, 134, 135}));
    // short open record, no mode, foreign client address
    uint32_t err = 0;
    std::vector<uint8_t> rec = OpenRecord(0, 0, 7103, 1, ToPeer());
    rec.resize(100);
    EXPECT_EQ(p.Open(rec, &err), 0u);
    EXPECT_EQ(err, kTsdRefused);
    EXPECT_EQ(p.Open(OpenRecord(0, 0, 7103, 3, ToPeer()), &err), 0u);
    EXPECT_EQ(err, kTslNoMode);
    EXPECT_EQ(p.Open(OpenRecord(1, 0x0A010203, 7103, 1, ToPeer()), &err), 0u);
    EXPECT_EQ(err, kTsdRefused);
    // five server links, then the sixth is refused
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(p.Open(OpenRecord(0, 0, 7110 + i, 2, ToPeer())), kMaster + 1 + i);
    EXPECT_EQ(p.Open(OpenRecord(0, 0, 7120, 2, ToPeer()), &err), 0u);
    EXPECT_EQ(err, kTsdNoFreeLink);
    ASSERT_TRUE(p.Request(kMaster, 0, kSvcGet, 0x02100003, g));
    EXPECT_EQ(g.data, Words({1, kTslTimeout, kTslTimeout, 5, 0, 131, 132, 133, 134, 135}));
    // link status: the status record is not supported, common status is
    ASSERT_TRUE(p.Request(kMaster + 2, 0, kSvcGet, 0x02100005, g));
    EXPECT_EQ(g.h.w[kHdGroup], kTslNotSupported);
    ASSERT_TRUE(p.Request(kMaster + 2, 0, kSvcGet, 2, g));
    ASSERT_EQ(g.data.size(), 96u);
    EXPECT_EQ(Word(g.data, 3), kTslKindRunning);
    ASSERT_TRUE(p.Request(kMaster, 0, kSvcGet, 2, g));
    EXPECT_EQ(Word(g.data, 3), kTslKindStart);
    ASSERT_TRUE(p.Request(kMaster + 2, 0x02100003, kSvcAction, 0x02100001, g));
    EXPECT_EQ(g.h.w[kHdGroup], kTslNotSupported);
    ASSERT_TRUE(p.Request(kMaster, 0, 2, 0, g));
    EXPECT_EQ(g.h.w[kHdGroup], kTsdRefused);
    // close: an unknown link at once, the others as they stop
    EXPECT_EQ(p.Close(0x999), kTsdNotOpen);
    EXPECT_EQ(p.Close(kMaster + 3), 0u);
    ASSERT_TRUE(p.Request(kMaster, 0, kSvcGet, 0x02100003, g));
    EXPECT_EQ(g.data, Words({1, kTslTimeout, kTslTimeout, 4, 5, 131, 132, 134, 135, 133}));
    for (uint32_t c : {131u, 132u, 134u, 135u}) EXPECT_EQ(p.Close(c), 0u);
    // a TCP server that never had a client
    uint32_t link = p.Open(OpenRecord(0, 0, 7104, 1, ToPeer()));
    ASSERT_NE(link, 0u);
    EXPECT_EQ(p.Open(OpenRecord(0, 0, 7104, 1, ToPeer()), &err), 0u);
    EXPECT_EQ(err, kTslServerPortUsed);
    EXPECT_EQ(p.Close(link), kTslNeverConnected);
  });
}

// The master refuses a request with a service above 5 with a notification's service 6, never with
// a reply service that + 7 wraps into (0xFFFFFFF9 .. 0xFFFFFFFF), and goes on serving; a stop's 12
// that no link sent is no request and gets nothing.
TEST_F(LinkRealTime, MasterRefusesAServiceAboveFiveAsANotification) {
  Run([&](Peer& p) {
    const uint32_t services[] = {6, 7, 12, 0x7FFFFFFF, 0xFFFFFFF9, 0xFFFFFFFA, 0xFFFFFFFB,
                                 0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};
    uint32_t inv = 0x6600;
    for (uint32_t obj : {0u, 1u, 0x02100000u, 0x02100001u})
      for (uint32_t svc : services) {
        SCOPED_TRACE(testing::Message() << std::hex << obj << " service " << svc);
        korvotest::Send(kPeer, kNaLocal, kMaster, obj, svc, 0x02100000, Words({131}), ++inv);
        const bool stopped = obj == 1 && svc == 12;   // a link's answer to a stop
        Got g;
        const bool got = p.WaitFor([&](const Got& x) { return x.h.w[kHdInvoke] == inv; }, g,
                                   stopped ? 300'000 : 8'000'000);
        if (stopped) {
          EXPECT_FALSE(got);
          continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(g.h.w[kHdService], kSvcNotify);
        EXPECT_EQ(g.h.w[kHdGroup], kTsdRefused);
      }
    Got g;
    ASSERT_TRUE(p.Request(kMaster, 0, kSvcGet, 0x02100003, g)) << "the master still serves";
    EXPECT_EQ(g.data, Words({1, kTslTimeout, kTslTimeout, 0, 5, 131, 132, 133, 134, 135}));
  });
}

// The binary protocol's own port is no link's, server or client, TCP or UDP: nothing is opened.
TEST_F(LinkRealTime, TheProtocolPortIsNoLinkPort) {
  Run([&](Peer& p) {
    uint32_t err = 0;
    for (uint32_t transport : {1u, 2u}) {
      EXPECT_EQ(p.Open(OpenRecord(0, 0, kCstPort, transport, ToPeer()), &err), 0u) << transport;
      EXPECT_EQ(err, kTslServerPortUsed);
      EXPECT_EQ(p.Open(OpenRecord(1, inet::kLoopback, kCstPort, transport, ToPeer()), &err), 0u) << transport;
      EXPECT_EQ(err, kTslAddrPortUsed);
    }
    Got g;
    ASSERT_TRUE(p.Request(kMaster, 0, kSvcGet, 0x02100003, g));
    EXPECT_EQ(Word(g.data, 3), 0u) << "no link open";
    uint32_t link = p.Open(OpenRecord(0, 0, kCstPort + 1, 1, ToPeer()));
    ASSERT_NE(link, 0u) << "the next port is";
    EXPECT_EQ(p.Close(link), kTslNeverConnected);
    os::delay(20);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(Logged(log, kMaster + 1, kTslServerPortUsed));
    EXPECT_TRUE(Logged(log, kMaster + 1, kTslAddrPortUsed));
  });
}

// A TCP server link whose port the host holds: the bind's error is logged with the stack's error
// number (address in use), which a failed bind leaves as no pending error of the socket.
TEST_F(LinkRealTime, BindErrorCarriesTheStacksError) {
  uint16_t hp = 0;
  const int held = HostListen(hp);
  const inet::Config was = inet::config();
  inet::Config fixed = was;
  fixed.ephemeralPorts = false;   // the link binds the port asked for, which the host holds
  fixed.portOffset = 0;
  inet::configure(fixed);
  Run([&](Peer& p) {
    uint32_t err = 0;
    EXPECT_EQ(p.Open(OpenRecord(0, 0, hp, 1, ToPeer()), &err), 0u);
    EXPECT_EQ(err, kTslBind);
    os::delay(20);
    bool logged = false;
    for (const Fault& f : ReadLog()) logged |= f.text.find("Bind error code =0x30") != std::string::npos;
    EXPECT_TRUE(logged) << "no \"Bind error code =0x30\" (address in use) in the log";
  });
  inet::configure(was);
  ::close(held);
}

// A client link whose peer would be a server link of this node (the same transport, the address
// and host port where it is bound) is refused at its open, before it connects: the two would pass
// every frame round for ever. Another loopback address at that port is no socket of this node.
TEST_F(LinkRealTime, AClientLinkToAServerLinkOfThisNodeIsRefused) {
  struct Case {
    const char* what;
    uint32_t transport, port, addr, code;
  } cases[] = {{"TCP to the server's address", 1, 7130, inet::kLoopback, kTslAddrPortUsed},
               {"UDP to the server's address", 2, 7131, inet::kLoopback, kTslAddrPortUsed},
               {"UDP to another loopback address", 2, 7132, inet::kLoopback + 1, 0}};
  Run([&](Peer& p) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const uint32_t server = p.Open(OpenRecord(0, 0, c.port, c.transport, ToPeer()));
      ASSERT_EQ(server, kMaster + 1);
      const uint16_t hp = inet::host_port(c.port);
      ASSERT_NE(hp, 0);
      ReadLog();
      uint32_t err = 0;
      const uint32_t client = p.Open(OpenRecord(1, c.addr, hp, c.transport, ToPeer()), &err);
      EXPECT_EQ(err, c.code);
      if (c.code != 0) {
        EXPECT_EQ(client, 0u);
        Got g;
        EXPECT_FALSE(p.WaitFor([](const Got& x) { return IsNotify(x, 0x02100002); }, g, 300'000))
            << "no connection was made";
        ASSERT_TRUE(p.Request(kMaster, 0, kSvcGet, 0x02100003, g));
        EXPECT_EQ(Word(g.data, 3), 1u) << "only the server is open";
        bool named = false;
        for (const Fault& f : ReadLog())
          named |= f.cpt == kMaster + 2 && f.code == c.code && f.text.find("cptid=0x83") != std::string::npos;
        EXPECT_TRUE(named) << "the fault names the server link";
      } else {
        EXPECT_EQ(client, kMaster + 2);
        EXPECT_EQ(p.Close(client), 0u);
      }
      EXPECT_EQ(p.Close(server), c.transport == 1 ? kTslNeverConnected : 0u);
    }
  });
}

// A link answers its commands, refusals included, but no notification or answer that carries a
// command's object: its sender may answer everything (the echo, a component that refuses it), and
// a route that leads there would pass answers to and fro for ever. Those are reported as refused.
// Each case has an invocation of its own: an answer that comes late or twice is told by it.
TEST_F(LinkRealTime, ALinkAnswersNoAnswer) {
  struct Case {
    uint32_t obj, svc, group;
    bool answered;
  } cases[] = {{0, kSvcGet, 2, true},         {0, kSvcAction, 0, true},      {1, kSvcAction, 0, true},
               {0x02100003, kSvcAction, 0, true}, {0, kSvcNotify, 0, false},  {0, 7, 2, false},
               {1, kSvcNotify, 0, false},    {1, 12, 0, false},             {0x02100003, 10, 0x02100001, false},
               {0x02100004, kSvcNotify, 0, false}, {0, 0xFFFFFFF9, 2, false},  {1, 0xFFFFFFFE, 0, false},
               {0x02100003, 0xFFFFFFFC, 0x02100001, false}, {0, 0x7FFFFFFF, 2, false}};
  Run([&](Peer& p) {
    uint16_t hp = 0;
    int u = HostUdp(hp);
    uint32_t link = p.Open(OpenRecord(1, inet::kLoopback, hp, 2, ToPeer()));
    ASSERT_NE(link, 0u);
    ReadLog();
    constexpr uint32_t kFirstInvoke = 0x7700;   // above the peer's own requests
    const uint32_t kLastInvoke = kFirstInvoke + uint32_t(std::size(cases)) - 1;
    uint32_t refusals = 0, invoke = kFirstInvoke;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.obj << " service " << std::dec << c.svc);
      ToLink(link, {}, c.obj, kEnd, c.svc, invoke, c.group);
      Got g;
      const bool got = p.WaitFor([&](const Got& x) { return x.h.w[kHdInvoke] == invoke; }, g,
                                 c.answered ? 8'000'000 : 300'000);
      EXPECT_EQ(got, c.answered);
      if (got) {
        EXPECT_EQ(g.h.w[kHdSrcCpt], link);
      }
      refusals += !c.answered;
      ++invoke;
    }
    Got late;
    const auto ofACase = [&](const Got& x) {
      return x.h.w[kHdInvoke] >= kFirstInvoke && x.h.w[kHdInvoke] <= kLastInvoke;
    };
    EXPECT_FALSE(p.WaitFor(ofACase, late, 300'000))
        << "an answer came late or twice, to invocation 0x" << std::hex << late.h.w[kHdInvoke];
    EXPECT_TRUE(HostRecvDatagram(u, 100).empty()) << "nothing was transmitted";
    EXPECT_EQ(p.Close(link), 0u);
    ::close(u);
    uint32_t reported = 0;
    for (const Fault& f : ReadLog())
      if (f.cpt == link && f.code == kTsdRefused && f.text.find("Fault TX") != std::string::npos) ++reported;
    EXPECT_GE(reported, 1u) << "the dropped ones are reported (once a second)";
    EXPECT_LE(reported, refusals);
  });
}

// The transmit filter refuses by object (0x02100001) and by datagroup or service (0x02100000),
// by source (0x02100202) and by numbering (0x0210020D); refusals are reported at most once a
// second, the next report counting those suppressed.
TEST_F(LinkRealTime, TransmitFilterRefusals) {
  Run([&](Peer& p) {
    uint16_t hp = 0;
    int u = HostUdp(hp);
    Route filter{{kNaUnset, kCptUnset, 0x1234, 0x7, 0xFFFF, 2, 0, 0, 0, 0, 0}};
    uint32_t link = p.Open(OpenRecord(1, inet::kLoopback, hp, 2, ToPeer(), 0, filter));
    ASSERT_NE(link, 0u);
    ToLink(link, Bytes("x"), 0x9999, kEnd, kSvcNotify, 0, 7);   // object
    ToLink(link, Bytes("x"), 0x1234, kEnd, kSvcNotify, 0, 8);   // datagroup
    // numbering mode 2: word 9 fixed, word 10 counting, all-ones closes and restarts it
    ToLink(link, Bytes("a"), 0x1234, 0, kSvcNotify, 0, 7);
    ToLink(link, Bytes("b"), 0x1234, 0, kSvcNotify, 0, 7);   // out of sequence
    ToLink(link, Bytes("c"), 0x1234, 1, kSvcNotify, 0, 7);
    ToLink(link, Bytes("x"), 0x1234, 2, kSvcNotify, 1, 7);   // word 9 differs
    EXPECT_TRUE(HostRecvDatagram(u, 200).empty()) << "parts without the last flag wait";
    ToLink(link, Bytes("!"), 0x1234, kEnd, kSvcNotify, 0, 7);
    std::vector<uint8_t> d = HostRecvDatagram(u);
    EXPECT_EQ(std::string(d.begin(), d.end()), "ac!");
    ToLink(link, Bytes("again"), 0x1234, kEnd, kSvcNotify, 0, 7);
    d = HostRecvDatagram(u);
    EXPECT_EQ(std::string(d.begin(), d.end()), "again");
    os::delay(1100);
    ToLink(link, Bytes("x"), 0x9999, kEnd, kSvcNotify, 0, 7);
    os::delay(100);
    EXPECT_EQ(p.Close(link), 0u);
    ::close(u);
    std::vector<Fault> log = ReadLog();
    std::vector<Fault> tx;
    for (const Fault& f : log)
      if (f.cpt == kMaster + 1 && f.text.find("Fault TX") != std::string::npos) tx.push_back(f);
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx[0].code, kTsdUnknownCmd);
    EXPECT_NE(tx[0].text.find("(0 faults suppressed)"), std::string::npos) << tx[0].text;
    EXPECT_EQ(tx[1].code, kTsdUnknownCmd);
    EXPECT_NE(tx[1].text.find("(3 faults suppressed)"), std::string::npos) << tx[1].text;
  });
}

// Each mismatch with the transmit filter alone (a second apart, so the limiter reports each): an
// object that differs is 0x02100001, a datagroup or service that differs is 0x02100000, also when
// the object differs as well.
TEST_F(LinkRealTime, TransmitFilterMismatchCodes) {
  struct Case {
    const char* what;
    uint32_t obj, group, svc, code;
  } cases[] = {{"object", 0x9999, 7, kSvcNotify, kTsdUnknownCmd},
               {"datagroup", 0x1234, 8, kSvcNotify, kTsdRefused},
               {"object and datagroup", 0x9999, 8, kSvcNotify, kTsdRefused},
               {"object and service", 0x9999, 7, kSvcSet, kTsdRefused}};
  Run([&](Peer& p) {
    uint16_t hp = 0;
    int u = HostUdp(hp);
    Route filter{{kNaUnset, kCptUnset, 0x1234, 0x7, kSvcNotify, 0, 0, 0, 0, 0, 0}};
    uint32_t link = p.Open(OpenRecord(1, inet::kLoopback, hp, 2, ToPeer(), 0, filter));
    ASSERT_NE(link, 0u);
    for (const Case& c : cases) {
      ToLink(link, Bytes("x"), c.obj, kEnd, c.svc, 0, c.group);
      os::delay(1100);
    }
    ToLink(link, Bytes("passes"), 0x1234, kEnd, kSvcNotify, 0, 7);
    std::vector<uint8_t> d = HostRecvDatagram(u);
    EXPECT_EQ(std::string(d.begin(), d.end()), "passes") << "only the mismatches were refused";
    EXPECT_EQ(p.Close(link), 0u);
    ::close(u);
    std::vector<Fault> tx;
    for (const Fault& f : ReadLog())
      if (f.cpt == kMaster + 1 && f.text.find("Fault TX") != std::string::npos) tx.push_back(f);
    ASSERT_EQ(tx.size(), std::size(cases));
    for (std::size_t i = 0; i < tx.size(); ++i) EXPECT_EQ(tx[i].code, cases[i].code) << cases[i].what;
  });
}

// A link whose transmit task does not run (never opened, or stopped) takes nothing: a send to it
// is refused at once with 0x02010005 and the buffer stays with the sender; what waited behind a
// stop is taken and reported at the stop. An open link takes again.
TEST_F(LinkRealTime, SendsToALinkThatDoesNotTransmitAreRefused) {
  Run([&](Peer& p) {
    auto send = [](uint32_t link, const char* text) {
      typKOS_MSG_MEM_REF ref{};
      std::vector<uint8_t> d = Bytes(text);
      exKOS_ReserveMessageMemory(&ref, uint32_t(d.size()), 0, 0);
      std::memcpy(ref.data, d.data(), d.size());
      Hdr h{{kNaLocal, link, kNaLocal, kPeer, 0, 0, 0x1234, 0, kSvcNotify, 0, kEnd}};
      uint32_t r = exKOS_SendMessageIntern(&ref, &h, 0, 0, 0);
      if (r != 0) {
        EXPECT_NE(ref.buffer, nullptr) << "a refused send leaves the buffer with the sender";
        exKOS_ReleaseMessageMemory(&ref);
      }
      return r;
    };
    for (uint32_t link = kMaster + 1; link <= kMaster + 5; ++link) {
      EXPECT_EQ(send(link, "never opened"), kKosNoComponent) << link;
      EXPECT_EQ(KOS_QueuedMessages(link), 0u) << link;
    }
    uint16_t hp = 0;
    int u = HostUdp(hp);
    uint32_t link = p.Open(OpenRecord(1, inet::kLoopback, hp, 2, ToPeer()));
    ASSERT_EQ(link, kMaster + 1);
    EXPECT_EQ(send(link, "open"), 0u);
    std::vector<uint8_t> d = HostRecvDatagram(u);
    EXPECT_EQ(std::string(d.begin(), d.end()), "open");
    EXPECT_EQ(p.Close(link), 0u);
    EXPECT_EQ(send(link, "closed"), kKosNoComponent);
    ASSERT_EQ(p.Open(OpenRecord(1, inet::kLoopback, hp, 2, ToPeer())), link);
    EXPECT_EQ(send(link, "again"), 0u);
    d = HostRecvDatagram(u);
    EXPECT_EQ(std::string(d.begin(), d.end()), "again");
    // a stop, and messages behind it
    ReadLog();
    Got g;
    typKOS_MSG_MEM_REF stop{};
    exKOS_ReserveMessageMemory(&stop, 0, 0, 0);
    Hdr sh{{kNaLocal, link, kNaLocal, kPeer, 0, 0, 1, 0, kSvcStop, 0x55, kEnd}};
    ASSERT_EQ(exKOS_SendMessageIntern(&stop, &sh, 0, 0, 0), 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(send(link, "behind the stop"), 0u);
    ASSERT_TRUE(p.WaitFor([](const Got& x) { return x.h.w[kHdInvoke] == 0x55 && x.h.w[kHdService] == 12; }, g));
    EXPECT_EQ(KOS_QueuedMessages(link), 0u) << "nothing is left waiting for the next open";
    EXPECT_EQ(send(link, "stopped"), kKosNoComponent);
    EXPECT_TRUE(HostRecvDatagram(u, 200).empty()) << "nothing behind the stop was sent";
    os::delay(20);
    uint32_t unwanted = 0;
    for (const Fault& f : ReadLog()) unwanted += f.cpt == link && f.code == kTslUnwanted;
    EXPECT_EQ(unwanted, 10u);
    ::close(u);
  });
}

}  // namespace
