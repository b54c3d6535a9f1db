// The destination watchdog with the real destination table, the simulated ICMP responder and
// the container's timing, in virtual time.
#include <arpa/inet.h>

#include "MeasuredData/clientalive.h"
#include "dgfixture.h"
#include "inet/icmp.h"
#include "support/udpbind.h"

using namespace dgtest;
namespace icmp = inet::icmp;

namespace {

constexpr uint32_t kLive = 0x7F000001u;    // 127.0.0.1
constexpr uint32_t kQuiet = 0x7F000002u;   // 127.0.0.2
constexpr uint32_t kOther = 0x7F000003u;   // 127.0.0.3

// A UDP receiver on a loopback address of its own.
class CAddrSocket : public CHostSocket {
 public:
  explicit CAddrSocket(uint32_t ulAddress) {
    Close();
    m_nFd = kztest::BindUdp(ulAddress, &m_usPort);
  }
};

// The watchdog with its reports recorded (time base, address, up).
class CRecordingAlive : public CClientAlive {
 public:
  struct Reported {
    uint64_t m_ullTb;
    uint32_t m_ulAddress;
    bool m_bUp;
    size_t m_nRequests;  // requests to the address so far
  };
  void Report(uint32_t ulAddress, bool bUp) override {
    size_t n = 0;
    for (const auto& r : icmp::requests()) n += r.ip == ulAddress ? 1 : 0;
    m_Reports.push_back({os::now_tb(), ulAddress, bUp, n});
    CClientAlive::Report(ulAddress, bUp);
  }
  std::vector<Reported> m_Reports;
};

class CWatchdogFactory : public CDatagramFactory {
 public:
  CSignalHandler* NewWatchdog(CDataContainer* pDc) override {
    m_pAlive = std::make_unique<CRecordingAlive>();
    m_pAlive->SetDataContainer(pDc);
    return m_pAlive.get();
  }
  std::unique_ptr<CRecordingAlive> m_pAlive;
};

// Request bytes: type, code, checksum, identifier, sequence.
struct Echo {
  uint8_t m_ucType;
  uint16_t m_usId, m_usSeq;
};
Echo Parse(const std::vector<uint8_t>& b) {
  return {b[0], uint16_t(b[4] << 8 | b[5]), uint16_t(b[6] << 8 | b[7])};
}

// An echo reply to the watchdog from `src`, as the network would hand it over.
std::vector<uint8_t> ReplyFrom(uint32_t src, uint16_t usId = 0x4A60, uint8_t ucType = 0, uint8_t ucOptions = 0) {
  std::vector<uint8_t> m(64, 0);
  m[0] = ucType;
  m[4] = uint8_t(usId >> 8);
  m[5] = uint8_t(usId);
  const uint16_t c = icmp::checksum(m.data(), m.size());
  m[2] = uint8_t(c >> 8);
  m[3] = uint8_t(c);
  return icmp::ipv4_packet(src, m, ucOptions);
}

class Watchdog : public Datagrams {
 protected:
  void SetUp() override {
    Datagrams::SetUp();
    icmp::set_mode(icmp::Mode::kSimulated);
    icmp::reset_responder();
    m_pDc->SetFactory(&m_Alive);
  }
  void TearDown() override {
    Datagrams::TearDown();
    icmp::reset_responder();
    icmp::set_mode(icmp::Mode::kAuto);
  }
  CRecordingAlive* Alive() { return m_Alive.m_pAlive.get(); }
  static std::vector<icmp::Request> To(uint32_t ulAddress) {
    std::vector<icmp::Request> out;
    for (auto& r : icmp::requests())
      if (r.ip == ulAddress) out.push_back(r);
    return out;
  }
  void Wait(uint32_t ms) {
    InClient([&] { os::delay(ms); });
  }
  std::vector<CRecordingAlive::Reported> ReportsOf(uint32_t ulAddress) {
    std::vector<CRecordingAlive::Reported> out;
    InClient([&] {
      for (const auto& r : Alive()->m_Reports)
        if (r.m_ulAddress == ulAddress) out.push_back(r);
    });
    return out;
  }
  void Element(void (CDataContainer::*fn)(int16_t, CParameterInterface*), int16_t v) {
    Root([&] { (m_pDc.get()->*fn)(v, m_pDc.get()); });
  }
  void RegisterAt(uint32_t ulAddress, uint16_t usPort, uint32_t ulTags = dg::TAG_CW) {
    Register(usPort, ulTags, LEVEL, false, ulAddress);
  }
  // Sends the watchdog a table copy with the addresses in channel c, as a table does.
  void Table(uint32_t c, const std::vector<uint32_t>& addresses) {
    InClient([&] {
      DgList table;
      for (size_t i = 0; i < addresses.size(); ++i) {
        TracUdp r = Request(uint16_t(1000 + i), true, true, dg::TAG_CW, 0, false, addresses[i]);
        CError e;
        table.setTracUdp(r, e);
      }
      table.SetChannelNumber(c);
      table.SetClientAlive(Alive());
      table.UpdateClientAlive();
      table.SetClientAlive(nullptr);
      os::delay(1);
    });
  }
  // The quiet address registered, treated as `how` says: down at the fourth second.
  void DownAfterFourRequests(icmp::Reply how, const CAddrSocket& quiet) {
    icmp::respond(kQuiet, how);
    StartRoot();
    RegisterAt(kQuiet, quiet.m_usPort);
    Wait(4'200);
    ASSERT_EQ(ReportsOf(kQuiet).size(), 1u);
    EXPECT_FALSE(List()->GetOutputFlag(1));
  }
  int32_t Tracked() {
    int32_t n = 0;
    InClient([&] { n = Alive()->GetClientCount(); });
    return n;
  }

  CWatchdogFactory m_Alive;
};

TEST_F(Watchdog, RunsFromStartUpAsTheElementsSay) {
  StartRoot();
  Wait(10);
  ASSERT_NE(Alive(), nullptr);
  EXPECT_NE(Alive()->GetPid(), m_RootPid);
  EXPECT_EQ(os::process_name(Alive()->GetPid()), "ClientAlive");
  EXPECT_EQ(os::get_pri(Alive()->GetPid()), 10);
  EXPECT_TRUE(Alive()->IsRunning());
  EXPECT_EQ(Alive()->GetPingPeriod(), 1u);
}

TEST_F(Watchdog, OneRequestPerAddressAndPeriodByteForByte) {
  StartRoot();
  CAddrSocket a(kLive), b(kOther);
  RegisterAt(kLive, a.m_usPort);
  RegisterAt(kOther, b.m_usPort);
  // A second destination at the same address is pinged once.
  RegisterAt(kOther, uint16_t(b.m_usPort + 1));
  Wait(10'200);
  const auto la = To(kLive), lb = To(kOther);
  // Period 1: a request every second to each address.
  ASSERT_GE(la.size(), 9u);
  ASSERT_GE(lb.size(), 9u);
  const uint64_t second = os::ms_to_ticks(1'000), slack = os::ms_to_ticks(5);
  for (const auto* l : {&la, &lb})
    for (size_t i = 1; i < l->size(); ++i) EXPECT_NEAR(double((*l)[i].tb - (*l)[i - 1].tb), double(second), double(slack));
  ASSERT_FALSE(la.empty());
  const std::vector<uint8_t>& req = la[0].bytes;
  ASSERT_EQ(req.size(), 64u);
  EXPECT_EQ(icmp::checksum(req.data(), req.size()), 0);
  EXPECT_EQ(CClientAlive::in_cksum(req.data(), req.size()), 0);
  // Type 8, code 0, identifier 0x4A60, sequence 0; 48 zero bytes after the time of day.
  std::vector<uint8_t> golden = req;
  for (int i : {2, 3, 8, 9, 10, 11, 12, 13, 14, 15}) golden[size_t(i)] = 0;
  EXPECT_EQ(Hex(golden), Golden("08 00 0000 4a60 0000 | 00000000 00000000 |" + std::string(96, '0')));
  // Microseconds of the time of day stay below a second.
  EXPECT_LT(uint32_t(req[12]) << 24 | uint32_t(req[13]) << 16 | uint32_t(req[14]) << 8 | req[15], 1000000u);
  // The sequence counts every request, over all addresses.
  std::vector<uint16_t> seqs;
  for (const auto& r : icmp::requests()) seqs.push_back(Parse(r.bytes).m_usSeq);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i) << i;
}

TEST_F(Watchdog, ASilentAddressIsReportedDownOnceAndOnlyItsUdpOutputStops) {
  icmp::respond(kQuiet, icmp::Reply::kSilent);
  StartRoot();
  Functions(dg::F_LEVEL);
  CAddrSocket quiet(kQuiet), live(kLive);
  RegisterAt(kQuiet, quiet.m_usPort);
  RegisterAt(kLive, live.m_usPort);
  auto rows = [&](int n) { Rows(n, 100, 1, 433000000u, true); };
  rows(2);
  Wait(20'000);
  const auto downs = ReportsOf(kQuiet);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_FALSE(downs[0].m_bUp);
  // At the check after the fourth unanswered request.
  EXPECT_EQ(downs[0].m_nRequests, 4u);
  EXPECT_TRUE(ReportsOf(kLive).empty());
  EXPECT_FALSE(List()->GetOutputFlag(1));
  EXPECT_TRUE(List()->GetOutputFlag(2));
  rows(3);
  // It answers again: up at the next check, output flowing with the numbers it missed.
  icmp::respond(kQuiet, icmp::Reply::kAnswer);
  const size_t nBefore = To(kQuiet).size();
  Wait(2'100);
  const auto ups = ReportsOf(kQuiet);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_TRUE(ups[1].m_bUp);
  EXPECT_EQ(ups[1].m_nRequests, nBefore + 1);
  EXPECT_TRUE(List()->GetOutputFlag(1));
  rows(1);
  const auto q = Decode(quiet.Datagrams()), l = Decode(live.Datagrams());
  ASSERT_EQ(l.size(), 6u);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(Field(q[0], "seq"), "1");
  EXPECT_EQ(Field(q[1], "seq"), "2");
  EXPECT_EQ(Field(q[2], "seq"), "6");
  EXPECT_EQ(Field(l[5], "seq"), "6");
}

TEST_F(Watchdog, ALateReplyStillCountsAtTheNextCheck) {
  // Answers arrive after the check that follows their request, but before the next one.
  icmp::respond(kQuiet, icmp::Behaviour{icmp::Reply::kLate, 700'000, 0});
  StartRoot();
  CAddrSocket quiet(kQuiet);
  RegisterAt(kQuiet, quiet.m_usPort);
  Wait(20'000);
  EXPECT_TRUE(ReportsOf(kQuiet).empty());
  EXPECT_TRUE(List()->GetOutputFlag(1));
}

TEST_F(Watchdog, APeriodChangeRestartsWithARequestStep) {
  StartRoot();
  CAddrSocket a(kLive);
  RegisterAt(kLive, a.m_usPort);
  Wait(1'700);  // past a request (0.5 s) and a check (1 s)
  ASSERT_FALSE(To(kLive).empty());
  uint64_t tBefore = 0, tAfter = 0;
  InClient([&] {
    tBefore = os::now_tb();
    InRoot([&] { m_pDc->setLanPingPeriod(4, m_pDc.get()); });
    tAfter = os::now_tb();
  });
  Wait(11'000);
  std::vector<uint64_t> after;
  for (const auto& r : To(kLive))
    if (r.tb > tAfter) after.push_back(r.tb);
  ASSERT_GE(after.size(), 2u);
  // The first step after the change, 2 s on, is a request; then one every 4 s.
  const uint64_t two = os::ms_to_ticks(2'000), four = os::ms_to_ticks(4'000), slack = os::ms_to_ticks(5);
  EXPECT_GE(after[0] + slack, tBefore + two);
  EXPECT_LE(after[0], tAfter + two + slack);
  EXPECT_NEAR(double(after[1] - after[0]), double(four), double(slack));
  EXPECT_EQ(Alive()->GetPingPeriod(), 4u);
}

TEST_F(Watchdog, WhenOffNoFlagEverChanges) {
  icmp::respond(kQuiet, icmp::Reply::kSilent);
  StartRoot();
  Element(&CDataContainer::setLanPing, 0);
  CAddrSocket quiet(kQuiet);
  RegisterAt(kQuiet, quiet.m_usPort);
  EXPECT_TRUE(List()->GetOutputFlag(1));
  Wait(30'000);
  EXPECT_FALSE(Alive()->IsRunning());
  EXPECT_TRUE(To(kQuiet).empty());
  EXPECT_TRUE(ReportsOf(kQuiet).empty());
  EXPECT_TRUE(List()->GetOutputFlag(1));
  // Any value but 1 is off; 1 starts it again.
  Element(&CDataContainer::setLanPing, 2);
  Wait(3'000);
  EXPECT_TRUE(To(kQuiet).empty());
  Element(&CDataContainer::setLanPing, 1);
  Wait(6'000);
  EXPECT_FALSE(To(kQuiet).empty());
  EXPECT_FALSE(List()->GetOutputFlag(1));
}

TEST_F(Watchdog, AtMostAHundredAddressesAreTracked) {
  StartRoot();
  Element(&CDataContainer::setLanPing, 0);
  auto address = [](uint32_t c, uint32_t i) { return 0x0A000000u + c * 8 + i; };
  // Fifteen channels of seven registered destinations: 105 addresses.
  for (uint32_t c = 1; c <= 15; ++c) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < 7; ++i) v.push_back(address(c, i));
    Table(c, v);
  }
  EXPECT_EQ(Tracked(), 100);
  Table(1, {});
  EXPECT_EQ(Tracked(), 93);
  // Two channels sharing an address keep one record; it goes with the last reference.
  Table(16, {address(2, 0)});
  EXPECT_EQ(Tracked(), 93);
  Table(2, {});
  EXPECT_EQ(Tracked(), 87);
  Table(16, {});
  EXPECT_EQ(Tracked(), 86);
  // A channel number beyond the records' is not taken.
  Table(20, {0x0B000001u});
  EXPECT_EQ(Tracked(), 86);
}

TEST_F(Watchdog, TheLinkPeerIsPingedThroughTheGeneralSocketWithoutALinkInterface) {
  StartRoot();
  Table(3, {CClientAlive::kLinkPeer});
  Wait(1'100);
  EXPECT_GE(To(CClientAlive::kLinkPeer).size(), 1u);
}

TEST_F(Watchdog, ForeignShortAndGarbledPacketsChangeNothing) {
  CAddrSocket quiet(kQuiet);
  DownAfterFourRequests(icmp::Reply::kSilent, quiet);
  std::vector<uint8_t> shortReply = ReplyFrom(kQuiet);
  shortReply.resize(20 + 40);
  std::vector<uint8_t> garbled = ReplyFrom(kQuiet);
  garbled[40] ^= 0x55;
  std::vector<uint8_t> badHeader = ReplyFrom(kQuiet);
  badHeader[0] = 0x44;  // header length below 20
  std::vector<uint8_t> notV4 = ReplyFrom(kQuiet);
  notV4[0] = 0x65;
  for (const auto& p : {ReplyFrom(0x0A010101u), ReplyFrom(kQuiet, 0x1234), ReplyFrom(kQuiet, 0x4A60, 8), shortReply,
                        garbled, badHeader, notV4, std::vector<uint8_t>{0x45}, std::vector<uint8_t>{}})
    icmp::inject(p);
  Wait(2'000);
  EXPECT_EQ(ReportsOf(kQuiet).size(), 1u);
  EXPECT_FALSE(List()->GetOutputFlag(1));
  // A reply behind IP options counts.
  icmp::inject(ReplyFrom(kQuiet, 0x4A60, 0, 3));
  Wait(1'000);
  const auto r = ReportsOf(kQuiet);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[1].m_bUp);
  EXPECT_TRUE(List()->GetOutputFlag(1));
}

TEST_F(Watchdog, RepliesToSomeoneElsesPingDoNotKeepAnAddressUp) {
  CAddrSocket quiet(kQuiet);
  DownAfterFourRequests(icmp::Reply::kForeign, quiet);
}

TEST_F(Watchdog, EveryPacketWaitingIsReadAtACheck) {
  // Others' traffic arrives before the answer; the answer still counts.
  icmp::respond(kLive, icmp::Behaviour{icmp::Reply::kLate, 200'000, 0});
  StartRoot();
  CAddrSocket live(kLive);
  RegisterAt(kLive, live.m_usPort);
  InClient([&] {
    os::delay(600);  // just after the first request
    for (int k = 0; k < 12; ++k) {
      for (int i = 0; i < 40; ++i) icmp::inject(ReplyFrom(0x0A000000u + uint32_t(i), 0x4A60 + 1));
      os::delay(1000);
    }
  });
  EXPECT_TRUE(ReportsOf(kLive).empty());
  EXPECT_TRUE(List()->GetOutputFlag(1));
  EXPECT_GE(To(kLive).size(), 10u);
}

TEST_F(Watchdog, DeletedDestinationsAreForgotten) {
  StartRoot();
  CAddrSocket a(kLive), b(kOther);
  RegisterAt(kLive, a.m_usPort);
  RegisterAt(kOther, b.m_usPort);
  Wait(10);
  EXPECT_EQ(Tracked(), 2);
  Apply({Delete(a.m_usPort, false, false, kLive)});
  Wait(10);
  EXPECT_EQ(Tracked(), 1);
  const size_t n = To(kLive).size();
  Wait(3'000);
  EXPECT_EQ(To(kLive).size(), n);
  // TCP destinations are not watched.
  Register(4321, dg::TAG_CW, 0, true);
  Wait(10);
  EXPECT_EQ(Tracked(), 1);
}

// Real time: copies from the root process and the watchdog's timer meet in its own process.
class WatchdogRealTime : public Watchdog {
 protected:
  void SetUp() override {
    sim::Boot(false);
    m_pDc = std::make_unique<CDataContainer>();
    m_pDc->SetRemoteFactory(&m_Factory);
    m_pDc->SetFactory(&m_Alive);
    icmp::set_mode(icmp::Mode::kSimulated);
    icmp::reset_responder();
  }
};

TEST_F(WatchdogRealTime, RequestsFollowTheTableWhileItChanges) {
  StartRoot();
  CAddrSocket a(kLive), b(kOther);
  InClient([&] {
    for (int i = 0; i < 12; ++i) {
      InRoot([&] {
        TracUdp r = Request(b.m_usPort, true, i % 2 == 0, dg::TAG_CW, 0, false, kOther);
        m_pDc->setTracUdp(r, nullptr);
        TracUdp s = Request(a.m_usPort, true, true, dg::TAG_CW, 0, false, kLive);
        m_pDc->setTracUdp(s, nullptr);
      });
      os::delay(100);
    }
  });
  EXPECT_TRUE(WaitFor([] { return !To(kLive).empty(); })) << "no request to the live address";
  EXPECT_EQ(Tracked(), 2);
  EXPECT_TRUE(ReportsOf(kLive).empty());
  EXPECT_TRUE(List()->GetOutputFlag(1));
  EXPECT_TRUE(List()->GetOutputFlag(2));
}

}  // namespace
