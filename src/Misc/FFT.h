// FFT classes of the signal-processing library: a complex transform of fixed size with a window,
// the real-input extension and an FFT cross-correlator. Each object belongs to one user.
#pragma once

#include <cstdint>

#include "Misc/FFTKernel.h"
#include "Misc/Window.h"

class CFFT {
 public:
  CFFT() = default;
  virtual ~CFFT();
  CFFT(const CFFT &) = delete;
  CFFT &operator=(const CFFT &) = delete;

  // Tables for n points (a power of two up to 65536). 0 done, 1 no memory or a bad size.
  virtual int Init(int n);
  virtual int InitWindow(fen_type kind, double p);
  virtual void CalcFFT(cplx *x);
  virtual void CalcIFFT(cplx *x);
  virtual void CalcWindowedFFT(cplx *x);
  // Swaps the halves of an n-bin spectrum so that the centre frequency is in the middle.
  virtual void Shift(cplx *x);

  // Forward (unscaled) or inverse (divided by n) transform of n values in place.
  void compute(cplx *x, bool inverse);

  int GetSize() const { return m_nPoints; }
  const CWindow &GetWindow() const { return m_Window; }
  const cplx *GetTwiddles() const { return m_pTwiddle; }
  const unsigned short *GetBitrevTable() const { return m_pBitrev; }

 protected:
  static cplx *alignCplx(void *raw);
  void applyWindow(cplx *x) const;
  void applyWindow(double *x) const;

  int32_t m_nPoints = 1;
  unsigned short *m_pBitrev = nullptr;
  cplx *m_pTwiddle = nullptr;  // 16-byte aligned inside m_pTwiddleRaw
  void *m_pTwiddleRaw = nullptr;
  CWindow m_Window;
};

class CFFTExtended : public CFFT {
 public:
  CFFTExtended() = default;
  ~CFFTExtended() override;

  int Init(int n) override;
  void CalcFFT(cplx *x) override;
  void CalcWindowedFFT(cplx *x) override;
  // n real samples in x (room for n cplx); the full n-bin spectrum out.
  virtual void CalcFFT(double *x);
  virtual void CalcWindowedFFT(double *x);

  // Bins 0 .. n/2 of the real samples in x (room for n + 2 doubles).
  void realTransform(double *x);
  // Completes bins n/2 + 1 .. n - 1 by conjugate symmetry.
  void completeSymmetry(cplx *x) const;

 protected:
  unsigned short *m_pHalfBitrev = nullptr;
  cplx *m_pUnpack = nullptr;
};

class CFFTCorrelator : public CFFTExtended {
 public:
  CFFTCorrelator() = default;
  ~CFFTCorrelator() override;

  int Init(int n) override;

  // Stores the conjugate spectrum of m real reference samples (m <= n).
  void SetReference(int m, const double *r);
  // Correlates m samples with the stored reference; returns the output count m - reference + 1
  // and writes that many outputs (none when the count is below 1).
  int ReferenceCorrelation(int m, const double *x, double *out);
  int ReferenceCorrelation(int m, const cplx *x, cplx *out);
  // Leaves the results in work buffer A (see GetRealOutput); writes nothing through out.
  int ReferenceCorrelation(int m, const cplx *x, double *out);
  // Correlates m real samples with a reference of q samples given here.
  int CrossCorrelation(int m, const double *x, int q, const double *r, double *out);

  cplx *GetRealInput();
  cplx *GetComplexInput();
  cplx *FFTReal();
  cplx *FFTReal2();
  cplx *FFTComplex();
  cplx *GetRealOutput() { return m_pWorkA; }
  cplx *GetComplexOutput() { return m_pWorkB; }
  int GetReferenceLength() const { return m_nRefLength; }

 private:
  bool ready() const;
  void halfSpectrum(cplx *buf, int m, const double *x);
  void realSpectrum(cplx *buf, int m, const double *x);
  void conjugateReference(cplx *bins, double scale) const;
  int finishCorrelation(int m, int refLength, const cplx *ref);
  int realCorrelation(int m, int refLength, const cplx *ref, double *out);

  void *m_pWorkARaw = nullptr;
  void *m_pWorkBRaw = nullptr;
  cplx *m_pWorkA = nullptr;
  cplx *m_pWorkB = nullptr;
  cplx *m_pRefSpectrum = nullptr;
  int32_t m_nRefLength = 0;
};
