#include <atomic>

#include <gtest/gtest.h>

#include "../korvofixture.h"
#include "timefixture.h"

namespace {

using namespace korvotest;

using Services = KorvoSim;

TEST(FaultText, Composition) {
  struct Case {
    const char* file;
    uint32_t line;
    const char* text;
    const char* want;
  } cases[] = {
      {"src/dir/x.c", 123456, "boom", "x.c 99999#boom"},
      {"x.c", 12, "boom", "x.c 12#boom"},
      {nullptr, 0, "boom", "boom"},
      {"a/b.cpp", 0, "", "b.cpp#"},
      {nullptr, 7, "t", "7#t"},
  };
  for (const auto& c : cases) {
    char out[80];
    BAS_ComposeFaultText(out, c.file, c.line, c.text);
    EXPECT_STREQ(out, c.want);
  }
  char out[80];
  std::string longName(100, 'f');
  BAS_ComposeFaultText(out, longName.c_str(), 5, "text");
  EXPECT_EQ(std::string(out), std::string(78, 'f') + "#") << "no room for the line beyond 72 characters";
  std::string longText(200, 't');
  BAS_ComposeFaultText(out, "x.c", 1, longText.c_str());
  EXPECT_EQ(std::strlen(out), 79u);
}

// A reply carries the request's service + 7 for services 0 to 5, a notification's 6 for every other,
// also where + 7 would wrap past 2^32.
TEST(ReplyHeader, ServiceAboveFiveNeverWrapsIntoAReply) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 7},          {2, 9},          {3, 10},         {5, 12},         {6, 6},          {7, 6},
      {12, 6},         {0x7FFFFFFF, 6}, {0xFFFFFFF9, 6}, {0xFFFFFFFA, 6}, {0xFFFFFFFB, 6}, {0xFFFFFFFC, 6},
      {0xFFFFFFFD, 6}, {0xFFFFFFFE, 6}, {0xFFFFFFFF, 6}};
  for (const auto& [svc, want] : cases) {
    const Hdr req{{kNaLocal, kCptBiteMan, kNaParent, kPeer, 0, 0, 0, 0, svc, 9, 0xFFFFFFFF}};
    Hdr reply{};
    voidBSOE_SwapMessageHeaders(req, reply);
    EXPECT_EQ(reply.w[kHdService], want) << std::hex << svc;
  }
}

// Every basic service gives no answer to a request with a service above 5 (0xFFFFFFFE + 7 would be
// the stop's 5, 0xFFFFFFF9 + 7 a status query's 0): it logs the wrong service and goes on serving.
using WithTimeServices = timetest::TimeSim;
TEST_F(WithTimeServices, AServiceAboveFiveIsAnsweredByNoBasicService) {
  AsPeer([] {
    const uint32_t services[] = {6, 7, 12, 0x7FFFFFFF, 0xFFFFFFF9, 0xFFFFFFFA, 0xFFFFFFFB,
                                 0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};
    const std::pair<uint32_t, uint32_t> targets[] = {{kCptComMan, 0x02020007}, {kCptBiteMan, 0x02020103},
                                                     {kCptTimeMan, 0x02020202}, {kCptDebugMan, 0x02020300},
                                                     {kCptTimeDrv, 0x02020200}};
    ReadLog();   // emptied
    for (const auto& [cpt, own] : targets) {
      SCOPED_TRACE(testing::Message() << std::hex << cpt);
      uint32_t inv = 0x7000;
      for (uint32_t obj : {0u, 1u, own})
        for (uint32_t svc : services) Send(kPeer, kNaLocal, cpt, obj, svc, 0, Words({0, 0, 0, 0}), ++inv);
      // A service reads its messages in order: the status query behind them is answered last.
      Send(kPeer, kNaLocal, cpt, 0, kSvcGet, 0, {}, 0x7777);
      Got g;
      bool served = false;
      while (!served && Next(kPeer, g))
        if (!(served = g.h.w[kHdInvoke] == 0x7777 && g.h.w[kHdService] == 7))
          ADD_FAILURE() << "answered: object " << std::hex << g.h.w[kHdObject] << " service " << g.h.w[kHdService];
      EXPECT_TRUE(served) << "still serving";
      EXPECT_TRUE(Logged(ReadLog(), cpt, kBsWrongService));
    }
  });
}

TEST_F(Services, FaultRecordsReachTheBiteLog) {
  AsPeer([] {
    ReadLog();
    voidBAS_RegisterFault_Internal(kPeer, 0, 0x02FF0009, 2, "some/dir/x.c", 123456, "boom", 100000, kCptBiteMan);
    voidBAS_RegisterFault_Internal(kPeer, 0, 1, 1, "x.c", 1, "elsewhere", 100000, 0x1234);   // not a log
    os::delay(20);
    std::vector<Fault> log = ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].na, kNaLocal);
    EXPECT_EQ(log[0].cpt, kPeer);
    EXPECT_EQ(log[0].code, 0x02FF0009u);
    EXPECT_EQ(log[0].severity, 2u);
    EXPECT_EQ(log[0].text, "x.c 99999#boom");
  });
}

