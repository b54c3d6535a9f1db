// Test points: configuration from module data, entry selection, limits, preconditions and blame,
// the module's round and the unit's schedule.
#include <gtest/gtest.h>

#include <map>

#include "DrvModule/modfactory.h"
#include "DrvModule/testpoints.h"
#include "fakes.h"

using namespace modtest;

namespace {

// A module whose test points measure what the test sets.
class MeasModule : public CModRFPath {
 public:
  // Logs each measurement in call order, so tests can check the round as well as the results. An
  // index the test never set reads 0, because operator[] on the map creates the entry.
  int32_t MeasureTestpoint(int32_t index) override {
    measured.push_back(index);
    return values[index];
  }
  // Supplies limits at run time for entries that carry none of their own, such as the 0x8000 entry
  // of ASK in EntrySelection.
  void GetCurrentLimits(int32_t index, long* lo, long* hi) override {
    *lo = curLo;
    *hi = curHi;
  }
  MODULE_ERROR_TYPE GetModuleError() override { return {0, 0, 0}; }
  int32_t SetFrequency(uint64_t) override { return 0; }
  int32_t GetModuleGain(long*) override { return 0; }
  int32_t GetModuleGain_FromFreq(long*, uint64_t) override { return 0; }
  int32_t CheckForErrors(CTestResult*) override { return 0; }
  // Logs the change, then passes it on to the base class so that its own handling still runs.
  void TPStateChanged(int32_t state, CTestpoint* tp) override {
    changes.emplace_back(tp->GetIndex(), state);
    CModule::TPStateChanged(state, tp);
  }
  // Builds a test point directly, without module data. strncpy writes no terminator for a name of
  // 11 or more characters, so keep names shorter. The entries in deps exist only until this method
  // returns.
  CTestpoint* Add(int32_t index, const char* name, std::vector<DEPEND_TYPE> deps) {
    auto* tp = new CTestpoint(this);
    tp->m_nIndex = index;
    std::strncpy(tp->m_szName, name, 11);
    for (auto& d : deps) tp->AddDependency(&d);
    AddTestpoint(tp);
    return tp;
  }
  std::map<int32_t, int32_t> values;
  std::vector<int32_t> measured;
  std::vector<std::pair<int32_t, int32_t>> changes;
  long curLo = 0, curHi = 0;
};

// With word 0, entry 0 lacks its bit, and entry 2 wins over the 0x1 default although it is listed
// later. 150 lies in 100..200, so the check returns null.
TEST(Testpoint, EntrySelection) {
  MeasModule m;
  CTestpoint* tp = m.Add(0, "X", {{0x800000, 10, 20}, {0x1, 0, 5}, {0x0, 100, 200}});
  m.values[0] = 150;
  // mask 0 fits every word: taken before the default entry
  EXPECT_EQ(tp->CheckTestpoint(0), nullptr);
  EXPECT_EQ(tp->GetSelected(), 2);
  // with the test tone on, the 0x800000 entry fits, but the entry in use is kept while it fits
  m.values[0] = 15;
  // Entry 0 would pass 15, but the check stays with entry 2 and judges 15 against 100..200, which
  // gives state 1, below the range.
  EXPECT_EQ(tp->CheckTestpoint(0x800000), tp);
  EXPECT_EQ(tp->GetSelected(), 2);
  EXPECT_EQ(tp->GetRangeState(), 1);

  // Mask 0x1 marks the default entry, used when no other entry fits the word.
  CTestpoint* tone = m.Add(1, "TONE", {{0x800000, 10, 20}, {0x1, 0, 5}});
  m.values[1] = 15;
  EXPECT_EQ(tone->CheckTestpoint(0x800001), nullptr);  // bit 0 of the word is not a condition
  EXPECT_EQ(tone->GetSelected(), 0);
  EXPECT_EQ(tone->CheckTestpoint(0), tone);            // tone off: the default entry, 15 > 5
  EXPECT_EQ(tone->GetSelected(), 1);
  EXPECT_EQ(tone->GetRangeState(), 2);

  // Entry 1 is chosen although word 0 has no bit 0x8000, and its stored limits 0 and 0 are
  // replaced by what GetCurrentLimits returns. 100 then passes within 90..110.
  CTestpoint* ask = m.Add(2, "ASK", {{0x4, 1, 2}, {0x8000, 0, 0}});
  m.curLo = 90;
  m.curHi = 110;
  m.values[2] = 100;
  EXPECT_EQ(ask->CheckTestpoint(0), nullptr);
  EXPECT_EQ(ask->GetSelected(), 1);
  EXPECT_EQ(ask->GetSelectedEntry()->m_nLower, 90);
  EXPECT_EQ(ask->GetSelectedEntry()->m_nUpper, 110);

  // There is no default here and 0x4 is not in the word, so nothing is selected. The state 2 set
  // beforehand must fall back to 0, even though 1000 is far outside 1..2.
  CTestpoint* none = m.Add(3, "NONE", {{0x4, 1, 2}});
  m.values[3] = 1000;
  none->SetOutOfRange(2);
  EXPECT_EQ(none->CheckTestpoint(0), nullptr);
  EXPECT_EQ(none->GetSelected(), -1);
  EXPECT_EQ(none->GetRangeState(), 0);
}

// Each step starts from the state the previous one left. The first two values stay at state 0 and
// log nothing, 9 to 21 goes straight from low to high, and the second 21 is no change. Six checks
// therefore log three changes.
TEST(Testpoint, LimitsAreInclusiveAndChangesReported) {
  MeasModule m;
  CTestpoint* tp = m.Add(4, "V", {{0x1, 10, 20}});
  struct {
    int32_t v;
    int32_t state;
  } cases[] = {{10, 0}, {20, 0}, {9, 1}, {21, 2}, {21, 2}, {15, 0}};
  for (auto c : cases) {
    m.values[4] = c.v;
    tp->CheckTestpoint(0);
    EXPECT_EQ(tp->GetRangeState(), c.state) << c.v;
  }
  std::vector<std::pair<int32_t, int32_t>> expect = {{4, 1}, {4, 2}, {4, 0}};
  EXPECT_EQ(m.changes, expect);
  EXPECT_EQ(tp->GetValue(), 15);
}

// Both points fail: 50 is above 10 for s and below 100 for p. The check returns the failing
// precondition, and the report and the defect flag go to p and its module instead of s and its
// module.
TEST(Testpoint, PreconditionTakesTheBlame) {
  MeasModule syn, mb;
  CTestpoint* s = syn.Add(5, "LD", {{0x1, 0, 10}});
  CTestpoint* p = mb.Add(4, "+12 V", {{0x1, 100, 200}});
  s->AddPrecondition(p);
  syn.values[5] = 50;
  mb.values[4] = 50;
  EXPECT_EQ(s->CheckTestpoint(0), p);
  EXPECT_TRUE(p->IsReported());
  EXPECT_FALSE(s->IsReported());
  EXPECT_TRUE(mb.GetDefective());
  EXPECT_FALSE(syn.GetDefective());
  EXPECT_EQ(s->GetRangeState(), 2);  // keeps its own state

  mb.values[4] = 150;  // the mainboard recovers
  // Only s is checked, yet p's new value counts, so checking s must also evaluate its precondition
  // afresh. The blame moves to s, and the earlier report on p and the defect flag of mb are
  // withdrawn.
  EXPECT_EQ(s->CheckTestpoint(0), s);
  EXPECT_TRUE(s->IsReported());
  EXPECT_TRUE(syn.GetDefective());
  EXPECT_FALSE(p->IsReported());
  EXPECT_FALSE(mb.GetDefective());

  syn.values[5] = 5;
  EXPECT_EQ(s->CheckTestpoint(0), nullptr);
  EXPECT_FALSE(s->IsReported());
  EXPECT_FALSE(syn.GetDefective());

  // A loop of preconditions ends.
  p->AddPrecondition(s);
  // Now s and p are preconditions of each other and both fail. The check must still return, with
  // the same answer as without the loop.
  syn.values[5] = 50;
  mb.values[4] = 50;
  EXPECT_EQ(s->CheckTestpoint(0), p);
}

TEST(Testpoint, PreconditionList) {
  MeasModule m;
  CTestpoint* a = m.Add(0, "A", {});
  CTestpoint* b = m.Add(1, "B", {});
  CTestpoint* c = m.Add(2, "C", {});
  CTestpoint* d = m.Add(3, "D", {});
  a->AddPrecondition(b);
  a->AddPrecondition(c);
  a->AddPrecondition(d);
  // Removal closes the gap and keeps the order, leaving b, d.
  a->RemovePrecondition(c);
  ASSERT_EQ(a->GetPrecondCount(), 2);
  EXPECT_EQ(a->GetPrecond(1), d);
  // The replacement goes to the end instead of taking the old place: b, d becomes d, c.
  a->ReplacePrecondition(b, c);
  EXPECT_EQ(a->GetPrecond(0), d);
  EXPECT_EQ(a->GetPrecond(1), c);
  // Adding past the capacity must leave the list at its maximum length; the dependency entries
  // below follow the same rule.
  for (int i = 0; i < 30; i++) a->AddPrecondition(b);
  EXPECT_EQ(a->GetPrecondCount(), CTestpoint::kMaxPreconds);
  DEPEND_TYPE e{1, 0, 0};
  for (int i = 0; i < 12; i++) d->AddDependency(&e);
  EXPECT_EQ(d->GetDependCount(), CTestpoint::kMaxDepends);
}

TEST(Testpoint, ModuleRoundAndNames) {
  MeasModule m;
  CTestpoint* none = nullptr;
  // A return of 1 means the round is complete. A module without test points completes one on every
  // call and leaves the pointer null.
  EXPECT_EQ(m.CheckNextTestpoint(0, &none), 1);
  EXPECT_EQ(m.CheckNextTestpoint(0, &none), 1);
  EXPECT_EQ(none, nullptr);

  m.Add(9, "TEMP  ", {{1, 0, 100}});
  m.Add(2, "+5 V", {{1, 0, 100}});
  m.Add(5, "", {{1, 0, 100}});
  m.SortTestpoints();
  CTestpoint* tp;
  std::vector<int32_t> results;
  // Sorting turns the insertion order 9, 2, 5 into 2, 5, 9. The 1 comes with the last point of the
  // round, and the next call starts again at index 2.
  for (int i = 0; i < 6; i++) results.push_back(m.CheckNextTestpoint(0, &tp));
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(m.measured, (std::vector<int32_t>{2, 5, 9, 2, 5, 9}));

  // The match runs one way: the stored name, less its trailing blanks, may be the beginning of the
  // name asked for. TEMP finds TEMP128, but +5 does not find the longer +5 V.
  EXPECT_EQ(m.GetTestpoint("TEMP128"), m.GetTestpoint(9));
  EXPECT_EQ(m.GetTestpoint("TEMP  "), m.GetTestpoint(9));
  EXPECT_EQ(m.GetTestpoint("+5 V"), m.GetTestpoint(2));
  EXPECT_EQ(m.GetTestpoint("+5"), nullptr);
  EXPECT_EQ(m.GetTestpoint(""), m.GetTestpoint(5));  // an empty name matches only itself
  EXPECT_EQ(m.GetTestpoint("X"), nullptr);
  EXPECT_EQ(m.GetTestpoint(7), nullptr);

  m.SetDefective(true);
  EXPECT_TRUE(m.GetDefective());
  m.SetDefective(false);
  EXPECT_FALSE(m.GetDefective());
}

// A module on a unit reading its test points from the module data.
class ConfigureTest : public ::testing::Test {
 protected:
  // The image must be in the EEPROM before Init reads it, and bus, type and address in SetCreate
  // must match those given to Load. Tests with bad data pass the error they expect from Init.
  MeasModule* Configure(const ImageBuilder& img, int32_t expectInit = 0) {
    unit.ee->Load(&unit.i2c, 64, 2, img.bytes);
    auto* m = new MeasModule;
    MODULEDATA_IDENT_TYPE id{};
    m->SetCreate(&unit, BUS_I2C, CEEProm::EEPROM_TYPE2, 64, &id);
    unit.AddInstance(m, 0);
    unit.Init();
    EXPECT_EQ(m->Init(), expectInit);
    return m;
  }
  TestUnit unit;
};

TEST_F(ConfigureTest, BuildsSortedTestpointsFromBlocks) {
  ImageBuilder img;
  img.Block(18000, TestpointPayload(5, "FIVE", {{1, -10, 10}}));
  img.Block(18010, Payload().u16(2500).u16(1000).u16(0).u16(0).b);
  img.Block(18000, TestpointPayload(2, "TWO", {{1, 0, 1}, {0x800000, 2, 3}}));
  img.Block(18000, TestpointPayload(9, "NINE", {}));
  // This block is skipped without being counted as refused: index 3 is missing below, while the
  // refused count stays 0.
  img.Block(18000, TestpointPayload(3, "TWELVECHARSX", {{1, 0, 1}}));  // no room for the zero
  // The list length is rounded up to whole entries of four words, so 5 gives 2 entries where
  // rounding down would give 1, and 12 in RefusesBadBlocks gives 3.
  img.Block(18000, TestpointPayload(4, "ODD", {{1, 7, 8}, {2, 9, 10}}, 5));  // 5 words: 2 entries
  img.End();
  MeasModule* m = Configure(img);
  ASSERT_EQ(m->GetTestpointCount(), 4);
  EXPECT_EQ(m->GetTestpointAt(0)->GetIndex(), 2);
  EXPECT_EQ(m->GetTestpointAt(1)->GetIndex(), 4);
  EXPECT_EQ(m->GetTestpointAt(2)->GetIndex(), 5);
  EXPECT_EQ(m->GetTestpointAt(3)->GetIndex(), 9);
  EXPECT_EQ(m->GetTestpoint(2)->GetDependCount(), 2);
  EXPECT_EQ(m->GetTestpoint(2)->m_aDepends[1].m_nMask, 0x800000u);
  EXPECT_EQ(m->GetTestpoint(4)->GetDependCount(), 2);
  EXPECT_EQ(m->GetTestpoint(9)->GetDependCount(), 0);
  EXPECT_STREQ(m->GetTestpoint(5)->GetName(), "FIVE");
  EXPECT_EQ(m->GetRefusedBlocks(), 0);
  // test converter: (2500 mV, 1000) and (0, 0)
  EXPECT_EQ(m->GetTCGain(), 163840);
  EXPECT_EQ(m->GetTCOffset(), 0);
  // The gain is scaled by 65536: 163840 stands for 2.5 mV per count, and 400 counts give 1000 mV.
  EXPECT_EQ(m->Raw2mV(400), 1000);
  EXPECT_TRUE(m->IsInitialized());
}

// One good block and six bad ones. The good one stays in use although Init returns an error, so a
// bad block does not discard its neighbours.
TEST_F(ConfigureTest, RefusesBadBlocks) {
  ImageBuilder img;
  img.Block(18000, TestpointPayload(1, "OK", {{1, 0, 1}}));
  // Indices run from 0 to 39, so 40 is the first one out of range.
  img.Block(18000, TestpointPayload(40, "BEYOND", {}));
  img.Block(18000, TestpointPayload(1, "TWICE", {}));
  std::vector<std::tuple<uint32_t, int16_t, int16_t>> eleven(11, {1, 0, 1});
  img.Block(18000, TestpointPayload(2, "ELEVEN", eleven));
  img.Block(18000, TestpointPayload(3, "LIES", {{1, 0, 1}}, 12));  // claims 3 entries, holds 1
  img.Block(18000, Payload().u16(4).text("SHORT", 8).b);            // no room for the list length
  img.Block(18010, Payload().u16(2500).u16(7).u16(0).u16(7).b);      // equal readings
  img.End();
  MeasModule* m = Configure(img, CModuleData::kErrInvalid);
  EXPECT_EQ(m->GetTestpointCount(), 1);
  EXPECT_EQ(m->GetRefusedBlocks(), 6);
  // Equal readings would mean dividing by 7 - 7 = 0, so the gain stays at 65536, which is 1.0.
  EXPECT_EQ(m->GetTCGain(), 65536);
}

TEST_F(ConfigureTest, AtMostFortyTestpoints) {
  ImageBuilder img(1, 0, 8192);
  for (int i = 0; i < 40; i++) img.Block(18000, TestpointPayload(uint16_t(i), "TP", {{1, 0, 1}}));
  // With the table full, this block is counted as refused, but Init still returns 0, unlike the
  // bad blocks in RefusesBadBlocks.
  img.Block(18000, TestpointPayload(7, "MORE", {}));
  img.End();
  MeasModule* m = Configure(img);
  EXPECT_EQ(m->GetTestpointCount(), 40);
  EXPECT_EQ(m->GetRefusedBlocks(), 1);
}

TEST_F(ConfigureTest, UnreadableModuleDataLeavesTheModuleWithoutEEProm) {
  ImageBuilder img;
  img.Block(18000, TestpointPayload(1, "OK", {{1, 0, 1}}));
  img.End();
  // One flipped bit is enough to reject the whole image, so even the well-formed block yields no
  // test point. The module still ends up initialized, with status 0.
  img.bytes[50] ^= 1;
  auto* m = Configure(img, CModuleData::kErrInvalid);
  EXPECT_FALSE(m->IsEEPromAvailable());
  EXPECT_EQ(m->GetStatus(), 0);
  EXPECT_EQ(m->GetTestpointCount(), 0);
  EXPECT_TRUE(m->IsInitialized());
}

TEST(Converter, Scale) {
  struct Case {
    int16_t mV1, rd1, mV2, rd2;
    // In the second case the gain is (3000 - 1000) / (2000 - 1000) = 2, stored as 131072, and the
    // offset is 1000 - 2 * 1000 = -1000 mV. A reading of 1500 gives 2 * 1500 - 1000 = 2000 mV.
    int32_t gain, offset, raw, mV;
  } cases[] = {{2500, 1000, 0, 0, 163840, 0, 400, 1000}, {3000, 2000, 1000, 1000, 131072, -1000, 1500, 2000}};
  for (const Case& c : cases) {
    TestUnit unit;
    ImageBuilder img;
    img.Block(18010, Payload().u16(uint16_t(c.mV1)).u16(uint16_t(c.rd1)).u16(uint16_t(c.mV2)).u16(uint16_t(c.rd2)).b);
    img.End();
    unit.ee->Load(&unit.i2c, 64, 2, img.bytes);
    auto* m = new MeasModule;
    MODULEDATA_IDENT_TYPE id{};
    m->SetCreate(&unit, BUS_I2C, CEEProm::EEPROM_TYPE2, 64, &id);
    unit.AddInstance(m, 0);
    unit.Init();
    m->Init();
    EXPECT_EQ(m->GetTCGain(), c.gain);
    EXPECT_EQ(m->GetTCOffset(), c.offset);
    EXPECT_EQ(m->Raw2mV(c.raw), c.mV);
  }
}

// ---- the unit's schedule -------------------------------------------------------------------------

class ScheduleTest : public ::testing::Test {
 protected:
  // These modules skip Init and module data, so the unit is set by hand. Unset points read 0,
  // which lies within 0..100, so they pass by default. The slot is the number under which the
  // report files the module's record.
  MeasModule* Add(uint32_t slot, int n) {
    auto* m = new MeasModule;
    m->SetUnit(&unit);
    for (int i = 0; i < n; i++) m->Add(i, "TP", {{1, 0, 100}});
    unit.AddInstance(m, slot);
    return m;
  }
  TestUnit unit;
  FakeReport report;
};

TEST_F(ScheduleTest, RoundRobinPublishesEachModuleAfterItsRound) {
  unit.SetDataContainer(&report);
  EXPECT_EQ(unit.CheckNextTestpoint(0), nullptr);  // no modules
  MeasModule* a = Add(4, 3);
  MeasModule* b = Add(2, 0);
  MeasModule* c = Add(1, 2);
  a->values[1] = 55;
  // Each call measures one test point. Module a has three, so its record may appear only after the
  // third call.
  for (int i = 0; i < 2; i++) unit.CheckNextTestpoint(2048);
  EXPECT_TRUE(report.records.empty());  // module a is not through yet
  unit.CheckNextTestpoint(2048);
  ASSERT_EQ(report.records.size(), 1u);
  EXPECT_EQ(report.records[0].first, 4);
  const TESTPOINT_RECORD_TYPE& r = report.records[0].second;
  EXPECT_EQ(r.m_nCount, 3);
  EXPECT_STREQ(r.m_aEntry[1].m_szName, "TP");
  EXPECT_EQ(r.m_aEntry[1].m_nValue, 55);
  EXPECT_EQ(r.m_aEntry[1].m_nLimitsValid, 1);
  EXPECT_EQ(r.m_aEntry[1].m_nUpper, 100);
  unit.CheckNextTestpoint(2048);  // b: no test points, moves on, nothing to publish
  EXPECT_EQ(report.records.size(), 1u);
  unit.CheckNextTestpoint(2048);
  unit.CheckNextTestpoint(2048);  // c done
  ASSERT_EQ(report.records.size(), 2u);
  EXPECT_EQ(report.records[1].first, 1);
  unit.CheckNextTestpoint(2048);  // back to a
  EXPECT_EQ(a->measured, (std::vector<int32_t>{0, 1, 2, 0}));
  EXPECT_EQ(c->measured, (std::vector<int32_t>{0, 1}));
  (void)b;
}

TEST_F(ScheduleTest, DependencyWordAndStatusElements) {
  unit.SetDataContainer(&report);
  MeasModule* a = Add(4, 0);
  MeasModule* b = Add(2, 0);
  CTestpoint* tp = a->Add(0, "REF", {{0x04000000, 0, 10}, {1, 100, 200}});
  a->values[0] = 5;

  // The unit's word is the OR of the words of its modules: 0x01000000 from a and 0x04000000 from b
  // make 0x05000000.
  a->SetDepend(0x01000000);
  EXPECT_EQ(unit.GetDepend(), 0x01000000u);
  EXPECT_EQ(report.warming, 1);
  EXPECT_EQ(report.settling, 1);  // bit 26 clear: the reference is settling
  b->SetDepend(0x04000000);
  EXPECT_EQ(unit.GetDepend(), 0x05000000u);
  EXPECT_EQ(report.setWarmingCalls, 1);  // unchanged: not set again
  EXPECT_EQ(report.settling, 0);
  EXPECT_EQ(unit.GetDependById(7), 0x05000000u);
  EXPECT_EQ(unit.GetPathById(7), 0u);

  // The combined word selects the limits.
  EXPECT_EQ(unit.CheckNextTestpoint(2048), nullptr);
  EXPECT_EQ(tp->GetSelected(), 0);
  // Clearing b's word takes bit 26 out of the combined word. Entry 0 of REF no longer fits, the
  // default 100..200 takes over, and the unchanged value 5 now fails.
  b->SetDepend(0);
  EXPECT_EQ(unit.CheckNextTestpoint(2048), nullptr);  // b's round (no test points)
  EXPECT_EQ(unit.CheckNextTestpoint(2048), tp);
  EXPECT_EQ(tp->GetSelected(), 1);
  EXPECT_TRUE(a->GetDefective());
}

// With one module the unit never moves on to another, so publishing must depend on the end of the
// round: four calls over two points make two records.
TEST_F(ScheduleTest, SingleModuleIsPublishedEveryRound) {
  unit.SetDataContainer(&report);
  Add(3, 2);
  for (int i = 0; i < 4; i++) unit.CheckNextTestpoint(0);
  EXPECT_EQ(report.records.size(), 2u);
}

}  // namespace
