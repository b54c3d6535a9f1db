// FFT classes and the correlator.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Misc/FFT.h"
#include "naive_dft.h"

using namespace kztest;

// The forward transform is unscaled and the inverse divides by n, so running both gives back the
// input without any factor in the test. Both work in place, which is why the reference DFT and the
// copy of the input are taken before the first call.
TEST(CFFT, ForwardMatchesDftAndRoundTripsAt8192) {
  const int n = 8192;
  CFFT f;
  ASSERT_EQ(f.Init(n), 0);
  auto x = randomCplx(n, 1);
  const auto orig = x;
  const auto ref = naiveDft(toL(x));
  f.CalcFFT(x.data());
  EXPECT_LT(relError(x.data(), ref), 1e-12);
  f.CalcIFFT(x.data());
  EXPECT_LT(relError(x.data(), toL(orig)), 1e-12);
}

TEST(CFFT, InverseIsScaledByN) {
  const int n = 64;
  CFFT f;
  ASSERT_EQ(f.Init(n), 0);
  auto x = randomCplx(n, 2);
  // The +1 selects the opposite exponent sign, and the direct sum carries no factor, so the
  // division by n has to be done by hand before comparing.
  const auto ref = naiveDft(toL(x), +1);
  std::vector<lcplx> scaled(ref);
  for (auto &v : scaled) v /= (long double)n;
  f.CalcIFFT(x.data());
  EXPECT_LT(relError(x.data(), scaled), 1e-14);
}

TEST(CFFT, ShiftSwapsHalves) {
  CFFT f;
  ASSERT_EQ(f.Init(4), 0);
  cplx x[4] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  f.Shift(x);
  EXPECT_EQ(x[0].re, 3);
  EXPECT_EQ(x[1].re, 4);
  EXPECT_EQ(x[2].re, 1);
  EXPECT_EQ(x[3].re, 2);
}

TEST(CFFT, WindowedTransformWeighsBothParts) {
  const int n = 16;
  CFFT f;
  ASSERT_EQ(f.Init(n), 0);
  // The success codes differ: Init answers 0 when it worked, InitWindow answers 1.
  ASSERT_EQ(f.InitWindow(FEN_HANN, 0.0), 1);
  auto x = randomCplx(n, 3);
  auto y = x;
  const double *w = f.GetWindow().GetValues();
  for (int i = 0; i < n; ++i) {
    y[i].re *= w[i];
    y[i].im *= w[i];
  }
  f.CalcWindowedFFT(x.data());
  f.CalcFFT(y.data());
  // Equality is bit for bit, so the windowed call must multiply each part by w[i] once, in double
  // precision, and then run the same transform as CalcFFT.
  EXPECT_EQ(0, std::memcmp(x.data(), y.data(), sizeof(cplx) * n));
}

TEST(CFFT, WindowOfAnotherSizeIsNotApplied) {
  CFFT f;
  ASSERT_EQ(f.Init(16), 0);
  ASSERT_EQ(f.InitWindow(FEN_HANN, 0.0), 1);
  ASSERT_EQ(f.Init(64), 0);  // InitWindow not repeated: the 17-point window must not be read past
  auto x = randomCplx(64, 5);
  auto y = x;
  // With a window that no longer fits the size, the windowed call falls back to the plain
  // transform, so x and y stay identical.
  f.CalcWindowedFFT(x.data());
  f.CalcFFT(y.data());
  EXPECT_EQ(0, std::memcmp(x.data(), y.data(), sizeof(cplx) * 64));
  ASSERT_EQ(f.InitWindow(FEN_HANN, 0.0), 1);
  f.CalcWindowedFFT(x.data());
  // The window has one point more than the transform: 64 + 1 = 65, just as the 16-point transform
  // had 17.
  EXPECT_EQ(f.GetWindow().GetLength(), 65);
}

TEST(CFFT, BadSizeReportsFailureAndLeavesData) {
  // 0 and -8 are not positive, 12 is not a power of two, and 131072 = 2^17 is a power of two that
  // is still refused.
  for (int n : {0, -8, 12, 131072}) {
    CFFT f;
    EXPECT_EQ(f.Init(n), 1) << n;
    // Two elements are enough only because a failed Init must turn CalcFFT into a no-op; a
    // transform of 12 points would run past the array.
    cplx x[2] = {{1, 2}, {3, 4}};
    f.CalcFFT(x);
    EXPECT_EQ(x[0].re, 1);
    EXPECT_EQ(x[1].im, 4);
  }
  CFFT g;  // never initialised
  cplx y = {5, 6};
  g.CalcFFT(&y);
  EXPECT_EQ(y.re, 5);
}