TEST_F(Services, StatusQueriesAndFaultFlag) {
  AsPeer([] {
    struct {
      uint32_t cpt;
      const char* ident;
      std::size_t cfg;
    } managers[] = {{kCptComMan, "VLT#BAS DECOMMAN#20020725", 0},
                    {kCptBiteMan, "VLT#BAS DEBITEMAN#20021211", 192},
                    {kCptDebugMan, "VLT#BAS DEBUGMAN#200200515", 156}};
    for (const auto& m : managers) {
      Got g;
      ASSERT_TRUE(Ask(m.cpt, 0, kSvcGet, 1, g)) << m.cpt;
      ASSERT_EQ(g.data.size(), 96u);
      EXPECT_EQ(Word(g.data, 3), kBsVersion);
      char text[80];
      uint8_t plain[80];
      for (int i = 0; i < 80; ++i) plain[i] = g.data[16 + (i / 4) * 4 + 3 - i % 4];
      uintKOS_PackedStringToString(text, plain, 80);
      EXPECT_STREQ(text, m.ident);
      bool answered = Ask(m.cpt, 0, kSvcGet, 2, g, {}, 200'000);
      EXPECT_EQ(answered, m.cfg != 0) << m.cpt;
      if (answered) {
        EXPECT_EQ(g.data.size(), m.cfg);
      }
      // a wrong service is a fault: the flag shows once
      Send(kPeer, kNaLocal, m.cpt, 0, kSvcSet, 0);
      ASSERT_TRUE(Ask(m.cpt, 0, kSvcGet, 0, g));
      EXPECT_EQ(Word(g.data, 0), 1u);
      ASSERT_TRUE(Ask(m.cpt, 0, kSvcGet, 0, g));
      EXPECT_EQ(Word(g.data, 0), 0u);
      EXPECT_FALSE(Ask(m.cpt, 0, kSvcGet, 5, g, {}, 100'000)) << "datagroup 5 gets no reply";
    }
    os::delay(30);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(Logged(log, kCptComMan, kBsWrongGroup));
    EXPECT_TRUE(Logged(log, kCptDebugMan, kBsWrongService));
  });
}

TEST_F(Services, PendingQueriesExpireOnceAndMatchReplies) {
  AsPeer([] {
    CPendingQueries pq;
    int expired = 0, replied = 0;
    uint64_t at = 0, t0 = CBigTimer::GetTimeSinceStart();
    pq.Add(1'000'000, 7, [&](bool e, const Hdr*, const uint8_t*, uint32_t) {
      expired += e;
      at = CBigTimer::GetTimeSinceStart() - t0;
    });
    pq.Add(5'000'000, 8, [&](bool e, const Hdr* h, const uint8_t*, uint32_t) { replied += !e && h; });
    pq.Add(500'000, 9, nullptr);
    Hdr reply{};
    reply.w[kHdInvoke] = 8;
    EXPECT_EQ(pq.Lookup(reply, nullptr, 0), 0u);
    EXPECT_EQ(pq.Lookup(reply, nullptr, 0), kBsNothing) << "each query matches once";
    EXPECT_EQ(replied, 1);
    uint32_t noCallback = 0;
    for (int i = 0; i < 300; ++i) {
      os::delay(10);
      noCallback |= pq.Check();
    }
    EXPECT_EQ(noCallback, kBsNoCallback);
    EXPECT_EQ(expired, 1);
    EXPECT_GE(at, 1'000'000u);
    EXPECT_LT(at, 1'020'000u);
    EXPECT_EQ(pq.Size(), 0u);
  });
}

// A run of ids is as many queries with one deadline: each id takes one reply, also across the
// wrap of the ids and beyond the ids one record holds, and the ids left unanswered expire
// together, each calling back once.
TEST_F(Services, PendingQueryRunsTakeEachIdOnceAndExpireTogether) {
  AsPeer([] {
    CPendingQueries pq;
    int replied = 0, expired = 0;
    pq.AddRun(1'000'000, 0xFFFFFFC0u, 200, [&](bool e, const Hdr* h, const uint8_t*, uint32_t) {
      expired += e;
      replied += !e && h;
    });
    EXPECT_EQ(pq.Size(), 200u);
    Hdr reply{};
    auto lookup = [&](uint32_t inv) {
      reply.w[kHdInvoke] = inv;
      return pq.Lookup(reply, nullptr, 0);
    };
    for (uint32_t i = 200; i > 0; i -= 2) EXPECT_EQ(lookup(0xFFFFFFC0u + i - 2), 0u) << i - 2;
    for (uint32_t i = 0; i < 200; i += 2) EXPECT_EQ(lookup(0xFFFFFFC0u + i), kBsNothing) << "twice: " << i;
    for (uint32_t inv : {0xFFFFFFBFu, 136u}) EXPECT_EQ(lookup(inv), kBsNothing) << "beyond the run: " << inv;
    EXPECT_EQ(replied, 100);
    EXPECT_EQ(pq.Size(), 100u);
    os::delay(990);
    EXPECT_EQ(pq.Check(), 0u);
    EXPECT_EQ(expired, 0);
    os::delay(20);
    EXPECT_EQ(pq.Check(), 0u);
    EXPECT_EQ(expired, 100) << "once for each id left";
    EXPECT_EQ(pq.Size(), 0u);
    EXPECT_EQ(lookup(0xFFFFFFC1u), kBsNothing);
  });
}

// One id in several queries: the query added first takes the first reply. A callback may add
// queries and empty the list: a pass of the time-outs takes what expired before it began, once.
TEST_F(Services, PendingQueriesSharingAnIdAndCallbacksThatChangeTheList) {
  AsPeer([] {
    CPendingQueries pq;
    std::vector<char> took;
    pq.AddRun(5'000'000, 5, 4, [&](bool, const Hdr*, const uint8_t*, uint32_t) { took.push_back('r'); });
    pq.Add(5'000'000, 7, [&](bool, const Hdr*, const uint8_t*, uint32_t) { took.push_back('s'); });
    Hdr reply{};
    reply.w[kHdInvoke] = 7;
    EXPECT_EQ(pq.Lookup(reply, nullptr, 0), 0u);
    EXPECT_EQ(pq.Lookup(reply, nullptr, 0), 0u);
    EXPECT_EQ(pq.Lookup(reply, nullptr, 0), kBsNothing);
    EXPECT_EQ(took, (std::vector<char>{'r', 's'}));
    pq.Clear();

    int again = 0, cleared = 0;
    std::function<void(bool, const Hdr*, const uint8_t*, uint32_t)> renew = [&](bool e, const Hdr*, const uint8_t*,
                                                                                uint32_t) {
      again += e;
      pq.Add(0, 9, renew);   // expires at the next pass, not in this one
    };
    pq.Add(0, 9, renew);
    pq.AddRun(0, 20, 3, [&](bool, const Hdr*, const uint8_t*, uint32_t) {
      ++cleared;
      pq.Clear();
    });
    os::delay(1);
    EXPECT_EQ(pq.Check(), 0u);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(cleared, 3) << "the run's ids call back although the list was emptied";
    EXPECT_EQ(pq.Size(), 0u) << "emptied by the run's callback after the renewal";
    pq.Add(0, 9, renew);
    reply.w[kHdInvoke] = 9;
    EXPECT_EQ(pq.Lookup(reply, nullptr, 0), 0u);
    EXPECT_EQ(pq.Size(), 1u) << "renewed by the reply";
    os::delay(1);
    EXPECT_EQ(pq.Check(), 0u);
    EXPECT_EQ(again, 2);
  });
}

TEST_F(Services, BiteLogLostCountConfigurationAndTriggers) {
  AsPeer([] {
    ReadLog();
    auto fault = [](uint32_t code) {
      voidBAS_RegisterFault_Internal(kPeer, 0, code, 1, "t.c", 1, "x", 100000, kCptBiteMan);
    };
    for (uint32_t i = 0; i < 17; ++i) fault(0x100 + i);
    os::delay(30);
    uint32_t lost = 0;
    std::vector<Fault> log = ReadLog(&lost);
    ASSERT_EQ(log.size(), 16u);
    EXPECT_EQ(log.back().code, 0x10Fu) << "unconfigured: the 17th is dropped";
    EXPECT_EQ(lost, 1u);
    // configured with a count trigger of 20 to the peer: the maximum becomes 21
    std::vector<uint8_t> cfg = Words({kNaLocal, kPeer, 0, 1, 0, 0, 20, 4});
    cfg.resize(cfg.size() + 104);
    Got g;
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020106, kSvcSet, 0, g, cfg));
    EXPECT_EQ(g.h.w[kHdGroup], 0u);
    ASSERT_TRUE(Ask(kCptBiteMan, 0, kSvcGet, 2, g));
    EXPECT_EQ(Word(g.data, 2), 21u);
    for (uint32_t i = 0; i < 20; ++i) fault(0x200 + i);
    ASSERT_TRUE(Next(kPeer, g));
    EXPECT_EQ(g.h.w[kHdObject], 0x02020103u);
    EXPECT_EQ(g.h.w[kHdService], kSvcNotify);
    EXPECT_EQ(Word(g.data, 3), 20u);
    // short configuration data changes nothing
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020106, kSvcSet, 0, g, Words({1, 2, 3})));
    EXPECT_EQ(g.h.w[kHdGroup], kBsNothing);
    ASSERT_TRUE(Ask(kCptBiteMan, 0, kSvcGet, 2, g));
    EXPECT_EQ(Word(g.data, 2), 21u);
    EXPECT_EQ(Word(g.data, 6), kPeer);
  });
}

