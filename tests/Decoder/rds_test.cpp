/*
 * Checks the RDS decoder from samples to results, which are read back both from its getters and
 * from the pushes that a fake data client records. Samples come either from the scene's stream or
 * from hand-built groups that the fixture's coder turns into biphase. Decoder, coder and sink live
 * as long as one test, so a later feed continues the same bit stream and synchronisation, and the
 * order of feeds matters. The fixed-length string and the frequency texts are tested without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Decoder/rdsdecoder.h"
#include "Decoder/rdscoder.h"
#include "database/parameter/fakes.h"
#include "scene/broadcast.h"

using namespace rdstest;

namespace {

constexpr int32_t kRDSData = 236, kRDSProgramname = 237, kRDSRadiotext = 238, kRDSStatistics = 239;

// The text is exactly 64 characters, the full radio text length, so tests can compare the
// decoder's whole string with it and no '_' is left at the end.
scene::Rds Content() {
  scene::Rds r;
  r.on = true;
  r.pi = 0xD3C2;
  r.ps = "KZ RADIO";
  r.rt = "Sixty-four characters of radio text from the scene, then blanks!";
  r.pty = 10;
  r.tp = true;
  r.di = 1;
  r.af = {10, 20, 30, 40, 50};
  return r;
}

class RdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dec.SetDataContainer(&m_Sink);
    m_Dec.SetReceiver(&m_Origin);
    m_Dec.Init();
  }
  void Feed(const std::vector<int32_t>& s, int32_t flags = 1) { m_Dec.AddRawData(s.data(), int32_t(s.size()), flags); }
  std::string Last(int32_t id) {
    const CCall* c = m_Sink.Last(id);
    return c ? std::any_cast<DB_STRING>(c->m_Value).c_str() : "";
  }
  // Searches backwards so that the newest push for this index wins. With none found it returns
  // state 9, which matches neither of the states 0 and 1 that the tests expect.
  CPar<int32_t> LastData(int16_t index) {
    for (auto it = m_Sink.m_Calls.rbegin(); it != m_Sink.m_Calls.rend(); ++it)
      if (it->m_nId == kRDSData && it->m_nIndex == index) return std::any_cast<CPar<int32_t>>(it->m_Value);
    return CPar<int32_t>(-1, 9);
  }
  // One coder serves the whole test because the coding is differential: a fresh one would restart
  // the level at 0 and could turn over the first bit of the next feed.
  std::vector<int32_t> Samples(const std::vector<Group>& g) { return m_Coder.Samples(g); }
  CFakeClient m_Sink, m_Origin;
  CRDSDecoder m_Dec;
  Coder m_Coder;
};

TEST_F(RdsTest, TheSceneStreamSynchronisesAtTheFirstGroupBoundaryAtAnyPhaseAndPolarity) {
  // A block is 26 bits or 52 samples, a group 208. The odd skips start in the middle of a bit; 51,
  // 103 and 207 start one sample before a block or group boundary.
  for (int skip : {0, 1, 2, 3, 51, 103, 207}) {
    for (bool invert : {false, true}) {
      SCOPED_TRACE("skip " + std::to_string(skip) + (invert ? " inverted" : ""));
      CRDSDecoder dec;
      dec.Init();
      scene::RdsStream st(Content());
      std::vector<int32_t> s(41 * 208);
      st.Next(s.data(), s.size());
      if (invert)
        for (int32_t& v : s) v = -v;
      // the first whole group starts at the next multiple of 208 samples
      const int firstWhole = ((skip + 207) / 208) * 208;
      int fed = 0;
      // One sample at a time, so that the loop stops at the sample that brings synchronisation.
      // The step still runs after it, so skip + fed is the next unfed sample and the feed of the
      // rest goes on without a gap.
      for (size_t i = size_t(skip); i < s.size() && !dec.IsSynchronised(); ++i, ++fed) dec.AddRawData(&s[i], 1, 0);
      EXPECT_TRUE(dec.IsSynchronised());
      // synchronised when the first whole group (or, at an odd sample phase, the next) is in
      EXPECT_LE(skip + fed, firstWhole + 2 * 208 + 2);
      dec.AddRawData(s.data() + skip + fed, int32_t(s.size()) - skip - fed, 0);
      EXPECT_STREQ(dec.GetPS()->str(), "KZ RADIO");
      EXPECT_EQ(dec.GetValue(CRDSDecoder::V_PI)->Get(), 0xD3C2);
      EXPECT_EQ(dec.GetValue(CRDSDecoder::V_PTY)->Get(), 10);
      EXPECT_EQ(dec.GetValue(CRDSDecoder::V_TP)->Get(), 1);
      EXPECT_STREQ(dec.GetRT()->str(), Content().rt.c_str());
    }
  }
}

TEST_F(RdsTest, DecodedValuesReachTheDatabaseElements) {
  scene::RdsStream st(Content());
  std::vector<int32_t> s(21 * 208);
  st.Next(s.data(), s.size());
  Feed(s, 3);
  Feed({}, 3);   // a count of 0 feeds nothing but updates the detector flags
  // The low two bits are the detector flags passed in, and 4 is added while the decoder is
  // synchronised.
  EXPECT_EQ(LastData(0).GetValue(), 3 | 4);
  EXPECT_EQ(LastData(1).GetValue(), 0xD3C2);
  EXPECT_EQ(LastData(1).GetState(), 0);
  EXPECT_EQ(LastData(2).GetValue(), 1);   // TP
  EXPECT_EQ(LastData(5).GetValue(), 1);   // DI: stereo
  EXPECT_EQ(Last(kRDSProgramname), "KZ RADIO");
  EXPECT_EQ(Last(kRDSRadiotext), Content().rt);
  // every push names the receiver as its origin
  for (const CCall& c : m_Sink.m_Calls) EXPECT_EQ(c.m_pFrom, &m_Origin);
  // group counters: 0A and 2A
  EXPECT_GT(m_Dec.GetCounts()->Count(0), 0u);
  EXPECT_GT(m_Dec.GetCounts()->Count(2), 0u);
  EXPECT_EQ(m_Dec.GetCounts()->Count(16), 0u);
  const CCall* st2 = nullptr;
  for (const CCall& c : m_Sink.m_Calls)
    if (c.m_nId == kRDSStatistics && c.m_nIndex == 2) st2 = &c;
  ASSERT_NE(st2, nullptr);
  EXPECT_EQ(std::any_cast<uint32_t>(st2->m_Value), m_Dec.GetCounts()->Count(2));
}

TEST_F(RdsTest, VersionBGroupsCarryPsTaAndTwoCharacterRadioText) {
  std::vector<Group> g;
  const uint16_t pi = 0x1234;
  const char* ps = "B-GROUPS";
  // Segment c holds characters 2c and 2c + 1, so c = 1 sends 'G' and 'R'. In version B block 3
  // repeats the PI code, which leaves only block 4 for radio text: two characters a group instead
  // of four.
  for (int c = 0; c < 4; ++c)
    g.push_back({{pi, Block2Type0(true, false, 3, true, false, 0, c), pi, Chars(ps[2 * c], ps[2 * c + 1])}, true});
  for (int a = 0; a < 3; ++a)
    g.push_back({{pi, Block2Type2(true, false, 3, 0, a), pi, Chars("abcdef"[2 * a], "abcdef"[2 * a + 1])}, true});
  Feed(Samples(g));
  EXPECT_STREQ(m_Dec.GetPS()->str(), "B-GROUPS");
  EXPECT_EQ(m_Dec.GetValue(CRDSDecoder::V_TA)->Get(), 1);
  EXPECT_EQ(m_Dec.GetValue(CRDSDecoder::V_MS)->Get(), 0);
  EXPECT_EQ(std::string(m_Dec.GetRT()->str()).substr(0, 8), "abcdef__");
  EXPECT_EQ(m_Dec.GetCounts()->Count(16), 4u);   // 0B
  EXPECT_EQ(m_Dec.GetCounts()->Count(18), 3u);   // 2B
  EXPECT_EQ(m_Dec.GetCounts()->Count(0), 0u);
}

TEST_F(RdsTest, PsSegmentsArriveOneByOneAndAnAbChangeClearsTheText) {
  const uint16_t pi = 0x5001;
  EXPECT_STREQ(m_Dec.GetPS()->str(), "________");
  // a group of another type first: the search needs a few samples beyond the first group
  Feed(Samples({{{pi, uint16_t(15 << 12), 0, 0}}}));
  // Segment 2 fills positions 4 and 5; the others keep the '_' that stands for a character not yet
  // received.
  Feed(Samples({{{pi, Block2Type0(false, false, 0, false, true, 0, 2), 0xCDCD, Chars('A', 'B')}}}));
  EXPECT_STREQ(m_Dec.GetPS()->str(), "____AB__");
  std::vector<Group> g;
  for (int a = 0; a < 2; ++a) g.push_back({{pi, Block2Type2(false, false, 0, 0, a), Chars('a', 'b'), Chars('c', 'd')}});
  Feed(Samples(g));
  EXPECT_EQ(std::string(m_Dec.GetRT()->str()).substr(0, 10), "abcdabcd__");
  // the A/B flag changes: what was there goes, segment 2 arrives alone
  Feed(Samples({{{pi, Block2Type2(false, false, 0, 1, 2), Chars('w', 'x'), Chars('y', 'z')}}}));
  EXPECT_EQ(std::string(m_Dec.GetRT()->str()).substr(0, 12), "________wxyz");
  EXPECT_EQ(std::string(m_Dec.GetRT()->str()).size(), 64u);
}

TEST_F(RdsTest, DecoderIdentificationBitsFollowTheSegments) {
  const uint16_t pi = 0x5001;
  std::vector<Group> g;
  // d3..d0 = 1, 0, 1, 1 in segments 0..3
  const int bits[4] = {1, 0, 1, 1};
  for (int c = 0; c < 4; ++c) g.push_back({{pi, Block2Type0(false, false, 0, false, true, bits[c], c), 0xCDCD, Chars('x', 'y')}});
  Feed(Samples(g));
  // Segment 0 brings the highest bit: 8 + 0 + 2 + 1 = 11, which is 0xB.
  EXPECT_EQ(m_Dec.GetValue(CRDSDecoder::V_DI)->Get(), 0xB);
}

TEST_F(RdsTest, AnAfListIsStoredOnceWhenTheNextListBegins) {
  const uint16_t pi = 0x5001;
  auto grp = [&](uint8_t a, uint8_t b) {
    return Group{{pi, Block2Type0(false, false, 0, false, true, 0, 0), uint16_t(a << 8 | b), Chars('x', 'y')}};
  };
  // five frequencies in three words, then the list again
  std::vector<Group> g = {grp(229, 1), grp(2, 3), grp(4, 5), grp(229, 1)};
  // The byte 229 announces 229 - 224 = 5 frequencies: one shares its word and the other four fill
  // two more. Only the fourth group, which opens a new list, closes the first and has it stored.
  Feed(Samples(g));
  EXPECT_EQ(m_Dec.StoredAfSets(), 1);
  EXPECT_EQ(m_Dec.GetAfSetCount()->Get(), 1);
  ASSERT_EQ(m_Dec.GetAfSet(0).count, 3u);
  EXPECT_EQ(m_Dec.GetAfSet(0).word[0], 229 << 8 | 1);
  EXPECT_EQ(m_Dec.GetAfSet(0).word[2], 4 << 8 | 5);
  Feed(Samples({grp(2, 3), grp(4, 5), grp(228, 9)}));
  EXPECT_EQ(m_Dec.StoredAfSets(), 1);   // the same list adds nothing
  // four frequencies: an odd pair ends with the filler
  Feed(Samples({grp(10, 11), grp(12, 205), grp(229, 1)}));
  EXPECT_EQ(m_Dec.StoredAfSets(), 2);
  // an incomplete list is not stored
  Feed(Samples({grp(2, 3), grp(230, 1)}));
  EXPECT_EQ(m_Dec.StoredAfSets(), 2);
}

TEST_F(RdsTest, AFullAfCollectorMarksItsLastWord) {
  const uint16_t pi = 0x5001;
  std::vector<Group> g;
  g.push_back({{pi, Block2Type0(false, false, 0, false, true, 0, 0), uint16_t(249 << 8 | 1), 0}});
  for (int i = 0; i < 45; ++i) g.push_back({{pi, Block2Type0(false, false, 0, false, true, 0, 0), uint16_t(2 << 8 | 3), 0}});
  // Code 249 announces 25 frequencies, which take 13 words. Here 46 words are fed with no second
  // count code, so no list is closed and none may be stored.
  Feed(Samples(g));
  EXPECT_EQ(m_Dec.StoredAfSets(), 0);
}

TEST_F(RdsTest, SyncIsLostAfter209ShiftsWithoutAGroup) {
  const uint16_t pi = 0x5001;
  std::vector<Group> g;
  for (int c = 0; c < 3; ++c) g.push_back({{pi, Block2Type0(false, false, 0, false, true, 0, c), 0xCDCD, Chars('x', 'y')}});
  Feed(Samples(g));
  ASSERT_TRUE(m_Dec.IsSynchronised());
  ASSERT_EQ(m_Dec.GetCounts()->Count(0), 3u);   // the last group was decoded: the bit ring is empty
  EXPECT_EQ(LastData(0).GetValue() & 4, 0);     // bit 2 shows from the next block on
  Feed({}, 0);
  EXPECT_EQ(LastData(0).GetValue(), 4);
  // zeros only: no syndrome matches; a group window is full after 104 bits, then each bit is a
  // shift
  std::vector<uint8_t> zeros(1, 0);
  int bits = 0;
  // Each pass feeds one zero bit, that is two samples. The limit of 1000 ends the loop if
  // synchronisation is not lost, and the exact count below then fails.
  while (m_Dec.IsSynchronised() && bits < 1000) {
    Feed(m_Coder.Samples(zeros), 0);
    ++bits;
  }
  // The first 103 bits cannot fill a window. Bits 104 to 312 each complete one that does not
  // match, which makes 209.
  EXPECT_EQ(bits, 103 + 209);
  Feed({}, 0);
  EXPECT_EQ(LastData(0).GetValue(), 0);
}

TEST_F(RdsTest, ANewFrequencyClearsTheDecodedInformation) {
  m_Dec.SetFrequency(97'300'000);
  scene::RdsStream st(Content());
  std::vector<int32_t> s(21 * 208);
  st.Next(s.data(), s.size());
  Feed(s);
  ASSERT_STREQ(m_Dec.GetPS()->str(), "KZ RADIO");
  size_t calls = m_Sink.m_Calls.size();
  m_Dec.SetFrequency(97'300'000);
  EXPECT_EQ(m_Sink.m_Calls.size(), calls);
  EXPECT_STREQ(m_Dec.GetPS()->str(), "KZ RADIO");
  m_Dec.SetFrequency(101'100'000);
  EXPECT_STREQ(m_Dec.GetPS()->str(), "________");
  EXPECT_EQ(std::string(m_Dec.GetRT()->str()), std::string(64, '_'));
  for (int v = 0; v < CRDSDecoder::V_COUNT; ++v) EXPECT_FALSE(m_Dec.GetValue(CRDSDecoder::Value(v))->IsValid()) << v;
  EXPECT_EQ(LastData(1).GetState(), 1);   // PI is no number now
  EXPECT_EQ(Last(kRDSProgramname), "________");
  EXPECT_EQ(m_Dec.StoredAfSets(), 0);
  EXPECT_EQ(m_Dec.GetCounts()->Count(0), 0u);
  EXPECT_STREQ(m_Dec.GetFrequency().str(), "101100000");
}

TEST_F(RdsTest, ResettingTheStatisticsWritesZeroIntoEveryCounter) {
  scene::RdsStream st(Content());
  std::vector<int32_t> s(6 * 208);
  st.Next(s.data(), s.size());
  Feed(s);
  // Forget the pushes from decoding, so that the 32 counted next (16 group types in two versions)
  // come from ClearStatistics alone.
  m_Sink.m_Calls.clear();
  m_Dec.ClearStatistics();
  EXPECT_EQ(m_Sink.Count(kRDSStatistics), 32);
  for (const CCall& c : m_Sink.m_Calls) EXPECT_EQ(std::any_cast<uint32_t>(c.m_Value), 0u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(m_Dec.GetCounts()->Count(i), 0u);
}

TEST(RdsText, StringIndexAndAfCodeTexts) {
  CRDSString s(8);
  // Set returns 1 for a position outside 0 to 7 and leaves the text alone, and 0 when it has
  // written.
  EXPECT_EQ(s.Set(8, 'x'), 1);
  EXPECT_EQ(s.Set(-1, 'x'), 1);
  EXPECT_EQ(s.Set(7, 'x'), 0);
  EXPECT_STREQ(s.str(), "_______x");
  s = "ABCDEFGHIJ";
  EXPECT_STREQ(s.str(), "ABCDEFGH");
  char t[32];
  // The used field tells whether next was consumed: after 250 the following code gives the
  // frequency, so a caller must skip it. Code 1 is 87.5 + 0.1 and code 204 is 87.5 + 20.4 = 107.9.
  struct {
    uint8_t code, next;
    const char* text;
    int used;
  } cases[] = {{229, 0, "    5", 0}, {0, 0, "!  0!", 0}, {252, 0, "!252!", 0}, {205, 0, "     ", 0},
               {1, 0, "87.6", 0},    {204, 0, "107.9", 0}, {250, 1, " MW  |  153", 1}, {250, 16, " MW  |  531", 1},
               {250, 200, " MW  |    0", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(CRDSDecoder::CalcString(t, sizeof t, c.code, c.next), c.used) << int(c.code);
    EXPECT_STREQ(t, c.text) << int(c.code);
  }
}

}  // namespace
