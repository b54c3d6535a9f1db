// FFT classes and correlator. See FFT.h.
#include "Misc/FFT.h"

#include "Misc/FFTKernelWide.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Runs the kernels of FFTKernel on tables that Init builds, so Init must succeed first; without
// its tables a transform does not run. Each Init extends the one of its base class, and a failed
// allocation leaves null pointers that later calls test. Real input goes through a half-size
// complex transform and an unpacking step, after which the upper bins can be mirrored from the
// lower ones. Correlation multiplies the sample spectrum by a conjugated reference spectrum and
// runs a second forward transform in place of an inverse, so its results come out scaled by n.
// Correlator calls share the work buffers and overwrite earlier results.
bool validSize(int n) { return n >= 1 && n <= 65536 && (n & (n - 1)) == 0; }

template <typename T>
T *allocArray(size_t count) {
  return static_cast<T *>(std::malloc(sizeof(T) * count));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CFFT

CFFT::~CFFT() {
  std::free(m_pBitrev);
  // Frees the pointer malloc returned; m_pTwiddle may point a few bytes into the same block and
  // must not be freed itself.
  std::free(m_pTwiddleRaw);
}

cplx *CFFT::alignCplx(void *raw) {
  if (raw == nullptr) return nullptr;
  // Rounds up to a multiple of 16: an address ending in 8 moves on 8 bytes, one ending in 0 stays.
  // At most 15 bytes are lost, which the spare elements in the callers' allocations cover.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + 15u) & ~uintptr_t(15u);
  return reinterpret_cast<cplx *>(a);
}

// The old tables go before the size is checked, so a refused n leaves the object without tables.
// The window is not rebuilt here.
int CFFT::Init(int n) {
  m_nPoints = n;
  std::free(m_pBitrev);
  std::free(m_pTwiddleRaw);
  m_pBitrev = nullptr;
  m_pTwiddleRaw = nullptr;
  m_pTwiddle = nullptr;
  if (!validSize(n)) return 1;
  m_pBitrev = allocArray<unsigned short>((size_t)n + 2);
  m_pTwiddleRaw = std::malloc(((size_t)n + 3) * sizeof(cplx));
  m_pTwiddle = alignCplx(m_pTwiddleRaw);
  if (m_pBitrev != nullptr) make_bitrevtable(n, m_pBitrev);
  if (m_pTwiddle != nullptr) dkreis(n, m_pTwiddle);
  return (m_pBitrev == nullptr || m_pTwiddle == nullptr) ? 1 : 0;
}

int CFFT::InitWindow(fen_type kind, double p) { return m_Window.CalculateWindow(m_nPoints, kind, p); }

void CFFT::compute(cplx *x, bool inverse) {
  // Without tables (no Init, or it failed) the data is left as it is.
  if (m_pTwiddle == nullptr || m_pBitrev == nullptr) return;
  const int n = m_nPoints;
  // The inverse uses the forward kernel: conjugate, transform, conjugate again and divide by n.
  if (inverse)
    for (int i = 0; i < n; ++i) x[i].im = -x[i].im;
  dfft(n, x, nullptr, m_pTwiddle, m_pBitrev);
  if (inverse) {
    const double dn = (double)n;
    for (int i = 0; i < n; ++i) {
      x[i].re = x[i].re / dn;
      x[i].im = -x[i].im / dn;
    }
  }
}

void CFFT::CalcFFT(cplx *x) { compute(x, false); }
void CFFT::CalcIFFT(cplx *x) { compute(x, true); }

void CFFT::applyWindow(cplx *x) const {
  const double *w = m_Window.GetValues();
  // A window of another size (InitWindow not repeated after Init) is not applied.
  if (w == nullptr || m_Window.GetLength() < m_nPoints) return;
  for (int i = 0; i < m_nPoints; ++i) {
    x[i].re *= w[i];
    x[i].im *= w[i];
  }
}

void CFFT::applyWindow(double *x) const {
  const double *w = m_Window.GetValues();
  if (w == nullptr || m_Window.GetLength() < m_nPoints) return;
  for (int i = 0; i < m_nPoints; ++i) x[i] *= w[i];
}

void CFFT::CalcWindowedFFT(cplx *x) {
  applyWindow(x);
  compute(x, false);
}

// With n = 8, bins 0 .. 3 trade places with 4 .. 7 and bin 0 lands at index 4. A second call
// restores the order.
void CFFT::Shift(cplx *x) {
  const int h = m_nPoints / 2;
  for (int i = 0; i < h; ++i) {
    const cplx t = x[i];
    x[i] = x[i + h];
    x[i + h] = t;
  }
}

// ---------------------------------------------------------------------------------------------
// CFFTExtended

CFFTExtended::~CFFTExtended() {
  std::free(m_pHalfBitrev);
  std::free(m_pUnpack);
}

// Adds what the real transform needs: a bit-reversal table for n/2 points and the unpacking roots
// in natural order. A failure of the base Init stays in r.
int CFFTExtended::Init(int n) {
  int r = CFFT::Init(n);
  std::free(m_pHalfBitrev);
  std::free(m_pUnpack);
  m_pHalfBitrev = nullptr;
  m_pUnpack = nullptr;
  if (!validSize(n)) return 1;
  m_pHalfBitrev = allocArray<unsigned short>((size_t)n / 2 + 2);
  m_pUnpack = allocArray<cplx>((size_t)n + 2);
  if (m_pHalfBitrev != nullptr) make_bitrevtable(n / 2, m_pHalfBitrev);
  if (m_pUnpack != nullptr) dRoot(n, m_pUnpack);
  if (m_pHalfBitrev == nullptr || m_pUnpack == nullptr) r = 1;
  return r;
}

void CFFTExtended::CalcFFT(cplx *x) { compute(x, false); }

void CFFTExtended::CalcWindowedFFT(cplx *x) {
  applyWindow(x);
  compute(x, false);
}

void CFFTExtended::realTransform(double *x) {
  if (m_pTwiddle == nullptr || m_pHalfBitrev == nullptr || m_pUnpack == nullptr || m_nPoints < 2)
    return;
  // The n-point twiddles also serve the half-size transform: in bit-reversed order their first n/4
  // entries are those of n/2 points. For n = 16 the exponents start 0, 4, 2, 6, which are 0, 2, 1,
  // 3 for 8 points.
  rdfft(m_nPoints, x, m_pUnpack, m_pTwiddle, m_pHalfBitrev);
}

void CFFTExtended::completeSymmetry(cplx *x) const {
  const int n = m_nPoints;
  // Bins 0 and n/2 are their own mirrors and are skipped; for n = 8, bins 7, 6, 5 come from 1, 2,
  // 3.
  for (int k = 1; k < n / 2; ++k) {
    x[n - k].re = x[k].re;
    x[n - k].im = -x[k].im;
  }
}

void CFFTExtended::CalcFFT(double *x) {
  // Tested here as well because realTransform does not report that it skipped its work, and
  // mirroring would then overwrite samples.
  if (m_pTwiddle == nullptr || m_pHalfBitrev == nullptr || m_pUnpack == nullptr || m_nPoints < 2)
    return;
  realTransform(x);
  completeSymmetry(reinterpret_cast<cplx *>(x));
}

void CFFTExtended::CalcWindowedFFT(double *x) {
  applyWindow(x);
  CalcFFT(x);
}

// ---------------------------------------------------------------------------------------------
// CFFTCorrelator

CFFTCorrelator::~CFFTCorrelator() {
  std::free(m_pWorkARaw);
  std::free(m_pWorkBRaw);
  std::free(m_pRefSpectrum);
}

int CFFTCorrelator::Init(int n) {
  int r = CFFTExtended::Init(n);
  // A stored reference belongs to the old size, so SetReference must be called again after Init.
  m_nRefLength = 0;
  std::free(m_pWorkARaw);
  std::free(m_pWorkBRaw);
  std::free(m_pRefSpectrum);
  m_pWorkARaw = m_pWorkBRaw = nullptr;
  m_pWorkA = m_pWorkB = m_pRefSpectrum = nullptr;
  if (!validSize(n)) return 1;
  m_pWorkARaw = std::malloc(((size_t)n + 3) * sizeof(cplx));
  m_pWorkBRaw = std::malloc(((size_t)n + 3) * sizeof(cplx));
  m_pWorkA = alignCplx(m_pWorkARaw);
  m_pWorkB = alignCplx(m_pWorkBRaw);
  // Zeroed so that a correlation before SetReference multiplies by defined values.
  m_pRefSpectrum = static_cast<cplx *>(std::calloc((size_t)n + 2, sizeof(cplx)));
  if (m_pWorkA == nullptr || m_pWorkB == nullptr || m_pRefSpectrum == nullptr) r = 1;
  return r;
}

bool CFFTCorrelator::ready() const {
  return m_pWorkA != nullptr && m_pWorkB != nullptr && m_pRefSpectrum != nullptr &&
         m_pTwiddle != nullptr && m_pBitrev != nullptr && m_pHalfBitrev != nullptr &&
         m_pUnpack != nullptr && m_nPoints >= 2;
}

namespace {
int clampCount(int m, int n) { return m < 0 ? 0 : (m > n ? n : m); }
}  // namespace

// Needs m within 0 .. n, which callers ensure with clampCount; a larger m would make the padding
// length negative.
void CFFTCorrelator::halfSpectrum(cplx *buf, int m, const double *x) {
  double *d = reinterpret_cast<double *>(buf);
  if (m > 0) std::memcpy(d, x, sizeof(double) * (size_t)m);
  std::memset(d + m, 0, sizeof(double) * (size_t)(m_nPoints - m));
  realTransform(d);
}

void CFFTCorrelator::realSpectrum(cplx *buf, int m, const double *x) {
  halfSpectrum(buf, m, x);
  completeSymmetry(buf);
}

// Conjugating one spectrum turns the product into a correlation instead of a convolution.
void CFFTCorrelator::conjugateReference(cplx *bins, double scale) const {
  for (int k = 0; k < m_nPoints; ++k) {
    bins[k].re = bins[k].re * scale;
    bins[k].im = -bins[k].im * scale;
  }
}

void CFFTCorrelator::SetReference(int m, const double *r) {
  if (!ready()) return;
  m = clampCount(m, m_nPoints);  // a longer reference would not fit the transform
  realSpectrum(m_pRefSpectrum, m, r);
  conjugateReference(m_pRefSpectrum, 1.0);
  m_nRefLength = m;
}

// A <- conjugate(A x ref), forward transform: A[i].re is then n times the correlation at lag i.
int CFFTCorrelator::finishCorrelation(int m, int refLength, const cplx *ref) {
  const int n = m_nPoints;
  cplx *a = m_pWorkA;
  for (int k = 0; k < n; ++k) {
    const double re = a[k].re * ref[k].re - a[k].im * ref[k].im;
    const double im = a[k].re * ref[k].im + a[k].im * ref[k].re;
    a[k].re = re;
    a[k].im = -im;
  }
  dfft(n, a, nullptr, m_pTwiddle, m_pBitrev);
  // Counts the lags at which the whole reference lies inside the samples, where nothing wraps
  // round: m = 1000 and a reference of 200 give 801. A reference longer than m gives zero or less.
  const int c = m - refLength + 1;
  return c > n ? n : c;
}

namespace {
// conjugate(a x r)
inline cplx conjProduct(const cplx &a, const cplx &r) {
  return {a.re * r.re - a.im * r.im, -(a.re * r.im + a.im * r.re)};
}
// One value of the half-size sequence whose transform is the real sequence with Hermitian
// spectrum Q: (a + conj b) - j (a - conj b) w, with a = Q[k], b = Q[N - k], w = W_n^k.
inline cplx packed(const cplx &a, const cplx &b, const cplx &w) {
  const double sr = a.re + b.re, si = a.im - b.im;
  const double dr = a.re - b.re, di = a.im + b.im;
  const double tr = dr * w.re - di * w.im, ti = dr * w.im + di * w.re;
  return {sr + ti, si - tr};
}
}  // namespace

// For real samples the spectrum Q = conjugate(A x reference) is Hermitian and its forward
// transform real: even outputs are the real parts, odd outputs the negated imaginary parts of
// an n/2-point transform of the packed sequence, so only bins 0 .. n/2 are multiplied and the
// full complex transform is not needed.
int CFFTCorrelator::realCorrelation(int m, int refLength, const cplx *ref, double *out) {
  const int n = m_nPoints, N = n / 2;
  cplx *a = m_pWorkA;
  const cplx *u = m_pUnpack;
  // Bin 0 pairs with bin N, so both products are formed before a[0] is overwritten.
  const cplx q0 = conjProduct(a[0], ref[0]), qN = conjProduct(a[N], ref[N]);
  a[0] = packed(q0, qN, u[0]);
  // Each pass needs the old values of bins k and N - k, so both are read before either is stored.
  // The loop takes over at the index pack returns, or at 1.
  for (int k = fftwide::enabled() ? fftwide::pack(N, a, ref, u) : 1; k < N - k; ++k) {
    const cplx qa = conjProduct(a[k], ref[k]), qb = conjProduct(a[N - k], ref[N - k]);
    a[k] = packed(qa, qb, u[k]);
    a[N - k] = packed(qb, qa, u[N - k]);
  }
  // The middle bin is its own partner and the loop stops short of it.
  if (N >= 2 && N % 2 == 0) {
    const cplx q = conjProduct(a[N / 2], ref[N / 2]);
    a[N / 2] = packed(q, q, u[N / 2]);
  }
  dfft(N, a, nullptr, m_pTwiddle, m_pHalfBitrev);
  int c = m - refLength + 1;
  if (c > n) c = n;
  const double *d = &a[0].re;
  int i = 0;
  for (; i + 1 < c; i += 2) {
    out[i] = d[i];
    out[i + 1] = -d[i + 1];
  }
  // An odd count leaves one even-indexed output, which needs no sign change.
  if (i < c) out[i] = d[i];
  return c;
}

int CFFTCorrelator::ReferenceCorrelation(int m, const double *x, double *out) {
  if (!ready()) return 0;
  m = clampCount(m, m_nPoints);
  halfSpectrum(m_pWorkA, m, x);
  return realCorrelation(m, m_nRefLength, m_pRefSpectrum, out);
}

int CFFTCorrelator::ReferenceCorrelation(int m, const cplx *x, double *) {
  if (!ready()) return 0;
  m = clampCount(m, m_nPoints);
  if (m > 0) std::memcpy(m_pWorkA, x, sizeof(cplx) * (size_t)m);
  std::memset(m_pWorkA + m, 0, sizeof(cplx) * (size_t)(m_nPoints - m));
  dfft(m_nPoints, m_pWorkA, nullptr, m_pTwiddle, m_pBitrev);
  return finishCorrelation(m, m_nRefLength, m_pRefSpectrum);
}

int CFFTCorrelator::ReferenceCorrelation(int m, const cplx *x, cplx *out) {
  // The cast selects the overload that leaves its results in work buffer A.
  const int c = ReferenceCorrelation(m, x, static_cast<double *>(nullptr));
  for (int i = 0; i < c; ++i) out[i] = m_pWorkA[i];
  return c;
}

int CFFTCorrelator::CrossCorrelation(int m, const double *x, int q, const double *r, double *out) {
  if (!ready()) return 0;
  m = clampCount(m, m_nPoints);
  q = clampCount(q, m_nPoints);
  if (q < 1) return 0;
  double s = 1.0;
  // Finds the smallest power of two that brings q * s up to m: q = 300 and m = 1000 give s = 4.
  // The outputs carry this factor besides n.
  if (q < m)
    while (q * s < m) s *= 2.0;
  realSpectrum(m_pWorkB, q, r);
  conjugateReference(m_pWorkB, s);
  halfSpectrum(m_pWorkA, m, x);
  return realCorrelation(m, q, m_pWorkB, out);
}

// Clears the buffer on every call, earlier results included, so fetch it once, fill it, then
// transform.
cplx *CFFTCorrelator::GetRealInput() {
  if (m_pWorkA != nullptr) std::memset(m_pWorkA, 0, sizeof(cplx) * (size_t)m_nPoints);
  return m_pWorkA;
}

cplx *CFFTCorrelator::GetComplexInput() { return GetRealInput(); }

// Only bins 0 .. n/2 are computed; FFTReal2 also fills the mirrored ones.
cplx *CFFTCorrelator::FFTReal() {
  if (ready()) realTransform(reinterpret_cast<double *>(m_pWorkA));
  return m_pWorkA;
}

cplx *CFFTCorrelator::FFTReal2() {
  if (ready()) {
    realTransform(reinterpret_cast<double *>(m_pWorkA));
    completeSymmetry(m_pWorkA);
  }
  return m_pWorkA;
}

cplx *CFFTCorrelator::FFTComplex() {
  if (!ready()) return m_pWorkB;
  const int n = m_nPoints;
  const int h = n / 2;
  dfft(n, m_pWorkA, nullptr, m_pTwiddle, m_pBitrev);
  // Copies with the halves swapped, so for n = 8 bin 0 goes to index 4, while work buffer A keeps
  // the natural order.
  for (int i = 0; i < n; ++i) m_pWorkB[i] = m_pWorkA[(i + h) % n];
  return m_pWorkB;
}