// The log configured to report every fault of severity 1 or more to `na`/`cpt`.
void ConfigureSeverityReport(uint32_t na, uint32_t cpt) {
  std::vector<uint8_t> cfg = Words({na, cpt, 0, 0, 0, 1, 0, 1});
  cfg.resize(cfg.size() + 104);
  Got g;
  ASSERT_TRUE(Ask(kCptBiteMan, 0x02020106, kSvcSet, 0, g, cfg));
  ASSERT_EQ(g.h.w[kHdGroup], 0u);
}

TEST_F(Services, EverySeverityTriggeredFaultIsReportedAtOnce) {
  AsPeer([] {
    ReadLog();
    ConfigureSeverityReport(kNaLocal, kPeer);
    uint64_t t0 = CBigTimer::GetTimeSinceStart();
    for (uint32_t code : {0x301u, 0x302u, 0x303u})
      voidBAS_RegisterFault_Internal(kPeer, 0, code, 2, "t.c", 1, "x", 100000, kCptBiteMan);
    Got g;
    std::vector<uint32_t> counts;
    while (counts.size() < 3 && Next(kPeer, g, 2'000'000))
      if (g.h.w[kHdObject] == 0x02020103 && g.h.w[kHdService] == kSvcNotify) counts.push_back(Word(g.data, 3));
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3})) << "one report per fault, each with the log so far";
    EXPECT_LT(CBigTimer::GetTimeSinceStart() - t0, 100'000u) << "none waits for the delayed report";
  });
}

