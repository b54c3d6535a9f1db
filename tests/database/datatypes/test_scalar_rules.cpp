// Range, unchanged and copy rules of the plain and small composite value types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "database/valuerules.h"

namespace {

// Both bounds are inclusive: -3 and 10 give 0 for the range -3 to 10. The sign of the result tells
// the side, -1 below and 1 above.
TEST(ValueRules, SignedAndUnsignedNumbersCompareByTheirOwnWidth) {
  EXPECT_EQ(CheckValueRange<int16_t>(-5, -3, 10), -1);
  EXPECT_EQ(CheckValueRange<int16_t>(11, -3, 10), 1);
  EXPECT_EQ(CheckValueRange<int16_t>(-3, -3, 10), 0);
  EXPECT_EQ(CheckValueRange<int16_t>(10, -3, 10), 0);
  // 3.6 GHz fits the receiver's 32-bit unsigned frequency and compares unsigned.
  EXPECT_EQ(CheckValueRange<uint32_t>(3600000000u, 20000000u, 3600000000u), 0);
  EXPECT_EQ(CheckValueRange<uint32_t>(3600000001u, 20000000u, 3600000000u), 1);
  EXPECT_EQ(CheckValueRange<uint32_t>(19999999u, 20000000u, 3600000000u), -1);
  EXPECT_EQ(CheckValueRange<int32_t>(-1, 0, 10), -1);
  // Read as a signed 16-bit number, 65535 would be -1 and land below the minimum of 0. The
  // expected 1 pins the unsigned comparison.
  EXPECT_EQ(CheckValueRange<uint16_t>(65535, 0, 65534), 1);
  EXPECT_EQ(CheckValueRange<bool>(true, false, false), 1);
  static_assert(sizeof(int32_t) == 4 && sizeof(uint16_t) == 2);
}

// One row holds the checked value, then the minimum, then the maximum, each as number and state,
// and last the expected result.
struct CParCase {
  int32_t value, state;
  int32_t minValue, minState;
  int32_t maxValue, maxState;
  long expected;
};

TEST(ValueRules, CParStatesDecideBeforeTheNumber) {
  const CParCase cases[] = {
      // state 1 is above every number unless the maximum is state 1 too
      {0, 1, 1, 0, 100, 0, 1},
      {0, 1, 1, 0, 100, 1, 0},
      {0, 1, 1, 2, 100, 2, 1},
      // state 2 is below every number unless the minimum is state 2 too; never above
      {500, 2, 1, 0, 100, 0, -1},
      {500, 2, 1, 2, 100, 0, 0},
      {-500, 2, 1, 2, 100, 1, 0},
      // any other state compares the value
      {0, 0, 1, 0, 100, 0, -1},
      {101, 0, 1, 0, 100, 0, 1},
      {50, 0, 1, 1, 100, 1, 0},
      {101, 7, 1, 0, 100, 0, 1},
      {0, 7, 1, 0, 100, 0, -1},
  };
  for (const auto& c : cases) {
    CPar<int32_t> v(c.value, c.state), mn(c.minValue, c.minState), mx(c.maxValue, c.maxState);
    // Rows such as the two with 500/2 and limits in plain numbers share this text, so the message
    // narrows a failure down and the expected result tells which row it was.
    EXPECT_EQ(CheckValueRange(v, mn, mx), c.expected) << c.value << "/" << c.state;
  }
}

TEST(ValueRules, CParUnchangedIgnoresFlagsAndCopyKeepsThem) {
  // a and b differ in their three flags alone, c differs from a in its state. That separates what
  // counts as a change from what is carried along.
  CPar<int16_t> a(5, 0, 1, 1, 1), b(5, 0, 0, 2, 3), c(5, 1);
  EXPECT_TRUE(CValueRules<CPar<int16_t>>::Same(a, b));
  EXPECT_FALSE(CValueRules<CPar<int16_t>>::Same(a, c));
  // The destination comes first. Same has just called the two equal, yet Store still has to turn
  // the flags 1, 1, 1 into 0, 2, 3, so an equal result does not mean that a copy changes nothing.
  CValueRules<CPar<int16_t>>::Store(a, b);
  EXPECT_EQ(a.m_aFlags[0], 0);
  EXPECT_EQ(a.m_aFlags[1], 2);
  EXPECT_EQ(a.m_aFlags[2], 3);
  CPar<int16_t> d;
  EXPECT_EQ(d.m_nState, 0);
  EXPECT_EQ(d.m_aFlags[0], 1);
  EXPECT_EQ(d.m_aFlags[2], 1);
}

TEST(ValueRules, StringCopyKeepsItsTerminator) {
  // The lengths sit around the limit of a 100-byte buffer: 98 and 99 characters fit, 100 and 250
  // are cut to 99.
  const std::string cases[] = {"", "short", std::string(98, 'a'), std::string(99, 'b'), std::string(100, 'c'),
                               std::string(250, 'd')};
  for (const auto& text : cases) {
    STRING<100> src(text.c_str());
    // The destination starts with text longer than the first two cases, so a copy that left out
    // the terminator would show the old tail behind the new text.
    STRING<100> dst("previous text that is longer than some");
    CValueRules<STRING<100>>::Store(dst, src);
    size_t want = text.size() < 99 ? text.size() : 99;
    EXPECT_EQ(dst.Length(), want);
    EXPECT_EQ(std::strlen(dst.c_str()), want);
    EXPECT_EQ(std::string(dst.c_str()), text.substr(0, want));
  }
}

TEST(ValueRules, StringCopyOfAFullBufferStillTerminates) {
  STRING<100> src;
  std::memset(src.data(), 'x', 100);   // all 100 bytes used, no terminator
  STRING<100> dst;
  // The copy gives up the last character for the terminator: 100 times x in the source becomes 99
  // times x and a zero at index 99.
  CValueRules<STRING<100>>::Store(dst, src);
  EXPECT_EQ(dst.c_str()[99], 0);
  EXPECT_EQ(std::strlen(dst.c_str()), 99u);
  STRING<100> copy(src);
  EXPECT_EQ(std::strlen(copy.c_str()), 99u);
  // Comparisons of the unterminated text stay inside its 100 bytes.
  EXPECT_FALSE(CValueRules<STRING<100>>::Same(src, dst));
}

TEST(ValueRules, StringRangeUsesByteOrderAndAnEmptyMaximumIsNoBound) {
  STRING<100> empty, mn("B"), mx("M");
  EXPECT_EQ(CheckValueRange(STRING<100>("A"), mn, mx), -1);
  EXPECT_EQ(CheckValueRange(STRING<100>("B"), mn, mx), 0);
  // "Ma" shares its first byte with the maximum "M" and is longer, which already puts it above.
  EXPECT_EQ(CheckValueRange(STRING<100>("Ma"), mn, mx), 1);
  EXPECT_EQ(CheckValueRange(STRING<100>("a"), mn, mx), 1);   // lower case sorts after upper case
  EXPECT_EQ(CheckValueRange(STRING<100>("zzz"), empty, empty), 0);
  EXPECT_EQ(CheckValueRange(STRING<100>(""), empty, empty), 0);
  // As a signed char, 0xff would be -1 and sort below the zero byte of the empty minimum. The
  // expected 0 needs bytes compared as unsigned.
  EXPECT_EQ(CheckValueRange(STRING<100>("\xff"), empty, empty), 0);
  EXPECT_TRUE(CValueRules<STRING<100>>::Same(STRING<100>("x"), STRING<100>("x")));
  EXPECT_FALSE(CValueRules<STRING<100>>::Same(STRING<100>("x"), STRING<100>("x ")));
  EXPECT_EQ(STRING<100>().GetCapacity(), 100u);
}

struct MemFctCase {
  MEMFCT_S v;
  long expected;
};

TEST(ValueRules, MemFctBelowOnlyWhenEveryFieldIsBelowAboveWhenOneIs) {
  const MEMFCT_S mn(0, -4, -4, 0, 0), mx(4, 9999, 9999, 100, 100);
  const MemFctCase cases[] = {
      {MEMFCT_S(-1, -5, -5, -1, -1), -1},
      {MEMFCT_S(-1, -5, -5, -1, 0), 0},   // one field not below: not below
      {MEMFCT_S(2, 0, 10, 0, 0), 0},
      {MEMFCT_S(2, 0, 10000, 0, 0), 1},
      {MEMFCT_S(5, -5, -5, -1, -1), 1},   // above wins over the other fields
      {MEMFCT_S(0, 0, 0, 0, 101), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckValueRange(c.v, mn, mx), c.expected);
  EXPECT_TRUE(CValueRules<MEMFCT_S>::Same(MEMFCT_S(1, 2, 3, 4, 5), MEMFCT_S(1, 2, 3, 4, 5)));
  EXPECT_FALSE(CValueRules<MEMFCT_S>::Same(MEMFCT_S(1, 2, 3, 4, 5), MEMFCT_S(1, 2, 3, 4, 6)));
}

TEST(ValueRules, MorvaneAddressComparesBothWordsUnsigned) {
  // As signed 32-bit numbers these maxima would be -256 and -15, below the minimum of 1, and the
  // range would be empty.
  const MORVANE_ADDR_TYPE mn(1, 1), mx(4294967040u, 4294967281u);
  EXPECT_EQ(CheckValueRange(MORVANE_ADDR_TYPE(5, 0), mn, mx), 0);   // one field not below
  EXPECT_EQ(CheckValueRange(MORVANE_ADDR_TYPE(0, 0), mn, mx), -1);
  EXPECT_EQ(CheckValueRange(MORVANE_ADDR_TYPE(4294967040u, 4294967282u), mn, mx), 1);
  EXPECT_EQ(CheckValueRange(MORVANE_ADDR_TYPE(4294967041u, 1), mn, mx), 1);
  MORVANE_ADDR_TYPE a;
  a = MORVANE_ADDR_TYPE(7, 9);
  EXPECT_EQ(a.GetNA(), 7u);
  EXPECT_EQ(a.GetCpt(), 9u);
}

TEST(ValueRules, SensorFunctionsOrderAsOne64BitNumberHighWordFirst) {
  // The first argument is the high word, so the range runs from 0x10 to 0x100000000. A test field
  // by field would call a low word of 0xFFFFFFFF above the maximum's low word of 0.
  const SENSFUNC_TYPE mn(0, 0x10), mx(0x1, 0);
  EXPECT_EQ(CheckValueRange(SENSFUNC_TYPE(0, 0xF), mn, mx), -1);
  EXPECT_EQ(CheckValueRange(SENSFUNC_TYPE(0, 0xFFFFFFFF), mn, mx), 0);   // low word alone is small
  EXPECT_EQ(CheckValueRange(SENSFUNC_TYPE(1, 1), mn, mx), 1);
  SENSFUNC_TYPE f(0x80000000u, 1);
  EXPECT_EQ(f.ToU64(), 0x8000000000000001ull);
  EXPECT_TRUE(f.TestBit(63));
  EXPECT_TRUE(f.TestBit(0));
  // Bit 64 does not exist and must read as false. Shifting a 64-bit number by 64 is undefined in
  // C++, and where the count wraps it would hit bit 0, which is set here.
  EXPECT_FALSE(f.TestBit(64));
  f |= SENSFUNC_TYPE(0, 2);
  EXPECT_EQ(f, SENSFUNC_TYPE(0x80000000u, 3));
}

TEST(ValueRules, UnrangedTypesPassAnyLimits) {
  CModuleInfo zero, big;
  big.m_nNumber1 = 99;
  EXPECT_EQ(CheckValueRange(big, zero, zero), 0);
  TestPoints tp, empty;
  tp.Add("TP1", 1, 2, true, -5, 5);
  EXPECT_EQ(CheckValueRange(tp, empty, empty), 0);
  TracUdp t, z;
  t.m_nPort = 9;
  EXPECT_EQ(CheckValueRange(t, z, z), 0);
  DB_XY_MATRIX m, mz;
  m.Set(1, 1, 5);
  EXPECT_EQ(CheckValueRange(m, mz, mz), 0);
  static_assert(!CValueRules<CDBElementTable>::m_bRanged);
  static_assert(CValueRules<CMemPacked>::m_bRanged);
}

TEST(ValueRules, ModuleInfoTextIsFifteenBytesWithoutTerminator) {
  CModuleInfo a, b;
  // Nineteen letters go in and the first fifteen, A to O, stay. With no terminator behind them the
  // text has to be compared by length, never as a C string.
  a.SetText("ABCDEFGHIJKLMNOPQRS");
  EXPECT_EQ(a.TextLength(), 15u);
  EXPECT_EQ(std::memcmp(a.m_acText, "ABCDEFGHIJKLMNO", 15), 0);
  b = a;
  EXPECT_TRUE(CValueRules<CModuleInfo>::Same(a, b));
  b.m_nNumber4 = 1;
  EXPECT_FALSE(CValueRules<CModuleInfo>::Same(a, b));
  b = a;
  b.m_acText[14] = 'x';
  EXPECT_FALSE(CValueRules<CModuleInfo>::Same(a, b));
  static_assert(sizeof(CModuleInfo::m_acText) == 15);
}

TEST(ValueRules, MatrixCopyTakesCellsAndEqualityLooksWithinTheSizes) {
  DB_XY_MATRIX a, b;
  a.Set(10, 10, 1);
  a.Set(0, 3, 7);
  b.m_nRows = 5;
  // Cell (10,10) is copied although b is set to 5 rows. The rows stay at 5, so the matrices differ
  // until the sizes are made equal too.
  b = a;
  EXPECT_EQ(b.Get(10, 10), 1u);
  EXPECT_EQ(b.m_nRows, 5u);   // sizes are not copied
  EXPECT_FALSE(CValueRules<DB_XY_MATRIX>::Same(a, b));
  b.m_nRows = 11;
  EXPECT_TRUE(CValueRules<DB_XY_MATRIX>::Same(a, b));
  a.m_nRows = b.m_nRows = 3;
  a.Set(10, 0, 9);   // outside the sizes in force
  EXPECT_TRUE(CValueRules<DB_XY_MATRIX>::Same(a, b));
  // With both sizes cut back to the array, cell (10,0) is in view again and its 9 against 0 makes
  // the matrices differ.
  a.m_nRows = b.m_nRows = 1000;   // sizes beyond the array are bounded
  a.m_nCols = b.m_nCols = 1000;
  EXPECT_FALSE(CValueRules<DB_XY_MATRIX>::Same(a, b));
  EXPECT_EQ(a.Get(11, 0), 0u);
}

}  // namespace
