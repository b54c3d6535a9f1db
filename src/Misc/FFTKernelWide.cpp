// Wide double kernels. See FFTKernelWide.h.
//
// Two radix-2 stages at a time. For group g of span s at a level of G groups the two stages use
// the twiddles w1 = w[g] (first) and a = w[2g], -j a = w[2g + 1] (second), and a^2 = w1, so the
// four outputs are the 4-point DFT of (p0, a p1, a^2 p2, a^3 p3) in bit-reversed order:
// three complex products per four points instead of four. The last two stages run on blocks of
// four neighbours and are fused with the bit reversal: the sixteen points of four such blocks
// whose indices differ only in their top two bits land, after the transform, on four runs of
// four that again differ only in their top two bits, with the middle bits reversed. Pairing each
// middle with its reverse gives disjoint sets, so every set is loaded, transformed and stored
// in place without a separate reordering pass.
#include "Misc/FFTKernelWide.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#define KZ_WIDE __attribute__((target("avx2,fma")))

namespace {

struct Tw {
  __m256d re;
  __m256d im;
};

KZ_WIDE inline Tw bcast(const cplx &w) { return {_mm256_set1_pd(w.re), _mm256_set1_pd(w.im)}; }

// x * w for the two complex values of x: (xr wr - xi wi, xi wr + xr wi).
KZ_WIDE inline __m256d cmul(__m256d x, const Tw &w) {
  return _mm256_fmaddsub_pd(x, w.re, _mm256_mul_pd(_mm256_permute_pd(x, 5), w.im));
}

inline cplx mul(const cplx &a, const cplx &b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

KZ_WIDE inline __m256d ld(const cplx *p) { return _mm256_loadu_pd(&p->re); }
KZ_WIDE inline void st(cplx *p, __m256d v) { _mm256_storeu_pd(&p->re, v); }

// Imaginary lanes negated.
KZ_WIDE inline __m256d negIm() { return _mm256_setr_pd(0.0, -0.0, 0.0, -0.0); }

// y times -j: (im, -re).
KZ_WIDE inline __m256d mulNegJ(__m256d y) { return _mm256_xor_pd(_mm256_permute_pd(y, 5), negIm()); }

// The 4-point butterfly of (y0 .. y3) with outputs in bit-reversed order at p0 .. p3.
KZ_WIDE inline void butterfly4(cplx *p0, cplx *p1, cplx *p2, cplx *p3, __m256d y0, __m256d y1, __m256d y2,
                               __m256d y3) {
  const __m256d s02 = _mm256_add_pd(y0, y2), d02 = _mm256_sub_pd(y0, y2);
  const __m256d s13 = _mm256_add_pd(y1, y3), d13 = _mm256_sub_pd(y1, y3);
  st(p0, _mm256_add_pd(s02, s13));
  st(p1, _mm256_sub_pd(s02, s13));
  // d02 -+ j d13, with j d13 = (-d13.im, d13.re)
  const __m256d sw = _mm256_permute_pd(d13, 5);
  st(p2, _mm256_add_pd(d02, _mm256_xor_pd(sw, negIm())));
  st(p3, _mm256_addsub_pd(d02, sw));
}

// The first two stages (one group, every twiddle 1).
KZ_WIDE void radix4First(cplx *x, int n) {
  const int h = n / 4;
  for (int k = 0; k < h; k += 2)
    butterfly4(x + k, x + h + k, x + 2 * h + k, x + 3 * h + k, ld(x + k), ld(x + h + k), ld(x + 2 * h + k),
               ld(x + 3 * h + k));
}

// The first three stages for an odd number of stages: one group, twiddles 1, -j and the
// eighth roots of unity.
KZ_WIDE void radix8First(cplx *x, int n) {
  const int e = n / 8;
  const double r = 0.70710678118654752440;
  const Tw w1 = bcast({r, -r}), w3 = bcast({-r, -r});
  for (int k = 0; k < e; k += 2) {
    cplx *p = x + k;
    __m256d u[8];
    for (int j = 0; j < 4; ++j) {
      const __m256d a = ld(p + j * e), b = ld(p + (j + 4) * e);
      u[j] = _mm256_add_pd(a, b);
      u[j + 4] = _mm256_sub_pd(a, b);
    }
    const __m256d u6 = mulNegJ(u[6]), u7 = mulNegJ(u[7]);
    const __m256d v0 = _mm256_add_pd(u[0], u[2]), v2 = _mm256_sub_pd(u[0], u[2]);
    const __m256d v1 = _mm256_add_pd(u[1], u[3]), v3 = mulNegJ(_mm256_sub_pd(u[1], u[3]));
    const __m256d v4 = _mm256_add_pd(u[4], u6), v6 = _mm256_sub_pd(u[4], u6);
    const __m256d v5 = cmul(_mm256_add_pd(u[5], u7), w1), v7 = cmul(_mm256_sub_pd(u[5], u7), w3);
    st(p, _mm256_add_pd(v0, v1));
    st(p + e, _mm256_sub_pd(v0, v1));
    st(p + 2 * e, _mm256_add_pd(v2, v3));
    st(p + 3 * e, _mm256_sub_pd(v2, v3));
    st(p + 4 * e, _mm256_add_pd(v4, v5));
    st(p + 5 * e, _mm256_sub_pd(v4, v5));
    st(p + 6 * e, _mm256_add_pd(v6, v7));
    st(p + 7 * e, _mm256_sub_pd(v6, v7));
  }
}

// Two stages over the groups g0 .. g1 - 1 of span s >= 4 (quarter span h >= 2).
KZ_WIDE void radix4(cplx *x, int g0, int g1, int s, const cplx *w) {
  const int h = s / 2;
  cplx *base = x + (size_t)g0 * 2 * s;
  for (int g = g0; g < g1; ++g, base += 2 * s) {
    const cplx &a1 = w[2 * g], &a2 = w[g];
    const Tw t1 = bcast(a1), t2 = bcast(a2), t3 = bcast(mul(a1, a2));
    cplx *p0 = base, *p1 = base + h, *p2 = base + s, *p3 = base + s + h;
    for (int k = 0; k < h; k += 2)
      butterfly4(p0 + k, p1 + k, p2 + k, p3 + k, ld(p0 + k), cmul(ld(p1 + k), t1), cmul(ld(p2 + k), t2),
                 cmul(ld(p3 + k), t3));
  }
}

// The last two stages of the four blocks (row, mid), row = 0 .. 3, each four neighbours at
// row * quarter + 4 mid. Out: for every row the bins (F0, F1) and (F2, F3) in natural order.
struct Rows {
  __m256d lo[4];
  __m256d hi[4];
};

// Per-lane twiddles (w[i], w[i + 1]) straight from the table.
KZ_WIDE inline Tw lanes(const cplx *w) {
  const __m256d v = ld(w);
  return {_mm256_movedup_pd(v), _mm256_permute_pd(v, 15)};
}

// Stage of span 2 with w[g] on (p0, p1) and (p2, p3), then span 1 with w[2g] on (e0, e1) and
// w[2g + 1] on (e2, e3): (e0 + w[2g] e1, e2 + w[2g + 1] e3) are bins (F0, F1), the differences
// bins (F2, F3).
KZ_WIDE inline void lastStages(const cplx *x, int quarter, int mid, int M, const cplx *w, Rows &r) {
  for (int row = 0; row < 4; ++row) {
    const int g = row * M + mid;  // the block's group at the level of span 2
    const cplx *p = x + row * quarter + 4 * mid;
    const __m256d A = ld(p), B = cmul(ld(p + 2), bcast(w[g]));
    const __m256d X = _mm256_add_pd(A, B), Y = _mm256_sub_pd(A, B);  // (e0, e1), (e2, e3)
    const __m256d E = _mm256_permute2f128_pd(X, Y, 0x20);            // (e0, e2)
    const __m256d T = cmul(_mm256_permute2f128_pd(X, Y, 0x31), lanes(w + 2 * g));
    r.lo[row] = _mm256_add_pd(E, T);
    r.hi[row] = _mm256_sub_pd(E, T);
  }
}

// Bin q of row t goes to q * quarter + 4 mid' + rev(t), rev = (0, 2, 1, 3).
KZ_WIDE inline void storeRows(cplx *x, int quarter, int midRev, const Rows &r) {
  cplx *d = x + 4 * midRev;
  st(d, _mm256_permute2f128_pd(r.lo[0], r.lo[2], 0x20));
  st(d + 2, _mm256_permute2f128_pd(r.lo[1], r.lo[3], 0x20));
  d += quarter;
  st(d, _mm256_permute2f128_pd(r.lo[0], r.lo[2], 0x31));
  st(d + 2, _mm256_permute2f128_pd(r.lo[1], r.lo[3], 0x31));
  d += quarter;
  st(d, _mm256_permute2f128_pd(r.hi[0], r.hi[2], 0x20));
  st(d + 2, _mm256_permute2f128_pd(r.hi[1], r.hi[3], 0x20));
  d += quarter;
  st(d, _mm256_permute2f128_pd(r.hi[0], r.hi[2], 0x31));
  st(d + 2, _mm256_permute2f128_pd(r.hi[1], r.hi[3], 0x31));
}

KZ_WIDE void lastStagesReordered(cplx *x, int n, const cplx *w, const unsigned short *t) {
  const int quarter = n / 4, M = n / 16;
  for (int mid = 0; mid < M; ++mid) {
    const int rev = t[mid << 4];  // mid reversed over the middle bits
    if (rev < mid) continue;
    Rows a, b;
    lastStages(x, quarter, mid, M, w, a);
    if (rev != mid) lastStages(x, quarter, rev, M, w, b);
    storeRows(x, quarter, rev, a);
    if (rev != mid) storeRows(x, quarter, mid, b);
  }
}

}  // namespace

namespace fftwide {

// Points per block (16 KiB): half the first-level data cache of common processors.
const int kBlock = 1024;

namespace {
bool g_bBaselineOnly = false;
}  // namespace

void setBaselineOnly(bool on) { g_bBaselineOnly = on; }

bool enabled() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have && !g_bBaselineOnly;
}

KZ_WIDE void complexTransform(int n, cplx *x, const cplx *w, const unsigned short *t) {
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  int G, s;
  if (bits % 2) {
    radix8First(x, n);
    G = 8;
    s = n / 16;
  } else {
    radix4First(x, n);
    G = 4;
    s = n / 8;
  }
  // Whole passes while a group is larger than the block; then each block runs its remaining
  // stages while it stays in the first-level cache, so the data crosses the slower caches only
  // for the first pass, the blocks and the last pass.
  for (; s > 2 && 2 * s > kBlock; G <<= 2, s >>= 2) radix4(x, 0, G, s, w);
  for (int g = 0; g < G; ++g)
    for (int ss = s, lo = g, count = 1; ss > 2; ss >>= 2, lo <<= 2, count <<= 2) radix4(x, lo, lo + count, ss, w);
  lastStagesReordered(x, n, w, t);
}

// Per k: A = z[k], B = z[N-k], S = A + B, D = A - B, T = (S.im, -D.re) * u[k];
// z[k] = (S.re + T.re, D.im + T.im) / 2, z[N-k] = (S.re - T.re, -(D.im - T.im)) / 2.
KZ_WIDE void unpack(int N, cplx *z, const cplx *u) {
  const int last = N / 2 - 1;  // k = 1 .. last
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d negIm = _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
  int k = 1;
  for (; k + 1 <= last; k += 2) {
    const __m256d A = ld(z + k);
    const __m256d B = _mm256_permute2f128_pd(ld(z + N - k - 1), ld(z + N - k - 1), 1);  // (z[N-k], z[N-k-1])
    const __m256d S = _mm256_add_pd(A, B), D = _mm256_sub_pd(A, B);
    // (S.im, -D.re)
    const __m256d v = _mm256_blend_pd(_mm256_permute_pd(S, 5), _mm256_xor_pd(_mm256_permute_pd(D, 5), negIm), 0xA);
    const __m256d T = cmul(v, lanes(u + k));
    const __m256d P = _mm256_mul_pd(half, _mm256_blend_pd(S, D, 0xA));  // (S.re, D.im) / 2
    const __m256d lo = _mm256_fmadd_pd(half, T, P);
    const __m256d hi = _mm256_xor_pd(_mm256_fnmadd_pd(half, T, P), negIm);
    st(z + k, lo);
    st(z + N - k - 1, _mm256_permute2f128_pd(hi, hi, 1));
  }
  for (; k <= last; ++k) {
    const cplx A = z[k], B = z[N - k];
    const double sr = A.re + B.re, dr = A.re - B.re, si = A.im + B.im, di = A.im - B.im;
    const cplx T = mul({si, -dr}, u[k]);
    z[k] = {0.5 * (sr + T.re), 0.5 * (di + T.im)};
    z[N - k] = {0.5 * (sr - T.re), -0.5 * (di - T.im)};
  }
}

// Lanes k, k + 1 against N - k, N - k - 1. With s = Qk + conj QN-k, d = Qk - conj QN-k and
// t = d W^k: a[k] = s - j t and a[N - k] = conj(s + j t).
KZ_WIDE int pack(int N, cplx *a, const cplx *ref, const cplx *u) {
  const __m256d neg = negIm();
  int k = 1;
  for (; k + 1 < N - k - 1; k += 2) {
    const __m256d qa = _mm256_xor_pd(cmul(ld(a + k), lanes(ref + k)), neg);
    const __m256d qbRev = _mm256_xor_pd(cmul(ld(a + N - k - 1), lanes(ref + N - k - 1)), neg);
    const __m256d cb = _mm256_xor_pd(_mm256_permute2f128_pd(qbRev, qbRev, 1), neg);
    const __m256d sum = _mm256_add_pd(qa, cb), d = _mm256_sub_pd(qa, cb);
    const __m256d jt = _mm256_xor_pd(_mm256_permute_pd(cmul(d, lanes(u + k)), 5), neg);  // -j t
    st(a + k, _mm256_add_pd(sum, jt));
    const __m256d hi = _mm256_xor_pd(_mm256_sub_pd(sum, jt), neg);
    st(a + N - k - 1, _mm256_permute2f128_pd(hi, hi, 1));
  }
  return k;
}

}  // namespace fftwide

#else

namespace fftwide {
void setBaselineOnly(bool) {}
bool enabled() { return false; }
int pack(int, cplx *, const cplx *, const cplx *) { return 1; }
void complexTransform(int, cplx *, const cplx *, const unsigned short *) {}
void unpack(int, cplx *, const cplx *) {}
}  // namespace fftwide

#endif
