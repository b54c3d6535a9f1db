// LO mode tables, the row index and the pure arithmetic of the synthesizer family.
#include <gtest/gtest.h>

#include <cmath>

#include "DrvModule/synrfc1.h"
#include "DrvModule/synrfc2.h"
#include "DrvModule/synthtables.h"

namespace {

// The base class alone, without hardware.
class Bare : public CSynRfc {
 public:
  int32_t Init() override { return 0; }
  MODULE_ERROR_TYPE GetModuleError() override { return {0, 0, 0}; }
  // The comma operator packs two effects into one statement: zero is stored through g, then 0 is
  // returned as the status.
  int32_t GetModuleGain(long* g) override { return *g = 0, 0; }
  int32_t GetModuleGain_FromFreq(long* g, uint64_t) override { return *g = 0, 0; }
  int32_t CheckForErrors(CTestResult*) override { return 0; }
};

// The mode tables and their index are static state, and building the index rewrites the starts
// from MHz to Hz in place. Resetting before and after each test brings back the MHz values and the
// unbuilt index, so no test depends on which ran before it.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override { CSynRfc::ResetTables(); }
  void TearDown() override { CSynRfc::ResetTables(); }
};

// Counts rows up to the first whose start is not positive. The length is not passed in, so a
// terminating row must be there or the loop runs past the table.
uint32_t Rows(const SYNTAB_ROW* t) {
  uint32_t n = 0;
  while (t[n].m_lfStart > 0.0) n++;
  return n;
}

TEST_F(Tables, RowCountsAndTerminators) {
  struct {
    const SYNTAB_ROW* t;
    uint32_t n;
  } cases[] = {{syntab::mode1, 9}, {syntab::mode2, 565}, {syntab::mode3, 1527}, {syntab::mode1_neu, 5},
               {syntab::mode2_neu, 611}, {syntab::mode3_neu, 914}, {syntab::mode1_neu_qmr07, 6},
               {syntab::mode2_neu_qmr07, 611}, {syntab::mode3_neu_qmr07, 928}};
  for (auto& c : cases) {
    EXPECT_EQ(Rows(c.t), c.n);
    const SYNTAB_ROW& end = c.t[c.n];
    EXPECT_EQ(end.m_lfStart, 0.0);
    for (uint16_t w : end.w) EXPECT_EQ(w, 0);
  }
}

TEST_F(Tables, DocumentedRowsStandAtTheirIndexes) {
  using syntab::mode2;
  using syntab::mode3;
  struct Row {
    const SYNTAB_ROW* t;
    uint32_t i;
    double start, ratio;
    uint16_t w0, w2, w5, w6, w8, w9, w10, w11, w12;
  } rows[] = {
      {mode3, 0, 4627.0, 3.3333, 1, 1, 5, 0, 0, 2, 3, 4, 3},
      {mode3, 1, 4628.38, 5.25, 1, 1, 8, 3, 0, 2, 5, 6, 4},
      {mode3, 2, 4629.99, 4.6667, 1, 1, 7, 1, 0, 2, 5, 4, 3},
      {mode3, 53, 4724.85, 4.125, 1, 1, 5, 1, 0, 2, 4, 5, 8},
      {mode3, 1526, 8226.73, 5.0, 8, 2, 6, 0, 0, 2, 5, 5, 2},
      {mode2, 0, 3700.0, 3.8333, 2, 5, 5, 0, 0, 2, 4, 3, 6},
      {mode2, 564, 12489.88, 3.25, 8, 5, 5, 1, 0, 2, 3, 4, 4},
  };
  for (auto& r : rows) {
    const SYNTAB_ROW& x = r.t[r.i];
    EXPECT_DOUBLE_EQ(x.m_lfStart, r.start) << r.i;
    EXPECT_DOUBLE_EQ(x.m_lfRatio, r.ratio) << r.i;
    EXPECT_EQ(x.w[0], r.w0);
    EXPECT_EQ(x.w[2], r.w2);
    EXPECT_EQ(x.w[5], r.w5);
    EXPECT_EQ(x.w[6], r.w6);
    EXPECT_EQ(x.w[8], r.w8);
    EXPECT_EQ(x.w[9], r.w9);
    EXPECT_EQ(x.w[10], r.w10);
    EXPECT_EQ(x.w[11], r.w11);
    EXPECT_EQ(x.w[12], r.w12);
  }
  EXPECT_DOUBLE_EQ(mode2[1].m_lfStart, 3707.08);
  EXPECT_DOUBLE_EQ(mode2[2].m_lfStart, 3719.79);
  EXPECT_DOUBLE_EQ(mode2[563].m_lfStart, 12479.32);
  EXPECT_DOUBLE_EQ(syntab::mode1[3].m_lfStart, 6169.4);
  EXPECT_DOUBLE_EQ(syntab::mode1_neu_qmr07[4].m_lfStart, 8038.6);
  EXPECT_EQ(syntab::mode1_neu_qmr07[4].w[8], 5);
  EXPECT_DOUBLE_EQ(syntab::mode2_neu[1].m_lfRatio, 4.5625);
  EXPECT_DOUBLE_EQ(syntab::mode3_neu[0].m_lfStart, 4623.4);
  EXPECT_DOUBLE_EQ(syntab::mode3_neu_qmr07[927].m_lfStart, 8327.1);
  EXPECT_DOUBLE_EQ(syntab::mode2_neu[610].m_lfStart, 8496.45);
}

