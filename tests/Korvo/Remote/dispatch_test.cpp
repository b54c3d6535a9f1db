// Dispatch, identification and the plain objects, through protocol messages to 0x02830000.
#include <cstring>
#include <map>

#include "Korvo/Remote/frontfixture.h"

using namespace fronttest;

namespace {

// The object table as the protocol defines it: row -> forms of set, get, action ('-' refused).
// Written out independently of the checked-in table so that a slip in either shows.
const std::map<uint32_t, const char*> kRows = {
    {0x01, "-P-"}, {0x03, "PP-"}, {0x04, "PP-"}, {0x05, "HH-"}, {0x06, "-P-"}, {0x07, "SL-"}, {0x08, "SL-"},
    {0x09, "PP-"}, {0x0A, "SL-"}, {0x0B, "LL-"}, {0x0C, "LL-"}, {0x0D, "PP-"}, {0x0E, "PP-"}, {0x0F, "LL-"},
    {0x10, "PP-"}, {0x11, "LL-"}, {0x12, "HH-"}, {0x13, "H--"}, {0x14, "HH-"}, {0x16, "PP-"}, {0x18, "-P-"},
    {0x19, "P--"}, {0x1A, "--H"}, {0x1B, "--H"}, {0x1C, "--A"}, {0x1D, "HH-"}, {0x1E, "PP-"}, {0x1F, "PP-"},
    {0x20, "HH-"}, {0x21, "HH-"}, {0x22, "PP-"}, {0x23, "HH-"}, {0x24, "HH-"}, {0x25, "PP-"}, {0x26, "PP-"},
    {0x27, "PP-"}, {0x28, "HH-"}, {0x29, "HH-"}, {0x2A, "-P-"}, {0x2B, "P--"}, {0x2C, "--H"}, {0x2D, "--H"},
    {0x2E, "--H"}, {0x2F, "HH-"}, {0x30, "HH-"}, {0x32, "HH-"}, {0x35, "HH-"}, {0x3A, "PP-"}, {0x3B, "PP-"},
    {0x3D, "PP-"}, {0x3E, "PP-"}, {0x3F, "-P-"}, {0x40, "PP-"}, {0x41, "PP-"}, {0x42, "PP-"}, {0x43, "PP-"},
    {0x44, "-H-"}, {0x45, "-H-"}, {0x48, "--A"}, {0x49, "-H-"}, {0x54, "-H-"}, {0x55, "-H-"}, {0x56, "H--"},
    {0x57, "---"}, {0x58, "-H-"}, {0x60, "PP-"}, {0x61, "PP-"}, {0x62, "PP-"}, {0x64, "-H-"}, {0x65, "PP-"},
    {0x66, "HH-"}, {0x67, "HH-"}, {0x68, "-H-"}, {0x6A, "-H-"}, {0x6C, "-H-"}, {0x6E, "-H-"}, {0x70, "-H-"},
    {0x74, "---"}, {0x75, "---"}, {0x76, "---"}, {0x77, "---"}, {0x78, "HH-"}, {0x79, "HH-"}, {0x7A, "---"},
    {0x7B, "---"}, {0x7F, "PP-"}, {0x81, "HH-"}, {0x83, "PP-"}, {0x84, "PP-"}, {0x89, "HH-"}, {0x8A, "HH-"},
    {0x8B, "PP-"}, {0x8F, "PP-"}, {0x92, "PP-"}, {0x93, "PP-"}, {0x94, "---"}, {0x96, "---"}, {0x97, "---"},
    {0x99, "HH-"}, {0xAB, "PH-"}, {0xAD, "PH-"}, {0xCE, "HH-"}, {0xCF, "PP-"}, {0xD0, "PP-"}, {0xD1, "PP-"},
    {0xD2, "PP-"}, {0xD4, "-H-"}, {0xD5, "-H-"}, {0xD7, "PP-"}, {0xD8, "PP-"}, {0xD9, "PP-"}, {0xDA, "HH-"},
    {0xDB, "---"}, {0xDC, "PP-"}, {0xDD, "--A"}, {0xDE, "PP-"}, {0xE0, "PP-"}, {0xE1, "PP-"}, {0xE4, "PP-"},
    {0xE5, "HH-"}, {0xE6, "---"}, {0xE7, "PP-"}, {0xE8, "HH-"}, {0xE9, "PP-"}, {0xEA, "PP-"}, {0xEB, "PP-"},
    {0xEC, "-H-"}, {0xED, "-H-"}, {0xEE, "-H-"}, {0xEF, "-H-"}, {0xF0, "-H-"}, {0xF1, "PP-"}, {0xF2, "---"},
    {0xF4, "PP-"}, {0xF5, "PP-"}, {0xF7, "PP-"}, {0xF8, "PP-"}, {0xF9, "---"},
};

}  // namespace

