// Refusals and edges of the front end that the other files leave out: calculated values whose
// commit fails, short data to composite objects, full RDS lists, crosspoint records beyond the
// routes, the overload throttles of every message kind, and a filled test-point list.
#include "Korvo/Remote/frontfixture.h"

using namespace fronttest;

namespace {
constexpr uint32_t kSink = 0x7778;
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& v, size_t n) { return {v.begin(), v.begin() + long(n)}; }
}  // namespace

// 0x64 and 0xD4 run a calculation before they read; when the receiver refuses it the client hears
// the refusal instead of a stale value passed off as fresh.
TEST_F(FrontTest, CalculatedValuesAnswerTheRefusalOfTheirCommit) {
  struct Case {
    uint32_t obj;
    CError refusal;
    uint32_t word;
  };
  const Case cases[] = {{0x02830064, CError(35, 3, 0), kTooHigh},
                        {0x028300D4, CError(35, 2, 0), kTooLow},
                        {0x028300D4, CError(35, 0, 0), kRange}};
  for (const Case& c : cases) {
    m_Rx.Clear();
    m_Rx.m_Consistency = c.refusal;
    const Got g = Ask(c.obj, 0, 0);
    EXPECT_EQ(Err(g), c.word) << std::hex << c.obj;
    EXPECT_EQ(g.data.size(), 4u) << std::hex << c.obj;
    EXPECT_EQ(m_Rx.Count(kzid::CalcAntIf2GainVal), 0) << std::hex << c.obj;
  }
  m_Rx.m_Consistency = CError();
  for (const uint32_t obj : {0x02830064u, 0x028300D4u}) EXPECT_EQ(Err(Ask(obj, 0, 0)), 0u) << std::hex << obj;
  EXPECT_EQ(m_Rx.Count(kzid::CalcAntIf2GainVal), 2);
  const auto log = FaultLog();
  EXPECT_TRUE(korvotest::Logged(log, kObj, kTooHigh));
  EXPECT_TRUE(korvotest::Logged(log, kObj, kTooLow));
}

// Each request carries values that would be accepted in full, cut short: no word behind the end
// is read, nothing reaches the receiver and the stored values stay.
TEST_F(FrontTest, ShortDataToChannelFunctionScanRangeAndLanChangesNothing) {
  const auto pscan = Words({90000000, 95000000, 12500});
  const auto lan = Words({0xC0A80101, 0xC0A8010A, 5025, 0xFFFFFF00});
  const auto fct = Words({1, 7, 8});
  EXPECT_EQ(Err(Ask(0x02830035, 2, 0, pscan)), 0u);
  EXPECT_EQ(Err(Ask(0x02830099, 2, 0, lan)), 0u);
  struct Case {
    uint32_t obj;
    std::vector<uint8_t> full;
    kzid::EElementId element;
  };
  const Case cases[] = {{0x02830013, fct, kzid::MemFunction},
                        {0x02830035, Words({100000000, 120000000, 25000}), kzid::PScanFreqStart},
                        {0x02830099, Words({0x0A000001, 0x0A000002, 6000, 0xFF000000}), kzid::SetupRemoteLanPort}};
  for (const Case& c : cases) {
    m_Rx.Clear();
    // Nothing, every whole word but the last, and all but the last byte.
    for (size_t n = 0; n < c.full.size(); n += 4) {
      EXPECT_EQ(Err(Ask(c.obj, 2, 0, Bytes(c.full, n))), kShort) << std::hex << c.obj << " " << n;
    }
    EXPECT_EQ(Err(Ask(c.obj, 2, 0, Bytes(c.full, c.full.size() - 1))), kShort) << std::hex << c.obj;
    EXPECT_EQ(m_Rx.Count(c.element), 0) << std::hex << c.obj;
  }
  const Got p = Ask(0x02830035, 0, 0);
  const Got l = Ask(0x02830099, 0, 0);
  EXPECT_EQ(p.data, pscan);
  EXPECT_EQ(l.data, lan);
  EXPECT_TRUE(korvotest::Logged(FaultLog(), kObj, kShort));
}

