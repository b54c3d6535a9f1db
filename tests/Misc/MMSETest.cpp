// Equaliser design.
#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "Misc/MMSE.h"
#include "naive_dft.h"

namespace {
using C = std::complex<double>;
cplx c(double r, double i = 0) { return cplx{r, i}; }
using kztest::toC;
}  // namespace

TEST(Izykum, WrapsIntoRange) {
  EXPECT_EQ(izykum(-1, 8), 7);
  EXPECT_EQ(izykum(9, 8), 1);
  EXPECT_EQ(izykum(-16, 8), 0);
  EXPECT_EQ(izykum(5, 8), 5);
  EXPECT_EQ(izykum(5, 0), 0);
}

TEST(FirMmse, BadSizesLeaveTapsAlone) {
  std::vector<cplx> x(16, c(1)), y(16, c(1)), g(8, c(42, 42));
  EXPECT_EQ(fir_mmse(x.data(), 16, 0, y.data(), 4, 0, g.data(), 8, 1), 3);  // N < L
  EXPECT_EQ(fir_mmse(x.data(), 16, 0, y.data(), 16, 17, g.data(), 8, 1), 2);  // py > N
  EXPECT_EQ(fir_mmse(x.data(), 8, 9, y.data(), 16, 3, g.data(), 8, 1), 1);  // px > nx
  EXPECT_EQ(fir_mmse(x.data(), 8, -1, y.data(), 16, 3, g.data(), 8, 1), 1);  // negative peak
  EXPECT_EQ(fir_mmse(x.data(), 17, 0, y.data(), 16, 0, g.data(), 8, 1), MMSE_BAD_LENGTH);  // x too long
  EXPECT_EQ(fir_mmse(x.data(), 12, 0, y.data(), 12, 0, g.data(), 8, 1), MMSE_BAD_LENGTH);  // not 2^k
  std::vector<cplx> zero(16, c(0));
  EXPECT_EQ(fir_mmse(zero.data(), 16, 0, y.data(), 16, 0, g.data(), 4, 1), MMSE_SINGULAR);
  for (const auto &v : g) {
    EXPECT_EQ(v.re, 42);
    EXPECT_EQ(v.im, 42);
  }
}

TEST(FirMmse, IdentityForEqualResponses) {
  const int N = 64;
  std::vector<cplx> x(N, c(0));
  for (int i = 0; i < 9; ++i) x[20 + i] = c(1.0 / (1 + std::abs(i - 4)));
  cplx g = c(9, 9);
  ASSERT_EQ(fir_mmse(x.data(), N, 24, x.data(), N, 24, &g, 1, 1), 0);
  EXPECT_NEAR(g.re, 1.0, 1e-12);
  EXPECT_NEAR(g.im, 0.0, 1e-12);
}

TEST(FirMmse, DelayedTargetGivesCentreTap) {
  const int N = 64, L = 5, d = 3;
  std::vector<cplx> x(N, c(0)), y(N, c(0));
  const cplx shape[5] = {c(0.2, 0.1), c(0.6, -0.2), c(1.0, 0.0), c(0.5, 0.3), c(-0.1, 0.1)};
  for (int i = 0; i < 5; ++i) {
    x[10 + i] = shape[i];
    y[10 + d + i] = shape[i];
  }
  std::vector<cplx> g(L);
  ASSERT_EQ(fir_mmse(x.data(), 32, 12, y.data(), N, 12 + d, g.data(), L, 0), 0);
  for (int i = 0; i < L; ++i) {
    EXPECT_NEAR(g[i].re, i == 2 ? 1.0 : 0.0, 1e-10) << i;
    EXPECT_NEAR(g[i].im, 0.0, 1e-10) << i;
  }
}

// A known channel: the designed taps solve the least-squares problem, so the remaining error
// is orthogonal to every shifted copy of the channel response, and it is far below the
// error without equaliser.
TEST(FirMmse, EqualisesAKnownChannel) {
  const int N = 128, nx = 16, L = 15, py = 40;
  std::vector<cplx> x(N, c(0)), y(N, c(0));
  const C ch[4] = {C(1.0, 0.0), C(0.45, 0.25), C(-0.2, 0.1), C(0.05, -0.05)};
  for (int i = 0; i < 4; ++i) x[i] = cplx{ch[i].real(), ch[i].imag()};
  y[py] = c(1.0);
  std::vector<cplx> g(L);
  ASSERT_EQ(fir_mmse(x.data(), nx, 0, y.data(), N, py, g.data(), L, 0), 0);
  const int s = py - 0, first = -(L - 1) / 2;
  auto xAt = [&](int i) { return (i >= 0 && i < nx) ? toC(x[i]) : C(0); };
  std::vector<C> z(N);
  for (int n = 0; n < N; ++n)
    for (int j = 0; j < L; ++j) z[n] += toC(g[j]) * xAt(n - (first + j + s));
  double err = 0;
  for (int n = 0; n < N; ++n) err += std::norm(toC(y[n]) - z[n]);
  EXPECT_LT(err, 0.01);  // without equaliser the error is |x - delta|^2 = 0.33
  for (int j = 0; j < L; ++j) {
    C dot = 0;
    for (int n = 0; n < N; ++n) dot += (toC(y[n]) - z[n]) * std::conj(xAt(n - (first + j + s)));
    EXPECT_LT(std::abs(dot), 1e-12) << j;
  }
  // Normalised: the taps are scaled by sum(y^2) / (p^H t).
  std::vector<cplx> gn(L);
  ASSERT_EQ(fir_mmse(x.data(), nx, 0, y.data(), N, py, gn.data(), L, 1), 0);
  const C ratio = toC(gn[7]) / toC(g[7]);
  for (int j = 0; j < L; ++j) EXPECT_LT(std::abs(toC(gn[j]) - ratio * toC(g[j])), 1e-12);
  // With orthogonal error p^H t = |z|^2 = 1 - err and sum(y^2) = 1.
  EXPECT_NEAR(ratio.real(), 1.0 / (1.0 - err), 1e-9);
  EXPECT_NEAR(ratio.imag(), 0.0, 1e-9);
}
