// Digital down-converter family. See DDC.h.
#include "Misc/DDC.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
// Filters, mixes and decimates sample streams in overlapping blocks by multiplying spectra.
// Samples enter an input ring, Calculate copies out a block, and PerformConversion transforms it,
// applies the filter spectrum m_pH and queues the valid part in a result ring for the Get methods.
// The read position then moves on by less than a block, because the filter needs the overlap. A
// filter and decimation have to be set before Calculate gives useful results. Ring indices wrap
// with a mask, which requires kRingSize to be a power of two.
const int32_t kMask = CConverter::kRingSize - 1;

// Returns null on failure, which the constructors turn into m_bValid = false. The memory must go
// back through std::free.
cplx *allocZeroed(size_t count) { return static_cast<cplx *>(std::calloc(count, sizeof(cplx))); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// CDDCLo

bool CDDCLo::m_bTabCalculated = false;
double CDDCLo::m_lfSineWaveTab[512];
// The delta tables divide one step of the sine table into 512 finer ones, so a turn has 262144
// positions.
double CDDCLo::m_lfSineWaveDeltaTab[512];
double CDDCLo::m_lfCosWaveDeltaTab[512];
const double CDDCLo::m_lfM_PI = 3.14159265358979323846;

void CDDCLo::BuildTables() {
  if (m_bTabCalculated) return;
  for (int i = 0; i < 512; ++i) {
    m_lfSineWaveTab[i] = std::sin(2.0 * m_lfM_PI * i / 512.0);
    m_lfSineWaveDeltaTab[i] = std::sin(2.0 * m_lfM_PI * i / (512.0 * 512.0));
    m_lfCosWaveDeltaTab[i] = std::cos(2.0 * m_lfM_PI * i / (512.0 * 512.0));
  }
  m_bTabCalculated = true;
}

CDDCLo::CDDCLo() { BuildTables(); }

void CDDCLo::Init(double rate, double f) {
  m_lfPhase = 0.0;
  m_lfRate = rate;
  // The phase counts in table steps, 512 to a turn. With f = 1000 and a rate of 8000 the increment
  // is 64, and a rate of 0 stops the oscillator.
  m_lfIncrement = rate != 0.0 ? f * 512.0 / rate : 0.0;
}

void CDDCLo::CalcNextBlock(cplx *out, int count) {
  // The phase is restored at the end because successive blocks overlap. Advance moves it by the
  // number of samples really consumed.
  const double saved = m_lfPhase;
  double phase = m_lfPhase;
  for (int k = 0; k < count; ++k) {
    phase += m_lfIncrement;
    if (!std::isfinite(phase)) phase = 0.0;
    // Same result as subtracting or adding 512 until in range, without looping on big steps.
    if (phase >= 512.0 || phase < 0.0) {
      phase = std::fmod(phase, 512.0);
      if (phase < 0.0) phase += 512.0;
      // Adding 512 to a tiny negative remainder can round to exactly 512, which would index past
      // the table.
      if (phase >= 512.0) phase = 0.0;
    }
    const int i = (int)phase;
    const int j = (int)((phase - i) * 512.0);
    const double s = m_lfSineWaveTab[i];
    const double c = m_lfSineWaveTab[(i + 128) & 511];
    const double d = m_lfSineWaveDeltaTab[j & 511];
    // Addition theorem with the cosine of the small angle taken as 1. The negative imaginary part
    // makes this exp(-j phase), so a positive frequency is shifted down.
    out[k].re = c - s * d;
    out[k].im = -(s + c * d);
  }
  m_lfPhase = saved;
}

void CDDCLo::Advance(int count) {
  double phase = m_lfPhase + count * m_lfIncrement;
  if (!std::isfinite(phase)) phase = 0.0;
  // Removes whole turns in one go: 1300.5 contains two, which leaves 276.5. A negative rest is
  // lifted by 512 below.
  phase -= 512.0 * std::trunc(std::trunc(phase) / 512.0);
  if (phase < 0.0) phase += 512.0;
  m_lfPhase = phase;
}

// ---------------------------------------------------------------------------------------------
// CConverter

CConverter::CConverter(int n) : m_nPoints(n) {
  const bool sizeOk = n >= 2 && n <= 65536 && (n & (n - 1)) == 0;
  // An unsuitable size still allocates one element per block, but m_bValid stays false and the
  // processing methods return early.
  const size_t blk = sizeOk ? (size_t)n : 1;
  m_pH = allocZeroed(blk);
  m_pResult = allocZeroed(kRingSize);
  m_pLoBlock = allocZeroed(blk);
  m_pInput = allocZeroed(kRingSize);
  m_pWork = allocZeroed(blk);
  m_pInBlock = allocZeroed(blk);
  int r = 1;
  // The bitwise or makes sure both transforms are initialised; a logical or would skip the second
  // after an error in the first.
  if (sizeOk) r = m_FFT.Init(n) | m_FFTDec.Init(n);
  m_bValid = sizeOk && r == 0 && m_pH && m_pResult && m_pLoBlock && m_pInput && m_pWork && m_pInBlock;
}

CConverter::~CConverter() {
  std::free(m_pH);
  std::free(m_pResult);
  std::free(m_pLoBlock);
  std::free(m_pInput);
  std::free(m_pWork);
  std::free(m_pInBlock);
}

void CConverter::Init(uint32_t rate, double f) {
  // Unchanged settings return early so that the oscillator phase runs on; a real change restarts
  // it at 0.
  if (rate == m_nRate && f == m_lfLOFreq) return;
  m_Lo.Init((double)rate, f);
  m_nRate = rate;
  m_lfLOFreq = f;
}

// Changes only the increment and leaves the phase alone, so retuning causes no phase jump.
void CConverter::SetLOFreq(double f) {
  m_lfLOFreq = f;
  const double rate = m_Lo.GetRate();
  m_Lo.SetIncrement(rate != 0.0 ? f * 512.0 / rate : 0.0);
}

void CConverter::spectrumOfRealTaps(const double *taps, int L) {
  double *h = reinterpret_cast<double *>(m_pH);
  std::memcpy(h, taps, sizeof(double) * (size_t)L);
  // m_pH is used here as 2 * m_nPoints packed doubles, so the padding clears everything after the
  // L taps.
  std::memset(h + L, 0, sizeof(double) * (size_t)(2 * m_nPoints - L));
  m_FFT.realTransform(h);
  m_FFT.completeSymmetry(m_pH);
}

void CConverter::spectrumOfComplexTaps(const cplx *taps, int L) {
  std::memcpy(m_pH, taps, sizeof(cplx) * (size_t)L);
  std::memset(m_pH + L, 0, sizeof(cplx) * (size_t)(m_nPoints - L));
  m_FFT.compute(m_pH, false);
}

int CConverter::setDecimation(int D) {
  int r = 0;
  if (D != m_nDecimation) r = m_FFTDec.Init(m_nPoints / D);
  m_nDecimation = D;
  // Queued results belong to the previous filter or rate, so they are dropped even when D is
  // unchanged.
  m_nResultWrite = m_nResultRead = 0;
  return r;
}

int CConverter::SetFIR(const double *taps, int L, int D) {
  // A factor that does not divide the block would fold bins from outside it.
  if (!m_bValid || D < 1 || m_nPoints % D != 0) return 1;
  // A length outside 1 to m_nPoints - 1 keeps the current filter, yet the decimation is still
  // applied. The upper limit guarantees that a block yields new output.
  if (L >= 1 && L < m_nPoints) {
    spectrumOfRealTaps(taps, L);
    m_nFilterLength = L;
  }
  return setDecimation(D);
}

int CConverter::SetFIR(const cplx *taps, int L, int D) {
  if (!m_bValid || D < 1 || m_nPoints % D != 0) return 1;
  if (L >= 1 && L < m_nPoints) {
    spectrumOfComplexTaps(taps, L);
    m_nFilterLength = L;
  }
  return setDecimation(D);
}

// Replaces the coefficients without touching the queues. The array must hold as many taps as the
// last accepted SetFIR call.
void CConverter::UpdateFIR(const double *taps) {
  if (m_bValid) spectrumOfRealTaps(taps, m_nFilterLength);
}

void CConverter::UpdateFIR(const cplx *taps) {
  if (m_bValid) spectrumOfComplexTaps(taps, m_nFilterLength);
}

void CConverter::AddSample(cplx s) {
  if (!m_bValid) return;
  // The write index advances without a check for room, so the caller has to run Calculate before
  // the ring fills up.
  m_pInput[m_nInputWrite] = s;
  m_nInputWrite = (m_nInputWrite + 1) & kMask;
}

void CConverter::AddSamples(const cplx *s, int count) {
  for (int i = 0; i < count; ++i) AddSample(s[i]);
}

void CConverter::copyInputBlock(int m, bool consume) {
  int32_t r = m_nInputRead;
  switch (m_eInput) {
    case SIGNAL_INPUT_REAL: {
      // Real input is packed as doubles into the first half of the block; the other modes use a
      // whole slot per sample. realInput hides the difference.
      double *d = reinterpret_cast<double *>(m_pInBlock);
      for (int k = 0; k < m; ++k, r = (r + 1) & kMask) d[k] = m_pInput[r].re;
      break;
    }
    case SIGNAL_INPUT_COMPLEX:
    case SIGNAL_INPUT_REAL_IN_COMPLEX:
      for (int k = 0; k < m; ++k, r = (r + 1) & kMask) m_pInBlock[k] = m_pInput[r];
      break;
    default:
      break;
  }
  if (consume) m_nInputRead = r;
}

double CConverter::realInput(int k) const {
  if (m_eInput == SIGNAL_INPUT_REAL) return reinterpret_cast<const double *>(m_pInBlock)[k];
  return m_pInBlock[k].re;
}

void CConverter::queueResult(const cplx &v) {
  m_pResult[m_nResultWrite] = v;
  m_nResultWrite = (m_nResultWrite + 1) & kMask;
}

void CConverter::decimateAndQueue(double imSign) {
  const int n = m_nPoints;
  const int D = m_nDecimation;
  const int nd = n / D;
  // Adding the D sections of the spectrum equals keeping every Dth sample in time. With n = 1024
  // and D = 4, bins k, k + 256, k + 512 and k + 768 are summed and a 256-point transform suffices.
  for (int j = 1; j < D; ++j)
    for (int k = 0; k < nd; ++k) {
      m_pWork[k].re += m_pWork[k + j * nd].re;
      m_pWork[k].im += m_pWork[k + j * nd].im;
    }
  m_FFTDec.compute(m_pWork, false);
  // Only n - L + 1 outputs are free of wrap-around. With n = 1024, L = 129 and D = 4 that is 896 /
  // 4 = 224. Output spacing stays even across blocks only if D divides n - L + 1.
  const int count = (n - m_nFilterLength + 1) / D;
  const double dn = (double)n;
  for (int k = 0; k < count; ++k) queueResult(cplx{m_pWork[k].re / dn, imSign * m_pWork[k].im / dn});
}

int CConverter::Calculate() {
  if (!m_bValid) return 0;
  const int m = GetInputSize();
  if (m < 1 || m > m_nPoints) return GetSamplesCount();
  while (GetInputCount() >= m) {
    // The block is copied without consuming it, since PerformConversion decides how far to move
    // and the remainder is needed again as overlap.
    copyInputBlock(m, false);
    const int advance = PerformConversion();
    if (advance <= 0) break;
    m_nInputRead = (m_nInputRead + advance) & kMask;
  }
  return GetSamplesCount();
}

// The mask keeps the difference right after the write index has wrapped. Equal indices mean empty,
// so at most kRingSize - 1 results can wait.
int CConverter::GetSamplesCount() const { return (m_nResultWrite - m_nResultRead) & kMask; }

// Copies without removing; GetSamples builds on it and then advances the read index. Data that
// crosses the ring end takes two copies.
int CConverter::ReadSamples(cplx *out, int max) const {
  const int cnt = max < GetSamplesCount() ? max : GetSamplesCount();
  if (cnt <= 0) return 0;
  const int first = cnt < kRingSize - m_nResultRead ? cnt : kRingSize - m_nResultRead;
  std::memcpy(out, m_pResult + m_nResultRead, sizeof(cplx) * (size_t)first);
  if (cnt > first) std::memcpy(out + first, m_pResult, sizeof(cplx) * (size_t)(cnt - first));
  return cnt;
}

int CConverter::GetSamples(cplx *out, int max) {
  const int cnt = ReadSamples(out, max);
  m_nResultRead = (m_nResultRead + cnt) & kMask;
  return cnt;
}

int CConverter::GetRealSamples(double *out, int max) {
  const int cnt = max < GetSamplesCount() ? max : GetSamplesCount();
  for (int i = 0; i < cnt; ++i) {
    out[i] = m_pResult[m_nResultRead].re;
    m_nResultRead = (m_nResultRead + 1) & kMask;
  }
  return cnt < 0 ? 0 : cnt;
}

int CConverter::GetRealImagSamples(double *re, double *im, int max) {
  const int cnt = max < GetSamplesCount() ? max : GetSamplesCount();
  for (int i = 0; i < cnt; ++i) {
    re[i] = m_pResult[m_nResultRead].re;
    im[i] = m_pResult[m_nResultRead].im;
    m_nResultRead = (m_nResultRead + 1) & kMask;
  }
  return cnt < 0 ? 0 : cnt;
}

// Unsigned arithmetic lets a negative k step back, so -1 makes the last sample read available
// again.
void CConverter::IncRResultIndex(int k) { m_nResultRead = (int32_t)(((uint32_t)m_nResultRead + (uint32_t)k) & kMask); }
void CConverter::IncWResultIndex() { m_nResultWrite = (m_nResultWrite + 1) & kMask; }

// ---------------------------------------------------------------------------------------------
// CDdc

int CDdc::PerformConversion() {
  const int n = m_nPoints;
  const bool complexIn = m_eInput == SIGNAL_INPUT_COMPLEX;
  if (m_lfLOFreq != 0.0) {
    m_Lo.CalcNextBlock(m_pLoBlock, n);
    for (int k = 0; k < n; ++k) {
      const cplx lo = m_pLoBlock[k];
      if (complexIn) {
        const cplx x = m_pInBlock[k];
        m_pWork[k] = cplx{lo.re * x.re - lo.im * x.im, lo.re * x.im + lo.im * x.re};
      } else {
        const double x = realInput(k);
        m_pWork[k] = cplx{lo.re * x, lo.im * x};
      }
    }
  } else {
    for (int k = 0; k < n; ++k) m_pWork[k] = complexIn ? m_pInBlock[k] : cplx{realInput(k), 0.0};
  }
  m_FFT.compute(m_pWork, false);
  for (int k = 0; k < n; ++k) {
    // Conjugating the spectrum lets the same forward transform serve as the inverse. The sign of
    // -1 passed to decimateAndQueue undoes the conjugation, and the valid outputs start at index
    // 0.
    const cplx s = {m_pWork[k].re, -m_pWork[k].im};
    const cplx h = m_pH[k];
    m_pWork[k] = cplx{s.re * h.re - s.im * h.im, s.re * h.im + s.im * h.re};
  }
  decimateAndQueue(-1.0);
  const int advance = n - m_nFilterLength + 1;
  // The oscillator must move by exactly the consumed samples, or the phase would jump at the block
  // border.
  m_Lo.Advance(advance);
  return advance;
}

// ---------------------------------------------------------------------------------------------
// CCorrelator

int CCorrelator::SetFIR(const double *taps, int L, int D) {
  // Repeats the acceptance test of the base class. Without it, a rejected length would conjugate
  // the old spectrum a second time and so undo the first.
  const bool take = m_bValid && L >= 1 && L < m_nPoints && D >= 1 && m_nPoints % D == 0;
  const int r = CConverter::SetFIR(taps, L, D);
  if (take)
    for (int k = 0; k < m_nPoints; ++k) m_pH[k].im = -m_pH[k].im;
  return r;
}

int CCorrelator::PerformConversion() {
  const int n = m_nPoints;
  const bool complexIn = m_eInput == SIGNAL_INPUT_COMPLEX;
  for (int k = 0; k < n; ++k) m_pWork[k] = complexIn ? m_pInBlock[k] : cplx{realInput(k), 0.0};
  m_FFT.compute(m_pWork, false);
  for (int k = 0; k < n; ++k) {
    const cplx s = m_pWork[k];
    const cplx h = m_pH[k];
    m_pWork[k] = cplx{s.re * h.re - s.im * h.im, -(s.re * h.im + s.im * h.re)};
  }
  decimateAndQueue(1.0);
  return n - m_nFilterLength + 1;
}

// ---------------------------------------------------------------------------------------------
// CDdcAdaptive

CDdcAdaptive::CDdcAdaptive(int n) : CDdc(n) {
  m_pTaps = allocZeroed(m_bValid ? (size_t)n : 1);
  if (m_pTaps == nullptr) m_bValid = false;
}

CDdcAdaptive::~CDdcAdaptive() { std::free(m_pTaps); }

void CDdcAdaptive::ClearFilter() {
  if (!m_bValid) return;
  // Taps and spectrum are cleared together, because Calculate updates the taps and derives the
  // next spectrum from them.
  std::memset(m_pTaps, 0, sizeof(cplx) * (size_t)m_nFilterLength);
  std::memset(m_pH, 0, sizeof(cplx) * (size_t)m_nPoints);
}

int CDdcAdaptive::PerformConversion() {
  const int n = m_nPoints;
  const int L = m_nFilterLength;
  m_FFT.compute(m_pInBlock, false);  // X stays in the input block for the update
  for (int k = 0; k < n; ++k) {
    const cplx x = m_pInBlock[k];
    const cplx h = m_pH[k];
    m_pWork[k] = cplx{x.re * h.re - x.im * h.im, -(x.re * h.im + x.im * h.re)};
  }
  m_FFT.compute(m_pWork, false);
  const double dn = (double)n;
  // Here the valid outputs lie at the end of the block, so the first L are skipped. Copying
  // upwards in place works because the source is always ahead.
  for (int k = 0; k < n - L; ++k) m_pWork[k] = cplx{m_pWork[k + L].re / dn, -m_pWork[k + L].im / dn};
  return n - L;
}

int CDdcAdaptive::Calculate() {
  if (!m_bValid) return 0;
  const int n = m_nPoints;
  while (GetInputCount() >= n) {
    // The start is kept because copyInputBlock moves the read index by a whole block, while the
    // reference samples and the final advance count from r.
    const int32_t r = m_nInputRead;
    copyInputBlock(n, true);
    if (m_eInput != SIGNAL_INPUT_COMPLEX) {
      // Real samples become complex ones with imaginary part 0 (backwards: packed doubles).
      for (int k = n - 1; k >= 0; --k) m_pInBlock[k] = cplx{realInput(k), 0.0};
    }
    double P = 0.0;
    for (int k = 0; k < n; ++k) P += m_pInBlock[k].re * m_pInBlock[k].re + m_pInBlock[k].im * m_pInBlock[k].im;
    const double Pmean = P / n;
    const int c = PerformConversion();
    for (int k = 0; k < c; ++k) {
      // The reference is the input itself, shifted by m_nDelay. The queued result is the
      // prediction error, not the filter output.
      const cplx d = m_pInput[(r + m_nDelay + k) & kMask];
      const cplx e = {d.re - m_pWork[k].re, d.im - m_pWork[k].im};
      m_pWork[k] = e;
      queueResult(e);
    }
    for (int k = c; k < n; ++k) m_pWork[k] = cplx{0.0, 0.0};
    m_FFT.compute(m_pWork, false);
    for (int k = 0; k < n; ++k) {
      // conjugate(conjugate(E) x X) = E x conjugate(X)
      const cplx e = {m_pWork[k].re, -m_pWork[k].im};
      const cplx x = m_pInBlock[k];
      m_pWork[k] = cplx{e.re * x.re - e.im * x.im, -(e.re * x.im + e.im * x.re)};
    }
    m_FFT.compute(m_pWork, false);
    // A silent block carries no information for the update (and would divide by zero).
    if (Pmean > 0.0 && c > 0) {
      // Dividing by mean power and by the c errors makes the step independent of signal level and
      // block size; n cancels the gain of the unscaled transforms.
      const double f = m_lfMu / (Pmean * c * n);
      for (int j = 0; j < m_nFilterLength; ++j) {
        // Output k weights sample L + k - j with tap j, so the correlation for that tap is found
        // at index L - j.
        m_pTaps[j].re += m_pWork[m_nFilterLength - j].re * f;
        m_pTaps[j].im += m_pWork[m_nFilterLength - j].im * f;
      }
    }
    // Rebuilding the spectrum from the L taps with zero padding keeps the filter at its length, so
    // the next block has no wrap-around.
    spectrumOfComplexTaps(m_pTaps, m_nFilterLength);
    // Normally only the c new samples are consumed. If there were none, a whole block is skipped
    // so that the loop still ends.
    m_nInputRead = (r + (c > 0 ? c : n)) & kMask;
  }
  return GetSamplesCount();
}