// The RDS lists always carry all six pairs and 32 counters; a pair in a special state reads
// {1, 0} whatever value it holds.
TEST_F(FrontTest, RdsListsCarryEveryInstance) {
  Publish([](CParameter& p) {
    for (int16_t i = 0; i < 6; ++i) p.setRDSData(kzt::CParLong(1000 + i, i % 2), i);
    for (int16_t i = 0; i < 32; ++i) p.setRDSStatistics(uint32_t(7 * i + 1), i);
  });
  const Got d = Ask(0x028300EC, 0, 0);
  EXPECT_EQ(Err(d), 0u);
  ASSERT_EQ(d.data.size(), 52u);
  EXPECT_EQ(Word(d.data, 0), 6u);
  for (uint32_t i = 0; i < 6; ++i) {
    const bool bSpecial = i % 2 != 0;
    EXPECT_EQ(Word(d.data, 1 + 2 * i), bSpecial ? 1u : 0u) << i;
    EXPECT_EQ(Word(d.data, 2 + 2 * i), bSpecial ? 0u : 1000 + i) << i;
  }
  const Got s = Ask(0x028300EF, 0, 0);
  EXPECT_EQ(Err(s), 0u);
  ASSERT_EQ(s.data.size(), 132u);
  EXPECT_EQ(Word(s.data, 0), 32u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(Word(s.data, 1 + i), 7 * i + 1) << i;
  // The lists are reads only, in any datagroup but 0 refused.
  EXPECT_EQ(Err(Ask(0x028300EC, 0, 1)), kWrongGroup);
  EXPECT_EQ(Err(Ask(0x028300EF, 2, 0, Words({1}))), kWrongService);
}

// The count of a crosspoint reply counts set cells; a row with a second input, or fed by a loop
// line without an input, adds a record that stays zero. Routes beyond the count are ignored.
TEST_F(FrontTest, CrosspointRecordsBeyondTheRoutesStayZero) {
  constexpr uint32_t kCc = 0x020F0000;
  struct Case {
    const char* what;
    std::vector<std::pair<unsigned, unsigned>> cells;   // {row = output index, column = input index}
    uint32_t count;
    std::vector<uint32_t> records;                      // the written records, eight words each
  };
  const Case cases[] = {
      {"two inputs on output 1", {{0, 0}, {0, 1}}, 2, {0, 1, 0, 1, 0, 0, 0, 0}},
      {"loop line without input", {{2, 9}}, 1, {}},
      {"both, and a plain route", {{4, 9}, {0, 0}, {0, 3}, {8, 6}}, 4, {0, 1, 0, 1, 0, 0, 0, 0, 0, 7, 1, 1, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    Publish([&](CParameter& p) {
      DB_XY_MATRIX m;
      for (const auto& [r, col] : c.cells) m.Set(r, col, 1);
      p.setCrosspointSwitch(m);
    });
    const Got g = Ask(kCc + 7, 0, 0);
    EXPECT_EQ(Err(g), 0u) << c.what;
    ASSERT_EQ(g.data.size(), 8 + 32 * c.count) << c.what;
    EXPECT_EQ(Word(g.data, 0), 0u) << c.what;
    EXPECT_EQ(Word(g.data, 1), c.count) << c.what;
    for (size_t w = 2; w < g.data.size() / 4; ++w)
      EXPECT_EQ(Word(g.data, w), w - 2 < c.records.size() ? c.records[w - 2] : 0u) << c.what << " word " << w;
  }
  // A count of one with two routes behind it: only the first is applied.
  Publish([](CParameter& p) { p.setCrosspointSwitch(DB_XY_MATRIX()); });
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Words({1, 0, 3, 0, 5, 0, 0, 4, 0, 6, 0}))), 0u);
  const auto m = Live([](CDataContainer& d) { return d.getCrosspointSwitch(); });
  EXPECT_NE(m.Get(4, 2), 0u);
  EXPECT_EQ(m.Get(5, 3), 0u);
}

// Every message kind has its own one-second throttle: a flood reports one overload, a second
// flood in the same second none, and one a second later one more. Replay and receive state share
// their code but not their throttle.
TEST_F(FrontTest, EveryMessageKindHasItsOwnOverloadThrottle) {
  AsPeer([&] {
    for (const uint32_t obj : {0x02830079u, 0x0283008Au, 0x028300DAu, 0x028300CEu})
      EXPECT_EQ(Err(Request(obj, 2, 0, Words({kNaLocal, kSink}))), 0u) << std::hex << obj;
    EXPECT_EQ(Err(Request(0x02830078, 2, 0, Words({2, 0, 1, 1, 0}))), 0u);
  });
  // A component that holds whatever reaches it: the segments stay full.
  (void)sim::Spawn([] {
    exKOS_RegisterTask(kSink, os::current_process());
    os::delay(1000000);
  }, 10, "sink");
  auto flood = [&] {
    for (int i = 0; i < 60; ++i) m_pFront->sendMITraces(CMITraces::Create(false));
    for (int i = 0; i < 5; ++i) m_pFront->sendIFPanTrace(CIFPanTraceSignal::Create(false));
    for (int i = 0; i < 30; ++i) {
      PublishHere([&](CParameter& p) {
        p.setStateRxState(int16_t((i + 1) % 2));
        p.setReplayState(int16_t(i % 2));
      });
    }
  };
  InClient([&] {
    os::delay(1500);   // past the first second of the throttles
    flood();
    os::delay(200);
    flood();
    os::delay(1000);
    flood();
  });
  const auto log = FaultLog();
  auto count = [&](uint32_t code) {
    int n = 0;
    for (const auto& f : log) n += f.cpt == kObj && f.code == code;
    return n;
  };
  EXPECT_EQ(count(0x02834F3F), 2);   // M/I traces
  EXPECT_EQ(count(0x0283513F), 2);   // IF panorama
  EXPECT_EQ(count(0x0283503F), 4);   // receive state and replay state
}

