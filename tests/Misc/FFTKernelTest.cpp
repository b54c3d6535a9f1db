// Transform kernels against the directly summed DFT, and their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Misc/FFTKernel.h"
#include "naive_dft.h"

using namespace kztest;

namespace {

// Both overloads share one name so that Tables can be written once for double and for Q31
// elements. The first call fills the bit-reversed table for the stages, the second the
// natural-order table for unpacking a real transform.
void twiddles(int n, cplx *tw, cplx *unpack) {
  dkreis(n, tw);
  dRoot(n, unpack);
}
void twiddles(int n, kplx *tw, kplx *unpack) {
  kreis(n, tw);
  Root(n, unpack);
}

// Bit-reversed twiddles, natural-order unpacking twiddles and both bit-reversal tables for n.
template <typename C>
struct Tables {
  std::vector<C> tw, unpack;
  std::vector<unsigned short> rev, halfRev;
  // The extra elements keep every vector non-empty at n = 1, where n / 2 is 0. make_bitrevtable
  // then gets a count of 0 for halfRev and writes nothing.
  explicit Tables(int n) : tw(n / 2 + 1), unpack(n / 2 + 1), rev(n + 2), halfRev(n / 2 + 2) {
    twiddles(n, tw.data(), unpack.data());
    make_bitrevtable(n, rev.data());
    make_bitrevtable(n / 2, halfRev.data());
  }
};
using DTables = Tables<cplx>;
using KTables = Tables<kplx>;

}  // namespace

TEST(BitReversal, ReversesLowBitsAndIgnoresBadArguments) {
  // Three bits: 1 = 001 turns into 100 = 4, and 6 = 110 into 011 = 3.
  EXPECT_EQ(bitrev(3, 1), 4);
  EXPECT_EQ(bitrev(3, 6), 3);
  // 0x13 is 10011; the low four bits 0011 reverse to 1100 = 0xC.
  EXPECT_EQ(bitrev(4, 0x13), 0xC);  // bits above the count are dropped
  EXPECT_EQ(bitrev(0, 5), 0);
  EXPECT_EQ(bitrev(-2, 5), 0);
  std::vector<unsigned short> t(8, 0xBEEF);
  make_bitrevtable(8, t.data());
  const unsigned short want[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t[i], want[i]);
  // The filler value shows whether a refused size has written anything.
  std::vector<unsigned short> u(4, 0xBEEF);
  make_bitrevtable(0, u.data());
  make_bitrevtable(-4, u.data());
  for (auto v : u) EXPECT_EQ(v, 0xBEEF);
  make_bitrevtable(4, nullptr);  // must not crash
  // 65536 is the largest size whose indices still fit the 16-bit entries: the last one is 65535.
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
    // Eight twiddles need three index bits, so natural entry 1 sits at position 4 of the
    // bit-reversed table. The comparison is exact because both tables must hold the same doubles,
    // only in another order.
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
  // A scale of 2^31 - 1 lets 1.0 fit into 32 bits. It also makes the table symmetric: -1 becomes
  // -2147483647, not INT32_MIN.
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

// Every kernel path (the wider registers chosen at run time and the x86-64 baseline), forced by
// the switches, against the directly summed DFT at every power of two.
TEST(ComplexTransform, EveryPathMatchesDirectDftForEverySize) {
  for (int n = 1; n <= 8192; n *= 2) {
    DTables t(n);
    const auto src = randomCplx(n, 100 + n);
    const auto ref = naiveDft(toL(src));
    for (int path : kPaths) {
      KernelPath use(path);
      // The transform overwrites its input, so each path starts from a fresh copy of src.
      auto x = src;
      dfft(n, x.data(), nullptr, t.tw.data(), t.rev.data());
      EXPECT_LT(relError(x.data(), ref), 1e-13) << "n=" << n << " path " << path;
    }
  }
}

TEST(ComplexTransform, OneAndTwoPoints) {
  DTables t(2);
  cplx one = {0.25, -3.5};
  dfft(1, &one, nullptr, t.tw.data(), t.rev.data());
  EXPECT_EQ(one.re, 0.25);
  EXPECT_EQ(one.im, -3.5);
  // Sum and difference of the two points: 1.5 + 0.5 = 2 and 2 - 1 = 1, then 1.5 - 0.5 = 1 and 2 +
  // 1 = 3. All are exact in binary, so no tolerance is needed.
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
  // In bit-reversed order the table of a smaller size is the beginning of the table of a larger
  // one, so 1024 points simply use the first 512 of 2048 entries. The index table has no such
  // property and must match the transform size, hence small.rev in both calls.
  dfft(1024, a.data(), nullptr, big.tw.data(), small.rev.data());
  dfft(1024, b.data(), nullptr, small.tw.data(), small.rev.data());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(cplx) * 1024));
}

