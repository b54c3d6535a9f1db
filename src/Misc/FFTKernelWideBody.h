// Wide double kernels written once for any register width. Included inside an anonymous
// namespace by each translation unit that compiles them for one width (FFTKernelWide.cpp for 256
// bits, FFTKernelWide512.cpp for 512 bits), after the width's traits V:
//   V::T, V::kC (complex values per register), ld, st, add, sub, mul, fmadd, fnmadd, fmaddsub,
//   set1, dupRe, dupIm (real or imaginary parts into both halves of every value), swap (re <-> im
//   of every value), conj, blendIm (re from a, im from b), reverse (order of the values), and
//   Set, transformSet, storeSet for the last two stages (lastStagesReordered below).
//
// Two radix-2 stages at a time. For group g of span s at a level of G groups the two stages use
// the twiddles w1 = w[g] (first) and a = w[2g], -j a = w[2g + 1] (second), and a^2 = w1, so the
// four outputs are the 4-point DFT of (p0, a p1, a^2 p2, a^3 p3) in bit-reversed order: three
// complex products per four points instead of four.

template <class V>
struct Twiddle {
  typename V::T re, im;
};

template <class V>
inline Twiddle<V> bcast(const cplx &w) {
  return {V::set1(w.re), V::set1(w.im)};
}

// x * w for every value of x: (xr wr - xi wi, xi wr + xr wi).
template <class V>
inline typename V::T cmul(typename V::T x, const Twiddle<V> &w) {
  return V::fmaddsub(x, w.re, V::mul(V::swap(x), w.im));
}

// Per-value twiddles w[0 .. kC - 1] straight from a table.
template <class V>
inline Twiddle<V> lanes(const cplx *w) {
  const typename V::T v = V::ld(w);
  return {V::dupRe(v), V::dupIm(v)};
}