// A module's test points: its text, then one record per entry in entry order, limits and
// value sign-extended, names cut to eleven characters; the reply keeps its full size.
TEST_F(FrontTest, TestPointListOfAModule) {
  kzt::TestPoints two;
  two.Add("VCC", uint16_t(-12), 1, true, -20, 20);
  two.Add("TEMPERATURE12", 40, 0, false, 0, 0);
  kzt::TestPoints full;
  for (int i = 0; i < kzt::TestPoints::MAX_ENTRIES; ++i)
    full.Add(("TP" + std::to_string(i)).c_str(), uint16_t(i), 0, i % 2 == 0, int16_t(-i), int16_t(i));
  Publish([&](CParameter& p) {
    p.setModuleText("SYNTH", 2);
    p.setTestPointData(two, 2);
    p.setModuleText("MAINBOARD", 4);
    p.setTestPointData(full, 4);
  });
  Got g = Ask(0x02830058, 0, 0, Words({0x00070002}));
  EXPECT_EQ(Err(g), 0u);
  ASSERT_EQ(g.data.size(), 1468u);
  EXPECT_EQ(Word(g.data, 0), 0x00070002u);
  EXPECT_EQ(Unpack(g.data, 4, 20), "SYNTH");
  EXPECT_EQ(Word(g.data, 6), 2u);
  struct Rec {
    uint32_t flag;
    const char* name;
    uint32_t lower, upper, value;
  };
  const Rec recs[] = {{1, "VCC", uint32_t(-20), 20, uint32_t(-12)}, {0, "TEMPERATURE", 0, 0, 40}};
  for (uint32_t j = 0; j < 2; ++j) {
    const uint32_t at = 7 + 9 * j;
    EXPECT_EQ(Word(g.data, at), recs[j].flag) << j;
    EXPECT_EQ(Unpack(g.data, 4 * (at + 1), 20), recs[j].name) << j;
    EXPECT_EQ(Word(g.data, at + 6), recs[j].lower) << j;
    EXPECT_EQ(Word(g.data, at + 7), recs[j].upper) << j;
    EXPECT_EQ(Word(g.data, at + 8), recs[j].value) << j;
  }
  for (size_t w = 7 + 9 * 2; w < 367; ++w) EXPECT_EQ(Word(g.data, w), 0u) << w;
  // Forty entries fill the reply to its last word.
  g = Ask(0x02830058, 0, 0, Words({4}));
  EXPECT_EQ(Word(g.data, 6), 40u);
  for (uint32_t j : {0u, 1u, 38u, 39u}) {
    const uint32_t at = 7 + 9 * j;
    EXPECT_EQ(Word(g.data, at), j % 2 == 0 ? 1u : 0u) << j;
    EXPECT_EQ(Unpack(g.data, 4 * (at + 1), 20), "TP" + std::to_string(j)) << j;
    // Entries without limits carry zeros for them.
    EXPECT_EQ(Word(g.data, at + 6), j % 2 == 0 ? uint32_t(-int32_t(j)) : 0u) << j;
    EXPECT_EQ(Word(g.data, at + 7), j % 2 == 0 ? j : 0u) << j;
    EXPECT_EQ(Word(g.data, at + 8), j) << j;
  }
  // A module without test points: its text and no records.
  Publish([](CParameter& p) { p.setModuleText("IF", 1); });
  g = Ask(0x02830058, 0, 0, Words({1}));
  EXPECT_EQ(Err(g), 0u);
  EXPECT_EQ(Unpack(g.data, 4, 20), "IF");
  EXPECT_EQ(Word(g.data, 6), 0u);
}
