// Transform kernels against the directly summed DFT, and their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Misc/FFTKernel.h"
#include "naive_dft.h"

using namespace kztest;

namespace {

struct DTables {
  std::vector<cplx> tw, unpack;
  std::vector<unsigned short> rev, halfRev;
  explicit DTables(int n) : tw(n / 2 + 1), unpack(n / 2 + 1), rev(n + 2), halfRev(n / 2 + 2) {
    dkreis(n, tw.data());
    dRoot(n, unpack.data());
    make_bitrevtable(n, rev.data());
    make_bitrevtable(n / 2, halfRev.data());
  }
};

}  // namespace

TEST(BitReversal, ReversesLowBitsAndIgnoresBadArguments) {
  EXPECT_EQ(bitrev(3, 1), 4);
  EXPECT_EQ(bitrev(3, 6), 3);
  EXPECT_EQ(bitrev(4, 0x13), 0xC);  // bits above the count are dropped
  EXPECT_EQ(bitrev(0, 5), 0);
  EXPECT_EQ(bitrev(-2, 5), 0);
  std::vector<unsigned short> t(8, 0xBEEF);
  make_bitrevtable(8, t.data());
  const unsigned short want[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t[i], want[i]);
  std::vector<unsigned short> u(4, 0xBEEF);
  make_bitrevtable(0, u.data());
  make_bitrevtable(-4, u.data());
  for (auto v : u) EXPECT_EQ(v, 0xBEEF);
  make_bitrevtable(4, nullptr);  // must not crash
  std::vector<unsigned short> big(65536);
  make_bitrevtable(65536, big.data());
  EXPECT_EQ(big[1], 32768);
  EXPECT_EQ(big[65535], 65535);
}

TEST(TwiddleTables, NaturalAndBitReversedOrder) {
  const int n = 16;
  std::vector<cplx> nat(n / 2), rev(n / 2);
  dRoot(n, nat.data());
  dkreis(n, rev.data());
  for (int i = 0; i < n / 2; ++i) {
    EXPECT_NEAR(nat[i].re, std::cos(2 * M_PI * i / n), 1e-15);
    EXPECT_NEAR(nat[i].im, -std::sin(2 * M_PI * i / n), 1e-15);
    EXPECT_EQ(rev[bitrev(3, i)].re, nat[i].re);
    EXPECT_EQ(rev[bitrev(3, i)].im, nat[i].im);
  }
  cplx one = {7, 7};
  dRoot(1, &one);
  dkreis(1, &one);
  EXPECT_EQ(one.re, 7);  // nothing written below 2 points
}

TEST(TwiddleTables, Q31RoundsHalfAwayFromZeroWithScale2p31Minus1) {
  std::vector<kplx> nat(4), rev(4);
  Root(8, nat.data());
  kreis(8, rev.data());
  EXPECT_EQ(nat[0].re, 2147483647);
  EXPECT_EQ(nat[0].im, 0);
  EXPECT_EQ(nat[2].re, 0);
  EXPECT_EQ(nat[2].im, -2147483647);
  // cos(pi/4) * (2^31 - 1) = 1518500249.28
  EXPECT_EQ(nat[1].re, 1518500249);
  EXPECT_EQ(nat[1].im, -1518500249);
  EXPECT_EQ(nat[3].re, -1518500249);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rev[bitrev(2, i)].re, nat[i].re);
    EXPECT_EQ(rev[bitrev(2, i)].im, nat[i].im);
  }
}

TEST(ComplexTransform, MatchesDirectDftForEverySize) {
  for (int n = 1; n <= 8192; n *= 2) {
    DTables t(n);
    auto x = randomCplx(n, 100 + n);
    const auto ref = naiveDft(toL(x));
    dfft(n, x.data(), nullptr, t.tw.data(), t.rev.data());
    EXPECT_LT(relError(x.data(), ref), 1e-13) << "n=" << n;
  }
}

