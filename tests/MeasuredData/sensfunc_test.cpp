/*
 * Checks SensFunc, which ties sensor function flags to keyword names and byte widths through one
 * static table. The fixture loads the mask that addFuncForRx yields, and that device mask decides
 * which flags the object counts, finds by name and gives a width for. A set travels both ways:
 * from flags to a short name, and from typed text, keyword by keyword, back to a flag. The table
 * and getToken are tested without an object, and the bring-up test works on the global pSensFunc.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MeasuredData/sensfunc.h"

namespace {

// The receiver's start-up mask: VOLTage:AC to BANDwidth.
class SensFuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SENSFUNC_TYPE rx;
    SensFunc::addFuncForRx(rx);
    sf.setSensorFunctionMask(rx);
  }
  std::string Name(SENSFUNC_TYPE s) {
    char buf[SensFunc::kNameMax];
    // The filler makes a missing terminator visible: the name would run on into a row of x. The
    // last byte is closed so that building the string stays inside the buffer.
    std::memset(buf, 'x', sizeof(buf));
    buf[sizeof(buf) - 1] = '\0';
    sf.getStringForFunc(s, buf);
    return buf;
  }
  SensFunc sf;
};

TEST(SensFuncTable, RowsFlagsAndWidths) {
  ASSERT_EQ(sizeof(SensFunc::m_Parse) / sizeof(SensFunc::m_Parse[0]), 26u);
  uint64_t seen = 0;
  for (const SENSFUNC_PARSE& row : SensFunc::m_Parse) {
    const uint64_t m = row.Mask().ToU64();
    EXPECT_EQ(row.m_nReserved, 0u);
    // Subtracting 1 flips the lowest set bit and the bits below it, so the AND leaves zero for a
    // single flag: 0x40000 & 0x3FFFF is 0.
    EXPECT_EQ(m & (m - 1), 0u) << row.m_pName << " holds one flag";
    EXPECT_EQ(seen & m, 0u) << row.m_pName << " flag used twice";
    seen |= m;
  }
  EXPECT_STREQ(SensFunc::m_Parse[0].m_pName, "[SENSe]:VOLTage:AC");
  EXPECT_STREQ(SensFunc::m_Parse[16].m_pName, "ELEVation");
  // Row 16 holds bit 18 while row 18 holds bit 16, so row order and bit order differ. A set with
  // both flags is named after the earlier row.
  EXPECT_EQ(SensFunc::m_Parse[16].m_nLow, 0x40000u);
  EXPECT_STREQ(SensFunc::m_Parse[18].m_pName, "CHANnel");
  EXPECT_EQ(SensFunc::m_Parse[18].m_nLow, 0x10000u);
  EXPECT_EQ(SensFunc::m_Parse[25].m_nHigh, 0x2u);
  EXPECT_EQ(SensFunc::m_Parse[6].m_nBytes, 4);
  EXPECT_EQ(SensFunc::m_Parse[21].m_nBytes, 0);
}

TEST(SensFuncDefault, ConstructorTakesRowsUpToChannelStatus) {
  SensFunc sf;
  // 0xCFFFF is bits 0 to 15 plus bits 18 and 19, which gives 18 flags although the highest one is
  // bit 19.
  EXPECT_EQ(sf.getSensorFunctionMask(), SENSFUNC_TYPE(0, 0xCFFFF));
  EXPECT_EQ(sf.getLowestFlag(), SENSFUNC_TYPE(0, 0x1));
  EXPECT_EQ(sf.getHighestFlag(), SENSFUNC_TYPE(0, 0x80000));
  EXPECT_EQ(sf.getMaxCount(), 18);
}

TEST(SensFuncBringUp, CreatesOneInstanceWithReceiverMask) {
  SensFunc* before = pSensFunc;
  BringUpSensFunc();
  ASSERT_NE(pSensFunc, nullptr);
  SensFunc* first = pSensFunc;
  // An earlier test in the same process may have created the instance, so both starting states are
  // accepted; an existing instance must be kept.
  EXPECT_TRUE(before == nullptr || before == first);
  BringUpSensFunc();
  EXPECT_EQ(pSensFunc, first);
  EXPECT_EQ(pSensFunc->getSensorFunctionMask(), SENSFUNC_TYPE(0, 0x7FF));
}

TEST_F(SensFuncTest, FlagsAndCounts) {
  EXPECT_EQ(sf.getLowestFlag(), SENSFUNC_TYPE(0, 0x1));
  EXPECT_EQ(sf.getHighestFlag(), SENSFUNC_TYPE(0, 0x400));
  EXPECT_EQ(sf.getMaxCount(), 11);
  // Bit 18 lies above the highest flag.
  EXPECT_EQ(sf.getCount(SENSFUNC_TYPE(0, 1u | 1u << 6 | 1u << 18)), 2);
  EXPECT_EQ(sf.getCount(SENSFUNC_TYPE(0xFFFFFFFF, 0xFFFFFFFF)), 11);
  EXPECT_EQ(sf.getCount(SENSFUNC_TYPE()), 0);
  // The high word and 0xE0230000 add bits 16, 17, 21, 29 to 33 to the device mask. These extra
  // flags are what a name search with all set can find beyond the device's own.
  EXPECT_EQ(sf.getAlwaysSent(), SENSFUNC_TYPE(0x3, 0xE0230000u | 0x7FF));
}

TEST_F(SensFuncTest, CountsOnlyDeviceFlagsBetweenLowestAndHighest) {
  sf.setSensorFunctionMask(SENSFUNC_TYPE(0x1, 0x10));
  EXPECT_EQ(sf.getLowestFlag(), SENSFUNC_TYPE(0, 0x10));
  EXPECT_EQ(sf.getHighestFlag(), SENSFUNC_TYPE(0x1, 0));
  EXPECT_EQ(sf.getMaxCount(), 2);
  // The argument holds seven flags, bits 0 to 4, 32 and 33. The device has bits 4 and 32, so two
  // are counted, one from each word.
  EXPECT_EQ(sf.getCount(SENSFUNC_TYPE(0x3, 0x1F)), 2);
}

TEST_F(SensFuncTest, EmptyDeviceMaskCountsNothing) {
  sf.setSensorFunctionMask(SENSFUNC_TYPE());
  EXPECT_EQ(sf.getMaxCount(), 0);
  EXPECT_EQ(sf.getCount(SENSFUNC_TYPE(0xFFFFFFFF, 0xFFFFFFFF)), 0);
  EXPECT_TRUE(sf.getFuncForString("VOLT:AC").IsEmpty());
}

TEST_F(SensFuncTest, NameOfASet) {
  // The expected name is the short form: the capitals of the table name, with the bracketed
  // keyword left out, so [SENSe]:VOLTage:AC becomes VOLT:AC. A set of several flags yields one
  // name.
  struct Case {
    SENSFUNC_TYPE s;
    const char* name;
  } cases[] = {
      {SENSFUNC_TYPE(0, 0x1), "VOLT:AC"},
      {SENSFUNC_TYPE(0, 0x2), "FREQ:OFFS"},
      {SENSFUNC_TYPE(0, 0x4), "FSTR"},
      {SENSFUNC_TYPE(0, 0x8 | 0x40), "AM"},  // row 3 before row 6
      {SENSFUNC_TYPE(0, 0x80), "FM:POS"},
      {SENSFUNC_TYPE(0, 0x8000), "LEV"},
      {SENSFUNC_TYPE(0, 0x200000), "FREQ:HIGH:RX"},
      {SENSFUNC_TYPE(0, 0x80000000u), "OPT"},
      {SENSFUNC_TYPE(0x1, 0), "WDE:THR"},
      {SENSFUNC_TYPE(0x2, 0), "WDE:FLAG"},
      {SENSFUNC_TYPE(0, 0x40000 | 0x10000), "ELEV"},  // table order, not flag order
      {SENSFUNC_TYPE(0, 0x100000), ""},               // no row holds this flag
  };
  for (const Case& c : cases) EXPECT_EQ(Name(c.s), c.name) << std::hex << c.s.ToU64();
}

// An empty set leaves the buffer as it was, whereas a flag without a row writes an empty string. A
// caller that may pass an empty set must therefore initialise its buffer.
TEST_F(SensFuncTest, NameOfEmptySetOrNullBufferWritesNothing) {
  char buf[SensFunc::kNameMax] = "untouched";
  sf.getStringForFunc(SENSFUNC_TYPE(), buf);
  EXPECT_STREQ(buf, "untouched");
  sf.getStringForFunc(SENSFUNC_TYPE(0, 1), nullptr);
}

TEST_F(SensFuncTest, SetFromName) {
  // A keyword matches in its short or its long form, in either case, and nothing in between.
  // Bracketed table keywords may be omitted, but brackets in the input are refused. With all set,
  // the search widens from the device mask to the always-sent flags.
  struct Case {
    const char* text;
    bool all;
    uint64_t mask;
  } cases[] = {
      {"VOLT:AC", false, 0x1},
      {"voltage:ac", false, 0x1},
      {"SENS:VOLT:AC", false, 0x1},
      {"sense:voltage:AC", false, 0x1},
      {"FREQ:OFFS", false, 0x2},
      {"FM", false, 0x40},
      {"FM:POS", false, 0x80},
      {"fm:negative", false, 0x100},
      {"FM:POSitiv", false, 0},   // neither long nor short form
      {"FM:POSI", false, 0},
      {"CHAN", false, 0},          // not a device function
      {"CHAN", true, 0x10000},
      {"FREQ:RX", true, 0x20000},
      {"FREQ:HIGH:RX", true, 0x200000},
      {"WDE:THR", true, uint64_t(1) << 32},
      {"WDE:FLAG", true, uint64_t(2) << 32},
      {"DFLevel", false, 0},
      {"DFLevel", true, 0},        // neither device nor always sent
      {"[SENS]:VOLT:AC", false, 0},
      {"VOLT:[AC]", false, 0},
      {"VOLT", false, 0},          // AC is not optional
      {"AC", false, 0},
      {"SENS", false, 0},
      {"VOLT:AC:X", false, 0},
      {"VOLT::AC", false, 0},
      {":VOLT:AC", false, 0},
      {"", false, 0},
      {"AM:", false, 0x8},         // a trailing colon ends the last keyword
      {"VOLTAGEVOLTAGEVOLTAGEVOLTAGEVOLTAGEVOLTAGE:AC", false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sf.getBasicFuncForString(c.text, c.all).ToU64(), c.mask) << c.text << " all=" << c.all;
  EXPECT_TRUE(sf.getFuncForString(nullptr).IsEmpty());
  EXPECT_EQ(sf.getFuncForString("BAND").ToU64(), 0x400u);
  EXPECT_EQ(sf.getAllFuncForString("SQU").ToU64(), 0x40000000u);
  EXPECT_TRUE(sf.getFuncForString("SQU").IsEmpty());
}

TEST_F(SensFuncTest, EveryDeviceNameRoundTrips) {
  for (unsigned k = 0; k < 11; ++k) {
    SENSFUNC_TYPE f;
    f.SetBit(k);
    EXPECT_EQ(sf.getFuncForString(Name(f).c_str()), f) << Name(f);
  }
}

TEST(SensFuncToken, KeywordsAndBrackets) {
  char out[SensFunc::kNameMax];
  bool optional = true;
  const char* text = "[SENSe]:VOLTage:AC";
  // The return value counts every character consumed, brackets and colon included, so adding it to
  // the offset gives the next keyword: 0, 8, 16.
  EXPECT_EQ(SensFunc::getToken(text, 0, out, sizeof(out), optional), 8);
  EXPECT_STREQ(out, "SENSe");
  EXPECT_TRUE(optional);
  EXPECT_EQ(SensFunc::getToken(text, 8, out, sizeof(out), optional), 8);
  EXPECT_STREQ(out, "VOLTage");
  EXPECT_FALSE(optional);
  EXPECT_EQ(SensFunc::getToken(text, 16, out, sizeof(out), optional), 2);
  EXPECT_STREQ(out, "AC");
  EXPECT_EQ(SensFunc::getToken("", 0, out, sizeof(out), optional), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(SensFunc::getToken(nullptr, 0, out, sizeof(out), optional), 0);
  // A long keyword is cut to the buffer but consumed whole.
  char small[4];
  EXPECT_EQ(SensFunc::getToken("ABCDEFG:H", 0, small, sizeof(small), optional), 8);
  EXPECT_STREQ(small, "ABC");
}

TEST_F(SensFuncTest, ByteWidthOfDeviceFlags) {
  EXPECT_EQ(sf.getByteWidth(SENSFUNC_TYPE(0, 0x1)), 2);
  EXPECT_EQ(sf.getByteWidth(SENSFUNC_TYPE(0, 0x2)), 4);
  EXPECT_EQ(sf.getByteWidth(SENSFUNC_TYPE(0, 0x400)), 4);
  // Bit 11 is outside the device mask, so it adds no bytes to a row.
  EXPECT_EQ(sf.getByteWidth(SENSFUNC_TYPE(0, 0x800)), 0);  // above the highest flag
}

}  // namespace