TEST(RealTransform, EveryPathMatchesDirectDftForEverySize) {
  for (int n = 2; n <= 8192; n *= 2) {
    DTables t(n);
    auto src = randomCplx(n, 300 + n);
    std::vector<lcplx> in(n);
    for (int i = 0; i < n; ++i) in[i] = src[i].re;
    const auto X = naiveDft(in);
    // Real input has a conjugate-symmetric spectrum, so bins 0 to n/2 describe it completely.
    const std::vector<lcplx> half(X.begin(), X.begin() + n / 2 + 1);
    for (int path : kPaths) {
      KernelPath use(path);
      // n/2 + 1 complex bins need n + 2 doubles, two more than the input. The filler 99 would
      // remain visible if the last bin were not written.
      std::vector<double> x(n + 2, 99.0);
      for (int i = 0; i < n; ++i) x[i] = src[i].re;
      // The n reals are transformed as n/2 complex values, so the index table is the one for n/2,
      // while the unpacking twiddles belong to n.
      rdfft(n, x.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
      EXPECT_LT(relError(reinterpret_cast<cplx *>(x.data()), half), 1e-13) << "n=" << n << " path " << path;
      // The imaginary parts of bins 0 and n/2 must be exactly zero, not merely small.
      EXPECT_EQ(x[1], 0.0);
      EXPECT_EQ(x[n + 1], 0.0);
    }
  }
}

TEST(RealTransform, TwoPointsAndConstant) {
  DTables t2(2);
  // Bin 0 is 3 + 1.25 = 4.25 and bin 1 is 3 - 1.25 = 1.75; the two nines only reserve room for bin
  // 1.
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
  // Only the stage twiddles are exchanged here. The unpacking table must stay the one for n,
  // because its angles are multiples of 2*pi/n.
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
    // With parts up to 10^9 the sum of two inputs in the first stage stays at 2*10^9, below 2^31,
    // so no wrap disturbs the comparison with the DFT.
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
      // Each of the log2(n) stages halves its values, so the whole transform comes out divided by
      // n.
      const lcplx want = X[i] / (long double)n;
      worst = std::max(worst, std::abs(lcplx(x[i].re, x[i].im) - want));
    }
    // The allowed error grows with the number of stages and is counted in integer units: 12 stages
    // at n = 4096 allow 38.
    EXPECT_LT((double)worst, 3.0 * std::log2(n) + 2) << "n=" << n;
  }
}