// A report address that nobody serves: each report fails (in the communication manager for an
// address of another node, in the manager's own send for a local one). The failure is logged
// but reports nothing, so a real fault is followed by one failure record and the log stays quiet.
TEST_F(Services, UndeliverableReportsDoNotReportThemselves) {
  struct Case {
    uint32_t na, cpt, failer, code;
  } cases[] = {{0x00050006, 0x100, kCptComMan, kKosNoComponent}, {kNaLocal, 0x4444, kCptBiteMan, kBsNothing}};
  AsPeer([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.na);
      ReadLog();
      ConfigureSeverityReport(c.na, c.cpt);
      voidBAS_RegisterFault_Internal(kPeer, 0, 0x301, 2, "t.c", 1, "real", 100000, kCptBiteMan);
      os::delay(5000);
      uint32_t lost = 0;
      std::vector<Fault> log = ReadLog(&lost);
      EXPECT_EQ(lost, 0u);
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0].code, 0x301u);
      EXPECT_EQ(log[1].cpt, c.failer);
      EXPECT_EQ(log[1].code, c.code);
    }
    ConfigureSeverityReport(kNaUnset, kCptUnset);
  });
}

// Starting runtime BITE empties its list and makes it active with the new settings before the data
// is checked: bad data leaves it active without entries.
TEST_F(Services, RuntimeBiteStartWithBadDataLeavesItActiveAndEmpty) {
  struct Case {
    uint32_t seconds, n, error;
  } cases[] = {{5, 0, kBsNothing}, {3601, 1, kBsBadCycleTime}, {0, 1, kBsNothing}, {2, 2, kBsNothing}};
  AsPeer([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.seconds);
      Got g;
      // the peer is polled while it is listed
      ASSERT_TRUE(Ask(kCptBiteMan, 0x02020100, kSvcSet, 0, g, Words({1, 1, 0, 0, 0, kNaLocal, kPeer})));
      ASSERT_EQ(g.h.w[kHdGroup], 0u);
      bool polled = false;
      while (!polled && Next(kPeer, g, 2'000'000)) polled = g.h.w[kHdObject] == 0 && g.h.w[kHdService] == kSvcGet;
      ASSERT_TRUE(polled);
      // one pair announced as two for the last case
      ASSERT_TRUE(Ask(kCptBiteMan, 0x02020100, kSvcSet, 0, g, Words({c.seconds, c.n, 1, kNaLocal, 0x123, kNaLocal, kPeer})));
      EXPECT_EQ(g.h.w[kHdGroup], c.error);
      ASSERT_TRUE(Ask(kCptBiteMan, 0, kSvcGet, 2, g));
      EXPECT_EQ(Word(g.data, 39), 1u) << "active";
      EXPECT_EQ(Word(g.data, 41), c.seconds);
      EXPECT_EQ(Word(g.data, 43), 1u) << "report flag";
      EXPECT_EQ(Word(g.data, 45), 0x123u) << "report component";
      uint64_t until = CBigTimer::GetTimeSinceStart() + 3'000'000;
      bool queried = false;
      while (CBigTimer::GetTimeSinceStart() < until)
        if (Next(kPeer, g, 100'000)) queried |= g.h.w[kHdObject] == 0 && g.h.w[kHdService] == kSvcGet;
      EXPECT_FALSE(queried) << "no entries left";
      ASSERT_TRUE(Ask(kCptBiteMan, 0x02020102, kSvcGet, 0, g));
      EXPECT_EQ(Word(g.data, 3), 1u) << "still active";
      EXPECT_GE(Word(g.data, 4), 2u) << "cycles go on";
    }
    Got g;
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020101, kSvcSet, 0, g));
  });
}

