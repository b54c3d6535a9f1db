// MMSE equaliser design. See MMSE.h.
#include "Misc/MMSE.h"

#include <cmath>
#include <memory>
#include <new>

#include "Misc/Complex.h"
#include "Misc/FFT.h"
#include "Misc/Matrix.h"

// Designs L filter taps by solving the normal equations R t = p, where R is the autocorrelation of
// the response x and p its cross-correlation with the target y around the distance of the two
// peaks. fir_mmse forms both through the same N-point transform, has invert replace R by its
// inverse and multiplies that by p. izykum folds negative lags into the buffer: -1 with N = 1024
// becomes 1023. The caller's g is filled last, so an earlier return leaves it untouched.
int32_t izykum(int32_t a, int32_t b) {
  if (b <= 0) return 0;
  const int32_t r = a % b;
  return r < 0 ? r + b : r;
}

namespace {

using Matrix = CMatrix<CComplex>;

// Gauss-Jordan inversion in place with full pivoting. False when the matrix is singular.
bool invert(Matrix &a) {
  const uint32_t n = a.GetRows();
  std::unique_ptr<int32_t[]> ipiv(new (std::nothrow) int32_t[n]());
  std::unique_ptr<uint32_t[]> indxr(new (std::nothrow) uint32_t[n]);
  std::unique_ptr<uint32_t[]> indxc(new (std::nothrow) uint32_t[n]);
  if (!ipiv || !indxr || !indxc) return false;
  for (uint32_t i = 0; i < n; ++i) {
    double big = 0.0;
    uint32_t irow = 0, icol = 0;
    for (uint32_t j = 0; j < n; ++j) {
      if (ipiv[j] == 1) continue;
      for (uint32_t k = 0; k < n; ++k) {
        if (ipiv[k] == 0) {
          const double m = a[j][k].Abs();
          // Accepting m = 0 moves icol to an unused column even when only zeros are left, so the
          // pivot test below ends the inversion.
          if (m >= big) {
            big = m;
            irow = j;
            icol = k;
          }
        } else if (ipiv[k] > 1) {
          return false;
        }
      }
    }
    ++ipiv[icol];
    if (irow != icol)
      for (uint32_t l = 0; l < n; ++l) std::swap(a[irow][l], a[icol][l]);
    indxr[i] = irow;
    indxc[i] = icol;
    if (a[icol][icol].Abs() == 0.0) return false;
    const CComplex pivinv = CComplex(1.0) / a[icol][icol];
    // Putting 1 here before the row is scaled leaves 1/pivot in this place, so the inverse grows
    // in the matrix's own storage.
    a[icol][icol] = CComplex(1.0);
    for (uint32_t l = 0; l < n; ++l) a[icol][l] = a[icol][l] * pivinv;
    for (uint32_t ll = 0; ll < n; ++ll) {
      if (ll == icol) continue;
      const CComplex dum = a[ll][icol];
      a[ll][icol] = CComplex();
      for (uint32_t l = 0; l < n; ++l) a[ll][l] -= a[icol][l] * dum;
    }
  }
  // Row swaps made during elimination appear as swapped columns in the inverse; they must be
  // undone last swap first.
  for (uint32_t l = n; l-- > 0;) {
    if (indxr[l] != indxc[l])
      for (uint32_t k = 0; k < n; ++k) std::swap(a[k][indxr[l]], a[k][indxc[l]]);
  }
  return true;
}

}  // namespace