TEST(ObjectTable, RowsMatchTheProtocolsTable) {
  const auto& t = CMorvaneParserBase::Obj2Methode();
  ASSERT_EQ(kRows.size(), 138u);
  uint32_t used = 0;
  for (uint32_t r = 0; r < kObj2MethodeLen; ++r) {
    const auto& row = t[r];
    auto it = kRows.find(r);
    if (it == kRows.end()) {
      EXPECT_TRUE(row.set == nullptr && row.get == nullptr && row.action == nullptr) << std::hex << r;
      continue;
    }
    ++used;
    const char* f = it->second;
    EXPECT_EQ(row.set == &CMorvaneParserBase::srvSetError, f[0] == '-') << std::hex << r;
    EXPECT_EQ(row.get == &CMorvaneParserBase::srvGetError, f[1] == '-') << std::hex << r;
    EXPECT_EQ(row.action == &CMorvaneParserBase::srvActionError, f[2] == '-') << std::hex << r;
  }
  EXPECT_EQ(used, 138u);
}

// Every one of the 257 rows and every service through the front end: unused rows are unknown
// objects, refused services wrong services, and an offered service never answers either.
TEST_F(FrontTest, AllRowsAnswerAsTheTableSays) {
  AsPeer([&] {
    for (uint32_t r = 0; r < kObj2MethodeLen; ++r) {
      auto it = kRows.find(r);
      const uint32_t services[3] = {2, 0, 3};
      for (int k = 0; k < 3; ++k) {
        // Sets carry a word that no element takes, so nothing changes; actions are left out
        // where they would reset or abort (their own tests run them).
        if (it != kRows.end() && k == 2 && it->second[2] != '-') continue;
        const Got g = Request(kObj + r, services[k], 0, Words({0x7FFFFFFF, 0, 0}));
        const uint32_t err = g.h.w[kHdGroup];
        if (it == kRows.end()) {
          EXPECT_EQ(err, kUnknown) << std::hex << r << " service " << services[k];
        } else if (it->second[k] == '-') {
          EXPECT_EQ(err, kWrongService) << std::hex << r << " service " << services[k];
          EXPECT_TRUE(g.data.empty());
        } else {
          EXPECT_NE(err, kUnknown) << std::hex << r;
          EXPECT_NE(err, kWrongService) << std::hex << r;
        }
        EXPECT_EQ(g.h.w[kHdObject], kObj + r);
        EXPECT_EQ(g.h.w[kHdService], services[k] + 7);
        EXPECT_EQ(g.h.w[kHdSrcCpt], kObj);
      }
    }
  });
}

TEST_F(FrontTest, PresenceAnswersEmptyForEveryService) {
  AsPeer([&] {
    for (uint32_t svc = 0; svc <= 5; ++svc) {
      const Got g = Request(1, svc, 0);
      EXPECT_EQ(Err(g), 0u);
      EXPECT_TRUE(g.data.empty());
      EXPECT_EQ(g.h.w[kHdService], svc + 7);
    }
  });
}

TEST_F(FrontTest, IdentificationDatagroups) {
  Publish([](CParameter& p) { p.setConfSwVersion("V01.93 2026-03-14 build:00000", 0); });
  const Got g0 = Ask(0, 0, 0);
  ASSERT_EQ(g0.data.size(), 4u);
  EXPECT_EQ(Word(g0.data, 0), 0u);
  const Got g1 = Ask(0, 0, 1);
  ASSERT_EQ(g1.data.size(), 96u);
  EXPECT_EQ(Word(g1.data, 0), 0u);
  EXPECT_EQ(Word(g1.data, 3), 0x01930000u);
  EXPECT_EQ(Unpack(g1.data, 16, 80), "VLT#KZ720#20260314");
  EXPECT_EQ(Err(g1), 0u);
}

TEST_F(FrontTest, IdentificationWithoutVersionTextReadsXs) {
  Publish([](CParameter& p) { p.setConfSwVersion("", 0); });
  const Got g = Ask(0, 0, 1);
  ASSERT_EQ(g.data.size(), 96u);
  EXPECT_EQ(Unpack(g.data, 16, 80).substr(0, 10), "VLT#KZ720#");
}

