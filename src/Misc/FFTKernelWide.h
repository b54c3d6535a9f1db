// Double transform kernels on wide registers with fused multiply-add (256 bits, and 512 bits
// where the processor has them), chosen at run time by FFTKernel.cpp and the correlator. Same
// tables as the baseline kernels, same results up to rounding.
#pragma once

#include "Misc/FFTKernel.h"

namespace fftwide {

// True when the processor runs these kernels (the build stays for the x86-64 baseline) and
// they are not switched off (dfft_baseline_only).
bool enabled();
void setBaselineOnly(bool on);
// Widest registers used, 256 or 512 bits (512 only where the processor has them); lets the
// tests run the 256-bit kernels on a processor with 512-bit ones.
void setWidest(int bits);

// Smallest transform the complex kernel takes.
const int kMinPoints = 16;

// Forward transform of n >= kMinPoints points in place, natural order in and out.
void complexTransform(int n, cplx *x, const cplx *twiddles, const unsigned short *bitrevTable);

// The real transform's unpacking of the N-point half-size spectrum z for bins k = 1 .. K - 1
// and their partners N - k; u is the natural-order table of 2N points. Returns K, the first bin
// left to the caller.
int unpack(int N, cplx *z, const cplx *u);

// The correlator's packing for bins k = 1 .. K - 1 and their partners N - k, K returned:
// a[k] <- (Qk + conj QN-k) - j (Qk - conj QN-k) W^k with Q = conjugate(a x ref), W^k = u[k]
// from the natural-order table of 2N points, and a[N - k] likewise (W^(N-k) = -conj W^k).
int pack(int N, cplx *a, const cplx *ref, const cplx *u);

// One register width's kernels (used between the translation units of the widths).
struct Kernels {
  int width;  // complex values per register
  void (*first4)(cplx *x, int n);
  void (*first8)(cplx *x, int n);
  void (*pass4)(cplx *x, int g0, int g1, int s, const cplx *w);
  int (*unpack)(int N, cplx *z, const cplx *u);
  int (*pack)(int N, cplx *a, const cplx *ref, const cplx *u);
  void (*last)(cplx *x, int n, const cplx *w, const unsigned short *t);  // n >= 16
};
// The 512-bit kernels, or null where the build or the processor has none.
const Kernels *kernels512();

}  // namespace fftwide

// The register-width traits' operations that both widths spell alike; P is the intrinsics'
// prefix (_mm256, _mm512), T the register type.
#define KZ_WIDE_COMMON_OPS(P)                                                        \
  static T ld(const cplx *p) { return P##_loadu_pd(&p->re); }                      \
  static void st(cplx *p, T v) { P##_storeu_pd(&p->re, v); }                       \
  static T add(T a, T b) { return P##_add_pd(a, b); }                              \
  static T sub(T a, T b) { return P##_sub_pd(a, b); }                              \
  static T mul(T a, T b) { return P##_mul_pd(a, b); }                              \
  static T fmadd(T a, T b, T c) { return P##_fmadd_pd(a, b, c); }                  \
  static T fnmadd(T a, T b, T c) { return P##_fnmadd_pd(a, b, c); }                \
  static T fmaddsub(T a, T b, T c) { return P##_fmaddsub_pd(a, b, c); }            \
  static T set1(double v) { return P##_set1_pd(v); }                               \
  static T dupRe(T v) { return P##_movedup_pd(v); }
