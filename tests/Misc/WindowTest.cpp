// Window functions and the look-up tables of the start hook.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Misc/MathUtil.h"
#include "Misc/Window.h"

namespace {
// Adds up all GetLength() values, both end points included, which is one more than the n the mean
// is divided by.
double sumOf(const CWindow &w) {
  double s = 0;
  for (int i = 0; i < w.GetLength(); ++i) s += w.GetValues()[i];
  return s;
}
}  // namespace

TEST(CWindow, EveryKindHasMeanOneOverNPoints) {
  const struct {
    fen_type kind;
    double p;
  } kinds[] = {{FEN_HANN, 0}, {FEN_KAISER, 8.6}, {FEN_HAMMING, 0}, {FEN_BLACKMAN, 0},
               {FEN_SINC_POWER, 2.0}, {FEN_RECTANGLE, 0}, {FEN_CUBIC, 1.0}};
  for (int n : {4, 64, 4096}) {
    for (const auto &k : kinds) {
      CWindow w;
      ASSERT_EQ(w.CalculateWindow(n, k.kind, k.p), 1);
      EXPECT_EQ(w.GetLength(), n + 1);
      // The mean is the sum of n + 1 values divided by n, so the normalised values must add up to
      // n, not n + 1.
      EXPECT_NEAR(sumOf(w) / n, 1.0, 1e-12) << "kind " << k.kind << " n " << n;
      for (int i = 0; i <= n; ++i) ASSERT_TRUE(std::isfinite(w.GetValues()[i]));
    }
  }
}

TEST(CWindow, RectangleOfFourPoints) {
  CWindow w;
  ASSERT_EQ(w.CalculateWindow(4, FEN_RECTANGLE, 0), 1);
  // Five ones divided by four give a mean of 1.25, and each value becomes 1 / 1.25 = 0.8.
  EXPECT_DOUBLE_EQ(w.GetMean(), 1.25);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(w.GetValues()[i], 0.8);
}

TEST(CWindow, HannOfFourPoints) {
  CWindow w;
  ASSERT_EQ(w.CalculateWindow(4, FEN_HANN, 0), 1);
  EXPECT_NEAR(w.GetMean(), 0.5, 1e-7);
  // The raw shape 0, 0.5, 1, 0.5, 0 adds up to 2, so the mean is 2 / 4 = 0.5 and normalising
  // doubles each value.
  const double want[5] = {0, 1, 2, 1, 0};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w.GetValues()[i], want[i], 1e-7) << i;
}

TEST(CWindow, BlackmanAndHammingShapes) {
  CWindow b, h;
  ASSERT_EQ(b.CalculateWindow(4096, FEN_BLACKMAN, 0), 1);
  ASSERT_EQ(h.CalculateWindow(4096, FEN_HAMMING, 0), 1);
  // Before normalisation the centre is 0.42 + 0.5 + 0.08 = 1 and the ends 0.42 - 0.5 + 0.08 = 0.
  EXPECT_NEAR(b.GetValues()[2048] * b.GetMean(), 1.0, 1e-7);
  EXPECT_NEAR(b.GetValues()[0] * b.GetMean(), 0.0, 1e-7);
  // Over a full period the cosine terms cancel and the extra end point is 0, so only the constant
  // term 0.42 is left.
  EXPECT_NEAR(b.GetMean(), 0.42, 1e-6);
  // The raw Hamming end is 0.54 - 0.46 = 0.08, so unlike Blackman it does not fall to zero.
  // Multiplying by the mean undoes the normalisation.
  EXPECT_NEAR(h.GetValues()[0] * h.GetMean(), 0.08, 1e-7);
  EXPECT_NEAR(h.GetValues()[2048] * h.GetMean(), 1.0, 1e-7);
}

TEST(CWindow, KaiserWithoutShapeIsFlat) {
  CWindow w;
  ASSERT_EQ(w.CalculateWindow(16, FEN_KAISER, 0.0), 1);
  // 17 ones: mean 17/16
  EXPECT_DOUBLE_EQ(w.GetMean(), 17.0 / 16.0);
  for (int i = 0; i <= 16; ++i) EXPECT_DOUBLE_EQ(w.GetValues()[i], 16.0 / 17.0);
}

TEST(CWindow, KaiserOddLengthStaysFinite) {
  CWindow w;
  // With n = 7 the centre lies at 3.5, between two points, so no point sits on the peak.
  ASSERT_EQ(w.CalculateWindow(7, FEN_KAISER, 5.0), 1);
  for (int i = 0; i <= 7; ++i) EXPECT_TRUE(std::isfinite(w.GetValues()[i])) << i;
  // Infinite beta must end too.
  CWindow inf;
  EXPECT_EQ(inf.CalculateWindow(8, FEN_KAISER, INFINITY), 1);
}

TEST(CWindow, SincPowerZeroesTheEnds) {
  CWindow w;
  ASSERT_EQ(w.CalculateWindow(8, FEN_SINC_POWER, 1.0), 1);
  const double *v = w.GetValues();
  EXPECT_NEAR(v[0], 0.0, 1e-15);  // sin(-pi)/(-pi): a rounding residue at most
  EXPECT_NEAR(v[8], 0.0, 1e-15);
  CWindow sq;
  ASSERT_EQ(sq.CalculateWindow(6, FEN_SINC_POWER, 0.5), 1);
  const double m2 = sq.GetMean();
  // Point 2 of 6 is one step of 2 * pi / 6 from the centre at 3. The parameter is the power
  // applied to the sinc, so 0.5 gives its square root.
  EXPECT_NEAR(sq.GetValues()[2] * m2, std::sqrt(std::sin(2 * M_PI / 6) / (2 * M_PI / 6)), 1e-12);
  const double m = w.GetMean();
  // At the centre sin(x)/x is 0/0, and the window must take the limit 1 there.
  EXPECT_NEAR(v[4] * m, 1.0, 1e-15);
  EXPECT_NEAR(v[2] * m, std::sin(M_PI / 2) / (M_PI / 2), 1e-12);
}