TEST_F(FrontTest, RefusalsChangeNothing) {
  const uint32_t before = Live([](CDataContainer& d) { return d.getFrequency(); });
  struct Case {
    uint32_t obj, svc, group;
    std::vector<uint8_t> data;
    uint32_t err;
    size_t bytes;
  };
  const Case cases[] = {
      {0x02830101, 0, 0, {}, kUnknown, 0},
      {0x02830002, 0, 0, {}, kUnknown, 0},
      {0x01000000, 0, 0, {}, kUnknown, 0},
      {0x02830006, 2, 0, Words({5}), kWrongService, 0},
      {0x0283000A, 1, 0, Words({100000000}), kWrongService, 0},
      {0x0283000A, 4, 0, Words({100000000}), kWrongService, 0},
      {0x0283000A, 0, 5, {}, kWrongGroup, 4},
      {0x0283000A, 2, 5, Words({100000000}), kWrongGroup, 0},
      {0x0283000A, 2, 0, Words({3600000001u}), kTooHigh, 0},
      {0x0283000A, 2, 0, Words({19999999}), kTooLow, 0},
      {0x0283000A, 2, 0, {}, kShort, 0},
      {0x0283000A, 2, 0, {1, 2, 3}, kShort, 0},
      {0x02830075, 0, 0, {}, kWrongService, 0},
      {0x02830018, 2, 0, Words({1}), kWrongService, 0},
  };
  for (const Case& c : cases) {
    const Got g = Ask(c.obj, c.svc, c.group, c.data);
    EXPECT_EQ(Err(g), c.err) << std::hex << c.obj << " " << c.svc;
    EXPECT_EQ(g.data.size(), c.bytes) << std::hex << c.obj;
    EXPECT_EQ(g.h.w[kHdService], c.svc + 7);
  }
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getFrequency(); }), before);
  // Each refusal was logged with the BITE manager under the front end's component.
  const auto log = FaultLog();
  EXPECT_TRUE(korvotest::Logged(log, kObj, kUnknown));
  EXPECT_TRUE(korvotest::Logged(log, kObj, kTooHigh));
}

// A service above 5 gets no reply, also where its + 7 wraps past 2^32 into a get, set or action
// reply or a notification (0xFFFFFFF9 .. 0xFFFFFFFF): to an object row, the presence check, the
// identification and a common command alike. Nothing changes, and the refusals are logged.
TEST_F(FrontTest, ServiceAboveFiveGetsNoReplyButIsLogged) {
  const uint32_t services[] = {6, 7, 12, 0x7FFFFFFF, 0xFFFFFFF9, 0xFFFFFFFA, 0xFFFFFFFB,
                               0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};
  struct Target {
    uint32_t obj, group;
    std::vector<uint8_t> data;
  };
  // The log keeps its first 16 faults: the two that log come first.
  const Target targets[] = {{0x0283000A, 0, Words({100000000})}, {0x020F0001, 0, {}}, {1, 0, {}}, {0, 1, {}},
                            {0x0283001A, 0, {}}, {0x020F0004, 0, Words({5})}};
  const uint32_t before = Word(Ask(0x0283000A, 0, 0).data, 0);
  ASSERT_NE(before, 100000000u);
  AsPeer([&] {
    uint32_t inv = 0x5000;
    for (const Target& t : targets)
      for (uint32_t svc : services) korvotest::Send(m_ulPeer, kNaLocal, kObj, t.obj, svc, t.group, t.data, ++inv);
    // The front end serves in order: once the presence check behind them is answered, nothing more comes.
    const Got fence = Request(1, 0, 0);
    EXPECT_EQ(fence.h.w[kHdService], 7u);
    for (const Got& g : Collect(100000))
      ADD_FAILURE() << "answered: object " << std::hex << g.h.w[kHdObject] << " service " << g.h.w[kHdService]
                    << " invocation " << g.h.w[kHdInvoke];
  });
  EXPECT_EQ(Word(Ask(0x0283000A, 0, 0).data, 0), before);
  const auto log = FaultLog();
  EXPECT_TRUE(korvotest::Logged(log, kObj, kWrongService));
  EXPECT_TRUE(korvotest::Logged(log, kObj, 0x020F0003)) << "a common command's wrong service";
}