TEST(CFFT, ReinitWithAnotherSize) {
  CFFT f;
  ASSERT_EQ(f.Init(4096), 0);
  // Going from 4096 down to 32 must replace the size and everything derived from it, since the
  // buffer below holds just 32 elements.
  ASSERT_EQ(f.Init(32), 0);
  EXPECT_EQ(f.GetSize(), 32);
  auto x = randomCplx(32, 4);
  const auto ref = naiveDft(toL(x));
  f.CalcFFT(x.data());
  EXPECT_LT(relError(x.data(), ref), 1e-14);
}

TEST(CFFTExtended, RealTransformEqualsComplexTransform) {
  for (int n : {2, 4, 1024, 8192}) {
    CFFTExtended f;
    ASSERT_EQ(f.Init(n), 0);
    auto src = randomCplx(n, 10 + n);
    std::vector<cplx> c(n), r(n);
    for (int i = 0; i < n; ++i) {
      c[i] = {src[i].re, 0.0};
      // The real samples are packed as n consecutive doubles, so they fill only the first half of
      // r. For n = 4 they occupy r[0] and r[1], and the transform then spreads four complex bins
      // over the whole buffer.
      reinterpret_cast<double *>(r.data())[i] = src[i].re;
    }
    f.CalcFFT(c.data());
    // The pointer type picks the overload: double * runs the real transform, cplx * the complex
    // one.
    f.CalcFFT(reinterpret_cast<double *>(r.data()));
    double worst = 0, peak = 0;
    for (int i = 0; i < n; ++i) {
      worst = std::max(worst, std::hypot(c[i].re - r[i].re, c[i].im - r[i].im));
      peak = std::max(peak, std::hypot(c[i].re, c[i].im));
    }
    // The error is measured against the largest bin, because single bins may lie close to zero.
    EXPECT_LT(worst / peak, 1e-13) << n;
  }
}

TEST(CFFTExtended, WindowedRealTransform) {
  const int n = 4096;
  CFFTExtended f;
  ASSERT_EQ(f.Init(n), 0);
  ASSERT_EQ(f.InitWindow(FEN_BLACKMAN, 0.0), 1);
  auto src = randomCplx(n, 11);
  std::vector<cplx> a(n), b(n);
  const double *w = f.GetWindow().GetValues();
  for (int i = 0; i < n; ++i) {
    reinterpret_cast<double *>(a.data())[i] = src[i].re;
    // Each real sample gets its own weight w[i], although two neighbouring samples share one cplx
    // slot.
    reinterpret_cast<double *>(b.data())[i] = src[i].re * w[i];
  }
  f.CalcWindowedFFT(reinterpret_cast<double *>(a.data()));
  f.CalcFFT(reinterpret_cast<double *>(b.data()));
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(cplx) * n));
}

namespace {
std::vector<double> randomReal(int n, uint32_t seed) {
  auto c = randomCplx(n, seed);
  std::vector<double> r(n);
  for (int i = 0; i < n; ++i) r[i] = c[i].re;
  return r;
}
}  // namespace

TEST(CFFTCorrelator, FindsKnownLagOf8192By4096) {
  const int n = 8192, q = 4096;
  CFFTCorrelator c;
  ASSERT_EQ(c.Init(n), 0);
  const auto ref = randomReal(q, 20);
  c.SetReference(q, ref.data());
  EXPECT_EQ(c.GetReferenceLength(), q);
  double energy = 0;
  for (double v : ref) energy += v * v;
  // The lags run from 0 to n - q = 4096, which gives 4097 results. At d = 4096 the copy of the
  // reference ends exactly at the last sample, 4096 + 4096 = 8192.
  for (int d : {0, 1, 1234, 4096}) {
    std::vector<double> x(n, 0.0);
    for (int j = 0; j < q; ++j) x[d + j] = ref[j];
    std::vector<double> out(n, -1e300);
    ASSERT_EQ(c.ReferenceCorrelation(n, x.data(), out.data()), 4097);
    // The correlation is not divided by the transform size, so the matching lag yields n times the
    // energy of the reference.
    EXPECT_NEAR(out[d], n * energy, n * energy * 1e-12) << d;
    for (int i = 0; i < 4097; ++i)
      if (i != d) {
        EXPECT_LT(out[i], out[d]) << i;
      }
    EXPECT_EQ(out[4097], -1e300);  // nothing past the count
  }
}

