// Reference transforms for the tests: the DFT summed directly in long double.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "Misc/FFTKernel.h"
#include "Misc/FFTKernelWide.h"

namespace kztest {

using lcplx = std::complex<long double>;

inline std::vector<lcplx> naiveDft(const std::vector<lcplx> &x, int sign = -1) {
  const size_t n = x.size();
  std::vector<lcplx> X(n);
  const long double twoPi = 6.283185307179586476925286766559L;
  std::vector<lcplx> w(n);
  for (size_t j = 0; j < n; ++j) {
    const long double a = sign * twoPi * (long double)j / (long double)n;
    w[j] = lcplx(std::cos(a), std::sin(a));
  }
  for (size_t k = 0; k < n; ++k) {
    long double sr = 0, si = 0;
    size_t idx = 0;
    for (size_t m = 0; m < n; ++m) {
      const lcplx &a = x[m];
      const lcplx &b = w[idx];
      sr += a.real() * b.real() - a.imag() * b.imag();
      si += a.real() * b.imag() + a.imag() * b.real();
      idx += k;
      if (idx >= n) idx -= n;
    }
    X[k] = lcplx(sr, si);
  }
  return X;
}

inline std::vector<cplx> randomCplx(int n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<cplx> v((size_t)n);
  for (auto &c : v) {
    c.re = d(gen);
    c.im = d(gen);
  }
  return v;
}

inline std::complex<double> toC(const cplx &v) { return {v.re, v.im}; }

inline std::vector<lcplx> toL(const std::vector<cplx> &v) {
  std::vector<lcplx> r(v.size());
  for (size_t i = 0; i < v.size(); ++i) r[i] = lcplx(v[i].re, v[i].im);
  return r;
}

// Largest deviation relative to the largest magnitude of the reference.
inline double relError(const cplx *got, const std::vector<lcplx> &ref) {
  long double maxRef = 0, maxErr = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    maxRef = std::max(maxRef, std::abs(ref[i]));
    maxErr = std::max(maxErr, std::abs(lcplx(got[i].re, got[i].im) - ref[i]));
  }
  return maxRef > 0 ? (double)(maxErr / maxRef) : (double)maxErr;
}

// The double kernels' paths, one at a time for a scope: 0 the x86-64 baseline (forced by
// dfft_baseline_only), 1 the 256-bit registers, 2 the widest registers the processor has.
constexpr int kPaths[] = {0, 1, 2};
struct KernelPath {
  explicit KernelPath(int path) {
    dfft_baseline_only(path == 0);
    fftwide::setWidest(path == 1 ? 256 : 512);
  }
  ~KernelPath() {
    dfft_baseline_only(false);
    fftwide::setWidest(512);
  }
  KernelPath(const KernelPath &) = delete;
  KernelPath &operator=(const KernelPath &) = delete;
};

}  // namespace kztest