TEST(ComplexTransform, OneAndTwoPoints) {
  DTables t(2);
  cplx one = {0.25, -3.5};
  dfft(1, &one, nullptr, t.tw.data(), t.rev.data());
  EXPECT_EQ(one.re, 0.25);
  EXPECT_EQ(one.im, -3.5);
  cplx two[2] = {{1.5, 2.0}, {0.5, -1.0}};
  dfft(2, two, nullptr, t.tw.data(), t.rev.data());
  EXPECT_EQ(two[0].re, 2.0);
  EXPECT_EQ(two[0].im, 1.0);
  EXPECT_EQ(two[1].re, 1.0);
  EXPECT_EQ(two[1].im, 3.0);
}

TEST(ComplexTransform, LargerBitReversedTableServesSmallerTransform) {
  DTables big(4096), small(1024);
  auto a = randomCplx(1024, 7);
  auto b = a;
  dfft(1024, a.data(), nullptr, big.tw.data(), small.rev.data());
  dfft(1024, b.data(), nullptr, small.tw.data(), small.rev.data());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(cplx) * 1024));
}

TEST(RealTransform, MatchesDirectDftForEverySize) {
  for (int n = 2; n <= 8192; n *= 2) {
    DTables t(n);
    std::vector<double> x(n + 2, 99.0);
    auto src = randomCplx(n, 300 + n);
    std::vector<lcplx> ref(n);
    for (int i = 0; i < n; ++i) {
      x[i] = src[i].re;
      ref[i] = src[i].re;
    }
    const auto X = naiveDft(ref);
    rdfft(n, x.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
    std::vector<lcplx> half(X.begin(), X.begin() + n / 2 + 1);
    EXPECT_LT(relError(reinterpret_cast<cplx *>(x.data()), half), 1e-13) << "n=" << n;
    EXPECT_EQ(x[1], 0.0);
    EXPECT_EQ(x[n + 1], 0.0);
  }
}

TEST(RealTransform, TwoPointsAndConstant) {
  DTables t2(2);
  double two[4] = {3.0, 1.25, 9, 9};
  rdfft(2, two, t2.unpack.data(), t2.tw.data(), t2.halfRev.data());
  EXPECT_EQ(two[0], 4.25);
  EXPECT_EQ(two[1], 0.0);
  EXPECT_EQ(two[2], 1.75);
  EXPECT_EQ(two[3], 0.0);

  const int n = 64;
  DTables t(n);
  std::vector<double> c(n + 2, 0.5);
  rdfft(n, c.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
  EXPECT_DOUBLE_EQ(c[0], n * 0.5);
  EXPECT_EQ(c[1], 0.0);
  for (int i = 2; i < n + 2; ++i) EXPECT_NEAR(c[i], 0.0, 1e-14) << i;
}

TEST(RealTransform, HalfSizeTwiddlesWorkToo) {
  // The stages read only the first N/2 entries, so an N-point table gives the same bins.
  const int n = 256;
  DTables t(n), h(n / 2);
  auto src = randomCplx(n, 5);
  std::vector<double> a(n + 2), b(n + 2);
  for (int i = 0; i < n; ++i) a[i] = b[i] = src[i].re;
  rdfft(n, a.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
  rdfft(n, b.data(), t.unpack.data(), h.tw.data(), t.halfRev.data());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(double) * (n + 2)));
}

// ---- fixed point -------------------------------------------------------------------------------

TEST(FixedPointTransform, MatchesScaledDft) {
  for (int n : {4, 16, 256, 4096}) {
    std::vector<kplx> tw(n / 2), x(n);
    std::vector<unsigned short> rev(n + 2);
    kreis(n, tw.data());
    make_bitrevtable(n, rev.data());
    std::mt19937 gen(n);
    std::uniform_int_distribution<int32_t> d(-1000000000, 1000000000);
    std::vector<lcplx> in(n);
    for (int i = 0; i < n; ++i) {
      x[i] = {d(gen), d(gen)};
      in[i] = lcplx(x[i].re, x[i].im);
    }
    const auto X = naiveDft(in);
    long double worst = 0;
    fft(n, x.data(), nullptr, tw.data(), rev.data());
    for (int i = 0; i < n; ++i) {
      const lcplx want = X[i] / (long double)n;
      worst = std::max(worst, std::abs(lcplx(x[i].re, x[i].im) - want));
    }
    EXPECT_LT((double)worst, 3.0 * std::log2(n) + 2) << "n=" << n;
  }
}

TEST(FixedPointTransform, TwoPointsTruncateTowardZero) {
  kplx tw[1];
  unsigned short rev[4];
  kreis(2, tw);
  make_bitrevtable(2, rev);
  kplx x[2] = {{7, -7}, {-4, 2}};
  fft(2, x, nullptr, tw, rev);
  EXPECT_EQ(x[0].re, 1);   // 3/2
  EXPECT_EQ(x[0].im, -2);  // -5/2
  EXPECT_EQ(x[1].re, 5);   // 11/2
  EXPECT_EQ(x[1].im, -4);  // -9/2
}

TEST(FixedPointRealTransform, OneSidedScaledSpectrum) {
  for (int n : {8, 64, 1024}) {
    const int N = n / 2;
    std::vector<kplx> tw(n / 2), u(n / 2);
    std::vector<unsigned short> hrev(N + 2);
    kreis(n, tw.data());
    Root(n, u.data());
    make_bitrevtable(N, hrev.data());
    std::mt19937 gen(n);
    std::uniform_int_distribution<int32_t> d(-500000000, 500000000);
    std::vector<int32_t> x(n + 2);
    std::vector<lcplx> in(n);
    for (int i = 0; i < n; ++i) {
      x[i] = d(gen);
      in[i] = x[i];
    }
    const auto X = naiveDft(in);
    rfft(n, x.data(), u.data(), tw.data(), hrev.data());
    const kplx *z = reinterpret_cast<const kplx *>(x.data());
    for (int k = 0; k <= N; ++k) {
      const long double f = (k == 0 || k == N) ? 1.0L / N : 2.0L / N;
      const lcplx want = X[k] * f;
      EXPECT_LT((double)std::abs(lcplx(z[k].re, z[k].im) - want), 6.0 * std::log2(n) + 4)
          << "n=" << n << " k=" << k;
    }
    EXPECT_EQ(z[0].im, 0);
    EXPECT_EQ(z[N].im, 0);
  }
}

TEST(FixedPointHelpers, ProductMagnitudeWindowAndLog) {
  kplx a = {2147483647, 0}, out;
  cplxmul(&a, &a, &out);
  EXPECT_EQ(out.re, 2147483646);
  EXPECT_EQ(out.im, 0);
  kplx h = {1073741824, 0}, j = {0, 1073741824};  // 0.5 and 0.5j
  cplxmul(&h, &j, &out);
  EXPECT_EQ(out.re, 0);
  EXPECT_EQ(out.im, 536870912);  // 0.25j
  kplx big = {INT32_MIN, INT32_MIN};
  cplxmul(&big, &big, &out);  // 2*(2^62+2^62) overflows 64 bits: the high word wraps, no trap
  EXPECT_EQ(out.re, 0);

  kplx m = {3 << 8, 4 << 8};
  EXPECT_EQ(cplxmag(&m), 25u);
  kplx mx = {INT32_MIN, INT32_MIN};
  EXPECT_EQ(cplxmag(&mx), (uint32_t)((1ULL << 63) >> 16));

  const int16_t w[3] = {16384, -16384, 32767};
  const int32_t in[3] = {1 << 16, 3, 1000};
  int32_t y[3];
  do_window_rsl(3, w, in, y);
  EXPECT_EQ(y[0], 64);  // 2^16 * 2^14 / 2^24
  EXPECT_EQ(y[1], 0);      // -3*16384/2^24 = -0.0029 rounds half up to 0
  EXPECT_EQ(y[2], 2);      // 1000*32767/2^24 = 1.953 -> 2
  const int16_t wp[4] = {16384, 8192, -32768, 0};
  kplx yk[2];
  do_window_rsl_kplx(2, wp, in, yk);
  EXPECT_EQ(yk[0].re, 64);
  EXPECT_EQ(yk[0].im, 32);
  EXPECT_EQ(yk[1].re, 0);  // -3*32768/2^24 = -0.00586 rounds to 0
  EXPECT_EQ(yk[1].im, 0);

  kplx bins[4] = {{0, 0}, {2147483647, 2147483647}, {100000, 0}, {1, 0}};
  int16_t lg[4];
  rmaglog(4, bins, lg);
  EXPECT_EQ(lg[0], 1000);
  EXPECT_EQ(lg[1], 0);
  EXPECT_EQ(lg[2], 1000 - 700);  // 100*log10(1e10) - 300 = 700
  EXPECT_EQ(lg[3], 1000);        // 10*log10(1) = 0 dB, far below: limited to 1000
}

// The transform in its plainest form: one radix-2 stage after the other. The library's kernel
// may organise the work differently but must give exactly these numbers.
namespace {
void plainDfft(int n, cplx *x, const cplx *w, const unsigned short *t) {
  for (int G = 1, s = n / 2; s >= 1; G *= 2, s /= 2)
    for (int g = 0, base = 0; g < G; ++g, base += 2 * s)
      for (int k = 0; k < s; ++k) {
        cplx &p = x[base + k], &q = x[base + s + k];
        const double tr = q.re * w[g].re - q.im * w[g].im;
        const double ti = q.im * w[g].re + q.re * w[g].im;
        q.re = p.re - tr;
        q.im = p.im - ti;
        p.re = p.re + tr;
        p.im = p.im + ti;
      }
  for (int i = n - 2; i >= 1; --i)
    if (t[i] < i) std::swap(x[i], x[t[i]]);
}
}  // namespace

TEST(ComplexTransform, IdenticalToPlainRadix2Stages) {
  for (bool baseline : {false, true}) {
    dfft_baseline_only(baseline);
    for (int n = 1; n <= 16384; n *= 2) {
      DTables t(n);
      auto a = randomCplx(n, 900 + n);
      auto b = a;
      dfft(n, a.data(), nullptr, t.tw.data(), t.rev.data());
      plainDfft(n, b.data(), t.tw.data(), t.rev.data());
      EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(cplx) * n)) << "n=" << n << " baseline " << baseline;
    }
    // the real transform runs the same stages from the second one on
    const int n = 2048;
    DTables t(n);
    std::vector<double> r(n + 2), q(n + 2);
    auto src = randomCplx(n, 31);
    for (int i = 0; i < n; ++i) r[i] = q[i] = src[i].re;
    rdfft(n, r.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
    dfft_baseline_only(!baseline);
    rdfft(n, q.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
    EXPECT_EQ(0, std::memcmp(r.data(), q.data(), sizeof(double) * (n + 2)));
  }
  dfft_baseline_only(false);
}

TEST(ComplexTransform, UnalignedData) {
  // cplx needs only 8-byte alignment; the kernels must not assume more.
  const int n = 256;
  DTables t(n);
  std::vector<double> raw(2 * n + 1);
  cplx *x = reinterpret_cast<cplx *>(raw.data() + 1);
  auto src = randomCplx(n, 32);
  std::memcpy(x, src.data(), sizeof(cplx) * n);
  const auto ref = naiveDft(toL(src));
  dfft(n, x, nullptr, t.tw.data(), t.rev.data());
  EXPECT_LT(relError(x, ref), 1e-14);
}