inline cplx mul(const cplx &a, const cplx &b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// y times -j: (im, -re).
template <class V>
inline typename V::T mulNegJ(typename V::T y) {
  return V::conj(V::swap(y));
}

// The 4-point butterfly of (y0 .. y3) with outputs in bit-reversed order at p0 .. p3.
template <class V>
inline void butterfly4(cplx *p0, cplx *p1, cplx *p2, cplx *p3, typename V::T y0, typename V::T y1,
                       typename V::T y2, typename V::T y3) {
  const typename V::T s02 = V::add(y0, y2), d02 = V::sub(y0, y2);
  const typename V::T s13 = V::add(y1, y3), d13 = V::sub(y1, y3);
  V::st(p0, V::add(s02, s13));
  V::st(p1, V::sub(s02, s13));
  // d02 -+ j d13, with -j d13 = (d13.im, -d13.re)
  const typename V::T nj = mulNegJ<V>(d13);
  V::st(p2, V::add(d02, nj));
  V::st(p3, V::sub(d02, nj));
}

// The first two stages (one group, every twiddle 1).
template <class V>
void radix4First(cplx *x, int n) {
  const int h = n / 4;
  for (int k = 0; k < h; k += V::kC)
    butterfly4<V>(x + k, x + h + k, x + 2 * h + k, x + 3 * h + k, V::ld(x + k), V::ld(x + h + k),
                  V::ld(x + 2 * h + k), V::ld(x + 3 * h + k));
}

// The first three stages for an odd number of stages: one group, twiddles 1, -j and the eighth
// roots of unity.
template <class V>
void radix8First(cplx *x, int n) {
  using T = typename V::T;
  const int e = n / 8;
  const double r = 0.70710678118654752440;
  const Twiddle<V> w1 = bcast<V>({r, -r}), w3 = bcast<V>({-r, -r});
  for (int k = 0; k < e; k += V::kC) {
    cplx *p = x + k;
    T u[8];
    for (int j = 0; j < 4; ++j) {
      const T a = V::ld(p + j * e), b = V::ld(p + (j + 4) * e);
      u[j] = V::add(a, b);
      u[j + 4] = V::sub(a, b);
    }
    const T u6 = mulNegJ<V>(u[6]), u7 = mulNegJ<V>(u[7]);
    const T v0 = V::add(u[0], u[2]), v2 = V::sub(u[0], u[2]);
    const T v1 = V::add(u[1], u[3]), v3 = mulNegJ<V>(V::sub(u[1], u[3]));
    const T v4 = V::add(u[4], u6), v6 = V::sub(u[4], u6);
    const T v5 = cmul<V>(V::add(u[5], u7), w1), v7 = cmul<V>(V::sub(u[5], u7), w3);
    V::st(p, V::add(v0, v1));
    V::st(p + e, V::sub(v0, v1));
    V::st(p + 2 * e, V::add(v2, v3));
    V::st(p + 3 * e, V::sub(v2, v3));
    V::st(p + 4 * e, V::add(v4, v5));
    V::st(p + 5 * e, V::sub(v4, v5));
    V::st(p + 6 * e, V::add(v6, v7));
    V::st(p + 7 * e, V::sub(v6, v7));
  }
}

// Two stages over the groups g0 .. g1 - 1 of span s (quarter span h a multiple of kC).
template <class V>
void radix4(cplx *x, int g0, int g1, int s, const cplx *w) {
  const int h = s / 2;
  cplx *base = x + (size_t)g0 * 2 * s;
  for (int g = g0; g < g1; ++g, base += 2 * s) {
    const cplx &a1 = w[2 * g], &a2 = w[g];
    const Twiddle<V> t1 = bcast<V>(a1), t2 = bcast<V>(a2), t3 = bcast<V>(mul(a1, a2));
    cplx *p0 = base, *p1 = base + h, *p2 = base + s, *p3 = base + s + h;
    for (int k = 0; k < h; k += V::kC)
      butterfly4<V>(p0 + k, p1 + k, p2 + k, p3 + k, V::ld(p0 + k), cmul<V>(V::ld(p1 + k), t1),
                    cmul<V>(V::ld(p2 + k), t2), cmul<V>(V::ld(p3 + k), t3));
  }
}

// Real transform unpacking, kC bins k .. against their partners N - k ..; returns the first k
// left to the caller. Per k: A = z[k], B = z[N-k], S = A + B, D = A - B,
// T = (S.im, -D.re) * u[k]; z[k] = (S.re + T.re, D.im + T.im) / 2,
// z[N-k] = (S.re - T.re, -(D.im - T.im)) / 2.
template <class V>
int unpackBody(int N, cplx *z, const cplx *u) {
  using T = typename V::T;
  const T half = V::set1(0.5);
  int k = 1;
  for (; k + V::kC - 1 < N - k - V::kC + 1; k += V::kC) {
    cplx *partner = z + N - k - V::kC + 1;
    const T A = V::ld(z + k), B = V::reverse(V::ld(partner));
    const T S = V::add(A, B), D = V::sub(A, B);
    const T v = V::blendIm(V::swap(S), V::conj(V::swap(D)));  // (S.im, -D.re)
    const T t = cmul<V>(v, lanes<V>(u + k));
    const T P = V::mul(half, V::blendIm(S, D));  // (S.re, D.im) / 2
    V::st(z + k, V::fmadd(half, t, P));
    V::st(partner, V::reverse(V::conj(V::fnmadd(half, t, P))));
  }
  return k;
}

// The correlator's packing, kC bins k .. against N - k ..; returns the first k left to the
// caller. With s = Qk + conj QN-k, d = Qk - conj QN-k and t = d W^k: a[k] = s - j t and
// a[N - k] = conj(s + j t).
template <class V>
int packBody(int N, cplx *a, const cplx *ref, const cplx *u) {
  using T = typename V::T;
  int k = 1;
  for (; k + V::kC - 1 < N - k - V::kC + 1; k += V::kC) {
    cplx *partner = a + N - k - V::kC + 1;
    const T qa = V::conj(cmul<V>(V::ld(a + k), lanes<V>(ref + k)));
    const T qb = V::reverse(cmul<V>(V::ld(partner), lanes<V>(ref + N - k - V::kC + 1)));  // conj(conj QN-k)
    const T sum = V::add(qa, qb), d = V::sub(qa, qb);
    const T nj = mulNegJ<V>(cmul<V>(d, lanes<V>(u + k)));  // -j t
    V::st(a + k, V::add(sum, nj));
    V::st(partner, V::reverse(V::conj(V::sub(sum, nj))));
  }
  return k;
}

// The last two stages on blocks of four neighbours, fused with the bit reversal: the sixteen
// points of the four blocks (row, mid), row = 0 .. 3, at row * n/4 + 4 mid, land after the
// transform on the four runs of four at q * n/4 + 4 rev(mid), q = 0 .. 3, bin q of row t at
// position rev2(t) = (0, 2, 1, 3)[t] of run q. Pairing each middle with its reverse gives
// disjoint sets, so every set is loaded, transformed and stored in place without a separate
// reordering pass. V::Set holds one set; V::transformSet and V::storeSet do the width's work.
template <class V>
void lastStagesReordered(cplx *x, int n, const cplx *w, const unsigned short *t) {
  const int quarter = n / 4, M = n / 16;
  for (int mid = 0; mid < M; ++mid) {
    const int rev = t[mid << 4];  // mid reversed over the middle bits
    if (rev < mid) continue;
    typename V::Set a, b;
    V::transformSet(x, quarter, mid, M, w, a);
    if (rev != mid) V::transformSet(x, quarter, rev, M, w, b);
    V::storeSet(x, quarter, rev, a);
    if (rev != mid) V::storeSet(x, quarter, mid, b);
  }
}

// This width's kernels for the choice between widths.
template <class V>
const fftwide::Kernels kernelsOf = {V::kC,         radix4First<V>, radix8First<V>,          radix4<V>,
                                    unpackBody<V>, packBody<V>,    lastStagesReordered<V>};
