// Impulse-response records of the IF-filter calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Misc/ImpulseResponse.h"

TEST(CImpulseResponseWDDC, CoefficientConversion) {
  CImpulseResponseWDDC r(23, 13, 100000, 6);
  // Coefficients are 22-bit two's complement fractions in units of 2^-21: 0x200000 is the sign bit
  // alone, hence -1, and 0x3FFE68 lies 408 below 2^22.
  EXPECT_EQ(r.Conv2Double(0x200000), -1.0);
  EXPECT_EQ(r.Conv2Double(0x1FFFFF), 1.0 - std::ldexp(1.0, -21));
  EXPECT_EQ(r.Conv2Double(0x3FFE68), -408 * std::ldexp(1.0, -21));
  // Rows are 16 words apart: 3 * 16 + 5 = 53.
  EXPECT_EQ(r.SliceTap2Index(3, 5), 53);
  EXPECT_EQ(r.GetInputSamplingrate(), 76800000);
  EXPECT_EQ(r.GetImpulse(), nullptr);
  EXPECT_EQ(r.GetLength(), 0);
}

TEST(CImpulseResponseWDDC, TableOfThisReceiver) {
  const uint32_t *t = WDDCConf_10MHz_76p8MHz.m_pCoefTab;
  EXPECT_EQ(t[0], 0x87u);
  EXPECT_EQ(t[1], 0x15Au);
  EXPECT_EQ(t[2], 0x1D8u);
  CImpulseResponseWDDC r(23, 13, 100000, 6);
  EXPECT_NEAR(r.Conv2Double((int32_t)t[9 * 16 + 5]), 0.798, 5e-4);  // centre, index 59
  // Only six words of each row hold taps, so tap 59 sits at 9 * 16 + 5 = 149. Nothing may be set
  // above the 22 coefficient bits.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(t[(i / 6) * 16 + i % 6] & ~0x3FFFFFu, 0u) << i;
}

TEST(CImpulseResponseWDDC, TargetOfThisReceiver) {
  CImpulseResponseWDDC r(23, 13, 100000, 6);
  ASSERT_EQ(r.CalcImpResponse(&WDDCConf_10MHz_76p8MHz, fs1_10MHz_76p8MHz), 0);
  EXPECT_EQ(r.GetDecimation(), 6);
  // 76800000 / 6 / 100000 = 128 output samples per repetition.
  EXPECT_EQ(r.GetLength(), 128);
  EXPECT_EQ(r.GetLenPow2(), 128);
  EXPECT_EQ(r.GetBw(), 23);
  EXPECT_EQ(r.GetIFPan(), 13);
  EXPECT_EQ(r.GetEqualizerLen(), 6);
  const cplx *y = r.GetImpulse();
  ASSERT_NE(y, nullptr);
  double sum = 0;
  int nonzero = 0, first = -1, last = -1;
  for (int i = 0; i < 128; ++i) {
    sum += y[i].re;
    EXPECT_EQ(y[i].im, 0.0);
    if (y[i].re != 0.0) {
      ++nonzero;
      if (first < 0) first = i;
      last = i;
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-14);
  // Every third tap is kept, counted from the centre: index 20 - j is tap 59 - 3j. At j = 19 that
  // is tap 2, and j = 20 would need tap -1, so index 0 stays zero and indices 1 to 39 are filled.
  EXPECT_EQ(nonzero, 39);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 39);
  for (int j = 1; j <= 19; ++j) EXPECT_EQ(y[20 - j].re, y[20 + j].re) << j;
  // index 1 is tap 2 of the FIR, index 20 the centre tap 59
  const double s = r.Conv2Double(0x1D8) / y[1].re;
  EXPECT_NEAR(y[20].re * s, 0.798, 5e-4);
  int peak = 0;
  for (int i = 1; i < 128; ++i)
    if (std::fabs(y[i].re) > std::fabs(y[peak].re)) peak = i;
  EXPECT_EQ(peak, 20);
  // A new computation replaces the old target.
  ASSERT_EQ(r.CalcImpResponse(&WDDCConf_10MHz_76p8MHz, fs1_10MHz_76p8MHz), 0);
}

TEST(CImpulseResponseWDDC, PowerOfTwoLength) {
  // L is 12800000 / repetition, and M the next power of two not below it: 100 gives 128, 128
  // stays, 129 gives 256.
  const struct {
    int32_t repetition, L, M;
  } cases[] = {{128000, 100, 128}, {100000, 128, 128}, {99224, 129, 256}};
  for (const auto &c : cases) {
    CImpulseResponseWDDC r(0, 0, c.repetition, 6);
    ASSERT_EQ(r.CalcImpResponse(&WDDCConf_10MHz_76p8MHz, 76800000), 0);
    EXPECT_EQ(r.GetLength(), c.L);
    EXPECT_EQ(r.GetLenPow2(), c.M);
  }
}

