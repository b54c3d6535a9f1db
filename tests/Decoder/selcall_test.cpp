#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Decoder/selcallhtml.h"
#include "WebServer/websi.h"
#include "scene/broadcast.h"

namespace {

struct Call {
  int32_t mode;
  std::string name;
  std::vector<int32_t> digits;
};

template <class Base>
class Recording : public Base {
 public:
  std::vector<Call> m_Calls;
  using Base::AddRawData;

 protected:
  void Output(int32_t mode, SelcallConfType* row) override {
    Base::Output(mode, row);
    m_Calls.push_back({mode, row->name, std::vector<int32_t>(row->digits, row->digits + row->digitCount)});
  }
};

using Tones = std::vector<std::pair<int, int>>;   // (bank, channel) sounding in a slot

// One slot of all six banks as the DSP delivers it.
void AppendSlot(std::vector<int32_t>& out, const Tones& on) {
  for (int b = 0; b < scene::selcall::kBanks; ++b) {
    out.insert(out.end(), {-b, -scene::selcall::kChannels[b], -1});
    for (int c = 0; c < scene::selcall::kChannels[b]; ++c) {
      bool hit = false;
      for (auto [bb, cc] : on) hit |= bb == b && cc == c;
      out.push_back(int32_t(hit ? scene::selcall::kTone : scene::selcall::kQuiet));
    }
  }
}

class SelcallTest : public ::testing::Test {
 protected:
  // Feeds a scene sequence slot by slot (one block per slot), then `quiet` silent slots.
  void Play(const scene::Selcall& sc, uint64_t slots, int quiet = 12) {
    for (uint64_t s = 0; s < slots; ++s) {
      std::vector<int32_t> w;
      scene::selcall::Slot(sc, s, w);
      m_Dec.AddRawData(w.data(), int32_t(w.size()));
    }
    Silence(quiet);
  }
  void Silence(int n) {
    for (int i = 0; i < n; ++i) Slot({});
  }
  void Slot(const Tones& on) {
    std::vector<int32_t> w;
    AppendSlot(w, on);
    m_Dec.AddRawData(w.data(), int32_t(w.size()));
  }
  std::vector<Call> Of(int32_t mode) const {
    std::vector<Call> r;
    for (const Call& c : m_Dec.m_Calls)
      if (c.mode == mode) r.push_back(c);
    return r;
  }
  Recording<CSelcallDecoder> m_Dec;
};

scene::Selcall Seq(int mode, const char* digits) {
  scene::Selcall s;
  s.on = true;
  s.mode = mode;
  s.digits = digits;
  return s;
}

TEST_F(SelcallTest, ToneSequencesWithTheRepeatTone) {
  struct {
    int mode;
    const char* digits;
    std::vector<int32_t> want;
  } cases[] = {{1, "1223", {1, 2, 2, 3}}, {1, "12221", {1, 2, 2, 2, 1}}, {0, "4567", {4, 5, 6, 7}},
               {8, "12345", {1, 2, 3, 4, 5}}, {3, "908", {9, 0, 8}},     {4, "1234", {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.digits) + " mode " + std::to_string(c.mode));
    m_Dec.m_Calls.clear();
    m_Dec.ClearAll();
    scene::Selcall sc = Seq(c.mode, c.digits);
    Play(sc, scene::selcall::Length(sc));
    auto got = Of(c.mode);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].digits, c.want);
  }
}

TEST_F(SelcallTest, ALongerToneIsNoShortModesDigit) {
  scene::Selcall sc = Seq(1, "1223");
  Play(sc, scene::selcall::Length(sc));
  EXPECT_EQ(Of(1).size(), 1u);
  EXPECT_TRUE(Of(0).empty());   // CCIR 7 hears tones too long for it
}

TEST_F(SelcallTest, RelatedModesWithEqualNumbersAreBothReported) {
  scene::Selcall sc = Seq(8, "12345");
  Play(sc, scene::selcall::Length(sc));
  ASSERT_EQ(Of(8).size(), 1u);
  ASSERT_EQ(Of(9).size(), 1u);   // ZVEI-2 reads the same tones as other digits
  EXPECT_EQ(Of(9)[0].digits, (std::vector<int32_t>{2, 3, 4, 5, 6}));
}