TEST_F(FrontTest, FrequencySetGetLimitsAndSteps) {
  EXPECT_EQ(Err(Ask(0x0283000A, 2, 0, Words({100000000}))), 0u);
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getFrequency(); }), 100000000u);
  Got g = Ask(0x0283000A, 0, 0);
  ASSERT_EQ(g.data.size(), 4u);
  EXPECT_EQ(Word(g.data, 0), 100000000u);
  EXPECT_EQ(Word(Ask(0x0283000A, 0, 1).data, 0), 20000000u);
  EXPECT_EQ(Word(Ask(0x0283000A, 0, 2).data, 0), 3600000000u);
  // Step 1000 Hz (element 11) up and down.
  EXPECT_EQ(Err(Ask(0x0283000A, 2, 3)), 0u);
  EXPECT_EQ(Word(Ask(0x0283000A, 0, 0).data, 0), 100001000u);
  EXPECT_EQ(Err(Ask(0x0283000A, 2, 4)), 0u);
  EXPECT_EQ(Word(Ask(0x0283000A, 0, 0).data, 0), 100000000u);
  // Datagroup 1: the minimum; a step down from below the step wraps and is refused.
  EXPECT_EQ(Err(Ask(0x0283000A, 2, 1)), 0u);
  EXPECT_EQ(Err(Ask(0x0283000B, 2, 0, Words({30000000}))), 0u);
  EXPECT_EQ(Err(Ask(0x0283000A, 2, 4)), kTooHigh);
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getFrequency(); }), 20000000u);
}

TEST_F(FrontTest, PlainValuesTravelInTheirWords) {
  struct Case {
    uint32_t obj, group, in, out;
  };
  // Volume to its maximum; threshold -30 from the low half; element 66 zero-extended.
  const Case cases[] = {{0x0C, 2, 0, 100}, {0x0F, 0, 0x0000FFE2, 0xFFFFFFE2}, {0x42, 0, 200, 200},
                        {0x3B, 0, 5000, 5000}, {0x0F, 1, 0, 0xFFFFFFE2}, {0x11, 0, 0xABCD0040, 64}};
  for (const Case& c : cases) {
    EXPECT_EQ(Err(Ask(kObj + c.obj, 2, c.group, Words({c.in}))), 0u) << std::hex << c.obj;
    EXPECT_EQ(Word(Ask(kObj + c.obj, 0, 0).data, 0), c.out) << std::hex << c.obj;
  }
  EXPECT_EQ(Word(Ask(0x02830008, 0, 1).data, 0), 150u);
  // Datagroup 3 on a limit-only object: refused, volume unchanged.
  EXPECT_EQ(Err(Ask(0x0283000C, 2, 3)), kWrongGroup);
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getVolume(); }), 100);
}

TEST_F(FrontTest, BandwidthStepsStopAtTheEnds) {
  EXPECT_EQ(Err(Ask(0x02830007, 2, 2)), 0u);
  EXPECT_EQ(Err(Ask(0x02830007, 2, 3)), kTooHigh);
  EXPECT_EQ(Err(Ask(0x02830007, 2, 1)), 0u);
  EXPECT_EQ(Err(Ask(0x02830008, 2, 4)), kTooLow);
  EXPECT_EQ(Err(Ask(0x02830008, 2, 3)), 0u);
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getBandwidth(); }), 1);
}

TEST_F(FrontTest, ActionsPutZeroWhateverTheirData) {
  m_Rx.Clear();
  const Got g = Ask(0x0283001C, 3, 7, Words({55, 66}));
  EXPECT_EQ(Err(g), 0u);
  EXPECT_TRUE(g.data.empty());
  ASSERT_NE(m_Rx.Last(kzid::Abort), nullptr);
  EXPECT_EQ(std::any_cast<int16_t>(m_Rx.Last(kzid::Abort)->m_Value), 0);
  const Got start = Ask(0x0283001B, 3, 0);
  EXPECT_EQ(Err(start), 0u);
  ASSERT_NE(m_Rx.Last(kzid::Initiate), nullptr);
  EXPECT_EQ(std::any_cast<int16_t>(m_Rx.Last(kzid::Initiate)->m_Value), 1);
  EXPECT_EQ(Err(Ask(0x0283002D, 3, 9)), 0u);
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getFScanSuppFct(); }), 2);
}

// A setting made over the protocol is what every other client reads, and the reverse.
TEST_F(FrontTest, SettingsMeetOtherClients) {
  EXPECT_EQ(Err(Ask(0x0283000C, 2, 0, Words({42}))), 0u);
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getVolume(); }), 42);
  EXPECT_EQ(CommitFrom(&m_Rx, [](CParameter& p) { p.setVolume(17); }), CError());
  EXPECT_EQ(Word(Ask(0x0283000C, 0, 0).data, 0), 17u);
}
