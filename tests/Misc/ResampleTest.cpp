// Resampler 64 -> 60 as the TV demodulator uses it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Misc/Resample.h"

TEST(CResample, SixtyFourToSixtyEndpointsAndCounts) {
  CResample r(64, 60);
  ASSERT_TRUE(r.IsValid());
  EXPECT_EQ(r.GetInPoints(), 64u);
  EXPECT_EQ(r.GetOutPoints(), 60u);
  // The output starts at 1e9 so that an entry DoResampling fails to write shows up as a wrong
  // value.
  std::vector<double> in(64), out(60, 1e9);
  for (int i = 0; i < 64; ++i) in[i] = std::sin(1.7 * i) + 0.3 * i;
  r.DoResampling(in.data(), out.data());
  EXPECT_NEAR(out[0], in[0], 1e-12);
  // Positions scale by 63/59, so output 59 falls on 59 * 63/59 = 63, exactly on the last input.
  EXPECT_NEAR(out[59], in[63], 1e-12);
}

TEST(CResample, MatchesTheSixTapSum) {
  CResample r(64, 60);
  std::vector<double> in(64), out(60);
  for (int i = 0; i < 64; ++i) in[i] = std::cos(0.21 * i * i);
  r.DoResampling(in.data(), out.data());
  const double ratio = 63.0 / 59.0;
  double x = -2.0;
  for (int j = 0; j < 60; ++j, x += ratio) {
    // The cast truncates towards zero: for j = 1, x is about -0.93 and k is 0, not -1, so the taps
    // are 0 to 5.
    const int k = (int)x;
    double want = 0;
    for (int i = k; i < k + 6; ++i)
      if (i >= 0 && i < 64) want += in[i] * CResample::LowPass(j * ratio - i);
    EXPECT_NEAR(out[j], want, 1e-12) << j;
    // The single-output form takes five taps from x - 2 to x + 2.
    const double c = j * ratio;
    // For j = 10, c is about 10.68, giving taps 8 to 12, while the sum above also takes tap 13.
    const int first = std::max(0, (int)(c - 2)), end = std::min(64, (int)(c + 3));
    double five = 0;
    for (int i = first; i < end; ++i) five += in[i] * CResample::LowPass(c - i);
    EXPECT_NEAR(r.GetResampleAt(j), five, 1e-12) << j;
  }
  EXPECT_EQ(r.GetResampleAt(60), 0.0);
}

TEST(CResample, ConstantAndSmoothInput) {
  CResample r(64, 60);
  std::vector<double> in(64, 3.0), out(60);
  r.DoResampling(in.data(), out.data());
  // Outputs near the ends lose taps that fall outside the input: output 58 is centred at 61.93 and
  // would need tap 64. The tolerance allows for weights that do not add up to exactly one.
  for (int j = 2; j < 58; ++j) EXPECT_NEAR(out[j], 3.0, 3.0 * 0.02) << j;
  // A slow sine lands on its values at the output positions.
  for (int i = 0; i < 64; ++i) in[i] = std::sin(2 * M_PI * i / 40.0);
  r.DoResampling(in.data(), out.data());
  for (int j = 3; j < 57; ++j) EXPECT_NEAR(out[j], std::sin(2 * M_PI * j * 63.0 / 59.0 / 40.0), 0.02) << j;
}

TEST(CResample, KernelShape) {
  EXPECT_EQ(CResample::LowPass(0.0), 1.0);
  EXPECT_NEAR(CResample::LowPass(1.0), 0.0, 1e-16);
  EXPECT_NEAR(CResample::LowPass(3.0 - 1e-9), 0.0, 1e-9);
  // Halfway between samples the kernel is the sinc value times the fourth power of a cosine taper.
  EXPECT_NEAR(CResample::LowPass(0.5), (std::sin(M_PI / 2) / (M_PI / 2)) * std::pow(std::cos(M_PI / 12), 4), 1e-15);
}

TEST(CResample, DegenerateSizesDoNotCrash) {
  CResample one(8, 1), none(0, 5);
  std::vector<double> in(8, 1.0), out(5, 0.0);
  one.DoResampling(in.data(), out.data());
  EXPECT_NEAR(out[0], 1.0, 1e-12);
  none.DoResampling(in.data(), out.data());
  EXPECT_EQ(none.GetResampleAt(0), 0.0);
  CResample unused(64, 60);
  // GetResampleAt takes no input of its own, so before the first DoResampling it has to answer
  // zero.
  EXPECT_EQ(unused.GetResampleAt(3), 0.0);  // no input yet
}