// Every row of every table: ascending starts, the words within the documented sets, and the
// 600 MHz loop near 600 MHz over the row (the frequency plan the rows exist for).
TEST_F(Tables, RowsFollowTheFrequencyPlan) {
  struct Plan {
    const SYNTAB_ROW* t;
    bool lo2, neu;
    double rmin, rmax;
  } plans[] = {{syntab::mode2, false, false, 2.875, 9.6667}, {syntab::mode3, true, false, 2.8333, 10.0},
               {syntab::mode2_neu, false, true, 3.0, 15.0}, {syntab::mode3_neu, true, true, 3.0, 15.0},
               {syntab::mode2_neu_qmr07, false, true, 3.0, 15.0},
               {syntab::mode3_neu_qmr07, true, true, 3.0, 15.0}};
  for (auto& p : plans) {
    uint32_t n = Rows(p.t);
    for (uint32_t i = 0; i < n; i++) {
      const SYNTAB_ROW& r = p.t[i];
      if (i > 0) {
        ASSERT_GT(r.m_lfStart, p.t[i - 1].m_lfStart) << i;
      }
      ASSERT_GE(r.m_lfRatio, p.rmin - 1e-9) << i;
      ASSERT_LE(r.m_lfRatio, p.rmax + 1e-9) << i;
      ASSERT_EQ(r.w[9], 2);
      ASSERT_EQ(r.w[3], 0);
      ASSERT_EQ(r.w[4], 0);
      ASSERT_TRUE(r.w[8] == 0 || r.w[8] == 5);
      if (p.neu) {
        // In these sets the ratio is a whole number of sixteenths, such as 4.5625 * 16 = 73, so it
        // is compared without a rounding margin of its own.
        ASSERT_DOUBLE_EQ(r.m_lfRatio * 16, std::round(r.m_lfRatio * 16)) << i;
        ASSERT_LE(r.w[0], 4);
        ASSERT_LE(r.w[5], 6);
        ASSERT_LE(r.w[12], 3);
      } else {
        // These sets store the ratio rounded to four decimals, while words 10 to 12 give it
        // exactly. Row 0 of mode3 yields (3 * 2 + 4) / 3 = 10/3 against the stored 3.3333;
        // rounding costs at most 0.00005, which the tolerance covers.
        double exact = double(r.w[10] * (r.w[12] - 1) + r.w[11]) / r.w[12];
        ASSERT_NEAR(r.m_lfRatio, exact, 0.00006) << i;
      }
      // A row serves LOs up to the start of the next one, so both ends are tried. The last row has
      // only the zero terminator behind it and is tried over 1 MHz instead.
      double next = i + 1 < n ? p.t[i + 1].m_lfStart : r.m_lfStart + 1;
      for (double L : {r.m_lfStart, next}) {
        double X = p.lo2 ? L - 4224.0 : L / 4.0;
        // For row 53 of mode3 at 4724.85 MHz, X is 500.85 and F = 500.85 * 2 * 5 / (1 * 4.125 * 2)
        // = 607.09 MHz, inside the 560 to 640 MHz allowed.
        double F = X * 2 * r.w[5] / (r.w[0] * r.m_lfRatio * r.w[9]);
        ASSERT_NEAR(F, 600.0, 40.0) << "row " << i << " at " << L;
      }
    }
  }
}

