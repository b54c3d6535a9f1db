// Down-converter family.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "Misc/DDC.h"
#include "naive_dft.h"

namespace {
using C = std::complex<double>;
using kztest::toC;

// The decaying taps are not symmetric, so a filter applied in reversed order would show up in the
// sums.
std::vector<double> realTaps(int L) {
  std::vector<double> h(L);
  for (int j = 0; j < L; ++j) h[j] = std::exp(-0.1 * j) * std::cos(0.3 * j);
  return h;
}
}  // namespace

TEST(CDDCLo, QuarterRateSteps) {
  CDDCLo lo;
  // The phase runs in 512 units per turn: 512 * 1.0 / 4.0 = 128.
  lo.Init(4.0, 1.0);  // increment 128: a quarter turn per sample
  EXPECT_EQ(lo.GetIncrement(), 128.0);
  cplx out[8];
  lo.CalcNextBlock(out, 8);
  for (int k = 0; k < 8; ++k) {
    // The first output is already one step past the stored phase, hence k + 1, and the rotation is
    // negative, which shifts a signal down in frequency.
    const C want = std::exp(C(0, -M_PI / 2 * (k + 1)));
    EXPECT_NEAR(out[k].re, want.real(), 1e-15) << k;
    EXPECT_NEAR(out[k].im, want.imag(), 1e-15) << k;
  }
  EXPECT_EQ(lo.GetPhase(), 0.0);  // the caller advances the phase
  lo.Advance(3);
  EXPECT_EQ(lo.GetPhase(), 384.0);
  lo.SetIncrement(-100.0);
  lo.Advance(5);  // 384 - 500 = -116 -> 396
  EXPECT_EQ(lo.GetPhase(), 396.0);
}

TEST(CDDCLo, FineRotationIsCloseToTheExactPhasor) {
  CDDCLo lo;
  lo.Init(1000.0, 123.456);
  std::vector<cplx> out(300);
  lo.CalcNextBlock(out.data(), 300);
  for (int k = 0; k < 300; ++k) {
    // The increment is about 63.2 units, so most phases fall between whole units. Rounding to the
    // nearest unit could be off by pi / 512, about 0.006, so the 1e-4 limit needs the fraction to
    // be honoured.
    const C want = std::exp(C(0, -2 * M_PI * 123.456 * (k + 1) / 1000.0));
    EXPECT_LT(std::abs(toC(out[k]) - want), 1e-4) << k;
  }
  // At this size subtracting 512 no longer changes the double, so wrapping the phase by repeated
  // subtraction would never end.
  lo.SetIncrement(1e300);  // absurd steps must not loop for ever
  lo.CalcNextBlock(out.data(), 4);
  lo.Advance(1000);
}

TEST(CDdc, UnitFilterPassesComplexInput) {
  const int n = 64;
  CDdc d(n);
  ASSERT_TRUE(d.IsValid());
  d.SetSource(SIGNAL_INPUT_COMPLEX);
  const double one = 1.0;
  ASSERT_EQ(d.SetFIR(&one, 1, 1), 0);
  const auto x = kztest::randomCplx(3 * n, 1);
  d.AddSamples(x.data(), 3 * n);
  // With one tap a block of n samples yields n results, so three blocks leave nothing queued.
  EXPECT_EQ(d.Calculate(), 3 * n);
  EXPECT_EQ(d.GetInputCount(), 0);
  std::vector<cplx> y(3 * n);
  ASSERT_EQ(d.GetSamples(y.data(), 3 * n), 3 * n);
  for (int k = 0; k < 3 * n; ++k) {
    EXPECT_NEAR(y[k].re, x[k].re, 1e-14);
    EXPECT_NEAR(y[k].im, x[k].im, 1e-14);
  }
}

TEST(CDdc, FilterAndDecimateByFour) {
  const int n = 1024, L = 65, D = 4;
  CDdc d(n);
  d.SetSource(SIGNAL_INPUT_COMPLEX);
  std::vector<cplx> h(L);
  for (int j = 0; j < L; ++j) h[j] = cplx{std::sin(0.1 * j + 0.3), 0.05 * j};
  ASSERT_EQ(d.SetFIR(h.data(), L, D), 0);
  const auto x = kztest::randomCplx(2 * n, 2);
  d.AddSamples(x.data(), n);
  // A block has 1024 - 65 + 1 = 960 full filter positions, and every fourth is kept: 240. Only
  // those 960 samples are consumed; the last 64 stay queued as the start of the next block.
  EXPECT_EQ(d.Calculate(), 240);
  EXPECT_EQ(d.GetInputCount(), n - 960);
  d.AddSamples(x.data() + n, n);
  // Calculate returns all unread results, the earlier 240 included, not just the new ones.
  EXPECT_EQ(d.Calculate(), 480);
  std::vector<cplx> y(480);
  ASSERT_EQ(d.GetSamples(y.data(), 480), 480);
  for (int k = 0; k < 480; ++k) {
    C want = 0;
    // The taps are conjugated and run forward in time with the input. The index D * k + j crosses
    // the block border, so a gap or repeat there would fail.
    for (int j = 0; j < L; ++j) want += toC(x[D * k + j]) * std::conj(toC(h[j]));
    EXPECT_LT(std::abs(toC(y[k]) - want), 1e-11) << k;
  }
}