TEST(FixedPointTransform, TwoPointsTruncateTowardZero) {
  kplx tw[1];
  unsigned short rev[4];
  kreis(2, tw);
  make_bitrevtable(2, rev);
  // The odd negative sums tell truncation from an arithmetic shift, which would give -3 for -5/2
  // and -5 for -9/2.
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
    const KTables t(n);
    std::mt19937 gen(n);
    // A bin is at most n * 5*10^8, and the factor 2/N = 4/n brings that to 2*10^9, just below
    // 2^31. Larger inputs could wrap.
    std::uniform_int_distribution<int32_t> d(-500000000, 500000000);
    std::vector<int32_t> x(n + 2);
    std::vector<lcplx> in(n);
    for (int i = 0; i < n; ++i) {
      x[i] = d(gen);
      in[i] = x[i];
    }
    const auto X = naiveDft(in);
    rfft(n, x.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
    const kplx *z = reinterpret_cast<const kplx *>(x.data());
    for (int k = 0; k <= N; ++k) {
      // The one-sided spectrum folds the mirrored bin into each inner bin, hence 2/N. Bins 0 and N
      // have no mirror partner and keep 1/N.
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
  // The largest Q31 value is slightly less than one, so its square comes out one unit lower
  // instead of reproducing itself.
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
  // The squared magnitude loses its low 16 bits: (3*2^8)^2 + (4*2^8)^2 = 25 * 2^16, which leaves
  // 25.
  EXPECT_EQ(cplxmag(&m), 25u);
  kplx mx = {INT32_MIN, INT32_MIN};
  // The sum 2^63 fits only an unsigned 64-bit value. Shifted, it is 2^47, whose low 32 bits are
  // all zero, so the largest input returns 0.
  EXPECT_EQ(cplxmag(&mx), (uint32_t)((1ULL << 63) >> 16));

  const int16_t w[3] = {16384, -16384, 32767};
  const int32_t in[3] = {1 << 16, 3, 1000};
  int32_t y[3];
  do_window_rsl(3, w, in, y);
  EXPECT_EQ(y[0], 64);  // 2^16 * 2^14 / 2^24
  EXPECT_EQ(y[1], 0);      // -3*16384/2^24 = -0.0029 rounds half up to 0
  EXPECT_EQ(y[2], 2);      // 1000*32767/2^24 = 1.953 -> 2
  // The complex form takes two weights per real sample: wp[2i] makes the real part and wp[2i + 1]
  // the imaginary part.
  const int16_t wp[4] = {16384, 8192, -32768, 0};
  kplx yk[2];
  do_window_rsl_kplx(2, wp, in, yk);
  EXPECT_EQ(yk[0].re, 64);
  EXPECT_EQ(yk[0].im, 32);
  EXPECT_EQ(yk[1].re, 0);  // -3*32768/2^24 = -0.00586 rounds to 0
  EXPECT_EQ(yk[1].im, 0);

  // The output counts downwards in tenths of a decibel: 0 for the strongest bins, 1000 for the
  // weakest. All four results fit 1300 - 100*log10(re^2 + im^2) limited to 0..1000, with the empty
  // bin, which has no logarithm, set to 1000.
  kplx bins[4] = {{0, 0}, {2147483647, 2147483647}, {100000, 0}, {1, 0}};
  int16_t lg[4];
  rmaglog(4, bins, lg);
  EXPECT_EQ(lg[0], 1000);
  EXPECT_EQ(lg[1], 0);
  EXPECT_EQ(lg[2], 1000 - 700);  // 100*log10(1e10) - 300 = 700
  EXPECT_EQ(lg[3], 1000);        // 10*log10(1) = 0 dB, far below: limited to 1000
}

// ---- fixed point, bit for bit -----------------------------------------------------------------

// A literal rewrite of the fixed-point arithmetic, operation by operation, written apart from the
// library: 32-bit parts wrap, halvings truncate toward zero, half products keep the high word
// of the 64-bit sum, the rounded Q31 product adds 2^31 to twice the sum.
namespace lit {
// Going through unsigned types keeps the low 32 bits without signed overflow: 2^31 becomes -2^31.
int32_t wrap(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }
int32_t half(int32_t v) { return v / 2; }
// Twiddles carry a factor of about 2^31, so dropping 32 bits leaves half the product, matching the
// halved p it is combined with. The shift rounds toward minus infinity, unlike half().
int32_t hiHalfProduct(int64_t sum) { return (int32_t)(sum >> 32); }
// Twice the sum can reach 2^64, hence the 128-bit argument; the cast to 64 bits then wraps on
// purpose.
int32_t q31Rounded(__int128 sum) { return (int32_t)(uint32_t)((uint64_t)(2 * sum + ((__int128)1 << 31)) >> 32); }

void reorder(int n, kplx *x, const unsigned short *t) {
  // Index 0 and index n - 1 are their own reversals and are skipped. The test t[i] < i lets each
  // pair swap once; without it the second visit would undo the first.
  for (int i = n - 2; i >= 1; --i)
    if (t[i] < i) std::swap(x[i], x[t[i]]);
}

void complexPart(int n, kplx *x, const kplx *w, const unsigned short *t) {
  // The first stage has twiddle 1 and is done without multiplying, because the table holds 2^31 -
  // 1 for it and a product would change low bits. It also adds first and halves afterwards,
  // whereas the later stages halve first, so the two forms wrap and round differently.
  for (int k = 0; k < n / 2; ++k) {
    const kplx a = x[k], b = x[k + n / 2];
    x[k] = {half(wrap((int64_t)a.re + b.re)), half(wrap((int64_t)a.im + b.im))};
    x[k + n / 2] = {half(wrap((int64_t)a.re - b.re)), half(wrap((int64_t)a.im - b.im))};
  }
  // G groups of 2*s elements each use one twiddle, w[g], taken in bit-reversed order. For n = 8
  // the loop runs with G = 2, s = 2 and then G = 4, s = 1; for n = 2 it does not run at all.
  for (int G = 2, s = n / 4; s >= 1; G *= 2, s /= 2)
    for (int g = 0; g < G; ++g)
      for (int k = 0; k < s; ++k) {
        // p and q are references into x, so both products and both halves are computed before
        // either element is overwritten.
        kplx &p = x[g * 2 * s + k], &q = x[g * 2 * s + s + k];
        const int32_t tr = hiHalfProduct((int64_t)q.re * w[g].re - (int64_t)q.im * w[g].im);
        const int32_t ti = hiHalfProduct((int64_t)q.re * w[g].im + (int64_t)q.im * w[g].re);
        const int32_t pr = half(p.re), pi = half(p.im);
        q = {wrap((int64_t)pr - tr), wrap((int64_t)pi - ti)};
        p = {wrap((int64_t)pr + tr), wrap((int64_t)pi + ti)};
      }
  reorder(n, x, t);
}

// Needs n + 2 integers in data: the n/2 complex values are unpacked in place into n/2 + 1 bins.
void rfft(int n, int32_t *data, const kplx *u, const kplx *w, const unsigned short *t) {
  kplx *z = reinterpret_cast<kplx *>(data);
  const int N = n / 2;
  complexPart(N, z, w, t);
  // Works on bins k and N - k together. For N = 8 the pairs are 1 with 7, 2 with 6 and 3 with 5;
  // bins 0 and 4 are left for the lines after the loop.
  for (int k = 1; k < (N + 1) / 2; ++k) {
    // Copies, since both bins are overwritten below.
    const kplx A = z[k], B = z[N - k];
    const int32_t sr = wrap((int64_t)A.re + B.re), dr = wrap((int64_t)A.re - B.re);
    const int32_t si = wrap((int64_t)A.im + B.im), di = wrap((int64_t)A.im - B.im);
    const int32_t T1 = q31Rounded((__int128)dr * u[k].re - (__int128)si * u[k].im);
    const int32_t T2 = q31Rounded((__int128)dr * u[k].im + (__int128)si * u[k].re);
    z[k] = {wrap((int64_t)sr + T2), wrap((int64_t)di - T1)};
    z[N - k] = {wrap((int64_t)sr - T2), wrap(-(int64_t)di - T1)};
  }
  // The middle bin is its own partner; the pair formula reduces to twice its conjugate.
  if (N % 2 == 0) z[N / 2] = {wrap(2 * (int64_t)z[N / 2].re), wrap(-2 * (int64_t)z[N / 2].im)};
  // Bins 0 and N both come from the packed z[0], so its parts are saved before it is replaced.
  const int32_t r = z[0].re, i = z[0].im;
  z[N] = {wrap((int64_t)r - i), 0};
  z[0] = {wrap((int64_t)r + i), 0};
}
}  // namespace lit

namespace {
// Full-range values, extremes included, so that every wrap and odd halving is reached.
std::vector<int32_t> wideInts(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> d(INT32_MIN, INT32_MAX);
  const int32_t edge[] = {INT32_MIN, INT32_MAX, -1, 1, 0, INT32_MIN + 1, -3, 3};
  std::vector<int32_t> v(count);
  // Every fifth element is an extreme: index 0 gives INT32_MIN, index 5 INT32_MAX, and after 40
  // elements the list starts again.
  for (size_t i = 0; i < count; ++i) v[i] = (i % 5 == 0) ? edge[(i / 5) % 8] : d(gen);
  return v;
}
}  // namespace

TEST(FixedPointTransform, BitForBitAsDefined) {
  for (int n = 2; n <= 8192; n *= 2) {
    for (int32_t range : {1000, 1 << 24, INT32_MAX}) {
      const KTables t(n);
      std::vector<kplx> x(n), want;
      const auto v = wideInts(2 * (size_t)n, (uint32_t)n + (uint32_t)range);
      // The full range bypasses the remainder, because INT32_MIN % INT32_MAX is -1 and INT32_MAX %
      // INT32_MAX is 0, which would remove the very extremes wanted.
      auto cut = [range](int32_t a) { return range == INT32_MAX ? a : a % range; };
      for (int i = 0; i < n; ++i) x[i] = {cut(v[2 * i]), cut(v[2 * i + 1])};
      want = x;
      fft(n, x.data(), nullptr, t.tw.data(), t.rev.data());
      lit::complexPart(n, want.data(), t.tw.data(), t.rev.data());
      EXPECT_EQ(0, std::memcmp(x.data(), want.data(), sizeof(kplx) * n)) << "n=" << n << " range " << range;
    }
  }
}

TEST(FixedPointRealTransform, BitForBitAsDefined) {
  for (int n = 4; n <= 8192; n *= 2) {
    for (int32_t range : {1000, 1 << 24, INT32_MAX}) {
      const KTables t(n);
      const auto v = wideInts((size_t)n, 7u * (uint32_t)n + (uint32_t)range);
      std::vector<int32_t> x(n + 2, 0x5A5A5A5A);
      for (int i = 0; i < n; ++i) x[i] = range == INT32_MAX ? v[i] : v[i] % range;
      auto want = x;
      rfft(n, x.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
      lit::rfft(n, want.data(), t.unpack.data(), t.tw.data(), t.halfRev.data());
      // Compares all n + 2 integers, so the last bin behind the input is covered as well.
      EXPECT_EQ(x, want) << "n=" << n << " range " << range;
    }
  }
}

TEST(FixedPointHelpers, BitForBitAsDefined) {
  const auto v = wideInts(4096, 99);
  for (size_t i = 0; i + 3 < v.size(); i += 4) {
    const kplx a = {v[i], v[i + 1]}, b = {v[i + 2], v[i + 3]};
    kplx out;
    cplxmul(&a, &b, &out);
    EXPECT_EQ(out.re, lit::q31Rounded((__int128)a.re * b.re - (__int128)a.im * b.im)) << i;
    EXPECT_EQ(out.im, lit::q31Rounded((__int128)a.re * b.im + (__int128)a.im * b.re)) << i;
    const uint64_t mag = (uint64_t)((__int128)a.re * a.re + (__int128)a.im * a.im);
    EXPECT_EQ(cplxmag(&a), (uint32_t)(mag >> 16)) << i;
  }
  std::vector<int16_t> w(2048);
  // The upper halves of the wide integers serve as weights, which carries the extremes over:
  // INT32_MIN becomes -32768.
  for (size_t i = 0; i < w.size(); ++i) w[i] = (int16_t)(v[i] >> 16);
  std::vector<int32_t> y(1024);
  std::vector<kplx> yk(1024);
  do_window_rsl(1024, w.data(), v.data(), y.data());
  do_window_rsl_kplx(1024, w.data(), v.data(), yk.data());
  // Division by 2^24 with halves rounded up, written as a multiplication by 256, a rounding term
  // of 2^31 and a shift by 32. For 1000 * 32767 it gives about 1.953 + 0.5, cut to 2.
  auto weigh = [](int16_t wt, int32_t x) {
    return (int32_t)(uint32_t)((uint64_t)((__int128)wt * ((__int128)x * 256) + ((__int128)1 << 31)) >> 32);
  };
  for (int i = 0; i < 1024; ++i) {
    EXPECT_EQ(y[i], weigh(w[i], v[i])) << i;
    EXPECT_EQ(yk[i].re, weigh(w[2 * i], v[i])) << i;
    EXPECT_EQ(yk[i].im, weigh(w[2 * i + 1], v[i])) << i;
  }
}

// The transform in its plainest form: one radix-2 stage after the other. The library's kernels
// organise the work differently (other radices, fused multiply-add) and must give these numbers
// up to rounding.
namespace {
// Expects w in bit-reversed order, because each group g uses w[g], and t for exactly n points. At
// n = 1 neither loop runs and x stays as it is.
void plainDfft(int n, cplx *x, const cplx *w, const unsigned short *t) {
  for (int G = 1, s = n / 2; s >= 1; G *= 2, s /= 2)
    for (int g = 0, base = 0; g < G; ++g, base += 2 * s)
      for (int k = 0; k < s; ++k) {
        cplx &p = x[base + k], &q = x[base + s + k];
        const double tr = q.re * w[g].re - q.im * w[g].im;
        const double ti = q.im * w[g].re + q.re * w[g].im;
        // q is written first, since it needs the old value of p.
        q.re = p.re - tr;
        q.im = p.im - ti;
        p.re = p.re + tr;
        p.im = p.im + ti;
      }
  for (int i = n - 2; i >= 1; --i)
    if (t[i] < i) std::swap(x[i], x[t[i]]);
}

}  // namespace

TEST(ComplexTransform, PlainRadix2ResultsUpToRounding) {
  for (int path : kPaths) {
    KernelPath use(path);
    for (int n = 1; n <= 16384; n *= 2) {
      DTables t(n);
      auto a = randomCplx(n, 900 + n);
      auto b = a;
      dfft(n, a.data(), nullptr, t.tw.data(), t.rev.data());
      plainDfft(n, b.data(), t.tw.data(), t.rev.data());
      // The factor 2.0 keeps the bound above zero at n = 1, where log2(n) would be 0 and a strict
      // comparison could not succeed.
      EXPECT_LT(relError(a.data(), toL(b)), 1e-14 * std::log2(2.0 * n)) << "n=" << n << " path " << path;
    }
  }
  // the real transform gives the same bins on either path
  const int n = 2048;
  DTables t(n);
  std::vector<cplx> r(n / 2 + 1), q(n / 2 + 1);
  auto src = randomCplx(n / 2, 31);
  // The 1024 complex random values are reinterpreted as 2048 real samples; the extra element of r
  // and q takes the last bin.
  std::memcpy(r.data(), src.data(), sizeof(cplx) * n / 2);
  q = r;
  {
    // The block limits path 0 to the first transform; the second runs with the selection in force
    // outside it.
    KernelPath use(0);
    rdfft(n, &r[0].re, t.unpack.data(), t.tw.data(), t.halfRev.data());
  }
  rdfft(n, &q[0].re, t.unpack.data(), t.tw.data(), t.halfRev.data());
  EXPECT_LT(relError(r.data(), toL(q)), 1e-14);
}

TEST(ComplexTransform, UnalignedData) {
  // cplx needs only 8-byte alignment; the kernels must not assume more.
  for (int n : {8, 64, 256, 1024}) {
    DTables t(n);
    std::vector<double> raw(2 * n + 1);
    // Skipping one double moves the data 8 bytes off the start of the allocation, which breaks any
    // 16-byte or wider alignment it had.
    cplx *x = reinterpret_cast<cplx *>(raw.data() + 1);
    auto src = randomCplx(n, 32);
    const auto ref = naiveDft(toL(src));
    for (int path : kPaths) {
      KernelPath use(path);
      std::memcpy(x, src.data(), sizeof(cplx) * n);
      dfft(n, x, nullptr, t.tw.data(), t.rev.data());
      EXPECT_LT(relError(x, ref), 1e-13) << n << " path " << path;
      for (int i = 0; i < n; ++i) reinterpret_cast<double *>(x)[i] = src[i].re;
      std::vector<lcplx> in(n);
      for (int i = 0; i < n; ++i) in[i] = src[i].re;
      const auto X = naiveDft(in);
      rdfft(n, reinterpret_cast<double *>(x), t.unpack.data(), t.tw.data(), t.halfRev.data());
      EXPECT_LT(relError(x, std::vector<lcplx>(X.begin(), X.begin() + n / 2 + 1)), 1e-13) << n;
    }
  }
}