TEST_F(Tables, NormalModeCoversTheReceiveRange) {
  Bare s;
  s.SetMode(2);
  // 20 MHz .. 3.6 GHz: every MHz finds a row whose start lies at or below the LO.
  for (uint32_t rf = 20000000; rf <= 3600000000u; rf += 1000000) {
    int32_t row = s.GetTabIndex(2, rf);
    ASSERT_GE(row, 0);
    ASSERT_LE(syntab::mode3[row].m_lfStart, double(s.Rf2Lo(rf)));
    // The last row has no upper neighbour; comparing against the terminator's start of 0 would
    // fail for a correct result.
    if (uint32_t(row) + 1 < CSynRfc::m_nModeLen[2]) {
      ASSERT_GT(syntab::mode3[row + 1].m_lfStart, double(s.Rf2Lo(rf)));
    }
  }
}

TEST_F(Tables, IndexIsBuiltOnFirstUseInHz) {
  EXPECT_FALSE(CSynRfc::IndexBuilt());
  EXPECT_EQ(CSynRfc::m_nModeLen[2], 1u);
  // A synthesizer asking first builds the index: the order the modules come up in is free.
  EXPECT_EQ(CSynRfc::GetLOTabIndex(2, 4628380000ull), 1);
  EXPECT_TRUE(CSynRfc::IndexBuilt());
  EXPECT_EQ(CSynRfc::m_nModeLen[0], 9u);
  EXPECT_EQ(CSynRfc::m_nModeLen[1], 565u);
  EXPECT_EQ(CSynRfc::m_nModeLen[2], 1527u);
  EXPECT_DOUBLE_EQ(syntab::mode3[1].m_lfStart, 4628380000.0);
  EXPECT_EQ(CSynRfc::GetLOTabIndex(2, 4628379999ull), 0);
  // The index has one entry per MHz, counted from 3700, and holds the row valid at the start of
  // that MHz. Row 1 begins at 4628.38 MHz, inside the entry for 4628, so the entry says 0 and the
  // lookup has to move on by the row starts to answer 1 above.
  EXPECT_EQ(CSynRfc::m_nLOFreq2Index[2][4628 - 3700], 0);
  // Building again changes nothing.
  CSynRfc::EnsureIndex();
  EXPECT_DOUBLE_EQ(syntab::mode3[1].m_lfStart, 4628380000.0);
  // mode1: 4599 MHz row 0, 4600 MHz row 1; mode3: everything below 4627 MHz row 0.
  EXPECT_EQ(CSynRfc::m_nLOFreq2Index[0][4599 - 3700], 0);
  EXPECT_EQ(CSynRfc::m_nLOFreq2Index[0][4600 - 3700], 1);
  for (int k = 0; k < 4627 - 3700; k++) ASSERT_EQ(CSynRfc::m_nLOFreq2Index[2][k], 0);
  // Ratios made exact from the dividers.
  EXPECT_DOUBLE_EQ(syntab::mode3[0].m_lfRatio, 10.0 / 3.0);
  EXPECT_DOUBLE_EQ(syntab::mode2[0].m_lfRatio, 23.0 / 6.0);
}