TEST_F(SelcallTest, AModeWhoseRelatedModeHasMoreDigitsIsNotReported) {
  // EIA (bank 1) three digits, EEA (bank 2) six digits at the same time
  scene::Selcall eia = Seq(4, "123"), eea = Seq(3, "123456");
  for (uint64_t s = 0; s < 12; ++s) {
    std::vector<int32_t> a, b, w;
    scene::selcall::Slot(eia, s, a);
    scene::selcall::Slot(eea, s, b);
    // bank 1 from the EIA sequence, every other bank from the EEA one
    size_t i = 0;
    auto take = [&](const std::vector<int32_t>& src, size_t from) {
      size_t n = 3 + size_t(-src[from + 1]);
      w.insert(w.end(), src.begin() + long(from), src.begin() + long(from + n));
      return n;
    };
    for (int bank = 0; bank < scene::selcall::kBanks; ++bank) i += take(bank == 1 ? a : b, i);
    m_Dec.AddRawData(w.data(), int32_t(w.size()));
  }
  Silence(12);
  EXPECT_TRUE(Of(4).empty());
  ASSERT_EQ(Of(3).size(), 1u);
  EXPECT_EQ(Of(3)[0].digits, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SelcallTest, FewerDigitsThanTheMinimumAreDropped) {
  scene::Selcall sc = Seq(1, "12");
  Play(sc, scene::selcall::Length(sc));
  EXPECT_TRUE(m_Dec.m_Calls.empty());
}

TEST_F(SelcallTest, ARepeatToneAtTheStartGivesNothing) {
  // CCIR 1: repeat tone (channel 20), then 1, 2, 3 (channels 10, 11, 12), three slots each
  for (int ch : {20, 10, 11, 12})
    for (int k = 0; k < 3; ++k) Slot({{0, ch}});
  Silence(10);
  ASSERT_EQ(Of(1).size(), 1u);
  EXPECT_EQ(Of(1)[0].digits, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(SelcallTest, DtmfKeysGiveTheirCodes) {
  scene::Selcall sc = Seq(10, "5EF0");
  // a DTMF tone may last 30 slots: the decoder looks that far ahead before it takes one
  Play(sc, scene::selcall::Length(sc), 33 + 12);
  ASSERT_EQ(Of(10).size(), 1u);
  EXPECT_EQ(Of(10)[0].digits, (std::vector<int32_t>{5, 14, 15, 0}));
}

TEST_F(SelcallTest, AHeldCtcssToneIsReportedOnceUntilItStops) {
  scene::Selcall sc = Seq(11, "885");
  Play(sc, 60, 5);
  ASSERT_EQ(Of(11).size(), 1u);
  EXPECT_EQ(Of(11)[0].digits, (std::vector<int32_t>{885}));
  Play(sc, 20, 5);   // heard again after a pause
  EXPECT_EQ(Of(11).size(), 2u);
}

TEST_F(SelcallTest, DcsCodesAndTheirRepeats) {
  scene::Selcall sc = Seq(12, "023");
  Play(sc, 20, 0);
  ASSERT_EQ(Of(12).size(), 1u);
  EXPECT_EQ(Of(12)[0].digits, (std::vector<int32_t>{023}));
  // code numbers beyond the table are ignored; a new code is reported
  std::vector<int32_t> w = {-7, -2, -1, 104, 5};
  m_Dec.AddRawData(w.data(), int32_t(w.size()));
  ASSERT_EQ(Of(12).size(), 2u);
  EXPECT_EQ(Of(12)[1].digits, (std::vector<int32_t>{043}));
}

TEST_F(SelcallTest, MalformedRecordsEndTheBlockAndChangeNothing) {
  const int32_t big = 1 << 22;
  std::vector<std::vector<int32_t>> blocks = {
      {-0, 3, -1, 1, 2, 3, -7, -1, -1, 5},          // n = -3: once looped for ever
      {-0, -79, -1, 1, 2, 3, -7, -1, -1, 5},        // n beyond the block
      {-0, -big, -1, -7, -1, -1, 5},                // a huge n
      {-0, -80, -1},                                // more channels than a bank has
      {-0, -3, 0, 1, 2, 3, -7, -1, -1, 5},          // scale 0
      {-0, -3, 5, 1, 2, 3, -7, -1, -1, 5},          // negative scale
      {-6, -1, -1, 9, -7, -1, -1, 5},               // unknown type
      {-7, -65, -1},                                // a code record longer than the last-set store
      {-7, -3, -1, 5},                              // code record beyond the block
      {int32_t(0x80000000), int32_t(0x80000000), int32_t(0x80000000)},
      {-7, -1},                                     // no whole header
  };
  for (auto& b : blocks) m_Dec.AddRawData(b.data(), int32_t(b.size()));
  m_Dec.AddRawData(nullptr, 5);
  std::vector<int32_t> neg = {-7, -1, -1, 5};
  m_Dec.AddRawData(neg.data(), -4);
  EXPECT_TRUE(m_Dec.m_Calls.empty());
  // the decoder still works
  scene::Selcall sc = Seq(1, "1223");
  Play(sc, scene::selcall::Length(sc));
  EXPECT_EQ(Of(1).size(), 1u);
}

TEST_F(SelcallTest, ANewFrequencyEndsAndReportsPendingNumbers) {
  scene::Selcall sc = Seq(10, "123");
  Play(sc, scene::selcall::Length(sc), 33 + 3);   // the digits are in, not yet the gap that ends the number
  EXPECT_TRUE(Of(10).empty());
  m_Dec.SetFrequency(145'000'000);
  ASSERT_EQ(Of(10).size(), 1u);
  EXPECT_EQ(Of(10)[0].digits, (std::vector<int32_t>{1, 2, 3}));
  Silence(20);
  EXPECT_EQ(Of(10).size(), 1u);
}

// ---- the page ------------------------------------------------------------------------------------

class SelcallPages : public ::testing::Test {
 protected:
  std::string Page(uint32_t request) {
    std::vector<char> buf(kPageSize, 0);
    if (!m_Dec.Page(request, buf.data(), buf.size())) return "<none>";
    return buf.data();
  }
  void Query(const char* q, bool reset) {
    QueryString qs;
    qs.init();
    qs.populate(q);
    m_Dec.process_query(qs, reset);
  }
  void Play(const scene::Selcall& sc, uint64_t slots) {
    for (uint64_t s = 0; s < slots + 50; ++s) {
      std::vector<int32_t> w;
      scene::selcall::Slot(sc, s < slots ? s : ~uint64_t(0) - 1, w);
      m_Dec.AddRawData(w.data(), int32_t(w.size()));
    }
  }
  static int Lines(const std::string& s) {
    int n = 0;
    for (size_t p = s.find("<br>"); p != std::string::npos; p = s.find("<br>", p + 1)) ++n;
    return n;
  }
  Recording<CSelcallHTMLDecoder> m_Dec;
};

TEST_F(SelcallPages, TheFilterDecidesWhichCallsAreAlsoKeptFiltered) {
  Query("filter=10", true);
  EXPECT_TRUE(m_Dec.IsSelected(10));
  scene::Selcall dtmf = Seq(10, "42"), zvei = Seq(8, "123");
  Play(dtmf, scene::selcall::Length(dtmf));
  Play(zvei, scene::selcall::Length(zvei));
  EXPECT_EQ(Page(CSelcallHTMLDecoder::kAll), "DTMF : 42<br>ZVEI-1 : 123<br>ZVEI-2 : 234<br><a name=\"bottom\"></a>");
  EXPECT_EQ(Page(CSelcallHTMLDecoder::kFiltered), "DTMF : 42<br><a name=\"bottom\"></a>");
  EXPECT_NE(Page(CSelcallHTMLDecoder::kPage).find("<option value=\"10\" selected=\"selected\">DTMF</option>"),
            std::string::npos);
}

TEST_F(SelcallPages, ToneAndCodeNumbersAreWrittenInTheirOwnForm) {
  Play(Seq(11, "670"), 20);
  Play(Seq(12, "023"), 5);
  EXPECT_EQ(Page(CSelcallHTMLDecoder::kAll), "CTCSS : 67.0<br>DCS : 023<br><a name=\"bottom\"></a>");
}

TEST_F(SelcallPages, TheRingKeepsTheLastHundredOldestFirst) {
  for (int i = 0; i < 101; ++i) {
    // a new DCS code each time: code numbers 0 and 1 in turn
    std::vector<int32_t> w = {-7, -1, -1, i % 2};
    m_Dec.AddRawData(w.data(), int32_t(w.size()));
  }
  std::string all = Page(CSelcallHTMLDecoder::kAll);
  EXPECT_EQ(Lines(all), 100);
  EXPECT_EQ(all.rfind("DCS : 025<br>", 0), 0u);   // the first (023) has gone
}

TEST_F(SelcallPages, QueriesSelectClearAndKeepTheFilter) {
  Query("filter=1&filter=10&filter=99&filter=-1&filter=abc", true);
  for (int m = 0; m < 13; ++m) EXPECT_EQ(m_Dec.IsSelected(m), m == 1 || m == 10) << m;
  // rf first keeps the selection, later filters add to it; the buttons are off while reloading
  Query("rf=1&filter=3", true);
  EXPECT_TRUE(m_Dec.IsSelected(1) && m_Dec.IsSelected(3) && m_Dec.IsSelected(10));
  std::string p = Page(CSelcallHTMLDecoder::kPage);
  EXPECT_NE(p.find("<meta http-equiv=\"refresh\" content=\"1\">"), std::string::npos);
  EXPECT_EQ(p.find("value=\"Clear\">"), std::string::npos);
  Query("rf=-1", true);
  p = Page(CSelcallHTMLDecoder::kPage);
  EXPECT_EQ(p.find("disabled"), std::string::npos);
  EXPECT_TRUE(m_Dec.IsSelected(1));
  // the page without a query deselects everything
  Query("", true);
  for (int m = 0; m < 13; ++m) EXPECT_FALSE(m_Dec.IsSelected(m));
  EXPECT_EQ(p.find("<title>Selective Calls</title>") != std::string::npos, true);
}

TEST_F(SelcallPages, ClearingAListKeepsTheFilter) {
  Query("filter=12", true);
  Play(Seq(12, "023"), 3);
  m_Dec.AddRawData(std::vector<int32_t>{-7, -1, -1, 7}.data(), 4);
  EXPECT_EQ(Lines(Page(CSelcallHTMLDecoder::kAll)), 2);
  EXPECT_EQ(Lines(Page(CSelcallHTMLDecoder::kFiltered)), 2);
  EXPECT_EQ(Page(CSelcallHTMLDecoder::kAll + 7), "<none>");
}

}  // namespace
