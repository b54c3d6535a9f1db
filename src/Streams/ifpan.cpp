/*
 * Takes the DSP's level spectra, corrects them by the receiver gain, puts them out as a trace and
 * keeps the latest one for the searches. The searches work on a spectrum passed in or, without a
 * usable choice, report kNoResult. CalcIndex and CalcFrequency convert between points and offsets
 * from the centre in Hz, and levels are in 0.1 dB while thresholds are in whole dB.
 */
#include "Streams/ifpan.h"

#include "DrvInterface/hwdrv.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

namespace {

// Nearest integer of num / den (den > 0), halves away from zero.
int64_t RoundDiv(int64_t num, int64_t den) {
  // Integer division truncates towards zero, so negative values are rounded by magnitude: -237 /
  // 10 gives -((237 + 5) / 10) = -24.
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

}  // namespace

CIFPanBase::~CIFPanBase() {
  // At program end the kernel has taken its buffers back already.
  if (os::running()) delete m_pSpectrum;
}

bool CIFPanBase::Usable(const CFFTSignal* s) {
  return s && s->m_nCount >= 2 && s->m_nCount <= CFFTSignal::kValues && s->m_nReserved > 0;
}

CFFTSignal* CIFPanBase::Pick(CFFTSignal* s) const {
  CFFTSignal* p = s ? s : m_pSpectrum;
  return Usable(p) ? p : nullptr;
}

int32_t CIFPanBase::CalcIndex(const CFFTSignal* s, int32_t offset) {
  const int64_t n1 = Points(s) - 1;
  // The centre point is (n - 1) / 2. With 1001 points over 10000 Hz, an offset of 2500 Hz gives
  // 250 + 500 = point 750. The product needs 64 bits.
  int64_t i = RoundDiv(int64_t(offset) * n1, int64_t(Span(s))) + n1 / 2;
  if (i < 0) i = 0;
  if (i > n1) i = n1;
  return int32_t(i);
}

int32_t CIFPanBase::CalcFrequency(const CFFTSignal* s, int32_t i) {
  const int64_t n1 = Points(s) - 1;
  return int32_t((int64_t(i) - n1 / 2) * int64_t(Span(s)) / n1);
}

int32_t CIFPanBase::GetAbsoluteMaximumFreq(CFFTSignal* s) {
  CFFTSignal* p = Pick(s);
  return p ? GetAbsoluteMaximumFreq(p, 0, Points(p) - 1) : kNoResult;
}

int32_t CIFPanBase::GetAbsoluteMaximumFreq(CFFTSignal* s, int32_t from, int32_t to) {
  CFFTSignal* p = Pick(s);
  if (!p) return kNoResult;
  const int32_t last = Points(p) - 1;
  auto clampI = [last](int32_t i) { return i < 0 ? 0 : i > last ? last : i; };
  from = clampI(from);
  to = clampI(to);
  // The first of equal maxima in scan direction wins; the plateau extends the other way round.
  const int32_t step = from < to ? 1 : -1;
  int32_t m = from;
  for (int32_t i = from;; i += step) {
    if (Level(p, i) > Level(p, m)) m = i;
    if (i == to) break;
  }
  // No point in the range lies above m, so the plateau consists of equal levels. The result is the
  // middle between its two ends.
  int32_t e = m;
  while (e != to && Level(p, e + step) >= Level(p, m)) e += step;
  return int32_t((int64_t(CalcFrequency(p, m)) + CalcFrequency(p, e)) / 2);
}

int32_t CIFPanBase::NextMaximum(int32_t threshold, int32_t f, CFFTSignal* s, int32_t step) {
  CFFTSignal* p = Pick(s);
  if (!p) return kNoResult;
  // A threshold of 20 dB gives t = 200. A signal is left below 193 and the next one starts at 207,
  // so ripple around the threshold is not taken for a new signal.
  const int32_t n = Points(p), t = threshold * 10, hyst = 7;
  auto out = [n](int32_t i) { return i < 0 || i >= n; };
  int32_t i = CalcIndex(p, f);
  while (Level(p, i) >= t - hyst)   // leave the signal at f
    if (out(i += step)) return kNoResult;
  while (Level(p, i) < t + hyst)    // find the next one
    if (out(i += step)) return kNoResult;
  int32_t m = i;
  // The peak search ends at the first level below t or at the spectrum's edge, so a signal cut off
  // by the edge still gives a result.
  for (int32_t j = i; !out(j); j += step) {
    if (Level(p, j) > Level(p, m)) m = j;
    if (Level(p, j) < t) break;
  }
  int32_t e = m;
  while (!out(e + step) && Level(p, e + step) == Level(p, m)) e += step;
  return int32_t((int64_t(CalcFrequency(p, m)) + CalcFrequency(p, e)) / 2);
}

int32_t CIFPanBase::GetNextLeftMaximumFreq(int32_t threshold, int32_t f, CFFTSignal* s) {
  return NextMaximum(threshold, f, s, -1);
}

int32_t CIFPanBase::GetNextRightMaximumFreq(int32_t threshold, int32_t f, CFFTSignal* s) {
  return NextMaximum(threshold, f, s, 1);
}

int32_t CIFPanBase::GetAbsoluteLeftMaximumFreq(int32_t f, CFFTSignal* s) {
  return GetNextLeftMaximumFreq(CalcThreshold(s), f, s);
}

int32_t CIFPanBase::GetAbsoluteRightMaximumFreq(int32_t f, CFFTSignal* s) {
  return GetNextRightMaximumFreq(CalcThreshold(s), f, s);
}

int32_t CIFPanBase::CalcThreshold(CFFTSignal* s) {
  CFFTSignal* p = Pick(s);
  if (!p) return -60;
  for (uint16_t& h : m_aHistogram) h = 0;
  const int32_t n = Points(p);
  for (int32_t i = 0; i < n; ++i) {
    // Bin 0 stands for -60 dB: a level of -237 rounds to -24 dB and is counted in bin 36. Levels
    // outside the range go into the end bins.
    int64_t bin = RoundDiv(Level(p, i), 10) + 60;
    if (bin < 0) bin = 0;
    if (bin >= kBins) bin = kBins - 1;
    ++m_aHistogram[bin];
  }
  const int32_t half = n * 50 / 100;
  if (m_aHistogram[kBins - 1] > half) return 149;
  int32_t sum = 0, b = kBins - 1;
  for (; b >= 0; --b) {
    sum += m_aHistogram[b];
    if (sum > half) break;
  }
  // The loop stops at the bin that holds the median, counted from the top. Subtracting 50 instead
  // of 60 adds the 10 dB: bin 36 is -24 dB and gives -14.
  return b - 50;
}

// ---- CIFPan -----------------------------------------------------------------------------------

long CIFPan::Dispatcher(CSignal* sig) {
  if (sig->GetSigNoRoot() != kSigDSPSpectrum) return 0;
  auto* s = static_cast<CFFTSignal*>(sig);
  // The DSP reports levels only; the span is the one the IF panorama was set to.
  if (s->m_nReserved == 0 && m_pDataContainer) s->m_nReserved = uint32_t(m_pDataContainer->getIfPanFreqLimits());
  if (!m_lRunning || !Usable(s)) {
    if (m_lRunning) ++m_ulDropped;
    return CSignalHandler::Dispatcher(sig);
  }
  // The gain is corrected before the spectrum is kept, so searches and trace see the same levels.
  IFPan(s);
  // The previous spectrum is given up only now that a usable one replaces it.
  if (m_pSpectrum) CSignalHandler::Dispatcher(m_pSpectrum);
  m_pSpectrum = s;
  return 1;
}

void CIFPan::IFPan(CFFTSignal* s) {
  const long g = m_pHwDrv ? m_pHwDrv->GetReceiverGainForIFPan() : 0;
  const int32_t n = Points(s);
  for (int32_t i = 0; i < n; ++i) s->m_nValues[i] = uint16_t(int16_t(Level(s, i) - g));
  m_lMarkerIndex = CalcIndex(s, m_lDemodOffset);
  if (m_pDataContainer)
    m_pDataContainer->setTraceIFPan(n, reinterpret_cast<int16_t*>(s->m_nValues), Span(s), m_lMarkerIndex,
                                    m_pReceiver);
}

void CIFPan::Start(long p) {
  if (m_lRunning) return;
  if (m_pHwDrv) m_pHwDrv->StartIFPan(this, p);
  m_lRunning = 1;
}

// The latest spectrum stays, so searches still answer from it after the stop.
void CIFPan::Stop() {
  if (!m_lRunning) return;
  if (m_pHwDrv) m_pHwDrv->StopIFPan();
  m_lRunning = 0;
}
