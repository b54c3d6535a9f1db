// The SNTP client against a local server in real time: a good answer sets the time through the
// data container; short, wrong-mode, zero-time, unsynchronised, foreign and silent answers set
// nothing and the query ends in bounded time; a refused time is not asked for without end.
#include <gtest/gtest.h>

#include <chrono>

#include "RxLayer/ntpquery.h"
#include "database/container/containerfixture.h"
#include "inet/inet.h"
#include "ntpserver.h"
#include "support/udpbind.h"

namespace {

using ntptest::Answer;
using ntptest::Server;

class Ntp : public ctest::ContainerTest {
 protected:
  void SetUp() override {
    sim::Boot(false);
    m_pDc = std::make_unique<CDataContainer>();
    m_pDc->SetFactory(&m_Env);
    m_pDc->SetRemoteFactory(&m_Factory);
    StartRoot();
    m_Rx.m_nRtcResult = 1;
    m_Query.Init(nullptr, m_pDc.get());
  }
  void TearDown() override {
    CNtpQuery::m_usServerPort = CNtpQuery::kNtpPort;
    ctest::ContainerTest::TearDown();
  }
  // One query of the local server from a process of its own; its result and duration in ms.
  std::pair<long, double> Query(const Server& srv) {
    CNtpQuery::m_usServerPort = srv.Port();
    long r = 0;
    const auto t0 = std::chrono::steady_clock::now();
    InClient([&] { r = m_Query.GetAndSetTime(inet::kLoopback); });
    const auto t1 = std::chrono::steady_clock::now();
    return {r, std::chrono::duration<double, std::milli>(t1 - t0).count()};
  }
  CNtpQuery m_Query;
};

TEST_F(Ntp, FractionInNanoseconds) {
  struct Row {
    uint32_t frac, ns;
  };
  for (const Row r : {Row{0, 0}, Row{0x40000000u, 250000000u}, Row{0x80000001u, 500000000u},
                      Row{0x80000081u, 500000059u}, Row{0xFFFFFFFFu, 1000000000u}})
    EXPECT_EQ(CNtpQuery::GetLongNtpFloatFrac(r.frac), r.ns) << std::hex << r.frac;
}

// The request as written: 48 bytes, unsynchronised client of version 4, poll 4, precision -6.
TEST_F(Ntp, GoodAnswerSetsTheTime) {
  Server srv(Answer::Good);
  const auto [r, ms] = Query(srv);
  EXPECT_EQ(r, 48);
  EXPECT_EQ(m_Rx.m_ullRtc[0], 1'691'011'200'250'000'000ull);
  EXPECT_GT(m_Rx.m_ullRtc[1], 0u);
  EXPECT_EQ(srv.m_nLastLength.load(), 48);
  EXPECT_EQ(srv.m_aLast[0], 0xE3);
  EXPECT_EQ(srv.m_aLast[1], 0);
  EXPECT_EQ(srv.m_aLast[2], 4);
  EXPECT_EQ(srv.m_aLast[3], 0xFA);
  // The container records where the time came from.
  CError e;
  InClient([&] { InRoot([&] { EXPECT_EQ(m_pDc->getRtcOrigin(), 3); }); });
  EXPECT_LT(ms, 1000.0);
}

// Every unusable answer sets nothing, and the query ends after about a second of retries.
TEST_F(Ntp, UnusableAnswersSetNothing) {
  for (Answer a : {Answer::Short, Answer::WrongMode, Answer::ZeroTime, Answer::Stratum0, Answer::Stratum16,
                   Answer::Leap3, Answer::Foreign, Answer::Silent, Answer::BeforeEpoch}) {
    SCOPED_TRACE(int(a));
    m_Rx.m_ullRtc[0] = 0;
    Server srv(a);
    const auto [r, ms] = Query(srv);
    EXPECT_LT(r, 0);
    EXPECT_EQ(m_Rx.m_ullRtc[0], 0u);
    EXPECT_EQ(srv.Requests(), 1);
    EXPECT_GT(ms, 1000.0);
    EXPECT_LT(ms, 3000.0);
  }
}

// A query that sets nothing says why in words (the log line also names the port, which the port
// offset does not move).
TEST_F(Ntp, WhyNothingWasTakenInWords) {
  {
    // Nothing listens on the port: the host refuses at once.
    uint16_t port = 0;
    ::close(kztest::BindHost(SOCK_DGRAM, INADDR_LOOPBACK, &port));
    CNtpQuery::m_usServerPort = port;
    long r = 0;
    InClient([&] { r = m_Query.GetAndSetTime(inet::kLoopback); });
    EXPECT_LT(r, 0);
    EXPECT_STREQ(m_Query.GetLastReason(), "refused, no time server listens there");
  }
  const struct {
    Answer answer;
    uint32_t fraction;
    const char* words;
  } cases[] = {
      {Answer::Silent, 0x40000000u, "no usable answer within a second"},
      {Answer::WrongMode, 0x40000000u, "no usable answer within a second"},
      {Answer::Good, 0x80000081u, "its answers gave no time the receiver's clock took"},
      {Answer::Good, 0x40000000u, ""},
  };
  for (const auto& c : cases) {
    Server srv(c.answer, 3'900'000'000u, c.fraction);
    Query(srv);
    EXPECT_STREQ(m_Query.GetLastReason(), c.words) << int(c.answer);
  }
}

// Address 0 queries nothing.
TEST_F(Ntp, NoServerNoQuery) {
  long r = 0;
  InClient([&] { r = m_Query.GetAndSetTime(0); });
  EXPECT_EQ(r, CNtpQuery::NTP_NO_SERVER);
}

// A time the container refuses, or one in the second half of its second, is asked for again
// every 100 ms, but only a bounded number of times.
TEST_F(Ntp, RepeatedQueriesAreBounded) {
  {
    m_Rx.m_nRtcResult = 0;
    Server srv(Answer::Good);
    const auto [r, ms] = Query(srv);
    EXPECT_EQ(r, CNtpQuery::NTP_REFUSED);
    EXPECT_EQ(srv.Requests(), CNtpQuery::kMaxPasses);
  }
  {
    m_Rx.m_nRtcResult = 1;
    m_Rx.m_ullRtc[0] = 0;
    Server srv(Answer::Good, 3'900'000'000u, 0x80000081u);
    const auto [r, ms] = Query(srv);
    EXPECT_EQ(r, CNtpQuery::NTP_REFUSED);
    EXPECT_EQ(m_Rx.m_ullRtc[0], 0u);
    EXPECT_EQ(srv.Requests(), CNtpQuery::kMaxPasses);
  }
  // Exactly half a second is still taken.
  Server srv(Answer::Good, 3'900'000'000u, 0x80000001u);
  EXPECT_EQ(Query(srv).first, 48);
  EXPECT_EQ(m_Rx.m_ullRtc[0], 1'691'011'200'500'000'000ull);
}

}  // namespace