TEST(CImpulseResponseWDDC, LeadingZerosShortenTheFilter) {
  // Works on a copy, because the other tests read the same global table.
  std::vector<uint32_t> tab(WDDCConf_10MHz_76p8MHz.m_pCoefTab, WDDCConf_10MHz_76p8MHz.m_pCoefTab + 160);
  tab[0] = 0;
  tab[1] = 0;
  WDDC_CONF_TYPE conf = WDDCConf_10MHz_76p8MHz;
  conf.m_pCoefTab = tab.data();
  CImpulseResponseWDDC r(0, 0, 100000, 6);
  ASSERT_EQ(r.CalcImpResponse(&conf, 76800000), 0);
  // T = 120 - 4 - 1 = 115, centre still tap 59, k0 = ceil(115/3)/2 = 19
  const cplx *y = r.GetImpulse();
  int peak = 0;
  for (int i = 1; i < 128; ++i)
    if (std::fabs(y[i].re) > std::fabs(y[peak].re)) peak = i;
  EXPECT_EQ(peak, 19);
  for (int j = 1; j <= 19; ++j) EXPECT_EQ(y[19 - j].re, y[19 + j].re) << j;
  // the outermost decimated tap is now tap 2 at index 0; nothing beyond index 38
  EXPECT_NE(y[0].re, 0.0);
  // A ratio of two taps is independent of the normalisation, so raw coefficients can be compared
  // directly.
  EXPECT_NEAR(y[0].re / y[19].re, r.Conv2Double(0x1D8) / r.Conv2Double(0x198937), 1e-15);
  for (int i = 39; i < 128; ++i) EXPECT_EQ(y[i].re, 0.0) << i;
}

TEST(CImpulseResponseWDDC, EvenTapCountAndExtraStage) {
  WDDC_CONF_TYPE conf = WDDCConf_10MHz_76p8MHz;
  conf.m_nWord[7] |= 1u << 21;  // even number of taps: mirrored without reading past the table
  CImpulseResponseWDDC r(0, 0, 100000, 6);
  ASSERT_EQ(r.CalcImpResponse(&conf, 76800000), 0);
  EXPECT_EQ(r.GetLength(), 128);
  // 120 taps, tap 119 - i equal to tap i; T = 120, centre tap c = 60, k0 = ceil(120/3)/2 = 20,
  // output 20 +- j is tap 60 - 3j. Built here by value and normalised in the same order.
  const uint32_t *tab = conf.m_pCoefTab;
  // Tap 60 mirrors to 119 - 60 = 59, so no index beyond the 60 stored taps is looked up.
  auto tap = [&](int i) {
    const int k = i < 60 ? i : 119 - i;
    return r.Conv2Double((int32_t)tab[(k / 6) * 16 + k % 6]);
  };
  std::vector<double> want(128, 0.0);
  want[20] = tap(60);
  for (int j = 1; j <= 20; ++j) want[20 + j] = want[20 - j] = tap(60 - 3 * j);
  double sum = 0;
  for (double v : want) sum += v;
  for (double &v : want) v /= sum;
  const cplx *y = r.GetImpulse();
  ASSERT_NE(y, nullptr);
  for (int i = 0; i < 128; ++i) {
    EXPECT_DOUBLE_EQ(y[i].re, want[i]) << i;
    EXPECT_EQ(y[i].im, 0.0) << i;
  }
  EXPECT_NEAR(y[20].re * sum, 0.798, 5e-4);  // the centre: tap 60, the mirror of tap 59
  EXPECT_NE(y[0].re, 0.0);  // tap 0 reaches the first output
  conf.m_nWord[0] |= 1;  // extra decimation by word 3 = 2
  ASSERT_EQ(r.CalcImpResponse(&conf, 76800000), 0);
  // The extra stage doubles the decimation to 6 * 2 = 12, which halves the length: 76800000 / 12 /
  // 100000 = 64.
  EXPECT_EQ(r.GetDecimation(), 12);
  EXPECT_EQ(r.GetLength(), 64);
}

TEST(CImpulseResponseWDDC, UnusableConfigurations) {
  CImpulseResponseWDDC r(0, 0, 100000, 6);
  WDDC_CONF_TYPE conf = WDDCConf_10MHz_76p8MHz;
  conf.m_nWord[7] = 0x600;  // no decimation
  EXPECT_EQ(r.CalcImpResponse(&conf, 76800000), 1);
  EXPECT_EQ(r.GetImpulse(), nullptr);
  EXPECT_EQ(r.CalcImpResponse(nullptr, 76800000), 1);
  std::vector<uint32_t> zeros(160, 0);
  // Restores the word changed above, so that the failure can only come from the zero coefficients,
  // whose sum could not be normalised to one.
  conf = WDDCConf_10MHz_76p8MHz;
  conf.m_pCoefTab = zeros.data();
  EXPECT_EQ(r.CalcImpResponse(&conf, 76800000), 1);
  // A repetition rate of 0 leaves no defined length, so even the good configuration is refused.
  CImpulseResponseWDDC norep(0, 0, 0, 6);
  EXPECT_EQ(norep.CalcImpResponse(&WDDCConf_10MHz_76p8MHz, 76800000), 1);
}