TEST(CDdc, MixesWithTheOscillatorAcrossBlocks) {
  const int n = 256, L = 17;
  const double rate = 1e6, f = 77777.0;
  CDdc d(n);
  d.SetSource(SIGNAL_INPUT_REAL);
  d.Init((uint32_t)rate, f);
  const auto h = realTaps(L);
  ASSERT_EQ(d.SetFIR(h.data(), L, 1), 0);
  const int total = 3 * n;
  const auto src = kztest::randomCplx(total, 3);
  for (int k = 0; k < total; ++k) d.AddSample(cplx{src[k].re, 12345.0});  // the imaginary part is unused
  const int got = d.Calculate();
  // Blocks start at 0, 240 and 480; a fourth at 720 would find only 48 of the 256 samples it
  // needs.
  ASSERT_EQ(got, 3 * (n - L + 1));  // blocks start every n - L + 1 samples; 48 stay queued
  EXPECT_EQ(d.GetInputCount(), total - 3 * (n - L + 1));
  std::vector<cplx> y(got);
  d.GetSamples(y.data(), got);
  for (int k = 0; k < got; ++k) {
    C want = 0;
    for (int j = 0; j < L; ++j) {
      const int i = k + j;
      // The oscillator follows the absolute sample index i. The 16 samples shared by two blocks
      // are mixed twice, so the phase must advance by 240 per block, not 256.
      want += src[i].re * std::exp(C(0, -2 * M_PI * f * (i + 1) / rate)) * h[j];
    }
    EXPECT_LT(std::abs(toC(y[k]) - want), 2e-3) << k;
  }
}

TEST(CDdc, OversizedFilterIsIgnoredButDecimationApplies) {
  const int n = 64;
  CDdc d(n);
  const auto h = realTaps(9);
  ASSERT_EQ(d.SetFIR(h.data(), 9, 1), 0);
  std::vector<cplx> before(d.GetFilterSpectrum(), d.GetFilterSpectrum() + n);
  std::vector<double> big(n + 5, 1.0);
  // The return value is 0 although the taps are not taken, so a caller can only tell from
  // GetFilterLength.
  EXPECT_EQ(d.SetFIR(big.data(), n, 2), 0);
  EXPECT_EQ(d.GetFilterLength(), 9);
  EXPECT_EQ(d.GetDecimation(), 2);
  EXPECT_EQ(0, std::memcmp(before.data(), d.GetFilterSpectrum(), sizeof(cplx) * n));
  EXPECT_EQ(d.SetFIR(h.data(), 9, 3), 1);  // 3 does not divide the block
  // A rejected call leaves the previous decimation in force.
  EXPECT_EQ(d.GetDecimation(), 2);
  EXPECT_EQ(d.SetFIR(h.data(), 9, 0), 1);
}

TEST(CConverter, ResultRingWrapsInOrder) {
  CDdc d(16);
  const int R = CConverter::kRingSize;
  // Both indices are moved to R - 2 with the ring empty, so the next four results straddle its
  // end.
  for (int i = 0; i < R - 2; ++i) d.IncWResultIndex();
  d.IncRResultIndex(R - 2);
  EXPECT_EQ(d.GetSamplesCount(), 0);
  cplx *ring = d.GetComplexOutput();
  ring[R - 2] = {1, -1};
  ring[R - 1] = {2, -2};
  ring[0] = {3, -3};
  ring[1] = {4, -4};
  for (int i = 0; i < 4; ++i) d.IncWResultIndex();
  EXPECT_EQ(d.GetSamplesCount(), 4);
  cplx out[4];
  // ReadSamples only peeks: the count stays 4. The Get calls below remove what they return.
  EXPECT_EQ(d.ReadSamples(out, 10), 4);
  EXPECT_EQ(d.GetSamplesCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].re, i + 1);
  double re[4], im[4];
  EXPECT_EQ(d.GetRealImagSamples(re, im, 3), 3);
  EXPECT_EQ(re[2], 3);
  EXPECT_EQ(im[2], -3);
  double last;
  // Five are requested into room for one; this relies on the count being cut to the single result
  // left.
  EXPECT_EQ(d.GetRealSamples(&last, 5), 1);
  EXPECT_EQ(last, 4);
  EXPECT_EQ(d.GetSamplesCount(), 0);
  EXPECT_EQ(d.GetSamples(out, -1), 0);
  d.IncWResultIndex();
  d.ClearResultRingbuffer();
  EXPECT_EQ(d.GetSamplesCount(), 0);
}

