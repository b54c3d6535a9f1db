// Radix-2 transform kernels. See FFTKernel.h.
#include "Misc/FFTKernel.h"

#include "Misc/FFTKernelWide.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const double kTwoPi = 6.283185307179586;

int log2Bits(int n) { return (int)(std::log((double)n) / std::log(2.0) + 0.5); }

// Q31 with the firmware's scale 2^31 - 1, rounded half away from zero.
int32_t toQ31(double v) {
  v = v >= 0.0 ? v + 0.5 : v - 0.5;
  return (int32_t)v;
}

// 32-bit wrapping arithmetic, as the fixed-point family does on the target.
inline int32_t wadd(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
inline int32_t wsub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
inline int32_t wneg(int32_t a) { return (int32_t)(0u - (uint32_t)a); }

#if defined(__SSE2__)
// One complex value per register. The product keeps the operations of the scalar form:
// re = q.re*w.re + (-(q.im*w.im)), im = q.im*w.re + q.re*w.im, so the results are identical.
struct Tw {
  __m128d r;  // (w.re, w.re)
  __m128d i;  // (-w.im, w.im)
};
inline Tw loadTw(const cplx &w) { return {_mm_set1_pd(w.re), _mm_set_pd(w.im, -w.im)}; }
inline __m128d cmul(__m128d q, const Tw &w) {
  const __m128d sw = _mm_shuffle_pd(q, q, 1);
  return _mm_add_pd(_mm_mul_pd(q, w.r), _mm_mul_pd(sw, w.i));
}
inline __m128d ld(const cplx *p) { return _mm_loadu_pd(&p->re); }
inline void st(cplx *p, __m128d v) { _mm_storeu_pd(&p->re, v); }

void dstage2(cplx *x, int G, int s, const cplx *w) {
  cplx *base = x;
  for (int g = 0; g < G; ++g, base += 2 * s) {
    const Tw tw = loadTw(w[g]);
    cplx *p = base;
    cplx *q = base + s;
    for (int k = 0; k < s; ++k) {
      const __m128d t = cmul(ld(q + k), tw);
      const __m128d a = ld(p + k);
      st(q + k, _mm_sub_pd(a, t));
      st(p + k, _mm_add_pd(a, t));
    }
  }
}

void dstage4(cplx *x, int G, int s, const cplx *w) {
  const int h = s / 2;
  cplx *base = x;
  for (int g = 0; g < G; ++g, base += 2 * s) {
    const Tw w1 = loadTw(w[g]), wa = loadTw(w[2 * g]), wb = loadTw(w[2 * g + 1]);
    cplx *pa = base;
    cplx *pb = base + h;
    cplx *pc = base + s;
    cplx *pd = base + s + h;
    for (int k = 0; k < h; ++k) {
      const __m128d a = ld(pa + k), b = ld(pb + k), c = ld(pc + k), d = ld(pd + k);
      __m128d t = cmul(c, w1);
      const __m128d c1 = _mm_sub_pd(a, t), a1 = _mm_add_pd(a, t);
      t = cmul(d, w1);
      const __m128d d1 = _mm_sub_pd(b, t), b1 = _mm_add_pd(b, t);
      t = cmul(b1, wa);
      st(pb + k, _mm_sub_pd(a1, t));
      st(pa + k, _mm_add_pd(a1, t));
      t = cmul(d1, wb);
      st(pd + k, _mm_sub_pd(c1, t));
      st(pc + k, _mm_add_pd(c1, t));
    }
  }
}
#else
// One radix-2 stage: G groups of span s, group g uses twiddle w[g].
void dstage2(cplx *x, int G, int s, const cplx *w) {
  cplx *base = x;
  for (int g = 0; g < G; ++g, base += 2 * s) {
    const double wr = w[g].re, wi = w[g].im;
    cplx *p = base;
    cplx *q = base + s;
    for (int k = 0; k < s; ++k) {
      const double tr = q[k].re * wr - q[k].im * wi;
      const double ti = q[k].im * wr + q[k].re * wi;
      q[k].re = p[k].re - tr;
      q[k].im = p[k].im - ti;
      p[k].re = p[k].re + tr;
      p[k].im = p[k].im + ti;
    }
  }
}

// Two radix-2 stages in one pass (G groups of span s, then 2G of span s/2): each quadruple is
// loaded once and the butterflies are the same operations in the same order, so the result is
// identical to two separate stages while the data crosses the cache half as often.
void dstage4(cplx *x, int G, int s, const cplx *w) {
  const int h = s / 2;
  cplx *base = x;
  for (int g = 0; g < G; ++g, base += 2 * s) {
    const double w1r = w[g].re, w1i = w[g].im;
    const double war = w[2 * g].re, wai = w[2 * g].im;
    const double wbr = w[2 * g + 1].re, wbi = w[2 * g + 1].im;
    cplx *pa = base;
    cplx *pb = base + h;
    cplx *pc = base + s;
    cplx *pd = base + s + h;
    for (int k = 0; k < h; ++k) {
      const double ar = pa[k].re, ai = pa[k].im;
      const double br = pb[k].re, bi = pb[k].im;
      const double cr = pc[k].re, ci = pc[k].im;
      const double dr = pd[k].re, di = pd[k].im;
      // first stage: (a, c) and (b, d) with w[g]
      double tr = cr * w1r - ci * w1i;
      double ti = ci * w1r + cr * w1i;
      const double c1r = ar - tr, c1i = ai - ti;
      const double a1r = ar + tr, a1i = ai + ti;
      tr = dr * w1r - di * w1i;
      ti = di * w1r + dr * w1i;
      const double d1r = br - tr, d1i = bi - ti;
      const double b1r = br + tr, b1i = bi + ti;
      // second stage: (a, b) with w[2g], (c, d) with w[2g + 1]
      tr = b1r * war - b1i * wai;
      ti = b1i * war + b1r * wai;
      pb[k].re = a1r - tr;
      pb[k].im = a1i - ti;
      pa[k].re = a1r + tr;
      pa[k].im = a1i + ti;
      tr = d1r * wbr - d1i * wbi;
      ti = d1i * wbr + d1r * wbi;
      pd[k].re = c1r - tr;
      pd[k].im = c1i - ti;
      pc[k].re = c1r + tr;
      pc[k].im = c1i + ti;
    }
  }
}

#endif

bool wide(int n) { return n >= fftwide::kMinPoints && fftwide::enabled(); }

// Butterfly stages of the double transform from G groups of span s down to span 1.
void dstages(cplx *x, int G, int s, const cplx *w) {
  for (; s >= 2; G <<= 2, s >>= 2) dstage4(x, G, s, w);
  if (s == 1) dstage2(x, G, 1, w);
}

// Bit-reversal permutation: every pair {i, t[i]} is exchanged once, which is the same
// permutation as the swap of x[i] and x[t[i]] for t[i] < i from the top index down. Indices are
// visited in 4 x 4 blocks (two high and two low bits varying, the middle fixed) so that both
// sides of the swaps stay within eight cache lines; the partner is chosen without a branch.
template <typename T>
inline void swapUp(T *x, int i, int j) {
  const int a = j > i ? j : i;
  const T tmp = x[i];
  x[i] = x[a];
  x[a] = tmp;
}

template <typename T>
void reorder(int n, T *x, const unsigned short *t) {
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  if (bits < 4) {
    for (int i = 1; i < n - 1; ++i) swapUp(x, i, t[i]);
    return;
  }
  const int hi = bits - 2;
  const int middles = 1 << (bits - 4);
  for (int m = 0; m < middles; ++m)
    for (int a = 0; a < 4; ++a) {
      const int row = (a << hi) | (m << 2);
      for (int b = 0; b < 4; ++b) swapUp(x, row | b, t[row | b]);
    }
}

// Fixed-point stages: p <- p/2 + t, q <- p/2 - t with t half the Q31 product.
void kstages(kplx *x, int G, int s, const kplx *w) {
  for (; s >= 1; G <<= 1, s >>= 1) {
    kplx *base = x;
    for (int g = 0; g < G; ++g, base += 2 * s) {
      const int64_t wr = w[g].re, wi = w[g].im;
      for (int k = 0; k < s; ++k) {
        kplx &p = base[k];
        kplx &q = base[s + k];
        const int32_t tr = (int32_t)((q.re * wr - q.im * wi) >> 32);
        const int32_t ti = (int32_t)((q.re * wi + q.im * wr) >> 32);
        const int32_t pr = p.re / 2, pi = p.im / 2;
        q.re = wsub(pr, tr);
        q.im = wsub(pi, ti);
        p.re = wadd(pr, tr);
        p.im = wadd(pi, ti);
      }
    }
  }
}

void khalvingFirst(kplx *x, int half) {
  for (int k = 0; k < half; ++k) {
    const kplx a = x[k], b = x[k + half];
    x[k].re = wadd(a.re, b.re) / 2;
    x[k].im = wadd(a.im, b.im) / 2;
    x[k + half].re = wsub(a.re, b.re) / 2;
    x[k + half].im = wsub(a.im, b.im) / 2;
  }
}

}  // namespace