TEST(CFFTCorrelator, MatchesDirectCorrelation) {
  // 200 samples against 40 give 161 lags, and the highest index read in the direct sum is 160 + 39
  // = 199, so nothing wraps around within the 256-point transform.
  const int n = 256, q = 40, m = 200;
  CFFTCorrelator c;
  ASSERT_EQ(c.Init(n), 0);
  const auto r = randomReal(q, 21);
  const auto x = randomReal(m, 22);
  c.SetReference(q, r.data());
  std::vector<double> out(n);
  const int cnt = c.ReferenceCorrelation(m, x.data(), out.data());
  ASSERT_EQ(cnt, m - q + 1);
  for (int i = 0; i < cnt; ++i) {
    double s = 0;
    for (int j = 0; j < q; ++j) s += x[i + j] * r[j];
    EXPECT_NEAR(out[i], n * s, 1e-10 * n) << i;
  }
}

TEST(CFFTCorrelator, ShortSignalWritesNothing) {
  CFFTCorrelator c;
  ASSERT_EQ(c.Init(64), 0);
  const auto r = randomReal(32, 23);
  c.SetReference(32, r.data());
  std::vector<double> out(4, 7.0);
  // The count follows m - q + 1: 31 - 32 + 1 = 0. Callers must treat zero and negative values
  // alike as no output, so the test only asks for <= 0.
  EXPECT_LE(c.ReferenceCorrelation(31, r.data(), out.data()), 0);
  EXPECT_LE(c.ReferenceCorrelation(10, r.data(), out.data()), 0);
  for (double v : out) EXPECT_EQ(v, 7.0);
}

TEST(CFFTCorrelator, OversizedCountsAreLimitedToTheTransform) {
  const int n = 64;
  CFFTCorrelator c;
  ASSERT_EQ(c.Init(n), 0);
  std::vector<double> big(1000, 1.0);
  c.SetReference(1000, big.data());
  EXPECT_EQ(c.GetReferenceLength(), n);
  std::vector<double> out(n + 8, -5.0);
  // Signal and reference are both cut to 64 values, which leaves 64 - 64 + 1 = 1 lag.
  EXPECT_EQ(c.ReferenceCorrelation(1000, big.data(), out.data()), 1);
  EXPECT_EQ(out[1], -5.0);
}

TEST(CFFTCorrelator, CrossCorrelationScale) {
  const int n = 512;
  CFFTCorrelator c;
  ASSERT_EQ(c.Init(n), 0);
  const auto r = randomReal(100, 24);
  const auto x = randomReal(300, 25);
  std::vector<double> out(n);
  ASSERT_EQ(c.CrossCorrelation(300, x.data(), 100, r.data(), out.data()), 201);
  // First, middle and last of the 201 lags.
  for (int i : {0, 77, 200}) {
    double s = 0;
    for (int j = 0; j < 100; ++j) s += x[i + j] * r[j];
    EXPECT_NEAR(out[i], 4.0 * n * s, 1e-9 * n) << i;  // s = 4: 100 * 4 >= 300
  }
  // q >= m: scale 1
  ASSERT_EQ(c.CrossCorrelation(100, x.data(), 100, x.data(), out.data()), 1);
  double e = 0;
  for (int j = 0; j < 100; ++j) e += x[j] * x[j];
  EXPECT_NEAR(out[0], n * e, 1e-9 * n);
  // An empty second sequence has its own answer of 0; m - q + 1 would have claimed 11 lags.
  EXPECT_EQ(c.CrossCorrelation(10, x.data(), 0, r.data(), out.data()), 0);
  EXPECT_EQ(c.GetReferenceLength(), 0);  // the stored reference is untouched
}