// The index spans 3700 MHz up to, but not including, 8910 MHz, and the modes 0 to 2. The pairs of
// calls one Hz apart pin the upper end, and a refused tune must leave both row and LO as they
// were.
TEST_F(Tables, LookupAtTheEdges) {
  EXPECT_EQ(CSynRfc::GetLOTabIndex(2, 8229400000ull), 1526);
  EXPECT_EQ(CSynRfc::GetLOTabIndex(2, 8909999999ull), 1526);
  // An LO outside the index is refused instead of read beyond it.
  EXPECT_EQ(CSynRfc::GetLOTabIndex(2, 8910000000ull), CSynRfc::kErrLO);
  EXPECT_EQ(CSynRfc::GetLOTabIndex(2, 3699999999ull), CSynRfc::kErrLO);
  EXPECT_EQ(CSynRfc::GetLOTabIndex(3, 5000000000ull), CSynRfc::kErrLO);
  EXPECT_EQ(CSynRfc::GetLOTabIndex(-1, 5000000000ull), CSynRfc::kErrLO);
  Bare s;
  s.SetMode(2);
  ASSERT_EQ(s.SetFrequency(98500000), 0);
  EXPECT_EQ(s.GetRowIndex(), 53);
  EXPECT_EQ(s.GetLOIndex(), 4727 - 3700);
  // An RF whose LO lies above the index: refused, the last tune stays.
  EXPECT_EQ(s.SetFrequency(4290000000u), CSynRfc::kErrLO);
  EXPECT_EQ(s.GetRowIndex(), 53);
  EXPECT_EQ(s.GetLO(), 4727900000ull);
  EXPECT_EQ(s.SetLO1(9000000000ull), CSynRfc::kErrLO);
  EXPECT_EQ(s.GetLO(), 4727900000ull);
}

// Installing a set drops the index but not the knowledge of which tables are already in Hz.
// Without that, returning to the standard set would scale its starts a second time.
TEST_F(Tables, AnotherSetIsIndexedAndConvertedOnce) {
  CSynRfc::EnsureIndex();
  CSynRfc::InstallModeTables(syntab::kNeu);
  EXPECT_FALSE(CSynRfc::IndexBuilt());
  EXPECT_EQ(CSynRfc::GetLOTabIndex(2, 4623400000ull), 0);
  EXPECT_EQ(CSynRfc::m_nModeLen[2], 914u);
  EXPECT_DOUBLE_EQ(syntab::mode3_neu[0].m_lfStart, 4623400000.0);
  // Stored ratios are kept.
  EXPECT_DOUBLE_EQ(syntab::mode2_neu[0].m_lfRatio, 3.0625);
  // Back to the standard set: its tables are in Hz already and are not multiplied again.
  CSynRfc::InstallModeTables(syntab::kStandard);
  EXPECT_EQ(CSynRfc::GetLOTabIndex(2, 4628380000ull), 1);
  EXPECT_DOUBLE_EQ(syntab::mode3[1].m_lfStart, 4628380000.0);
}

TEST(SynRfc, Conversions) {
  Bare s;
  EXPECT_EQ(s.SetFrequencyOffset(-1000), 1);
  EXPECT_EQ(s.SetFrequencyOffset(-1000), 0);
  // The LO is the RF plus 4629.4 MHz plus the offset: 98500000 + 4629400000 - 1000 = 4727899000.
  // The offset setter answers 1 for a change and 0 when the value is already set.
  EXPECT_EQ(s.Rf2Lo(uint32_t(98500000)), 4727899000ull);
  EXPECT_EQ(s.Lo2Rf64(4727899000ull), 98500000ull);
  EXPECT_EQ(s.Lo2Rf(uint64_t(4727899000ull)), 98500000u);
  EXPECT_DOUBLE_EQ(s.Rf2Lo(98500000.0), 4727899000.0);
  EXPECT_DOUBLE_EQ(s.Lo2Rf(4727899000.0), 98500000.0);
  EXPECT_EQ(CSynRfc::ConvFreq(2.5), 3u);
  EXPECT_EQ(CSynRfc::ConvFreq(2.4), 2u);
}

// While the LO mode is on, mode 1 is in force and SetMode changes just the mode to return to. A
// second switch-on must not save mode 1 over that remembered mode, or switching off would end in
// mode 1 instead of 0.
TEST(SynRfc, LOModeHoldsTheMode) {
  Bare s;
  EXPECT_EQ(s.GetMode(), 3);
  s.SetMode(2);
  s.Set_LO_Mode(true);
  EXPECT_EQ(s.GetMode(), 1);
  EXPECT_EQ(s.SetMode(0), 1);
  s.Set_LO_Mode(true);  // on while on: nothing
  EXPECT_EQ(s.GetMode(), 1);
  s.Set_LO_Mode(false);
  EXPECT_EQ(s.GetMode(), 0);
  s.Set_LO_Mode(false);
  EXPECT_EQ(s.GetMode(), 0);
}

