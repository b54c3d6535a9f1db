// Complex vectors, test-point records, datagram destination requests, version texts, positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "database/valuerules.h"

namespace {

// Checks the value types a store keeps, each built by hand and compared with worked results. Most
// tests go through the shared rules: CheckValueRange sorts a value below, inside or above two
// bounds, Same decides whether a value counts as unchanged, and Store copies it. The rest call the
// types' own parsing, formatting and conversion methods, often after presetting the target so that
// a skipped write shows. Tests share no state and can run in any order.
DB_COMPLEXES Filled(double v) {
  DB_COMPLEXES c;
  for (unsigned i = 0; i < 6; ++i) c[i] = CComplex(v, 0);
  return c;
}

TEST(Complexes, MagnitudeIsOverflowSafe) {
  struct Case {
    double re, im, mag;
  } cases[] = {
      {0, 0, 0}, {3, 4, 5}, {-3, 4, 5}, {0, -2, 2}, {-7, 0, 7}, {1e300, 1e300, 1e300 * std::sqrt(2.0)},
  };
  // Squaring 1e300 directly would give infinity, so this row passes only if the magnitude is
  // computed without squaring the raw parts.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(CComplex(c.re, c.im).Magnitude(), c.mag);
  // The true result is about 1.41e308, still under the largest double of about 1.80e308.
  EXPECT_TRUE(std::isfinite(CComplex(1e308, 1e308).Magnitude()));
}

TEST(Complexes, BelowOnlyWhenEveryValueIsBelowAboveWhenAnyIs) {
  DB_COMPLEXES mn = Filled(1.0), mx = Filled(10.0);
  // The result is -1 for below, 0 for inside and 1 for above, judged by magnitude.
  EXPECT_EQ(CheckValueRange(Filled(0.5), mn, mx), -1);
  DB_COMPLEXES mixed = Filled(0.5);
  mixed[5] = CComplex(0, 2.0);   // the last value, not in use, still counts
  mixed.SetUsed(1);
  EXPECT_EQ(CheckValueRange(mixed, mn, mx), 0);
  DB_COMPLEXES one = Filled(5.0);
  one[3] = CComplex(6.0, 8.0);   // magnitude 10: not above
  EXPECT_EQ(CheckValueRange(one, mn, mx), 0);
  // The magnitude is now sqrt(36 + 65.61), about 10.08, so this single value puts the whole set
  // above the maximum of 10.
  one[3] = CComplex(6.0, 8.1);
  EXPECT_EQ(CheckValueRange(one, mn, mx), 1);
}

TEST(Complexes, NeverMoreThanSixValuesWhateverACountSays) {
  DB_COMPLEXES c;
  EXPECT_EQ(c.GetCapacity(), 6);
  EXPECT_EQ(c.GetUsed(), 6);
  // Counts are clamped to 0 through 6, so a negative count becomes 0 and 1000 becomes 6.
  const long counts[] = {-1, 0, 3, 6, 7, 1000, 0x7FFFFFFF};
  const int32_t expect[] = {0, 0, 3, 6, 6, 6, 6};
  for (size_t i = 0; i < sizeof(counts) / sizeof(counts[0]); ++i) {
    c.SetUsed(counts[i]);
    EXPECT_EQ(c.GetUsed(), expect[i]);
    DB_COMPLEXES copy;
    // No expected count is 2, so a Store that left the target's count alone would fail in each
    // round.
    copy.SetUsed(2);
    CValueRules<DB_COMPLEXES>::Store(copy, c);
    EXPECT_EQ(copy.GetUsed(), expect[i]);
    EXPECT_EQ(copy.GetCapacity(), 6);
  }
  // Indexing never leaves the six values.
  c[100] = CComplex(9, 9);
  // Index 100 lands on the last value. A wrap-around would have hit index 4, since 100 modulo 6 is
  // 4.
  EXPECT_EQ(c[5].re, 9);
}

TEST(Complexes, UnchangedMeansEqualBytesAndStoreCopiesEverythingButCapacity) {
  DB_COMPLEXES a = Filled(1.0), b = Filled(1.0);
  EXPECT_TRUE(CValueRules<DB_COMPLEXES>::Same(a, b));
  b.SetUsed(2);   // the count takes no part
  EXPECT_TRUE(CValueRules<DB_COMPLEXES>::Same(a, b));
  // The two zeros compare equal as doubles and differ only in the sign bit.
  b[4] = CComplex(1.0, -0.0);
  a[4] = CComplex(1.0, 0.0);
  EXPECT_FALSE(CValueRules<DB_COMPLEXES>::Same(a, b));   // byte for byte: -0 is not 0
  CValueRules<DB_COMPLEXES>::Store(a, b);
  EXPECT_TRUE(CValueRules<DB_COMPLEXES>::Same(a, b));
  EXPECT_EQ(a.GetUsed(), 2);
}

TEST(TestPointRecord, CopyTakesCountEntriesAndLeavesTheRest) {
  TestPoints src, dst;
  // The fourth argument says whether the two limits after it apply.
  ASSERT_TRUE(src.Add("VCC", 1, 2, true, -10, 10));
  ASSERT_TRUE(src.Add("TEMPERATURE_SENSOR", 3, 4, false, 5, 6));
  // Five old entries against two new ones leave entries 2 to 4 as witnesses that assignment stops
  // at the source's count.
  for (int i = 0; i < 5; ++i) dst.Add("OLD", 9, 9, true, 1, 1);
  dst = src;
  EXPECT_EQ(dst.GetCount(), 2);
  EXPECT_STREQ(dst.Entry(1)->m_szName, "TEMPERATURE");   // 11 characters
  EXPECT_EQ(dst.Entry(1)->m_nLower, 0);                  // no limits: 0
  EXPECT_STREQ(dst.Entry(2)->m_szName, "OLD");           // beyond the count: left as it was
  EXPECT_TRUE(CValueRules<TestPoints>::Same(dst, src));
  dst.Entry(1)->m_nAttr8 = 77;
  EXPECT_FALSE(CValueRules<TestPoints>::Same(dst, src));
  dst.Entry(2)->m_nAttr8 = 77;   // beyond the count: not compared
  // Restores the value given to Add, so entry 2 is the only difference left and must not matter.
  dst.Entry(1)->m_nAttr8 = 4;
  EXPECT_TRUE(CValueRules<TestPoints>::Same(dst, src));
}

TEST(TestPointRecord, HoldsFortyEntriesAtMost) {
  TestPoints tp;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(tp.Add("P", uint16_t(i), 0, false, 0, 0));
  EXPECT_FALSE(tp.Add("P", 41, 0, false, 0, 0));
  EXPECT_EQ(tp.GetCount(), 40);
  // SetCount clamps at both ends instead of refusing: 1000 becomes 40 and -3 becomes 0.
  tp.SetCount(1000);
  EXPECT_EQ(tp.GetCount(), 40);
  tp.SetCount(-3);
  EXPECT_EQ(tp.GetCount(), 0);
  // Entry is bounded by the capacity of 40, not by the current count, and gives null outside it.
  EXPECT_EQ(tp.Entry(40), nullptr);
  EXPECT_EQ(tp.Entry(-1), nullptr);
}

TEST(TestPointRecord, WireRecordIs882BytesBigEndianWithTwoUnusedBytesPerEntry) {
  TestPoints tp;
  tp.Add("VREF", 0x1234, 0x56, true, -2, 0x0102);
  // The 0xEE fill exposes bytes that Encode fails to write, including the unused ones, which must
  // come out as 0.
  std::vector<uint8_t> rec(TestPoints::RECORD_BYTES, 0xEE);
  // 882 is a 2-byte count plus 40 entries of 22 bytes: 2 unused, 12 for the name, 2 + 1 + 1 for
  // number, attribute and limit flag, and 2 for each limit.
  ASSERT_EQ(TestPoints::RECORD_BYTES, 882);
  ASSERT_EQ(tp.Encode(rec.data(), rec.size()), 882u);
  const uint8_t head[] = {0x00, 0x01, 0x00, 0x00, 'V', 'R', 'E', 'F', 0, 0, 0, 0, 0, 0, 0, 0,
                          0x12, 0x34, 0x56, 0x01, 0xFF, 0xFE, 0x01, 0x02};
  EXPECT_EQ(std::memcmp(rec.data(), head, sizeof(head)), 0);
  EXPECT_EQ(rec[24], 0);   // entry 1 is empty
  // A buffer one byte short is refused with a length of 0.
  EXPECT_EQ(tp.Encode(rec.data(), 881), 0u);

  TestPoints back;
  ASSERT_TRUE(back.Decode(rec.data(), rec.size()));
  EXPECT_TRUE(CValueRules<TestPoints>::Same(back, tp));
  EXPECT_EQ(back.Entry(0)->m_nLower, -2);
}

TEST(TestPointRecord, DecodeRefusesShortRecordsAndBadCounts) {
  TestPoints tp;
  tp.Add("KEEP", 1, 1, false, 0, 0);
  std::vector<uint8_t> rec(882, 0);
  EXPECT_FALSE(tp.Decode(rec.data(), 881));
  // 41 is one more than the record can hold.
  rec[1] = 41;
  EXPECT_FALSE(tp.Decode(rec.data(), rec.size()));
  rec[0] = 0xFF;
  rec[1] = 0xFF;   // -1
  EXPECT_FALSE(tp.Decode(rec.data(), rec.size()));
  // A refused record must leave the earlier contents untouched.
  EXPECT_EQ(tp.GetCount(), 1);
  EXPECT_STREQ(tp.Entry(0)->m_szName, "KEEP");
}

struct IpCase {
  const char* text;
  long result;
  uint32_t address;
};

TEST(TracUdpRequest, SetIpAddrConvertsDottedAddresses) {
  const IpCase cases[] = {
      {"255.255.255.255", 0, 0xFFFFFFFFu},
      {"192.168.1.20", 0, 0xC0A80114u},
      {"127.0.0.1", 0, 0x7F000001u},
      {"0.0.0.0", 0, 0},
      {"10.1", 0, 0x0A000001u},
      {"0x7f.1", 0, 0x7F000001u},
      {"300.1.1.1", 1, 0xFFFFFFFFu},
      {"1.2.3.4.5", 1, 0xFFFFFFFFu},
      {"abc", 1, 0xFFFFFFFFu},
      {"", 1, 0xFFFFFFFFu},
      {"1..2", 1, 0xFFFFFFFFu},
      {"1.2.3.4x", 1, 0xFFFFFFFFu},
      {"09.1.1.1", 1, 0xFFFFFFFFu},
      {nullptr, 1, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    TracUdp t;
    // A preset address proves that failure overwrites the old destination instead of keeping it.
    t.m_nAddress = 0x01020304;
    EXPECT_EQ(t.setIpAddr(c.text), c.result) << (c.text ? c.text : "null");
    EXPECT_EQ(t.m_nAddress, c.address) << (c.text ? c.text : "null");
  }
}

TEST(TracUdpRequest, TagsAndFlagsAccumulateAndEqualityTakesEveryField) {
  TracUdp a, b;
  EXPECT_TRUE(a == b);
  a.addTag(0x1);
  a.addTag(0x100);
  EXPECT_EQ(a.m_nTags, 0x101u);
  a.addFlag(SENSFUNC_TYPE(0, 1));
  a.addFlag(SENSFUNC_TYPE(2, 0));
  // The two arguments of SENSFUNC_TYPE occupy separate bits, so (0, 1) and (2, 0) combine to (2,
  // 1).
  EXPECT_EQ(a.m_Flags, SENSFUNC_TYPE(2, 1));
  b = a;
  EXPECT_TRUE(CValueRules<TracUdp>::Same(a, b));
  b.m_nListIndex = 3;
  EXPECT_FALSE(CValueRules<TracUdp>::Same(a, b));
  b = a;
  b.m_bTcp = 1;
  EXPECT_FALSE(CValueRules<TracUdp>::Same(a, b));
}

TEST(SoftwareVersion, SetVersionFormatsAndCuts) {
  struct Case {
    bool beta;
    int32_t major, minor, year, month, day;
    uint32_t build;
    const char* text;
  } cases[] = {
      {false, 1, 2, 2004, 5, 6, 7, "V01.02 2004-05-06 "},
      {true, 1, 2, 2004, 5, 6, 7, "B01.02 2004-05-06 build:00007"},
      {true, 0, 0, 0, 0, 0, 7, "                  build:00007"},
      {true, 1, 93, 2012, 3, 13, 0, "B01.93 2012-03-13 "},
      {true, 1, 2, 2004, 5, 6, 0x12345, "B01.02 2004-05-06 build:09029"},   // low 16 bits
      {false, 0, 0, 2004, 5, 6, 0, "       2004-05-06 "},
  };
  // The text has fixed columns: 7 characters for the version, 11 for the date, then the build. An
  // all-zero version or date becomes spaces, so later parts keep their place. The build appears
  // only for a beta with a nonzero number, and 0x12345 is cut to 0x2345, which is 9029.
  for (const auto& c : cases) {
    LocDatSwVersion v;
    v.setVersion(c.beta, c.major, c.minor, c.year, c.month, c.day, c.build);
    EXPECT_STREQ(v.c_str(), c.text);
  }
  LocDatSwVersion wide;
  wide.setVersion(true, 123456, 7890123, 20040, 123, 456, 1);   // fields too wide: still bounded
  EXPECT_LT(std::strlen(wide.c_str()), size_t(LocDatSwVersion::TEXT_BYTES));
}

TEST(SoftwareVersion, GettersCutInPlaceAndAllPartsStayReadable) {
  LocDatSwVersion v;
  v.setVersion(true, 1, 2, 2004, 5, 6, 7);
  // The getters end each part inside the shared buffer, so they are called out of text order here
  // to show that one cut does not hide another part.
  EXPECT_STREQ(v.getBuild(), "build:00007");
  EXPECT_STREQ(v.getDay(), "06");
  EXPECT_STREQ(v.getVersion(), "B01.02");
  EXPECT_STREQ(v.getMonth(), "05");
  EXPECT_STREQ(v.getYear(), "2004");
  EXPECT_EQ(v.getVersionLen(), 6);
  EXPECT_FALSE(v.noVersion());
  EXPECT_FALSE(v.noDate());
  // A build that is present gives nonzero here, and a text without one gives 0 below.
  EXPECT_NE(v.noBuild(), 0);

  LocDatSwVersion cut;
  cut.setVersion(false, 1, 2, 2004, 5, 6, 7);
  EXPECT_EQ(cut.noBuild(), 0);
  LocDatSwVersion blank;
  blank.setVersion(true, 0, 0, 0, 0, 0, 7);
  EXPECT_TRUE(blank.noVersion());
  EXPECT_TRUE(blank.noDate());
  EXPECT_TRUE(LocDatSwVersion("").noVersion());
  EXPECT_TRUE(LocDatSwVersion("   ").noVersion());
  // Leading spaces are passed over; one other character is enough to count as a version.
  EXPECT_FALSE(LocDatSwVersion("  x").noVersion());
}

TEST(SoftwareVersion, ParseDateReadsMonthNameDayAndYear) {
  struct Case {
    const char* text;
    int32_t month, day, year;
  } cases[] = {
      {"Dec 24 2003", 12, 24, 2003}, {"Jan 1 1999", 1, 1, 1999},   {"Mar 13 2012", 3, 13, 2012},
      {"Xyz 5 2000", 1, 5, 2000},    {"December 2 2001", 12, 2, 2001},
  };
  // An unknown month name falls back to 1, and a name longer than three letters is still
  // recognised.
  for (const auto& c : cases) {
    int32_t m = -1, d = -1, y = -1;
    parseDATE(c.text, m, d, y);
    EXPECT_EQ(m, c.month) << c.text;
    EXPECT_EQ(d, c.day) << c.text;
    EXPECT_EQ(y, c.year) << c.text;
  }
  int32_t m = -1, d = -1, y = -1;
  parseDATE("Dec 24", m, d, y);   // two items: only the day is written
  EXPECT_EQ(m, -1);
  EXPECT_EQ(d, 24);
  EXPECT_EQ(y, -1);
  std::string longName(500, 'A');
  longName += " 3 2001";
  parseDATE(longName.c_str(), m, d, y);   // an overlong name cannot overrun
  // Resetting to -1 makes the next check independent of what the overlong text wrote.
  m = d = y = -1;
  parseDATE("", m, d, y);
  EXPECT_EQ(m, -1);
}

TEST(GpsPosition, DegreesAndMinutesFromRadians) {
  CGpsData g;
  const double rad = 3.1415926535898 / 180.0;
  g.SetLatLong(-(48.5 * rad), 11.25 * rad);
  EXPECT_EQ(g.m_cLatHemisphere, 'S');
  EXPECT_EQ(g.m_nLatDegrees, 48);
  // Minutes are stored in millionths: 48.5 degrees leaves 0.5 * 60 = 30 minutes, or 30000000. The
  // tolerance of 1 absorbs rounding, and the sign goes into the hemisphere letter only.
  EXPECT_NEAR(g.m_nLatMinutes, 30000000, 1);
  EXPECT_EQ(g.m_cLongHemisphere, 'E');
  EXPECT_EQ(g.m_nLongDegrees, 11);
  EXPECT_NEAR(g.m_nLongMinutes, 15000000, 1);
  g.SetLatLong(0.0, 0.0);
  // Zero counts as north and east.
  EXPECT_EQ(g.m_cLatHemisphere, 'N');
  EXPECT_EQ(g.m_cLongHemisphere, 'E');
  int16_t deg = 0;
  int32_t min = 5;
  // The raw conversion keeps the sign in the degrees and loses the minutes of a negative angle, so
  // a caller that needs them must split off the sign first.
  CGpsData::ConvertRad2DegMin(-(10.5 * rad), &deg, &min);
  EXPECT_EQ(deg, -10);
  EXPECT_EQ(min, 0);   // negative fraction gives 0
  // Converting infinity to an integer is undefined in C++, so it has to be caught before the cast;
  // the outputs are not checked.
  CGpsData::ConvertRad2DegMin(std::numeric_limits<double>::infinity(), &deg, &min);   // no UB
}

}  // namespace