TEST(CFFTCorrelator, ComplexFormsConjugateTheCorrelation) {
  const int n = 128, q = 16, m = 64;
  CFFTCorrelator c;
  ASSERT_EQ(c.Init(n), 0);
  const auto r = randomReal(q, 26);
  const auto x = randomCplx(m, 27);
  c.SetReference(q, r.data());
  std::vector<cplx> out(n);
  const int cnt = c.ReferenceCorrelation(m, x.data(), out.data());
  ASSERT_EQ(cnt, m - q + 1);
  for (int i = 0; i < cnt; ++i) {
    double sr = 0, si = 0;
    for (int j = 0; j < q; ++j) {
      sr += x[i + j].re * r[j];
      si += x[i + j].im * r[j];
    }
    EXPECT_NEAR(out[i].re, n * sr, 1e-10 * n);
    // The result is the conjugate of n times the sum. With a real reference that flips only the
    // sign of the imaginary part.
    EXPECT_NEAR(out[i].im, -n * si, 1e-10 * n);
  }
  std::vector<double> none(2, 3.0);
  // Complex input with a double output pointer still returns the count but leaves that array
  // alone. The complex result has to be fetched through GetRealOutput, as the comparison below
  // does.
  EXPECT_EQ(c.ReferenceCorrelation(m, x.data(), none.data()), cnt);
  EXPECT_EQ(none[0], 3.0);
  EXPECT_EQ(0, std::memcmp(c.GetRealOutput(), out.data(), sizeof(cplx) * cnt));
}

TEST(CFFTCorrelator, WorkBufferTransforms) {
  const int n = 16;
  CFFTCorrelator c;
  ASSERT_EQ(c.Init(n), 0);
  cplx *a = c.GetComplexInput();
  for (int i = 0; i < n; ++i) a[i] = {(double)i, -(double)i};
  const auto ref = naiveDft(toL(std::vector<cplx>(a, a + n)));
  cplx *b = c.FFTComplex();
  EXPECT_EQ(b, c.GetComplexOutput());
  std::vector<lcplx> swapped(n);
  // FFTComplex returns the spectrum with its halves swapped: for n = 16, bin 0 is found at index 8
  // and bin 8 at index 0.
  for (int i = 0; i < n; ++i) swapped[i] = ref[(i + n / 2) % n];
  EXPECT_LT(relError(b, swapped), 1e-14);

  double *d = reinterpret_cast<double *>(c.GetRealInput());
  std::vector<lcplx> rin(n);
  for (int i = 0; i < n; ++i) {
    d[i] = (double)(i * i % 7);
    rin[i] = d[i];
  }
  const auto R = naiveDft(rin);
  // Unlike FFTComplex, this one delivers all n bins in natural order, so R is compared without
  // swapping.
  cplx *full = c.FFTReal2();
  EXPECT_LT(relError(full, R), 1e-14);
}

// The real correlation runs a half-size transform of the packed product: every size, every kernel
// path, an odd output count, against the directly summed correlation.
TEST(CFFTCorrelator, RealCorrelationAtEverySizeOnBothPaths) {
  for (int path : kPaths) {
    KernelPath use(path);
    for (int n = 2; n <= 4096; n *= 2) {
      // For n = 16 this gives m = 15, q = 5 and 11 lags. Size 2 gets its own values, because n - 1
      // would leave a single sample.
      const int m = n > 2 ? n - 1 : 2, q = n > 2 ? n / 4 + 1 : 1;
      CFFTCorrelator c;
      ASSERT_EQ(c.Init(n), 0);
      const auto r = randomReal(q, 40 + n);
      const auto x = randomReal(m, 41 + n);
      c.SetReference(q, r.data());
      std::vector<double> out(n + 1, 1e300), cross(n + 1, 1e300);
      const int cnt = c.ReferenceCorrelation(m, x.data(), out.data());
      ASSERT_EQ(cnt, m - q + 1) << n;
      ASSERT_EQ(c.CrossCorrelation(m, x.data(), q, r.data(), cross.data()), cnt) << n;
      // CrossCorrelation scales by the smallest power of two that lifts q to at least m. For q = 5
      // and m = 15 the loop passes 5 and 10 and stops at 20, so the scale is 4.
      double scale = 1.0;
      while (q * scale < m) scale *= 2.0;
      double peak = 0, worst = 0, worstCross = 0;
      for (int i = 0; i < cnt; ++i) {
        double s = 0;
        for (int j = 0; j < q; ++j) s += x[i + j] * r[j];
        peak = std::max(peak, std::fabs(n * s));
        worst = std::max(worst, std::fabs(out[i] - n * s));
        worstCross = std::max(worstCross, std::fabs(cross[i] - scale * n * s));
      }
      EXPECT_LT(worst, 1e-12 * peak) << "n=" << n << " path " << path;
      EXPECT_LT(worstCross, 1e-12 * scale * peak) << "n=" << n << " path " << path;
      EXPECT_EQ(out[cnt], 1e300) << n;  // nothing past the count
      EXPECT_EQ(cross[cnt], 1e300) << n;
    }
  }
}
