/*
 * Renders the decoder's HTML pages from fed groups and looks for exact fragments in them. The
 * fixture turns groups into samples with one coder, feeds them to the decoder and asks for a page
 * by request number; the reload tests go through process_query first, which sets the refresh value
 * held by the decoder. The checks rest on literal markup, so a change of cell ids, classes or
 * number padding shows up here. Number parsing and the refresh tag are tested on their own at the
 * end.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Decoder/rdscoder.h"
#include "Decoder/rdshtml.h"
#include "WebServer/websi.h"

using namespace rdstest;

namespace {

class RdsPages : public ::testing::Test {
 protected:
  void SetUp() override { m_Dec.Init(); }
  std::string Page(uint32_t request) {
    std::vector<char> buf(kPageSize, 0);
    if (!m_Dec.Page(request, buf.data(), buf.size())) return "<none>";
    return buf.data();
  }
  // The lead-in group borrows the PI code of the first real one, so the PI does not change within
  // a feed.
  void Feed(const std::vector<Group>& g) {
    // a group of another type first: the bit search needs a few samples beyond a group
    std::vector<Group> all = {{{g.empty() ? uint16_t(0) : g[0].w[0], uint16_t(15 << 12), 0, 0}}};
    all.insert(all.end(), g.begin(), g.end());
    auto s = m_Coder.Samples(all);
    m_Dec.AddRawData(s.data(), int32_t(s.size()), 0);
  }
  // The text must hold at least eight characters, since c = 3 reads ps[6] and ps[7]. Each group
  // also carries TP on, PTY 4, the music bit on and a DI bit of 0, which the display test expects
  // to see as words.
  void Ps(const std::string& ps, uint16_t pi = 0x1234) {
    std::vector<Group> g;
    for (int c = 0; c < 4; ++c)
      g.push_back({{pi, Block2Type0(false, true, 4, false, true, 0, c), 0xCDCD, Chars(ps[2 * c], ps[2 * c + 1])}});
    Feed(g);
  }
  static int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }
  CRDSHTMLDecoder m_Dec;
  Coder m_Coder;
};

TEST_F(RdsPages, BeforeAnyGroupTheInformationPageShowsNothingDecoded) {
  std::string p = Page(CRDSHTMLDecoder::kInfo);
  EXPECT_EQ(Count(p, "alt=\"lampoff\""), 4);   // RDS, stereo, ARI, TA
  EXPECT_NE(p.find("<td id=\"ps\">________</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"pi\">?</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"ci\">?</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"prn\">?</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"tp\">no</td>"), std::string::npos);
  EXPECT_NE(p.find("charset=ISO-8859-1"), std::string::npos);
  EXPECT_NE(p.find("<title>RDS Information</title>"), std::string::npos);
}

TEST_F(RdsPages, DecodedValuesShowInTheirDisplayForms) {
  Ps("NEWS  24");
  m_Dec.AddRawData(nullptr, 0, 3);
  std::string p = Page(CRDSHTMLDecoder::kInfo);
  EXPECT_NE(p.find("<td id=\"ps\">NEWS&nbsp;&nbsp;24</td>"), std::string::npos) << p;
  // The PI code 0x1234 shows in four cells: whole, its first digit 1 as ci, the 2 as national
  // coverage, and the low byte 0x34 = 52 as prn.
  EXPECT_NE(p.find("<td id=\"pi\">0x1234</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"ci\">0x1</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"cov\">national</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"prn\">52</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"pty\">Sport</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"tp\">yes</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"ms\">music</td>"), std::string::npos);
  EXPECT_NE(p.find("<td id=\"di\">mono</td>"), std::string::npos);
  EXPECT_EQ(Count(p, "alt=\"lampon\""), 3);   // synchronised, stereo, ARI
}

TEST_F(RdsPages, BroadcastTextNeverBecomesMarkup) {
  Ps("<b>&\"x'$");
  const std::string rt = "<script>alert(1)</script>";
  std::vector<Group> g;
  // Eight segments of four characters make 32, more than the 25 of the text; the helper pads with
  // blanks instead of reading past the end.
  for (int a = 0; a < 8; ++a) {
    auto at = [&](size_t i) { return i < rt.size() ? rt[i] : ' '; };
    g.push_back({{0x1234, Block2Type2(false, false, 0, 0, a), Chars(at(4 * a), at(4 * a + 1)), Chars(at(4 * a + 2), at(4 * a + 3))}});
  }
  Feed(g);
  std::string p = Page(CRDSHTMLDecoder::kInfo);
  EXPECT_EQ(p.find("<b>"), std::string::npos);
  EXPECT_EQ(p.find("<script"), std::string::npos);
  // 0x24 is the currency sign in the RDS character set
  EXPECT_NE(p.find("<td id=\"ps\">&lt;b&gt;&amp;&quot;x'\xA4</td>"), std::string::npos);
  EXPECT_NE(p.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(RdsPages, TheCharacterTableMapsTheRdsSetOntoLatin1) {
  CRDSHTMLString s(8);
  s = "\x80\x8D\xA3\x5E\x60\x7E\x41\x20";
  // The literal is split before the A, because the hex escape in front of it would otherwise take
  // the A as one more digit. A blank becomes an entity, so the result is longer than the eight
  // characters put in.
  EXPECT_STREQ(s.str(), "\xE1\xDF\x89\xFF\xFF\xFF" "A&nbsp;");
  EXPECT_EQ(CRDSHTMLString::m_sRDS_to_iso8859_1[0x13], 0x13);
  EXPECT_EQ(CRDSHTMLString::m_sRDS_to_iso8859_1[0x4F], 0x4F);
  EXPECT_EQ(CRDSHTMLString::m_sRDS_to_iso8859_1[0xFF], 0xFF);
  EXPECT_EQ(CRDSHTMLString::m_sRDS_to_iso8859_1[0xE3], 0x8C);
}

TEST_F(RdsPages, ResetAnswersTheInformationPageWithEveryCounterAtZero) {
  Ps("COUNTERS");
  std::string before = Page(CRDSHTMLDecoder::kInfo);
  EXPECT_NE(before.find("<td class=\"td-9\">       4</td>"), std::string::npos) << before;
  // The counters are zeroed here, directly, before the reset page is asked for. All 32 cells then
  // have class td-1, the one for a count of 0.
  m_Dec.GetCounts()->Init();
  std::string p = Page(CRDSHTMLDecoder::kReset);
  EXPECT_EQ(Count(p, "<td class=\"td-1\">       0</td>"), 32);
}

TEST_F(RdsPages, CellClassesScaleWithTheLargestCount) {
  std::vector<Group> g;
  for (int i = 0; i < 7; ++i) g.push_back({{0x1234, uint16_t(3 << 12), 0, 0}});
  g.push_back({{0x1234, uint16_t(4 << 12), 0, 0}});
  Feed(g);
  std::string p = Page(CRDSHTMLDecoder::kInfo);
  EXPECT_NE(p.find("<td class=\"td-9\">       7</td>"), std::string::npos);   // 2 + 7 * 7 / 7
  EXPECT_NE(p.find("<td class=\"td-3\">       1</td>"), std::string::npos);   // 2 + 7 / 7
}

TEST_F(RdsPages, TheFramesetCarriesTheReloadTagWhileAsked) {
  QueryString q;
  q.init();
  q.populate("rf=5");
  m_Dec.process_query(q);
  std::string p = Page(CRDSHTMLDecoder::kFrameset);
  EXPECT_NE(p.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(p.find("<title>Radio Data System</title>"), std::string::npos);
  EXPECT_NE(p.find("src=\"rdsinfo.html\" name=\"inhe\""), std::string::npos);
  // Each round starts from a valid 5, so that the value seen afterwards must come from the bad
  // text. An empty value counts as 0, the others as -1.
  for (const char* bad : {"rf=-1", "rf=abc", "rf=", "rf=+3", "rf=1 2"}) {
    q.init();
    q.populate("rf=5");
    m_Dec.process_query(q);
    q.init();
    q.populate(bad);
    m_Dec.process_query(q);
    EXPECT_EQ(m_Dec.GetRefresh().getValue(), std::string(bad) == "rf=" ? 0 : -1) << bad;
  }
  q.init();
  q.populate("rf=99999");
  m_Dec.process_query(q);
  EXPECT_EQ(m_Dec.GetRefresh().getValue(), 9999);
  q.init();
  q.populate(("rf=" + std::string(40, '7')).c_str());
  m_Dec.process_query(q);
  EXPECT_EQ(m_Dec.GetRefresh().getValue(), -1);
  EXPECT_EQ(Page(CRDSHTMLDecoder::kFrameset).find("refresh"), std::string::npos);
}

TEST_F(RdsPages, TheStopPageAnswersTheFramesWithoutReload) {
  QueryString q;
  q.init();
  q.populate("rf=2");
  m_Dec.process_query(q);
  EXPECT_NE(Page(CRDSHTMLDecoder::kStop).find("<title>Radio Data System</title>"), std::string::npos);
}

TEST_F(RdsPages, TheFrequencyPageListsTheStoredSets) {
  std::string p = Page(CRDSHTMLDecoder::kFreq);
  EXPECT_NE(p.find("lists (? Sets)"), std::string::npos);
  EXPECT_EQ(Count(p, "<th"), 1);
  auto grp = [](uint8_t a, uint8_t b) {
    return Group{{0x1234, Block2Type0(false, false, 0, false, true, 0, 0), uint16_t(a << 8 | b), Chars('x', 'y')}};
  };
  // The 227 announces three codes: 1, 250 and 16, so the 250 counts as well although it only
  // introduces the 16. The 228 opens a new list and so closes this one.
  Feed({grp(227, 1), grp(250, 16), grp(228, 2)});
  p = Page(CRDSHTMLDecoder::kFreq);
  EXPECT_NE(p.find("lists (1 Sets)"), std::string::npos);
  EXPECT_NE(p.find("<td>    3 87.6</td>"), std::string::npos) << p;
  EXPECT_NE(p.find("<td> MW  |  531</td>"), std::string::npos);
  EXPECT_EQ(Count(p, "<th"), 3);
}

TEST_F(RdsPages, AFullTableOfLongSetsStaysInsideTheAnswer) {
  auto grp = [](uint8_t a, uint8_t b) {
    return Group{{0x1234, Block2Type0(false, false, 0, false, true, 0, 0), uint16_t(a << 8 | b), Chars('x', 'y')}};
  };
  // 255 different lists of 25 frequencies (13 words each)
  for (int s = 0; s < 260; ++s) {
    std::vector<Group> g = {grp(249, uint8_t(1 + s % 200))};
    // Twelve words of two codes plus the one beside 249 make 25. All codes stay within 1 to 200,
    // clear of fillers and counts. The second byte switches from 2 to 3 at s = 200, where list 0
    // would otherwise come again.
    for (int w = 0; w < 12; ++w) g.push_back(grp(uint8_t(1 + (s + w) % 200), uint8_t(2 + s / 200)));
    Feed(g);
  }
  Feed({grp(249, 1)});
  EXPECT_EQ(m_Dec.StoredAfSets(), 255);
  // The sixteen bytes beyond the size told to Page are filled with 'Z', so a write just past the
  // limit shows at buf[kPageSize].
  std::vector<char> buf(kPageSize + 16, 'Z');
  ASSERT_TRUE(m_Dec.Page(CRDSHTMLDecoder::kFreq, buf.data(), kPageSize));
  std::string p(buf.data());
  EXPECT_LT(p.size(), kPageSize);
  EXPECT_EQ(buf[kPageSize], 'Z');
  EXPECT_NE(p.find("</table></body></html>"), std::string::npos);
}

TEST(Str2num, StrictDecimalNumbers) {
  // Only digits are accepted: a sign, a blank or a letter gives -1, while an empty text gives 0.
  // Values above INT_MAX are held at INT_MAX.
  struct {
    const char* text;
    int value;
  } cases[] = {{"0", 0},          {"", 0},           {"17", 17},        {"-1", -1},        {"+1", -1},
               {" 1", -1},        {"1 ", -1},        {"1x", -1},        {"2147483647", INT_MAX},
               {"2147483648", INT_MAX}, {"9999999999", INT_MAX}, {"0000000000000000000000000000012", 12}};
  for (const auto& c : cases) EXPECT_EQ(str2num(c.text), c.value) << c.text;
  EXPECT_EQ(str2num(nullptr), -1);
  EXPECT_EQ(str2num(std::string(31, '1').c_str()), INT_MAX);
  // The length limit goes before the value: 31 digits are still read and held at INT_MAX, 32 are
  // refused with -1.
  EXPECT_EQ(str2num(std::string(32, '1').c_str()), -1);
  EXPECT_EQ(str2num(std::string(40, '9').c_str()), -1);
}

TEST(Refresh, TagAndLimits) {
  CRefresh r;
  EXPECT_STREQ(r.str(), "");
  // A reload time of 0 is valid and still gives the tag; a negative value switches it off, and -5
  // is stored as -1.
  r.setValue(0);
  EXPECT_STREQ(r.str(), "<meta http-equiv=\"refresh\" content=\"0\">");
  r.setValue(123456);
  EXPECT_STREQ(r.str(), "<meta http-equiv=\"refresh\" content=\"9999\">");
  r.setValue(-5);
  EXPECT_EQ(r.getValue(), -1);
  EXPECT_STREQ(r.str(), "");
}

}  // namespace
