// Memory names, file names, crosspoint lists and the measured-data and monitor layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "Scpi/action_names.h"
#include "Scpi/crossswitch.h"
#include "database/container/containerhooks.h"
#include "Scpi/monitordata.h"
#include "MeasuredData/sensdata.h"

namespace {

// Each row gives the name, the expected error type and code, and the number expected in the
// output. Names match in either case and the three special ones map to negative numbers, so these
// can't collide with MEM0 to MEM9999. Well-formed numbers above 9999, even ones too long for an
// integer, give code 18, while malformed names give code 0.
TEST(ConvMemNr, NamesAndNumbers) {
  struct Case {
    const char* name;
    int type, code, number;
  } cases[] = {
      {"CURR", 0, 0, -2},       {"current", 0, 0, -2},  {"NEXT", 0, 0, -3},     {"next", 0, 0, -3},
      {"RX", 0, 0, -1},         {"MEM0", 0, 0, 0},      {"mem12", 0, 0, 12},    {"MEM9999", 0, 0, 9999},
      {"MEM00012", 0, 0, 12},   {"MEM10000", 22, 18, 7}, {"MEM99999999999999999999", 22, 18, 7},
      {"CURRE", 22, 0, 7},      {"MEM", 22, 0, 7},      {"MEM1A", 22, 0, 7},    {"MEM-1", 22, 0, 7},
      {"MEMORY1", 22, 0, 7},    {"", 22, 0, 7},         {"RXX", 22, 0, 7},
  };
  for (const Case& c : cases) {
    // Starts at 7, which no accepted row yields, so the error rows prove that a refused name
    // leaves the caller's number untouched.
    int16_t n = 7;
    const CError e = conv_mem_nr(c.name, &n);
    EXPECT_EQ(e.m_nType, c.type) << c.name;
    EXPECT_EQ(e.m_nCode, c.code) << c.name;
    EXPECT_EQ(n, c.number) << c.name;
  }
}

TEST(FileName, RefusedWholeWhenItDoesNotFit) {
  // 55 characters is the longest accepted name; one more is refused rather than cut.
  const std::string fits(55, 'a');
  EXPECT_FALSE(CheckFileName(fits.c_str()).IsError());
  EXPECT_EQ(CheckFileName((fits + "b").c_str()).m_nType, 43);
  EXPECT_EQ(CheckFileName("").m_nType, 43);
  EXPECT_EQ(CheckFileName("a\tb").m_nType, 43);
  EXPECT_FALSE(CheckFileName("index.html").IsError());
}

// Parses crosspoint lists of two coordinates, each bounded to 1 to 12. The parser keeps the last
// list, which the tests then hand to CloseCrosspoints.
struct Cross {
  CCrossSwitchMatrix parser;
  CMultiDim lower, upper;
  Cross() {
    lower.Add(1);
    lower.Add(1);
    upper.Add(12);
    upper.Add(12);
  }
  CError Parse(const char* text) {
    char buf[84];
    // Text beyond 83 characters would be cut here before the parser sees it.
    std::snprintf(buf, sizeof(buf), "%s", text);
    CError e;
    parser.ParseExpr(buf, lower, upper, e);
    return e;
  }
};

TEST(Crosspoint, ListAppliedWholeOrNotAtAll) {
  Cross x;
  DB_XY_MATRIX m;
  m.Set(0, 0, 1);
  ASSERT_FALSE(x.Parse("@1!2,3!4").IsError());
  EXPECT_FALSE(CloseCrosspoints(x.parser, m).IsError());
  // List coordinates count from 1 and matrix indices from 0, so 1!2 lands at (0, 1). The point set
  // beforehand at (0, 0) must survive.
  EXPECT_EQ(m.Get(0, 1), 1u);
  EXPECT_EQ(m.Get(2, 3), 1u);
  EXPECT_EQ(m.Get(0, 0), 1u);

  // A coordinate of 12 passes the list's bounds but lies outside the matrix: nothing is closed.
  DB_XY_MATRIX before = m;
  // The valid 5!5 stands ahead of the bad 12!1, so closing points one by one without checking the
  // whole list first would leave (4, 4) set.
  ASSERT_FALSE(x.Parse("@5!5,12!1,6!6").IsError());
  EXPECT_EQ(CloseCrosspoints(x.parser, m).m_nType, 35);
  EXPECT_TRUE(m == before);
  EXPECT_EQ(m.Get(4, 4), 0u);
  // Channel 1 is the 12!1 of the list still held by the parser; a point outside the matrix reads
  // as open.
  EXPECT_EQ(CrosspointClosed(m, x.parser.GetChannel(1)), 0);
  EXPECT_EQ(x.Parse("@13!1").m_nType, 35);
}

TEST(Crosspoint, DefaultNameAndStates) {
  Cross x;
  ASSERT_FALSE(x.Parse("@Default").IsError());
  ASSERT_EQ(x.parser.GetCount(), 2);
  DB_XY_MATRIX m;
  EXPECT_FALSE(CloseCrosspoints(x.parser, m).IsError());
  EXPECT_EQ(m.Get(8, 6), 1u);
  EXPECT_EQ(m.Get(6, 8), 1u);
  EXPECT_EQ(CrosspointClosed(m, x.parser.GetChannel(0)), 1);
  // An unknown name is no parse error but leaves an empty list, replacing the two points of the
  // default.
  ASSERT_FALSE(x.Parse("@other").IsError());
  EXPECT_EQ(x.parser.GetCount(), 0);
}

// Readings keyed by the single bit of their sensor function; a bit without an entry returns false
// and leaves the reading unchanged.
struct TableSource : CSensSource {
  std::map<uint64_t, SensReading> values;
  bool Read(uint64_t flag, SensReading& r) override {
    auto it = values.find(flag);
    if (it == values.end()) return false;
    r = it->second;
    return true;
  }
};

std::string Sens(uint64_t set, bool packed, bool swapped, TableSource& src) {
  char buf[256];
  SensFunc funcs;
  funcs.setSensorFunctionMask(SENSFUNC_TYPE(0, 0x7FF));
  const long n = FormatSensData(buf, sizeof(buf), SENSFUNC_TYPE::FromU64(set), funcs, SensFormat{packed, swapped}, src);
  // Built from the returned length, since packed answers are binary and need not end at the first
  // zero byte.
  return std::string(buf, static_cast<size_t>(n));
}

TEST(SensData, PackedLayoutFollowsTheWidths) {
  TableSource src;
  src.values[0x1] = {-123, 2};
  src.values[0x400] = {5000, 0};
  // The header is #, the digit count 1 and the length 2; then -123 follows as 0xFF85, high byte
  // first. Swapping reverses the bytes within each value, not the header.
  EXPECT_EQ(Sens(0x1, true, false, src), std::string("#12\xFF\x85", 5));
  EXPECT_EQ(Sens(0x1, true, true, src), std::string("#12\x85\xFF", 5));
  // Two bytes of level and four of function 0x400 make six. With 0 as its second member the
  // reading 5000 is replaced by the marker 0x7FFFFFFE.
  EXPECT_EQ(Sens(0x401, true, false, src), std::string("#16\xFF\x85\x7F\xFF\xFF\xFE", 9));
  src.values[0x1] = {-123, 0};
  // The level has its own missing-value marker, 1999 (0x07CF), unlike the 0x7FFE of field
  // strength.
  EXPECT_EQ(Sens(0x1, true, false, src), std::string("#12\x07\xCF", 5));
  // Field strength has no source: its two bytes carry the missing-value marker.
  EXPECT_EQ(Sens(0x4, true, false, src), std::string("#12\x7F\xFE", 5));
  EXPECT_EQ(Sens(0x5, true, true, src), std::string("#14\xCF\x07\xFE\x7F", 7));
  EXPECT_EQ(Sens(0, true, false, src), "#10");
  const std::string all = Sens(0x7FF, true, false, src);
  EXPECT_EQ(all.substr(0, 4), "#232");
  EXPECT_EQ(all.size(), 36u);
}

TEST(SensData, TextFormAndMissingValues) {
  TableSource src;
  src.values[0x1] = {-123, 2};
  src.values[0x2] = {150, 2};
  EXPECT_EQ(Sens(0x3, false, false, src), "-12.3, 150");
  src.values[0x1] = {-5, 2};
  // The sign must be kept although the whole part is zero.
  EXPECT_EQ(Sens(0x1, false, false, src), "-0.5");
  src.values[0x2] = {150, 1};
  EXPECT_EQ(Sens(0x7, false, false, src), "-0.5, -9.9E37, -9.9E37");
  src.values[0x8] = {305, 2};
  src.values[0x40] = {12000, 2};
  src.values[0x200] = {105, 2};
  // Scaling depends on the function: 305 is printed in tenths, 12000 whole and 105 in hundredths,
  // in ascending order of the bits.
  EXPECT_EQ(Sens(0x248, false, false, src), "30.5, 12000, 1.05");
  EXPECT_EQ(Sens(0, false, false, src), "");
}

TestPoints Points(int n) {
  TestPoints tp;
  for (int i = 0; i < n; ++i) tp.Add(("TP" + std::to_string(i)).c_str(), static_cast<uint16_t>(i), 1, true, -5, 300);
  return tp;
}

TEST(Monitor, LargestPackedAnswerFitsItsBuffer) {
  const TestPoints full = Points(40);
  const char* keys[] = {"V1", "S2", "S1", "Z1", "MB"};
  MonitorModule mods[5];
  for (int i = 0; i < 5; ++i) mods[i] = {keys[i], &full};
  static char buf[kMonitorPackedMax];
  const size_t n = PackMonitor(mods, 5, false, buf, sizeof(buf));
  // 5 modules of 40 points at 22 bytes make 4400, plus the six header characters.
  ASSERT_EQ(n, 4406u);
  EXPECT_EQ(std::string(buf, 6), "#44400");
  EXPECT_EQ(std::string(buf + 6, 2), "V1");
  EXPECT_EQ(std::string(buf + 6 + 22 * 199, 2), "MB");
  // A buffer one byte shorter yields 0 instead of a truncated block.
  EXPECT_EQ(PackMonitor(mods, 5, false, buf, sizeof(buf) - 1), 0u);
}

TEST(Monitor, RecordBytesAndEmptyAnswer) {
  TestPoints tp;
  tp.Add("VCC", 0x0102, 2, true, -2, 0x0304);
  MonitorModule mod{"S1", &tp};
  char buf[64];
  ASSERT_EQ(PackMonitor(&mod, 1, false, buf, sizeof(buf)), 26u);
  EXPECT_EQ(std::string(buf, 8), "#222S1VC");
  // The last eight bytes of the record start after the module key and twelve bytes of name: value,
  // two single bytes, then lower and upper limit. Swapping affects just the three 16-bit fields.
  EXPECT_EQ(std::string(buf + 18, 8), std::string("\x01\x02\x02\x01\xFF\xFE\x03\x04", 8));
  ASSERT_EQ(PackMonitor(&mod, 1, true, buf, sizeof(buf)), 26u);
  EXPECT_EQ(std::string(buf + 18, 8), std::string("\x02\x01\x02\x01\xFE\xFF\x04\x03", 8));
  TestPoints none;
  MonitorModule empty{"V1", &none};
  ASSERT_EQ(PackMonitor(&empty, 1, false, buf, sizeof(buf)), 3u);
  EXPECT_EQ(std::string(buf, 3), "#10");
}

TEST(Monitor, TextLines) {
  TestPoints tp;
  // The value is stored unsigned but printed signed, so the cast -12 reads back as -12. Type 1
  // prints v, 0 a blank and the unknown 7 a question mark; the limits appear only when the flag is
  // true.
  tp.Add("VCC", static_cast<uint16_t>(-12), 1, true, -20, 20);
  tp.Add("TEMP", 40, 0, false, 0, 0);
  tp.Add("X", 1, 7, false, 0, 0);
  char buf[128];
  ASSERT_GT(MonitorLine("MB", *tp.Entry(0), buf, sizeof(buf)), 0u);
  EXPECT_STREQ(buf, "MB\tVCC         v    -12   (    -20 /     20 )\r\n");
  ASSERT_GT(MonitorLine("MB", *tp.Entry(1), buf, sizeof(buf)), 0u);
  EXPECT_STREQ(buf, "MB\tTEMP              40\r\n");
  ASSERT_GT(MonitorLine("V1", *tp.Entry(2), buf, sizeof(buf)), 0u);
  EXPECT_STREQ(buf, "V1\tX           ?      1\r\n");
  EXPECT_EQ(MonitorLine("MB", *tp.Entry(0), buf, 20), 0u);
}

}  // namespace

namespace {

TEST(DestinationPolicy, OwnOrLoopbackUnlessAnyIsAllowed) {
  const uint32_t client = 0x0A000009;  // 10.0.0.9
  EXPECT_TRUE(CDestinationList::DestinationAllowed(client, client));
  EXPECT_TRUE(CDestinationList::DestinationAllowed(0x7F000001, client));
  EXPECT_TRUE(CDestinationList::DestinationAllowed(0x7F123456, 0));
  EXPECT_FALSE(CDestinationList::DestinationAllowed(0x0A00000A, client));
  EXPECT_FALSE(CDestinationList::DestinationAllowed(0xFFFFFFFF, client));
  // A client without a network address (the serial line) has only the loopback.
  EXPECT_FALSE(CDestinationList::DestinationAllowed(0x0A000001, 0));
  // The switch is static and shared by the whole process, so it is set back below to keep other
  // tests from inheriting it.
  CDestinationList::m_bAnyDestination = true;
  EXPECT_TRUE(CDestinationList::DestinationAllowed(0x0A00000A, client));
  CDestinationList::m_bAnyDestination = false;
  EXPECT_FALSE(CDestinationList::DestinationAllowed(0x0A00000A, client));
}

}  // namespace