TEST(CConverter, InvalidBlockSizeDoesNothing) {
  // 48 is not a power of two, unlike the other block sizes used here.
  CDdc d(48);
  EXPECT_FALSE(d.IsValid());
  d.AddSample({1, 1});
  EXPECT_EQ(d.Calculate(), 0);
  const double one = 1;
  EXPECT_EQ(d.SetFIR(&one, 1, 1), 1);
}

TEST(CCorrelator, CorrelatesWithConjugatedInput) {
  const int n = 128, L = 20, D = 2;
  CCorrelator c(n);
  c.SetSource(SIGNAL_INPUT_COMPLEX);
  const auto h = realTaps(L);
  ASSERT_EQ(c.SetFIR(h.data(), L, D), 0);
  const auto x = kztest::randomCplx(n, 4);
  c.AddSamples(x.data(), n);
  // (128 - 20 + 1) / 2 is 54.5, cut to 54 results.
  const int cnt = (n - L + 1) / D;
  ASSERT_EQ(c.Calculate(), cnt);
  std::vector<cplx> y(cnt);
  c.GetSamples(y.data(), cnt);
  for (int k = 0; k < cnt; ++k) {
    C want = 0;
    // Here the input is conjugated, not the taps as in CDdc. With real taps the result is the
    // conjugate of what CDdc would give.
    for (int j = 0; j < L; ++j) want += std::conj(toC(x[D * k + j])) * h[j];
    EXPECT_LT(std::abs(toC(y[k]) - want), 1e-12) << k;
  }
}

TEST(CDdcAdaptive, LearnsToPredictATone) {
  const int n = 128, L = 8;
  CDdcAdaptive a(n);
  ASSERT_TRUE(a.IsValid());
  a.SetSource(SIGNAL_INPUT_COMPLEX);
  std::vector<cplx> zero(L, cplx{0, 0});
  ASSERT_EQ(a.SetFIR(zero.data(), L, 1), 0);
  a.SetDelay(L + 2);  // predict two samples beyond the filter's reach
  double first = 0, last = 0;
  int k = 0;
  for (int round = 0; round < 60; ++round) {
    // k keeps counting across rounds so the tone has no phase jump that would disturb the
    // learning.
    for (int i = 0; i < n; ++i, ++k) a.AddSample(cplx{std::cos(0.37 * k), std::sin(0.37 * k)});
    a.Calculate();
    // The results are the prediction error, and they are drained each round so that each energy
    // covers one round only.
    std::vector<cplx> e(a.GetSamplesCount());
    a.GetSamples(e.data(), (int)e.size());
    double energy = 0;
    for (const auto &v : e) energy += v.re * v.re + v.im * v.im;
    // Round 0 contains the start-up, so round 1 serves as the baseline.
    if (round == 1) first = energy;
    last = energy;
  }
  // Makes sure there was a real error to reduce before the factor of 1000 is judged.
  EXPECT_GT(first, 1.0);
  EXPECT_LT(last, first * 1e-3);
  a.ClearFilter();
  for (int j = 0; j < L; ++j) EXPECT_EQ(a.GetTaps()[j].re, 0.0);
}

TEST(CDdcAdaptive, SilentInputLeavesTapsFinite) {
  const int n = 64, L = 4;
  CDdcAdaptive a(n);
  a.SetSource(SIGNAL_INPUT_REAL);
  std::vector<double> taps(L, 0.25);
  ASSERT_EQ(a.SetFIR(taps.data(), L, 1), 0);
  // Silence has zero energy, so an adaptation step divided by the input energy would turn the taps
  // into NaN. The test asks only for finite taps, not unchanged ones.
  for (int i = 0; i < 3 * n; ++i) a.AddSample({0, 0});
  a.Calculate();
  for (int j = 0; j < L; ++j) EXPECT_TRUE(std::isfinite(a.GetTaps()[j].re));
}