void dfft_baseline_only(bool on) { fftwide::setBaselineOnly(on); }

int bitrev(int count, int x) {
  int r = 0;
  for (int i = 0; i < count; ++i) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

void make_bitrevtable(int n, unsigned short *table) {
  if (table == nullptr || n <= 0) return;
  const int bits = log2Bits(n);
  for (int i = 0; i < n; ++i) table[i] = (unsigned short)bitrev(bits, i);
}

void dRoot(int n, cplx *table) {
  if (n < 2) return;
  const double step = kTwoPi / n;
  for (int i = 0; i < n / 2; ++i) {
    table[i].re = std::cos(step * i);
    table[i].im = -std::sin(step * i);
  }
}

void dkreis(int n, cplx *table) {
  if (n < 2) return;
  const double step = kTwoPi / n;
  const int bits = log2Bits(n / 2);
  for (int i = 0; i < n / 2; ++i) {
    cplx &e = table[bitrev(bits, i)];
    e.re = std::cos(step * i);
    e.im = -std::sin(step * i);
  }
}

void Root(int n, kplx *table) {
  if (n < 2) return;
  const double step = kTwoPi / n;
  for (int i = 0; i < n / 2; ++i) {
    table[i].re = toQ31(std::cos(step * i) * 2147483647.0);
    table[i].im = toQ31(std::sin(step * i) * -2147483647.0);
  }
}

void kreis(int n, kplx *table) {
  if (n < 2) return;
  const double step = kTwoPi / n;
  const int bits = log2Bits(n / 2);
  for (int i = 0; i < n / 2; ++i) {
    kplx &e = table[bitrev(bits, i)];
    e.re = toQ31(std::cos(step * i) * 2147483647.0);
    e.im = toQ31(std::sin(step * i) * -2147483647.0);
  }
}

int dfft(int n, cplx *x, cplx *, const cplx *w, const unsigned short *t) {
  if (wide(n)) {
    fftwide::complexTransform(n, x, w, t);
    return 0;
  }
  dstages(x, 1, n / 2, w);
  reorder(n, x, t);
  return 0;
}

int rdfft(int n, double *data, const cplx *u, const cplx *w, const unsigned short *t) {
  cplx *z = reinterpret_cast<cplx *>(data);
  const int N = n / 2;
  int k = 1;
  if (wide(N)) {
    // The first stage's twiddle is 1: the half-size complex transform as it stands.
    fftwide::complexTransform(N, z, w, t);
    k = fftwide::unpack(N, z, u);
  } else {
    const int h = N / 2;
    for (int i = 0; i < h; ++i) {
      const cplx a = z[i], b = z[i + h];
      z[i].re = a.re + b.re;
      z[i].im = a.im + b.im;
      z[i + h].re = a.re - b.re;
      z[i + h].im = a.im - b.im;
    }
    dstages(z, 2, N / 4, w);
    reorder(N, z, t);
  }
  for (; k < (N + 1) / 2; ++k) {
    const cplx A = z[k], B = z[N - k];
    const double wr = u[k].re, wi = u[k].im;
    const double sr = A.re + B.re, dr = A.re - B.re;
    const double si = A.im + B.im, di = A.im - B.im;
    z[k].re = 0.5 * (sr + si * wr + dr * wi);
    z[k].im = 0.5 * (di + si * wi - dr * wr);
    z[N - k].re = 0.5 * (sr - si * wr - dr * wi);
    z[N - k].im = 0.5 * (si * wi - di - dr * wr);
  }
  if (N > 0 && N % 2 == 0) z[N / 2].im = z[N / 2].im * u[N / 2].im;
  const double r = z[0].re, i = z[0].im;
  z[N].re = r - i;
  z[N].im = 0.0;
  z[0].re = r + i;
  z[0].im = 0.0;
  return 0;
}

int fft(int n, kplx *x, kplx *, const kplx *w, const unsigned short *t) {
  khalvingFirst(x, n / 2);
  kstages(x, 2, n / 4, w);
  reorder(n, x, t);
  return 0;
}

int rfft(int n, int32_t *data, const kplx *u, const kplx *w, const unsigned short *t) {
  kplx *z = reinterpret_cast<kplx *>(data);
  const int N = n / 2;
  khalvingFirst(z, N / 2);
  kstages(z, 2, N / 4, w);
  reorder(N, z, t);
  for (int k = 1; k < (N + 1) / 2; ++k) {
    const kplx A = z[k], B = z[N - k];
    const int32_t sr = wadd(A.re, B.re), dr = wsub(A.re, B.re);
    const int32_t si = wadd(A.im, B.im), di = wsub(A.im, B.im);
    const kplx d = {dr, si};
    kplx T;
    cplxmul(&d, &u[k], &T);  // T.re = Q31(dr*W.re - si*W.im), T.im = Q31(dr*W.im + si*W.re)
    z[k].re = wadd(sr, T.im);
    z[k].im = wsub(di, T.re);
    z[N - k].re = wsub(sr, T.im);
    z[N - k].im = wsub(wneg(di), T.re);
  }
  if (N > 0 && N % 2 == 0) {
    z[N / 2].re = wadd(z[N / 2].re, z[N / 2].re);
    z[N / 2].im = wneg(wadd(z[N / 2].im, z[N / 2].im));
  }
  const int32_t r = z[0].re, i = z[0].im;
  z[N].re = wsub(r, i);
  z[N].im = 0;
  z[0].re = wadd(r, i);
  z[0].im = 0;
  return 0;
}

void cplxmul(const kplx *a, const kplx *b, kplx *out) {
  // 2*(...) + 2^31 may pass 2^63: form it in unsigned 64 bits and take the high word.
  const uint64_t re = (uint64_t)((int64_t)a->re * b->re) - (uint64_t)((int64_t)a->im * b->im);
  const uint64_t im = (uint64_t)((int64_t)a->re * b->im) + (uint64_t)((int64_t)a->im * b->re);
  const uint64_t r2 = re * 2u + 0x80000000u;
  const uint64_t i2 = im * 2u + 0x80000000u;
  const kplx v = {(int32_t)(uint32_t)(r2 >> 32), (int32_t)(uint32_t)(i2 >> 32)};
  *out = v;
}

uint32_t cplxmag(const kplx *a) {
  const uint64_t s = (uint64_t)((int64_t)a->re * a->re) + (uint64_t)((int64_t)a->im * a->im);
  return (uint32_t)(s >> 16);
}

namespace {
inline int32_t weigh(int16_t w, int32_t x) {
  const int64_t p = (int64_t)w * ((int64_t)x * 256) + 0x80000000LL;
  return (int32_t)(p >> 32);
}
}  // namespace

void do_window_rsl(int n, const int16_t *w, const int32_t *x, int32_t *y) {
  for (int i = 0; i < n; ++i) y[i] = weigh(w[i], x[i]);
}

void do_window_rsl_kplx(int n, const int16_t *w, const int32_t *x, kplx *y) {
  for (int i = 0; i < n; ++i) {
    y[i].re = weigh(w[2 * i], x[i]);
    y[i].im = weigh(w[2 * i + 1], x[i]);
  }
}

void rmaglog(int n, const kplx *x, int16_t *out) {
  for (int i = 0; i < n; ++i) {
    const double re = x[i].re, im = x[i].im;
    const double p = re * re + im * im;
    double v = p > 0.0 ? 100.0 * std::log10(p) - 300.0 : 0.0;
    if (v > 1000.0) v = 1000.0;
    if (v < 0.0) v = 0.0;
    out[i] = (int16_t)(1000 - (int)v);
  }
}