TEST(SynRfc, FixedConverterScale) {
  Bare s;
  s.ConfigureTestconverter();
  EXPECT_EQ(s.GetTCGain(), 0x40000);
  EXPECT_EQ(s.GetTCOffset(), 0);
  // With no offset, the gain 0x40000 amounts to 4 mV per count, so 800 counts give 3200 mV.
  EXPECT_EQ(s.Raw2mV(800), 3200);
  EXPECT_EQ(SynAdcWord(0x64, 0x00), 0xC800u);  // leading bit dropped
}

TEST(SynArithmetic, SynconFrames) {
  uint8_t f[5];
  struct {
    uint8_t reg;
    uint32_t v;
    const char* hex;
  } cases[] = {{3, 0x00100F, "00 10 0F 03"}, {4, 0, "00 00 00 00 04"}, {7, 0xFF, "FF 07"},
               {15, 0, "00 00 0F"},          {0, 0x8017, "80 17 00"},    {13, 0x400000, "00 40 00 00 0D"},
               {14, 0x415C, "41 5C 0E"},     {6, 0x0200, "02 00 06"},    {5, 0x2000, "00 20 00 05"}};
  for (auto& c : cases) {
    // A frame is the value, most significant byte first, followed by the register number. The
    // register sets how many value bytes there are, from one for register 7 to four for registers
    // 4 and 13, so five bytes hold the longest.
    int n = SynconFrame(c.reg, c.v, f);
    std::string s;
    char b[4];
    for (int i = 0; i < n; i++) {
      snprintf(b, sizeof b, i ? " %02X" : "%02X", f[i]);
      s += b;
    }
    EXPECT_EQ(s, c.hex);
  }
}

TEST(SynArithmetic, DividerAndIncrementWords) {
  const double X = 4727900000.0 - 4224000000.0;
  const double F = X * 2.0 * 5 / (1.0 * 4.125 * 2);
  double N = 640000000.0 / (640000000.0 - F);
  EXPECT_NEAR(N, 21.9087137, 1e-6);
  // The word is N - 1 with 40 fraction bits. For N = 21.9087 the top byte is 20, 0x14, and the
  // fraction 0.9087 * 256 = 232.6 starts the rest with 0xE8.
  EXPECT_EQ(SynDividerWord(N), 0x14E8A175E8A1ull);
  uint32_t shift;
  // The increment also has 40 fraction bits: 0.001 * 2^40 rounds to 1099511628 and fits 32 bits
  // unshifted. 8.0 gives 2^43, which must go down by 12 bits to fit, leaving 2^31.
  EXPECT_EQ(SynIncrement(0.001, &shift), 1099511628u);
  EXPECT_EQ(shift, 0u);
  EXPECT_EQ(SynIncrement(8.0, &shift), 0x80000000u);
  EXPECT_EQ(shift, 12u);
  // Nonsense values saturate instead of overflowing the conversion.
  EXPECT_EQ(SynDividerWord(-5.0), 0u);
  EXPECT_EQ(SynDividerWord(std::nan("")), 0u);
  EXPECT_EQ(SynDividerWord(1e30), ~uint64_t(0));
}

// Halves round away from zero, so 2.5 becomes 3. A NaN or a value beyond 16 bits is reported as
// false, and the caller must check that before using the output.
TEST(SynArithmetic, Nearest16) {
  int32_t v;
  ASSERT_TRUE(SynNearest16(-300 - 150.0, &v));
  EXPECT_EQ(v, -450);
  ASSERT_TRUE(SynNearest16(12.6, &v));
  EXPECT_EQ(v, 13);
  ASSERT_TRUE(SynNearest16(-12.6, &v));
  EXPECT_EQ(v, -13);
  ASSERT_TRUE(SynNearest16(2.5, &v));
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(SynNearest16(std::nan(""), &v));
  EXPECT_FALSE(SynNearest16(1e9, &v));
}

}  // namespace
