// The wide kernels on 256-bit registers (two complex values each) and the choice between the
// widths. See FFTKernelWide.h and FFTKernelWideBody.h.
#include "Misc/FFTKernelWide.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstddef>

// Only these kernels use the wide instructions (chosen at run time); clang takes the target as
// an attribute on each function instead of GCC's pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace {

struct V4 {
  using T = __m256d;
  static const int kC = 2;
  KZ_WIDE_COMMON_OPS(_mm256)
  static T swap(T v) { return _mm256_permute_pd(v, 5); }
  static T dupIm(T v) { return _mm256_permute_pd(v, 15); }
  static T conj(T v) { return _mm256_xor_pd(v, _mm256_setr_pd(0.0, -0.0, 0.0, -0.0)); }
  static T blendIm(T a, T b) { return _mm256_blend_pd(a, b, 0xA); }
  static T reverse(T v) { return _mm256_permute2f128_pd(v, v, 1); }

  // For every row the bins (F0, F1) and (F2, F3) in natural order.
  struct Set {
    T lo[4];
    T hi[4];
  };
  static void transformSet(const cplx *x, int quarter, int mid, int M, const cplx *w, Set &r);
  static void storeSet(cplx *x, int quarter, int midRev, const Set &r);
};

#include "Misc/FFTKernelWideBody.h"

// Stage of span 2 with w[g] on (p0, p1) and (p2, p3), then span 1 with w[2g] on (e0, e1) and
// w[2g + 1] on (e2, e3): (e0 + w[2g] e1, e2 + w[2g + 1] e3) are bins (F0, F1), the differences
// bins (F2, F3).
void V4::transformSet(const cplx *x, int quarter, int mid, int M, const cplx *w, Set &r) {
  for (int row = 0; row < 4; ++row) {
    const int g = row * M + mid;  // the block's group at the level of span 2
    const cplx *p = x + row * quarter + 4 * mid;
    const T A = ld(p), B = cmul<V4>(ld(p + 2), bcast<V4>(w[g]));
    const T X = add(A, B), Y = sub(A, B);           // (e0, e1), (e2, e3)
    const T E = _mm256_permute2f128_pd(X, Y, 0x20);  // (e0, e2)
    const T tw = cmul<V4>(_mm256_permute2f128_pd(X, Y, 0x31), lanes<V4>(w + 2 * g));
    r.lo[row] = add(E, tw);
    r.hi[row] = sub(E, tw);
  }
}

// One run: the lower (0x20) or upper (0x31) bins of v for rows 0, 2, 1, 3.
template <int kSel>
inline void storeRun(cplx *d, const __m256d *v) {
  V4::st(d, _mm256_permute2f128_pd(v[0], v[2], kSel));
  V4::st(d + 2, _mm256_permute2f128_pd(v[1], v[3], kSel));
}

void V4::storeSet(cplx *x, int quarter, int midRev, const Set &r) {
  cplx *d = x + 4 * midRev;
  storeRun<0x20>(d, r.lo);
  storeRun<0x31>(d + quarter, r.lo);
  storeRun<0x20>(d + 2 * quarter, r.hi);
  storeRun<0x31>(d + 3 * quarter, r.hi);
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace fftwide {

namespace {

const Kernels &k256 = kernelsOf<V4>;
bool g_bBaselineOnly = false;
int g_nWidest = 512;

// Points per block (16 KiB): a third of the first-level data cache of current processors.
const int kBlock = 1024;

const Kernels &widest() {
  const Kernels *k = g_nWidest >= 512 ? kernels512() : nullptr;
  return k != nullptr ? *k : k256;
}

// Two stages over groups g0 .. g1 - 1 of span s with the widest kernel the span allows.
void pass(const Kernels &k, cplx *x, int g0, int g1, int s, const cplx *w) {
  (s / 2 >= k.width ? k.pass4 : k256.pass4)(x, g0, g1, s, w);
}

}  // namespace

void setBaselineOnly(bool on) { g_bBaselineOnly = on; }
void setWidest(int bits) { g_nWidest = bits; }

bool enabled() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have && !g_bBaselineOnly;
}

void complexTransform(int n, cplx *x, const cplx *w, const unsigned short *t) {
  const Kernels &k = widest();
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  int G, s;
  if (bits % 2) {
    (n / 8 >= k.width ? k.first8 : k256.first8)(x, n);
    G = 8;
    s = n / 16;
  } else {
    (n / 4 >= k.width ? k.first4 : k256.first4)(x, n);
    G = 4;
    s = n / 8;
  }
  // Whole passes while a group is larger than the block; then each block runs its remaining
  // stages while it stays in the first-level cache, so the data crosses the slower caches only
  // for the first pass, the blocks and the last pass.
  for (; s > 2 && 2 * s > kBlock; G <<= 2, s >>= 2) pass(k, x, 0, G, s, w);
  for (int g = 0; g < G; ++g)
    for (int ss = s, lo = g, count = 1; ss > 2; ss >>= 2, lo <<= 2, count <<= 2) pass(k, x, lo, lo + count, ss, w);
  k.last(x, n, w, t);
}

int unpack(int N, cplx *z, const cplx *u) { return widest().unpack(N, z, u); }
int pack(int N, cplx *a, const cplx *ref, const cplx *u) { return widest().pack(N, a, ref, u); }

}  // namespace fftwide

#else

namespace fftwide {
void setBaselineOnly(bool) {}
void setWidest(int) {}
bool enabled() { return false; }
void complexTransform(int, cplx *, const cplx *, const unsigned short *) {}
int unpack(int, cplx *, const cplx *) { return 1; }
int pack(int, cplx *, const cplx *, const cplx *) { return 1; }
}  // namespace fftwide

#endif