int fir_mmse(const cplx *x, uint32_t nx, int32_t px, const cplx *y, uint32_t N, int32_t py, cplx *g,
             uint32_t L, int normalise) {
  if (N < L) return MMSE_TOO_MANY_TAPS;
  // Compared as unsigned numbers: a negative peak index is out of range too.
  if ((uint32_t)py > N) return MMSE_PEAK_Y;
  if ((uint32_t)px > nx) return MMSE_PEAK_X;
  // The response has to fit the transform.
  if (nx == 0 || nx > N || N > 65536) return MMSE_BAD_LENGTH;
  if (L == 0) return MMSE_OK;

  CFFT fft;
  const int fftState = fft.Init((int)N);
  // A length that is no power of two, such as 1000 (1000 & 999 = 992), counts as a bad length;
  // otherwise a failed Init counts as lack of memory.
  if (fftState != 0) return (N & (N - 1)) != 0 ? MMSE_BAD_LENGTH : MMSE_NO_MEMORY;
  std::unique_ptr<CComplex[]> A(new (std::nothrow) CComplex[N]());
  std::unique_ptr<CComplex[]> B(new (std::nothrow) CComplex[N]());
  std::unique_ptr<CComplex[]> Z(new (std::nothrow) CComplex[nx]());
  std::unique_ptr<Matrix> R(new (std::nothrow) Matrix(L, L));
  std::unique_ptr<Matrix> p(new (std::nothrow) Matrix(L, 1));
  std::unique_ptr<Matrix> pH(new (std::nothrow) Matrix(1, L));
  std::unique_ptr<Matrix> t(new (std::nothrow) Matrix(L, 1));
  std::unique_ptr<Matrix> e(new (std::nothrow) Matrix(1, 1));
  if (!A || !B || !Z || !R || !p || !pH || !t || !e || !R->IsValid() || !p->IsValid() ||
      !pH->IsValid() || !t->IsValid() || !e->IsValid())
    return MMSE_NO_MEMORY;
  cplx *bc = reinterpret_cast<cplx *>(B.get());

  // Autocorrelation of x through its spectrum.
  for (uint32_t i = 0; i < nx; ++i) B[i] = x[i];
  fft.compute(bc, false);
  for (uint32_t k = 0; k < N; ++k) {
    // conj(X) is kept for the cross-correlation, because the power spectrum overwrites B.
    A[k] = B[k].Conj();
    B[k] = B[k] * B[k].Conj();
  }
  fft.compute(bc, true);
  for (uint32_t i = 0; i < nx; ++i) Z[i] = B[i];

  for (uint32_t i = 0; i < L; ++i)
    for (uint32_t j = 0; j < L; ++j) {
      // R is Hermitian with constant diagonals: for L = 3 its first row is Z[0], conj Z[1], conj
      // Z[2]. From lag nx on, x no longer overlaps itself.
      const uint32_t d = j > i ? j - i : i - j;
      if (d >= nx) (*R)[i][j] = CComplex();
      else (*R)[i][j] = j <= i ? Z[d] : Z[d].Conj();
    }

  // Cross-correlation of y with x, centred so that the peak of x lands on the peak of y.
  for (uint32_t i = 0; i < N; ++i) B[i] = y[i];
  fft.compute(bc, false);
  for (uint32_t k = 0; k < N; ++k) B[k] = A[k] * B[k];
  fft.compute(bc, true);
  const int64_t s = (int64_t)py - px;
  // With L = 5, py = 100 and px = 10 the rows take lags 88 .. 92, the middle tap standing for the
  // peak distance 90; L = 4 takes 89 .. 92.
  const int64_t first = -(int64_t)((L - 1) / 2);
  for (uint32_t row = 0; row < L; ++row) {
    const int64_t lag = first + row + s;
    if (lag >= -((int64_t)nx - 1) && lag <= (int64_t)N - 1)
      (*p)[row][0] = B[izykum((int32_t)(lag % (int64_t)N), (int32_t)N)];
    else
      (*p)[row][0] = CComplex();
  }

  if (!invert(*R)) return MMSE_SINGULAR;
  t->Product(*R, *p);

  for (uint32_t i = 0; i < L; ++i) (*pH)[0][i] = (*p)[i][0].Conj();
  e->Product(*pH, *t);
  CComplex scale(1.0);
  if (normalise) {
    CComplex S;
    for (uint32_t k = 0; k < N; ++k) S += CComplex(y[k]) * CComplex(y[k]);
    scale = S / (*e)[0][0];
  }
  for (uint32_t i = 0; i < L; ++i) g[i] = (*t)[i][0] * scale;
  return MMSE_OK;
}