TEST_F(Services, RuntimeBiteFindsSilentAndFaultyComponents) {
  AsPeer([] {
    Got g;
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020100, kSvcSet, 0, g, Words({3601, 1, 0, 0, 0, kNaLocal, 1})));
    EXPECT_EQ(g.h.w[kHdGroup], kBsBadCycleTime);
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020100, kSvcSet, 0, g, Words({1, 0, 0, 0, 0})));
    EXPECT_EQ(g.h.w[kHdGroup], kBsNothing);
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020100, kSvcSet, 0, g, Words({1, 3, 0, 0, 0, kNaLocal, 1})));
    EXPECT_EQ(g.h.w[kHdGroup], kBsNothing) << "fewer pairs than announced";
    ReadLog();
    // the debug manager answers; 0x301 never does; the peer answers with its fault flag set
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020100, kSvcSet, 0, g,
                    Words({1, 3, 1, kNaLocal, kPeer, kNaLocal, kCptDebugMan, kNaLocal, 0x301, kNaLocal, kPeer})));
    EXPECT_EQ(g.h.w[kHdGroup], 0u);
    exKOS_RegisterTask(0x301, os::current_process());
    int reports = 0, queries = 0, silent = 0;
    uint64_t until = CBigTimer::GetTimeSinceStart() + 6'000'000;
    while (CBigTimer::GetTimeSinceStart() < until) {
      if (!Next(kPeer, g, 100'000)) continue;
      if (g.h.w[kHdObject] == 0 && g.h.w[kHdService] == kSvcGet) {
        if (g.h.w[kHdDstCpt] == 0x301) continue;   // silent
        ++queries;
        Hdr r{};
        voidBSOE_SwapMessageHeaders(g.h, r);
        typKOS_MSG_MEM_REF ref{};
        exKOS_ReserveMessageMemory(&ref, 4, 0, 0);
        KOS_Put32(ref.data, 1);
        exKOS_SendMessageIntern(&ref, &r, 0, 0, 0);
      } else if (g.h.w[kHdObject] == 0x02020102) {
        if (Word(g.data, 6) == 0x301 && Word(g.data, 9) == kBsRtbNoAnswer && Word(g.data, 10) == 3) ++silent;
        if (Word(g.data, 6) == kPeer && Word(g.data, 9) == kBsRtbFault) ++reports;
      }
    }
    EXPECT_GE(queries, 4);
    EXPECT_GE(reports, 4) << "a faulty component is reported in every cycle it answers";
    EXPECT_EQ(silent, 1) << "a silent component is reported once and not queried again";
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020102, kSvcGet, 0, g));
    ASSERT_EQ(g.data.size(), 124u);
    EXPECT_EQ(Word(g.data, 3), 1u) << "active";
    EXPECT_GE(Word(g.data, 4), 5u) << "cycles";
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020101, kSvcSet, 0, g));
  });
}

TEST_F(Services, SilentComponentGivesOneNoAnswerFault) {
  AsPeer([] {
    Got g;
    exKOS_RegisterTask(0x301, os::current_process());   // queried, never answering
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020100, kSvcSet, 0, g, Words({1, 1, 0, 0, 0, kNaLocal, 0x301})));
    os::delay(6000);
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020102, kSvcGet, 0, g));
    EXPECT_EQ(Word(g.data, 0), 1u) << "a new record";
    EXPECT_EQ(Word(g.data, 5 + 1), 0x301u);
    EXPECT_EQ(Word(g.data, 5 + 4), kBsRtbNoAnswer);
    EXPECT_EQ(Word(g.data, 5 + 5), 3u);
    ASSERT_TRUE(Ask(kCptBiteMan, 0x02020102, kSvcGet, 0, g));
    EXPECT_EQ(Word(g.data, 0), 0u) << "read once";
  });
}

TEST_F(Services, DebugFilterAndReadEmpties) {
  AsPeer([] {
    std::vector<uint8_t> cfg = Words({kNaUnset, kCptUnset, 0, 0, 1, 0});
    cfg.resize(cfg.size() + 104);
    std::vector<uint8_t> tail = Words({kCptUnset, 200, 100});
    cfg.insert(cfg.end(), tail.begin(), tail.end());
    Got g;
    ASSERT_TRUE(Ask(kCptDebugMan, 0x02020303, kSvcSet, 0, g, cfg));
    for (uint32_t code : {99u, 100u, 200u, 201u}) {
      std::vector<uint8_t> rec = Words({0, 5, 0, 0, code, 1});
      rec.resize(104);
      Send(kPeer, kNaLocal, kCptDebugMan, 0x02020301, kSvcNotify, 0, rec);
    }
    Send(kPeer, kNaLocal, kCptDebugMan, 0x02020301, kSvcNotify, 0, Words({1, 2}));   // short: refused
    ASSERT_TRUE(Ask(kCptDebugMan, 0x02020300, kSvcGet, 0, g));
    EXPECT_EQ(Word(g.data, 2), 2u) << "lost";
    ASSERT_EQ(Word(g.data, 3), 2u);
    EXPECT_EQ(Word(g.data, 4 + 4), 100u);
    EXPECT_EQ(Word(g.data, 4 + 26 + 4), 200u);
    ASSERT_TRUE(Ask(kCptDebugMan, 0x02020300, kSvcGet, 0, g));
    EXPECT_EQ(Word(g.data, 3), 0u);
    os::delay(20);
    EXPECT_TRUE(Logged(ReadLog(), kCptDebugMan, kBsNothing));
  });
}

