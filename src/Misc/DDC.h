// Digital down-converter family: streaming block converters by fast convolution (overlap-save).
// Samples are queued into an input ring; Calculate processes whole blocks into a result ring.
#pragma once

#include <cstdint>

#include "Misc/FFT.h"

enum SIGNAL_INPUT_TYPE {
  SIGNAL_INPUT_REAL = 0,
  SIGNAL_INPUT_COMPLEX = 1,
  // Real samples carried in complex slots: copied whole, the real parts used.
  SIGNAL_INPUT_REAL_IN_COMPLEX = 2,
};

// Numerically controlled oscillator: phase in 1/512 of a cycle, table driven.
class CDDCLo {
 public:
  CDDCLo();
  void Init(double rate, double f);
  // count samples exp(-j 2 pi phase/512), the phase stepped before each; the phase itself is kept.
  void CalcNextBlock(cplx *out, int count);
  void SetIncrement(double inc) { m_lfIncrement = inc; }
  double GetIncrement() const { return m_lfIncrement; }
  double GetPhase() const { return m_lfPhase; }
  double GetRate() const { return m_lfRate; }
  // Advances the phase by count samples and brings it back into 0 .. 512.
  void Advance(int count);

  static void BuildTables();
  static bool m_bTabCalculated;
  static double m_lfSineWaveTab[512];       // sin(2 pi i / 512)
  static double m_lfSineWaveDeltaTab[512];  // sin(2 pi i / 512^2)
  static double m_lfCosWaveDeltaTab[512];   // cos(2 pi i / 512^2)
  static const double m_lfM_PI;

 private:
  double m_lfPhase = 0.0;
  double m_lfIncrement = 0.0;
  double m_lfRate = 1.0;
};

class CConverter {
 public:
  static const int32_t kRingSize = 32768;

  explicit CConverter(int n);
  virtual ~CConverter();
  CConverter(const CConverter &) = delete;
  CConverter &operator=(const CConverter &) = delete;

  // False when a buffer could not be allocated or n is not a transform size.
  bool IsValid() const { return m_bValid; }

  void Init(uint32_t rate, double f);
  void SetLOFreq(double f);
  double GetLOFreq() const { return m_lfLOFreq; }
  void SetSource(SIGNAL_INPUT_TYPE kind) { m_eInput = kind; }

  // L taps (ignored when L >= n or L < 1), decimation D (a divisor of n). 1 when the decimated
  // transform could not be set up (then nothing changes), else 0.
  virtual int SetFIR(const double *taps, int L, int D);
  virtual int SetFIR(const cplx *taps, int L, int D);
  virtual int Calculate();
  virtual void UpdateFIR(const double *taps);
  virtual void UpdateFIR(const cplx *taps);
  virtual int PerformConversion() = 0;
  virtual int GetInputSize() = 0;

  void AddSample(cplx s);
  void AddSamples(const cplx *s, int count);

  int GetSamplesCount() const;
  int GetSamples(cplx *out, int max);
  int ReadSamples(cplx *out, int max) const;
  int GetRealSamples(double *out, int max);
  int GetRealImagSamples(double *re, double *im, int max);
  void IncRResultIndex(int k);
  void IncWResultIndex();
  void ClearResultRingbuffer() { m_nResultRead = m_nResultWrite; }
  void ClearInputRingbuffer() { m_nInputRead = m_nInputWrite; }
  cplx *GetComplexOutput() { return m_pResult; }

  int GetInputCount() const { return (m_nInputWrite - m_nInputRead) & (kRingSize - 1); }
  int GetFilterLength() const { return m_nFilterLength; }
  int GetDecimation() const { return m_nDecimation; }
  const cplx *GetFilterSpectrum() const { return m_pH; }

 protected:
  int setDecimation(int D);
  void spectrumOfRealTaps(const double *taps, int L);
  void spectrumOfComplexTaps(const cplx *taps, int L);
  void copyInputBlock(int m, bool consume);
  double realInput(int k) const;
  void queueResult(const cplx &v);
  // Fold the spectrum in the work block to n/D bins, transform, queue the outputs.
  void decimateAndQueue(double imSign);

  int32_t m_nPoints;
  CFFTExtended m_FFT;
  CFFTExtended m_FFTDec;
  int32_t m_nDecimation = 1;
  cplx *m_pH = nullptr;
  int32_t m_nFilterLength = 1;
  cplx *m_pResult = nullptr;
  int32_t m_nResultWrite = 0;
  int32_t m_nResultRead = 0;
  CDDCLo m_Lo;
  cplx *m_pLoBlock = nullptr;
  double m_lfLOFreq = 0.0;
  uint32_t m_nRate = 1;
  SIGNAL_INPUT_TYPE m_eInput = SIGNAL_INPUT_REAL;
  cplx *m_pInput = nullptr;
  int32_t m_nInputWrite = 0;
  int32_t m_nInputRead = 0;
  cplx *m_pWork = nullptr;
  cplx *m_pInBlock = nullptr;
  bool m_bValid = false;
};

class CDdc : public CConverter {
 public:
  explicit CDdc(int n) : CConverter(n) {}
  ~CDdc() override = default;
  int PerformConversion() override;
  int GetInputSize() override { return m_nPoints; }
  double GetMainFreq() const { return m_lfMainFreq; }
  void SetFreqLimit(double f) { m_lfFreqLimit = f; }

 protected:
  double m_lfMainFreq = 0.0;
  double m_lfFreqLimit = 50.0;
};

class CCorrelator : public CConverter {
 public:
  explicit CCorrelator(int n) : CConverter(n) {}
  ~CCorrelator() override = default;
  using CConverter::SetFIR;
  int SetFIR(const double *taps, int L, int D) override;
  int PerformConversion() override;
  int GetInputSize() override { return m_nPoints; }
};

// Normalised block LMS: the desired signal is the input itself delayed; the error is queued.
class CDdcAdaptive : public CDdc {
 public:
  explicit CDdcAdaptive(int n);
  ~CDdcAdaptive() override;
  int Calculate() override;
  int PerformConversion() override;
  void SetUpdateFactor(double mu) { m_lfMu = mu; }
  void SetDelay(int d) { m_nDelay = d; }
  void ClearFilter();
  const cplx *GetTaps() const { return m_pTaps; }

 private:
  cplx *m_pTaps = nullptr;
  double m_lfMu = 0.05;
  int32_t m_nDelay = 1;
};