TEST(CWindow, CubicCentreAndEnds) {
  CWindow odd, even;
  ASSERT_EQ(odd.CalculateWindow(8, FEN_CUBIC, 1.0), 1);  // m = 9 points
  EXPECT_DOUBLE_EQ(odd.GetValues()[4] * odd.GetMean(), 1.0);
  // This is the cubic at 1.5, with 1.5^3 = 3.375 and 1.5^2 = 2.25. It comes to about 0.0027, so
  // the ends are small but not zero.
  EXPECT_NEAR(odd.GetValues()[0] * odd.GetMean(), 0.0650621 * 3.375 + 0.372793 * 2.25 - 1.701521 * 1.5 + 1.496611,
              1e-12);
  // Mirrored points must match bit for bit, hence EXPECT_EQ without a tolerance.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(odd.GetValues()[k], odd.GetValues()[8 - k]);
  ASSERT_EQ(even.CalculateWindow(7, FEN_CUBIC, 1.0), 1);  // m = 8 points
  for (int k = 0; k < 4; ++k) EXPECT_EQ(even.GetValues()[k], even.GetValues()[7 - k]);
}

TEST(CWindow, KeepUnknownAndEmpty) {
  CWindow w;
  ASSERT_EQ(w.CalculateWindow(4, FEN_HANN, 0), 1);
  const double *before = w.GetValues();
  const double m = w.GetMean();
  // FEN_KEEP ignores the new size 64: it returns 0 and leaves the array, length and mean of the
  // earlier window in place.
  EXPECT_EQ(w.CalculateWindow(64, FEN_KEEP, 0), 0);
  EXPECT_EQ(w.GetValues(), before);
  EXPECT_EQ(w.GetLength(), 5);
  EXPECT_EQ(w.GetMean(), m);

  EXPECT_EQ(w.CalculateWindow(4, (fen_type)9, 0), 0);
  EXPECT_EQ(w.CalculateWindow(4, (fen_type)-1, 0), 0);

  CWindow one;
  // Size 0 still has one point. Dividing the sum by n would divide by zero, yet the mean must come
  // out as 1.
  ASSERT_EQ(one.CalculateWindow(0, FEN_RECTANGLE, 0), 1);
  EXPECT_EQ(one.GetLength(), 1);
  EXPECT_EQ(one.GetValues()[0], 1.0);
  EXPECT_EQ(one.GetMean(), 1.0);
  for (fen_type k : {FEN_HANN, FEN_BLACKMAN, FEN_HAMMING, FEN_SINC_POWER, FEN_CUBIC, FEN_KAISER}) {
    CWindow z;
    ASSERT_EQ(z.CalculateWindow(0, k, 1.0), 1);
    EXPECT_TRUE(std::isfinite(z.GetValues()[0])) << k;
  }
  CWindow neg;
  // A negative size is refused before any array exists, so GetValues stays null.
  EXPECT_EQ(neg.CalculateWindow(-3, FEN_RECTANGLE, 0), 0);
  EXPECT_EQ(neg.GetValues(), nullptr);
}

TEST(MathUtil, TablesOfTheStartHook) {
  init_mathutil();
  EXPECT_EQ(log10_array[0x7F00], 0.0);
  // The index holds the 8 exponent bits of a float above its top 8 mantissa bits: 0x7F00 has
  // exponent 127 and stands for 1.0, 0x8000 has exponent 128 and stands for 2.0.
  EXPECT_DOUBLE_EQ(log10_array[0x8000], std::log10(2.0));
  EXPECT_TRUE(std::isinf(log10_array[0]) && log10_array[0] < 0);
  EXPECT_DOUBLE_EQ(log10_array[0x7F80], std::log10(1.5));  // mantissa 0x80 of 1.0
  EXPECT_EQ(log10tolin_array_len, 10);
  EXPECT_DOUBLE_EQ(log10tolin_array[0], 1.0);
  // The length 10 counts steps, not entries: index 10 is valid too. Entry i is 10^(i/10), so entry
  // 3 is 10^0.3, about 1.995.
  EXPECT_DOUBLE_EQ(log10tolin_array[10], 10.0);
  EXPECT_NEAR(log10tolin_array[3], 1.9952623149688795, 1e-15);
  EXPECT_EQ(cos_tab[0], 1.0f);
  // Index 256 is a quarter turn, so a full turn is 1024 steps. The cosine of M_PI / 2 is a tiny
  // residue rather than 0, so the expected value is computed the same way.
  EXPECT_EQ(cos_tab[256], (float)std::cos(M_PI / 2));
  EXPECT_EQ(cos_tab[512], -1.0f);
  EXPECT_EQ(cos_beta_tab[0], 1.0f);
  // These steps are 32 times finer than those of cos_tab, so entry 31 lies just short of one
  // cos_tab step.
  EXPECT_EQ(cos_beta_tab[31], (float)std::cos(2 * M_PI * 31 / 32768));
}