// The peer plays the parent's interface: the default route leads to it.
TEST_F(Services, ComManAsksForItsAddressEvery20sThenOpensThePrimaryInterface) {
  constexpr uint32_t kIf = kCptLan;   // the session end drops the LAN interface
  AsPeer(
      [] {
        KOS_MarkInterface(kIf);   // as the driver would
        Send(kIf, kNaUnassigned, kCptComMan, 0x02020004, kSvcAction, 0, Words({kCptComMan, kNaParent}), 0x55, kNaParent);
        std::vector<uint64_t> queries;
        Got g, query;
        bool opened = false;
        uint64_t t0 = CBigTimer::GetTimeSinceStart();
        while (queries.size() < 3 && Next(kIf, g, 30'000'000)) {
          if (g.h.w[kHdObject] == 0x02020000) {
            queries.push_back(CBigTimer::GetTimeSinceStart() - t0);
            query = g;
          }
          if (g.h.w[kHdObject] == 0x02020004 && g.h.w[kHdService] == 10) opened = true;
        }
        ASSERT_EQ(queries.size(), 3u);
        EXPECT_TRUE(opened);
        EXPECT_LT(queries[0], 10'000u);
        EXPECT_NEAR(double(queries[1]), 20'000'000.0, 50'000.0);
        EXPECT_NEAR(double(queries[2]), 40'000'000.0, 50'000.0);
        const Hdr want{{kNaParent, kCptComMan, kNaUnassigned, kCptComMan, 0, 0, 0x02020000, 0, 0, query.h.w[kHdInvoke], 0xFFFFFFFF}};
        EXPECT_EQ(std::memcmp(&query.h, &want, sizeof want), 0);
        // the answer: route indication, then the interface is opened like a driver
        Send(kIf, kNaUnassigned, kCptComMan, 0x02020000, 7, 0, Words({0x00010002}), query.h.w[kHdInvoke], kNaParent);
        ASSERT_TRUE(Next(kIf, g));
        EXPECT_EQ(g.h.w[kHdObject], 0x02020001u);
        EXPECT_EQ(Word(g.data, 0), 0x00010002u);
        for (int step = 0; step < 2; ++step) {
          ASSERT_TRUE(Next(kIf, g));
          Hdr r{};
          voidBSOE_SwapMessageHeaders(g.h, r);
          std::vector<uint8_t> data;
          if (step == 0) {
            EXPECT_EQ(g.h.w[kHdGroup], 0x02040002u) << "statistics query";
            data = Words({kIf, kNaLocal, 0x02040002, 0, 0, 0, 0, 0, 0});
          } else {
            EXPECT_EQ(g.h.w[kHdObject], 0x02040001u) << "IF Init";
            EXPECT_EQ(Word(g.data, 0), 0x00010002u);
          }
          typKOS_MSG_MEM_REF ref{};
          exKOS_ReserveMessageMemory(&ref, uint32_t(data.size()), 0, 0);
          if (!data.empty()) std::memcpy(ref.data, data.data(), data.size());
          exKOS_SendMessageIntern(&ref, &r, 0, 0, 0);
        }
        os::delay(20);
        Got t;
        ASSERT_TRUE(Ask(kCptComMan, 0x02020007, kSvcGet, 0, t, {}, 2'000'000, kIf));
        EXPECT_EQ(t.data, Words({1, kNaParent, kIf, 0, 2}));
        // a second open is refused
        Send(kIf, kNaUnassigned, kCptComMan, 0x02020004, kSvcAction, 0, Words({kCptComMan, kNaParent}), 0x56, kNaParent);
        while (Next(kIf, g) && g.h.w[kHdInvoke] != 0x56) {
        }
        EXPECT_EQ(g.h.w[kHdGroup], kBsRouteExists);
        // the session ends: a clean node again
        os::send(os::alloc(4, kKosSigSessionEnd), KOS_ComponentPid(kCptComMan));
        EXPECT_FALSE(Ask(kCptComMan, 0x02020007, kSvcGet, 0, t, {}, 100'000, kIf)) << "no routes";
        Send(kIf, kNaUnassigned, kCptComMan, 0x02020004, kSvcAction, 0, Words({kCptComMan, kNaParent}), 0x57, kNaParent);
        ASSERT_TRUE(Next(kIf, g));
        EXPECT_EQ(g.h.w[kHdObject], 0x02020000u) << "asks for an address again";
      },
      kIf);
  // the peer's queue is never read by the others: the peer ran as the interface only
}

// The routing table holds as many routes as one reply carries, the route to the parent among them:
// route indications beyond them are refused (logged, not passed on), so are secondary interfaces;
// the parent's route still finds its place, and the whole table is answered.
TEST_F(Services, RoutingTableHoldsWhatOneReplyCarries) {
  AsPeer([] {
    constexpr uint32_t kFirstNa = 0x00300000, kExtra = 5;
    auto indicate = [](uint32_t from, uint32_t to) {
      for (uint32_t i = from; i < to; ++i) {
        Send(kPeer, kNaLocal, kCptComMan, 0x02020001, kSvcNotify, 0, Words({kFirstNa + i}), i);
        if (i % 64 == 63) os::delay(20);
      }
      os::delay(50);
    };
    indicate(0, kBsRouteCapacity - 1);   // a place stays free for the parent's route
    ReadLog();   // each indication was passed on to a primary interface that is not there
    indicate(kBsRouteCapacity - 1, kBsRouteCapacity - 1 + kExtra);
    uint32_t refused = 0, passedOn = 0;
    for (const Fault& f : ReadLog()) {
      refused += f.cpt == kCptComMan && f.code == kKosTableFull;
      passedOn += f.cpt == kCptComMan && f.code == kBsIfNotReady;
    }
    EXPECT_EQ(refused, kExtra);
    EXPECT_EQ(passedOn, 0u) << "a refused route is not passed on";
    Got g;
    ASSERT_TRUE(Ask(kCptComMan, 0x02020004, kSvcAction, 1, g, Words({kPeer, 0x00400000})));
    EXPECT_EQ(g.h.w[kHdGroup], kKosTableFull) << "no secondary interface beyond the bound";
    Send(kPeer, kNaUnassigned, kCptComMan, 0x02020004, kSvcAction, 0, Words({kCptComMan, kNaParent}), 0x55, kNaParent);
    os::delay(50);
    ASSERT_TRUE(Ask(kCptComMan, 0x02020007, kSvcGet, 0, g));
    ASSERT_EQ(g.data.size(), 4 + 16 * std::size_t(kBsRouteCapacity));
    EXPECT_EQ(Word(g.data, 0), kBsRouteCapacity);
    for (uint32_t i = 0; i + 1 < kBsRouteCapacity; i += 1000) EXPECT_EQ(Word(g.data, 1 + 4 * i), kFirstNa + i);
    EXPECT_EQ(Word(g.data, 1 + 4 * (kBsRouteCapacity - 2)), kFirstNa + kBsRouteCapacity - 2) << "in arrival order";
    const uint32_t last = 1 + 4 * (kBsRouteCapacity - 1);
    EXPECT_EQ(std::vector<uint8_t>(g.data.begin() + 4 * last, g.data.end()), Words({kNaParent, kPeer, 0, 2}))
        << "the parent's route found its place";
  });
}

// A session end forgets the routes that another node asked for, also those that lead to a
// transport driver (a link outlives the session, what a client routed over it does not); routes
// asked for inside this node stay.
TEST_F(Services, SessionEndForgetsRoutesAskedForFromOutside) {
  AsPeer([] {
    KOS_MarkInterface(kPeer);
    Send(kPeer, kNaLocal, kCptComMan, 0x02020001, kSvcNotify, 0, Words({0x00500001}), 1);
    Send(kPeer, kNaLocal, kCptComMan, 0x02020001, kSvcNotify, 0, Words({0x00500002}), 2, 0x00010001);
    Got g;
    ASSERT_TRUE(Ask(kCptComMan, 0x02020007, kSvcGet, 0, g));
    EXPECT_EQ(Word(g.data, 0), 2u);
    os::send(os::alloc(4, kKosSigSessionEnd), KOS_ComponentPid(kCptComMan));
    ASSERT_TRUE(Ask(kCptComMan, 0x02020007, kSvcGet, 0, g));
    EXPECT_EQ(g.data, Words({1, 0x00500001, kPeer, 2, 2}));
  });
}

// The primary interface is a component nobody registered: every address query fails to send. The
// manager keeps going and asks again each period.
TEST_F(Services, FailedAddressQueryIsRetriedEachPeriod) {
  AsPeer([] {
    ReadLog();
    Send(0x333, kNaUnassigned, kCptComMan, 0x02020004, kSvcAction, 0, Words({kCptComMan, kNaParent}), 0x55, kNaParent);
    os::delay(45'000);
    int failures = 0;
    for (const Fault& f : ReadLog())
      failures += f.cpt == kCptComMan && f.code == kBsIfNotReady && f.text.find("Address query") != std::string::npos;
    EXPECT_EQ(failures, 3) << "at 0, 20 and 40 s";
    Got g;
    EXPECT_TRUE(Ask(kCptComMan, 0, kSvcGet, 0, g)) << "the manager still runs";
  });
}

// A route indication goes up to the primary interface once. A primary interface opened by a
// component that hands the indication back (component 0: to its destination, the manager; the
// manager itself) does not make the manager pass it on for ever, holding the processor. (The echo
// task hands it back only on its way over a link: korvo_route_loop.py.)
class RouteIndicationHandedBack : public KorvoSim, public ::testing::WithParamInterface<uint32_t> {};

// Whether a process below every other one gets the processor within `ms`: none holds it.
bool LowestGetsItsTurn(uint32_t ms) {
  static std::atomic<bool> ran;
  ran = false;
  const os::Pid probe = os::create_process_fn(os::ProcType::Prioritized, "idle probe", [] { ran = true; }, 31);
  os::start(probe);
  os::delay(ms);
  if (!ran) os::kill_proc(probe);
  return ran;
}

TEST_P(RouteIndicationHandedBack, IsNotPassedOnAgain) {
  const uint32_t primary = GetParam();
  AsPeer([primary] {
    Send(primary, kNaUnassigned, kCptComMan, 0x02020004, kSvcAction, 0, Words({kCptComMan, kNaParent}), 0x55, kNaParent);
    os::delay(50);
    ASSERT_TRUE(LowestGetsItsTurn(100)) << "before the indication";
    const uint32_t taken = KOS_TakenMessages(kCptComMan);
    Send(kPeer, kNaLocal, kCptComMan, 0x02020001, kSvcNotify, 0, Words({0x00500001}), 1);
    EXPECT_TRUE(LowestGetsItsTurn(100)) << "the indication goes round and round, holding the processor";
    // Two components that hand it to each other take turns, letting the probe in: count what the
    // manager took.
    EXPECT_LT(KOS_TakenMessages(kCptComMan) - taken, 10u) << "the indication goes round and round";
    Got g;
    ASSERT_TRUE(Ask(kCptComMan, 0x02020007, kSvcGet, 0, g));
    EXPECT_EQ(Word(g.data, 0), 2u) << "the parent's route and the indicated one";
  });
}

INSTANTIATE_TEST_SUITE_P(PrimaryInterfaces, RouteIndicationHandedBack,
                         ::testing::Values(0u, uint32_t(kCptComMan)));

TEST_F(Services, ComManRefusesShortAndUnknownCommands) {
  AsPeer([] {
    Got g;
    ASSERT_TRUE(Ask(kCptComMan, 0x02020004, kSvcAction, 0, g, Words({1})));
    EXPECT_EQ(g.h.w[kHdGroup], kBsNothing);
    Send(kPeer, kNaLocal, kCptComMan, 0x02020006, kSvcNotify, 0, Words({0x40000000, 1}));   // n beyond the data
    Send(kPeer, kNaLocal, kCptComMan, 0x02020099, kSvcGet, 0);
    ASSERT_TRUE(Ask(kCptComMan, 0x02020002, kSvcSet, 0, g, Words({0xABC})));
    EXPECT_EQ(g.h.w[kHdGroup], kBsIfUnknown);
    ASSERT_TRUE(Ask(kCptComMan, 0x02020008, kSvcGet, 0, g, Words({5, 6})));
    EXPECT_EQ(std::vector<uint8_t>(g.data.begin() + 8, g.data.end()), Words({5, 6}));
    os::delay(20);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(Logged(log, kCptComMan, kBsNothing));
    EXPECT_TRUE(Logged(log, kCptComMan, kBsInvalidCommand));
  });
}

TEST_F(Services, StoppedServiceRunsAgainAfterTheSessionEnds) {
  AsPeer([] {
    Got g;
    ASSERT_TRUE(Ask(kCptDebugMan, 1, kSvcStop, 0, g));
    EXPECT_EQ(g.h.w[kHdService], 12u);
    EXPECT_TRUE(g.data.empty());
    EXPECT_FALSE(Ask(kCptDebugMan, 0, kSvcGet, 0, g, {}, 200'000));
    os::send(os::alloc(4, kKosSigSessionEnd), KOS_ComponentPid(kCptDebugMan));
    EXPECT_TRUE(Ask(kCptDebugMan, 0, kSvcGet, 0, g));
  });
}

// What a stopped service drops gives its place in the sender's segment back: a sender whose
// answers go there (the link driver's master answering the client's node) keeps its buffers.
TEST_F(Services, StoppedServiceGivesBackThePlacesOfWhatItDrops) {
  AsPeer([] {
    Got g;
    ASSERT_TRUE(Ask(kCptComMan, 1, kSvcStop, 0, g));
    const uint32_t seg = exKOS_CreateMemorySegment(2);
    ASSERT_NE(seg, 0u);
    for (uint32_t i = 0; i < 6; ++i) {
      typKOS_MSG_MEM_REF ref{};
      ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, 4, seg, 0), 0u) << "message " << i << ": the segment is used up";
      Hdr h{{kNaLocal, kCptComMan, kNaLocal, kPeer, 0, 0, 0, 0, 7 + i % 6, 500 + i, 0xFFFFFFFF}};
      ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, 0, 0, 0), 0u);
      os::delay(5);
    }
    EXPECT_EQ(KOS_SegmentFree(seg), 2u);
    os::send(os::alloc(4, kKosSigSessionEnd), KOS_ComponentPid(kCptComMan));
    EXPECT_TRUE(Ask(kCptComMan, 0, kSvcGet, 0, g)) << "serves again in the next session";
    exKOS_KillMemorySegment(seg);
  });
}

TEST_F(Services, EchoReturnsMessagesAndSurvivesFailedSends) {
  AsPeer([] {
    exBMG_INIT_Echo(kCptEcho, 0, 0, 28);
    Send(kPeer, kNaLocal, kCptEcho, 0x1234, kSvcNotify, 0, Words({1, 2, 3}), 42);
    Got g;
    ASSERT_TRUE(Next(kPeer, g));
    const Hdr want{{kNaLocal, kPeer, kNaLocal, kCptEcho, 0, 0, 0x1234, 0, 6, 42, 0xFFFFFFFF}};
    EXPECT_EQ(std::memcmp(&g.h, &want, sizeof want), 0);
    EXPECT_EQ(g.data, Words({1, 2, 3}));
    ReadLog();
    Send(0x777, kNaLocal, kCptEcho, 1, kSvcNotify, 0, {}, 43);   // nobody to echo to
    Send(kPeer, kNaLocal, kCptEcho, 1, kSvcNotify, 0, {}, 44);
    ASSERT_TRUE(Next(kPeer, g));
    EXPECT_EQ(g.h.w[kHdInvoke], 44u);
    os::delay(20);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(Logged(log, 1024, kKosNoComponent));
  });
}

// A message that names the echo as its sender, from here or from another node's echo, gets no
// answer: answered, it would circle between echoes for ever and hold the processor.
TEST_F(Services, EchoDoesNotAnswerAnEcho) {
  AsPeer([] {
    exBMG_INIT_Echo(kCptEcho, 0, 0, 28);
    for (uint32_t srcNa : {kNaLocal, 0x1234u}) {
      SCOPED_TRACE(srcNa);
      Send(kCptEcho, kNaLocal, kCptEcho, 0x1234, kSvcNotify, 0, Words({1}), 50, srcNa);
      Send(kPeer, kNaLocal, kCptEcho, 0x1234, kSvcNotify, 0, {}, 51);
      Got g;
      ASSERT_TRUE(Next(kPeer, g)) << "the echo stopped answering";
      EXPECT_EQ(g.h.w[kHdInvoke], 51u);
      EXPECT_EQ(KOS_QueuedMessages(kCptEcho), 0u) << "a message still circles through the echo";
    }
  });
}

}  // namespace
