// The wide kernels on 512-bit registers (four complex values each). See FFTKernelWideBody.h.
#include "Misc/FFTKernelWide.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstddef>

// Only these kernels use the wide instructions (chosen at run time); clang takes the target as
// an attribute on each function instead of GCC's pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif
// The compiler's own 512-bit permutes start from an undefined register and trip these warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

struct V8 {
  using T = __m512d;
  static const int kC = 4;
  KZ_WIDE_COMMON_OPS(_mm512)
  static T swap(T v) { return _mm512_permute_pd(v, 0x55); }
  static T dupIm(T v) { return _mm512_permute_pd(v, 0xFF); }
  static T conj(T v) {
    const __m512i sign = _mm512_set_epi64(INT64_MIN, 0, INT64_MIN, 0, INT64_MIN, 0, INT64_MIN, 0);
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(v), sign));
  }
  static T blendIm(T a, T b) { return _mm512_mask_blend_pd(0xAA, a, b); }
  static T reverse(T v) { return _mm512_shuffle_f64x2(v, v, 0x1B); }

  // For every row the bins (F0, F1, F2, F3) in natural order.
  struct Set {
    T row[4];
  };
  static void transformSet(const cplx *x, int quarter, int mid, int M, const cplx *w, Set &r);
  static void storeSet(cplx *x, int quarter, int midRev, const Set &r);
};

#include "Misc/FFTKernelWideBody.h"

// Per row (p0, p1, p2, p3): e = (p0, p1, p0, p1) +- w[g] (p2, p3, p2, p3) = (e0, e1, e2, e3),
// then (e0, e2, e0, e2) +- (w[2g], w[2g + 1], ..) (e1, e3, e1, e3) = (F0, F1, F2, F3).
void V8::transformSet(const cplx *x, int quarter, int mid, int M, const cplx *w, Set &r) {
  const T plusMinus = _mm512_setr_pd(1.0, 1.0, 1.0, 1.0, -1.0, -1.0, -1.0, -1.0);
  for (int row = 0; row < 4; ++row) {
    const int g = row * M + mid;  // the block's group at the level of span 2
    const T v = ld(x + row * quarter + 4 * mid);
    const T hi = cmul<V8>(_mm512_shuffle_f64x2(v, v, 0xEE), bcast<V8>(w[g]));
    const T e = _mm512_fmadd_pd(hi, plusMinus, _mm512_shuffle_f64x2(v, v, 0x44));
    const T tw2 = _mm512_broadcast_f64x4(_mm256_loadu_pd(&w[2 * g].re));
    const T t = cmul<V8>(_mm512_shuffle_f64x2(e, e, 0xDD), {dupRe(tw2), dupIm(tw2)});
    r.row[row] = _mm512_fmadd_pd(t, plusMinus, _mm512_shuffle_f64x2(e, e, 0x88));
  }
}

// Run q holds bin q of rows 0, 2, 1, 3: a transpose of 2 x 2 blocks, then of the values.
void V8::storeSet(cplx *x, int quarter, int midRev, const Set &r) {
  const T t0 = _mm512_shuffle_f64x2(r.row[0], r.row[2], 0x44), t1 = _mm512_shuffle_f64x2(r.row[0], r.row[2], 0xEE);
  const T t2 = _mm512_shuffle_f64x2(r.row[1], r.row[3], 0x44), t3 = _mm512_shuffle_f64x2(r.row[1], r.row[3], 0xEE);
  cplx *d = x + 4 * midRev;
  st(d, _mm512_shuffle_f64x2(t0, t2, 0x88));
  st(d + quarter, _mm512_shuffle_f64x2(t0, t2, 0xDD));
  st(d + 2 * quarter, _mm512_shuffle_f64x2(t1, t3, 0x88));
  st(d + 3 * quarter, _mm512_shuffle_f64x2(t1, t3, 0xDD));
}

}  // namespace

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace fftwide {

const Kernels *kernels512() {
  static const bool have = __builtin_cpu_supports("avx512f");
  return have ? &kernelsOf<V8> : nullptr;
}

}  // namespace fftwide

#else

namespace fftwide {
const Kernels *kernels512() { return nullptr; }
}  // namespace fftwide

#endif
