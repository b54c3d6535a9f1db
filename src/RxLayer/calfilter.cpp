/*
 * Measures the IF filter's response for one filter record after another and turns each into
 * equaliser taps. StartCalibrate saves the user's settings, looks for a quiet frequency, switches
 * the comb on and requests a capture; from then on Dispatcher drives the run, checking and
 * evaluating each arriving capture before it moves to the next record. m_lIndex is the shared run
 * state: zero or above means a run is active. Once settings have been saved, a run has to end in
 * EndCalibrate, directly or through Fail, because that is where they are restored.
 */
#include "RxLayer/calfilter.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "DrvInterface/hwdrv.h"
#include "Misc/FFT.h"
#include "Misc/MMSE.h"
#include "OSLayer/timesrv.h"
#include "Streams/ifpanorama.h"
#include "RxLayer/bwconv.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxapply.h"
#include "database/container/datacontainer.h"

using rxapply::Both;
using PI = CParameterInterface;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Work arrays of one evaluation, freed together.
struct CWork {
  // Zeroed on allocation: Evaluate fills some arrays only in part and counts on zeros in the rest.
  // Null when memory runs out, so p is tested before use.
  cplx* p = nullptr;
  explicit CWork(size_t n) : p(new (std::nothrow) cplx[n]()) {}
  ~CWork() { delete[] p; }
  CWork(const CWork&) = delete;
  CWork& operator=(const CWork&) = delete;
};

// Equal peaks keep the earlier index, and an empty array gives 0.
int32_t ArgMax(const cplx* v, int32_t n) {
  int32_t best = 0;
  double m = -1.0;
  for (int32_t i = 0; i < n; ++i) {
    const double a = CComplex(v[i]).Abs();
    if (a > m) {
      m = a;
      best = i;
    }
  }
  return best;
}

// Works in place, so a caller that still needs its input copies it first. When the FFT cannot be
// set up for n, v is left as it was.
bool Transform(cplx* v, int32_t n, bool inverse) {
  CFFT fft;
  if (fft.Init(n) != 0) return false;
  fft.compute(v, inverse);
  return true;
}

// Gives 0 without a converter; CalcScaling then looks at the centre bin alone.
long BwHz(CBwConv* conv, long index) {
  if (conv == nullptr) return 0;
  CError e;
  return conv->ConvBw2BwVal(index, e);
}

}  // namespace

CCalFilter::~CCalFilter() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  StopDeadline();
  // The panorama was given a pointer to the capture buffer, so the client is cancelled before the
  // buffer is freed.
  if (m_pIFPan != nullptr) m_pIFPan->CancelClient(this);
  FreeCapture();
}

void CCalFilter::FreeCapture() {
  std::free(m_pCapture);
  m_pCapture = nullptr;
  m_ulCaptureCount = 0;
}

// ---- settings ---------------------------------------------------------------------------------

void CCalFilter::PreCalFilter() {
  CDataContainer& dc = *m_pDataContainer;
  // Shared by three getters: each switch has to be copied before the next call overwrites it.
  bool on = false;
  m_ulFrequency = dc.getFrequency();
  m_lLevelIndicator = dc.getLevelIndicator();
  m_lGainToggle = dc.getGainToggle();
  m_lDemodulation = dc.getDemodulation();
  m_lBandwidth = dc.getBandwidth();
  m_lThresholdToggle = dc.getThresholdToggle();
  m_lAtt = dc.getAtt(&on);
  m_lAttSwitch = on ? 1 : 0;
  // Read from the receiver, not from the container; without a receiver 1 is kept.
  m_lCorToggle = m_pReceiver != nullptr ? m_pReceiver->GetCorEnabled() : 1;
  m_lIfPanSpan = dc.getIfPanFreqLimits();
  m_lMeasureTime = dc.getGlobalMeasureTime(&on);
  m_sMeasureTimeSwitch = on ? 1 : 0;
  m_sMeasureMode = dc.getMeasMode();
  m_sRfMode = dc.getRfMode();
  m_sIFMode = dc.getIFMode();
  m_sPrefilterMode = dc.getIFPrefilterMode(&on);
  m_lPrefilterSwitch = on ? 1 : 0;
}

// Needs a PreCalFilter before it: otherwise the members still hold their initial values, or those
// of an earlier run, and would replace the user's settings.
void CCalFilter::PostCalFilter() {
  CReceiverMon* rx = m_pReceiver;
  CDataContainer* dc = m_pDataContainer;
  Both<uint32_t>(rx, dc, &PI::setFrequency, m_ulFrequency);
  Both<int16_t>(rx, dc, &PI::setLevelIndicator, int16_t(m_lLevelIndicator));
  Both<int16_t>(rx, dc, &PI::setGainToggle, int16_t(m_lGainToggle));
  Both<int16_t>(rx, dc, &PI::setDemodulation, int16_t(m_lDemodulation));
  Both<int16_t>(rx, dc, &PI::setBandwidth, int16_t(m_lBandwidth));
  Both<int16_t>(rx, dc, &PI::setThresholdToggle, int16_t(m_lThresholdToggle));
  Both<int16_t, bool>(rx, dc, &PI::setAtt, int16_t(m_lAtt), m_lAttSwitch != 0);
  if (rx != nullptr) rx->setCORToggle(int16_t(m_lCorToggle));
  Both<int32_t, bool>(rx, dc, &PI::setGlobalMeasureTime, m_lMeasureTime, m_sMeasureTimeSwitch != 0);
  Both<int16_t>(rx, dc, &PI::setMeasMode, m_sMeasureMode);
  Both<int16_t>(rx, dc, &PI::setRfMode, m_sRfMode);
  Both<int16_t>(rx, dc, &PI::setIFMode, m_sIFMode);
  Both<int32_t>(rx, dc, &PI::setIfPanFreqLimits, m_lIfPanSpan);
  Both<int16_t, bool>(rx, dc, &PI::setIFPrefilterMode, m_sPrefilterMode, m_lPrefilterSwitch != 0);
  if (dc != nullptr) dc->tick(true);
}

// A freq of 0 keeps the present frequency, and -1 keeps the present bandwidth or span. The zero is
// how later records stay on the test frequency that StartCalibrate found.
void CCalFilter::SetCalParameters(uint64_t freq, int16_t bw, int16_t ifPanBw) {
  CReceiverMon* rx = m_pReceiver;
  CDataContainer* dc = m_pDataContainer;
  if (freq != 0) Both<uint32_t>(rx, dc, &PI::setFrequency, uint32_t(freq));
  bool on = false;
  // Only the switch goes off; the time itself is written back unchanged.
  const int32_t t = dc->getGlobalMeasureTime(&on);
  Both<int32_t, bool>(rx, dc, &PI::setGlobalMeasureTime, t, false);
  if (bw != -1 && pBwConvIF != nullptr) {
    CError e;
    // The index goes to Hz and back, so the one applied is what the converter finds for that
    // bandwidth.
    const long idx = pBwConvIF->ConvBwVal2Bw(pBwConvIF->ConvBw2BwVal(bw, e), e);
    Both<int16_t>(rx, dc, &PI::setBandwidth, int16_t(idx));
  }
  if (ifPanBw != -1 && pBwConvIFPan != nullptr)
    Both<int32_t>(rx, dc, &PI::setIfPanFreqLimits, int32_t(BwHz(pBwConvIFPan, ifPanBw)));
  // The same fixed values for each record, whatever the user had chosen. A setting added here also
  // has to be saved in PreCalFilter and restored in PostCalFilter.
  Both<int16_t>(rx, dc, &PI::setMeasMode, 0);
  Both<int16_t>(rx, dc, &PI::setLevelIndicator, 1);
  Both<int16_t>(rx, dc, &PI::setDemodulation, 1);
  Both<int16_t>(rx, dc, &PI::setGainToggle, 0);
  Both<int16_t>(rx, dc, &PI::setThresholdToggle, 0);
  if (rx != nullptr) rx->setCORToggle(0);
  Both<int16_t>(rx, dc, &PI::setRfMode, 0);
  Both<int16_t>(rx, dc, &PI::setIFMode, 0);
  Both<int16_t, bool>(rx, dc, &PI::setAtt, 0, true);
  Both<int16_t, bool>(rx, dc, &PI::setIFPrefilterMode, 0, false);
}

// ---- the procedure ----------------------------------------------------------------------------

void CCalFilter::Measure() {
  // The level is not returned. TestLevel reads it from the driver, so a Measure has to follow a
  // change of settings before TestLevel can reflect it.
  if (m_pDataContainer != nullptr) m_pDataContainer->tick(true);
  if (m_pHwDrv != nullptr) m_pHwDrv->MeasureLevelRaw(nullptr);
}

// Without a driver, 2000 lies above both kAntennaLimit (401) and kCombHigh (900), so a run ends
// with an error instead of waiting for a capture.
long CCalFilter::TestLevel() { return m_pHwDrv != nullptr ? m_pHwDrv->GetTestLevel() : 2000; }

// Does the bookkeeping and the buffer; callers load the equaliser and the settings afterwards.
// m_lIndex is set before anything can fail, so after a false return IsRunning is already true and
// the caller has to reset it.
bool CCalFilter::Prepare(int32_t index) {
  m_lIndex = index;
  m_lRetries = 0;
  m_pCurrent = m_apRecords[index];
  FreeCapture();
  // Multiplied in 64 bits so that the product is checked before it is narrowed. A period of 64
  // samples needs 64000 entries; from 67109 samples on, the limit is exceeded.
  const uint64_t count = uint64_t(kPeriods) * uint64_t(m_pCurrent->GetLength());
  if (count == 0 || count > 0x4000000u) return false;
  m_pCapture = static_cast<cplx*>(std::calloc(size_t(count), sizeof(cplx)));
  if (m_pCapture == nullptr) return false;
  m_ulCaptureCount = uint32_t(count);
  return true;
}

CError CCalFilter::RequestCapture() {
  // Relies on a Measure made with the comb on. Both limits are inclusive: 600 and 900 pass, 599
  // does not.
  const long level = TestLevel();
  if (level < kCombLow || level > kCombHigh) return CError(E_HARDWARE_ERROR, C_SENSITIVITY, 0);
  if (m_pIFPan == nullptr || m_pIFPan->SetClient(this, m_pCapture, m_ulCaptureCount, 1, false, 2) != 0)
    return CError(E_SETTINGS_CONFLICT, 0, 0);
  // The previous capture's timer has to go first, since m_ulDeadline has room for one handle. If
  // no new timer can be had, the capture still runs, without a deadline.
  StopDeadline();
  if (pTimeServer != nullptr &&
      pTimeServer->RequestTmo(&m_ulDeadline, kCaptureDeadlineUs, CTimeSrv::ONESHOT, this, kSigDeadline) == 0)
    m_bDeadline = true;
  return CError();
}

long CCalFilter::StartCalibrate(CError* err) {
  m_lIndex = -1;
  int32_t first = -1;
  for (int32_t i = 0; i < kRecords && first < 0; ++i)
    if (m_apRecords[i] != nullptr) first = i;
  if (first < 0 || m_pDataContainer == nullptr) return 0;
  if (!Prepare(first)) {
    // Nothing has been changed yet.
    m_lIndex = -1;
    m_pCurrent = nullptr;
    *err = CError(E_HARDWARE_ERROR, 0, 0);
    return 1;
  }
  // From here on the receiver is changed, so a failure has to pass through EndCalibrate.
  CDataContainer& dc = *m_pDataContainer;
  dc.setStateRxState(RX_TEST, m_pReceiver);
  PreCalFilter();
  // First tap 1, the others default: the signal passes unaltered, so the capture shows the bare
  // filter and not the effect of taps from an earlier calibration.
  CComplex identity[6] = {CComplex(1.0)};
  if (m_pHwDrv != nullptr) m_pHwDrv->SetEqualizer(m_pCurrent->GetBw(), identity, 6, 0.0);
  SetCalParameters(0, m_pCurrent->GetBw(), m_pCurrent->GetIFPan());
  uint64_t f = 0;
  // Tries 500, 510 and so on up to 590 MHz and stops at the first level below 401. The comb is
  // switched on only afterwards, because its own level of 600 to 900 would fail this test at every
  // frequency.
  for (int i = 0; i < kTestTries && f == 0; ++i) {
    const uint32_t hz = kFirstTestHz + uint32_t(i) * kTestStepHz;
    Both<uint32_t>(m_pReceiver, m_pDataContainer, &PI::setFrequency, hz);
    Measure();
    if (TestLevel() < kAntennaLimit) f = hz;
  }
  if (f == 0) {
    *err = CError(E_HARDWARE_ERROR, C_ANT_TOO_STRONG, 0);
  } else {
    if (m_pHwDrv != nullptr) m_pHwDrv->TestGeneratorComb();
    SetCalParameters(f, m_pCurrent->GetBw(), m_pCurrent->GetIFPan());
    Measure();
    *err = RequestCapture();
  }
  // Errors found here go back through err; Fail is for those that turn up after this call has
  // returned.
  if (err->IsError()) EndCalibrate();
  return 1;
}

// Used after success and failure alike. The client is cancelled before its buffer is freed, and
// the generator is off before the user's settings return. Clearing m_lIndex makes late signals
// harmless to the next run's state.
void CCalFilter::EndCalibrate() {
  StopDeadline();
  if (m_pIFPan != nullptr) m_pIFPan->CancelClient(this);
  FreeCapture();
  if (m_pHwDrv != nullptr) m_pHwDrv->TestGeneratorOff();
  PostCalFilter();
  if (m_pDataContainer != nullptr) m_pDataContainer->setStateRxState(RX_STATIC, m_pReceiver);
  m_lIndex = -1;
  m_pCurrent = nullptr;
}

// No caller is waiting any more at this point, so the error is reported through the container.
void CCalFilter::Fail(const CError& err) {
  if (m_pDataContainer != nullptr) m_pDataContainer->setError(err, m_pReceiver, nullptr);
  EndCalibrate();
}

void CCalFilter::StopDeadline() {
  // The handle keeps its old value after a cancel; m_bDeadline alone tells whether it is live.
  if (m_bDeadline && pTimeServer != nullptr) pTimeServer->CancelTmo(m_ulDeadline);
  m_bDeadline = false;
}

// Goes upward from the current slot and skips empty ones; -1 means the run is complete.
int32_t CCalFilter::GetNextImpulseResponse() {
  for (int32_t i = m_lIndex + 1; i < kRecords; ++i)
    if (m_apRecords[i] != nullptr) return i;
  return -1;
}

long CCalFilter::Dispatcher(CSignal* sig) {
  const SIGNAL_ROOT_TYPE root = sig->GetSigNoRoot();
  if (root == kSigDeadline) {
    // A deadline of an earlier capture is stale.
    if (m_bDeadline && static_cast<CTimeSrvSignal*>(sig)->m_nHandle == m_ulDeadline) {
      m_bDeadline = false;
      if (IsRunning()) Fail(CError(E_HARDWARE_ERROR, 0, 0));
    }
    return CSignalHandler::Dispatcher(sig);
  }
  if (root != kSigIFPanClientSignal) return 0;
  // An answer of either kind ends the wait, a failed one included.
  StopDeadline();
  // A signal already under way when the run ended finds no active record and is merely passed on.
  if (!IsRunning() || m_pCapture == nullptr) return CSignalHandler::Dispatcher(sig);
  if (static_cast<CIFPanClientSignal*>(sig)->m_lFailed != 0) {
    Fail(CError(E_HARDWARE_ERROR, 0, 0));
    return CSignalHandler::Dispatcher(sig);
  }
  // Has to come before Evaluate, which overwrites the first period of the buffer. With
  // kCaptureRetries at 3, a record gets up to four captures; Prepare resets the count.
  if (!CaptureContiguous()) {
    // Taps from such a capture would distort the passband instead of flattening it.
    const CError err = ++m_lRetries <= kCaptureRetries ? RequestCapture() : CError(E_HARDWARE_ERROR, 0, 0);
    if (err.IsError()) Fail(err);
    return CSignalHandler::Dispatcher(sig);
  }
  // One failed design ends the whole run. Records finished earlier keep their new taps, because
  // Evaluate stores each set at once.
  if (!Evaluate()) {
    Fail(CError(E_HARDWARE_ERROR, 0, 0));
    return CSignalHandler::Dispatcher(sig);
  }
  const int32_t next = GetNextImpulseResponse();
  if (next < 0) {
    EndCalibrate();
    return CSignalHandler::Dispatcher(sig);
  }
  if (!Prepare(next)) {
    Fail(CError(E_HARDWARE_ERROR, 0, 0));
    return CSignalHandler::Dispatcher(sig);
  }
  CComplex identity[6] = {CComplex(1.0)};
  if (m_pHwDrv != nullptr) m_pHwDrv->SetEqualizer(m_pCurrent->GetBw(), identity, 6, 0.0);
  SetCalParameters(0, m_pCurrent->GetBw(), m_pCurrent->GetIFPan());
  Measure();
  const CError err = RequestCapture();
  if (err.IsError()) Fail(err);
  return CSignalHandler::Dispatcher(sig);
}

// ---- evaluation -------------------------------------------------------------------------------

// Neighbouring periods of the comb differ only by noise; across a gap of other than whole periods
// they differ about as much as they hold.
bool CCalFilter::CaptureContiguous() const {
  const int32_t L = m_pCurrent != nullptr ? m_pCurrent->GetLength() : 0;
  if (L <= 0 || m_pCapture == nullptr || uint64_t(L) * kPeriods > m_ulCaptureCount) return true;
  const cplx* x = m_pCapture;
  double energy = 0.0;
  for (uint32_t i = 0; i < uint32_t(L) * kPeriods; ++i) energy += x[i].re * x[i].re + x[i].im * x[i].im;
  // A quarter of the mean energy of one period: a total of 4000 over 1000 periods gives a limit of
  // 1. Being relative, it holds at any signal level. An all-zero capture passes here and is turned
  // down by the zero sum in Evaluate.
  const double limit = 0.25 * energy / kPeriods;
  for (int32_t k = 1; k < kPeriods; ++k) {
    double d = 0.0;
    for (int32_t i = 0; i < L; ++i) {
      const cplx& a = x[i + k * L];
      const cplx& b = x[i + (k - 1) * L];
      d += (a.re - b.re) * (a.re - b.re) + (a.im - b.im) * (a.im - b.im);
    }
    if (d > limit) return false;
  }
  return true;
}

bool CCalFilter::Evaluate() {
  // Set first so that every early return leaves it set; it is cleared once the new taps are in
  // place.
  m_bDesignFailed = true;
  const CImpulseResponse& rec = *m_pCurrent;
  const int32_t L = rec.GetLength(), M = rec.GetLenPow2(), T = rec.GetEqualizerLen();
  const cplx* y = rec.GetImpulse();
  if (L <= 0 || M < L || T <= 0 || T > 6 || y == nullptr || rec.GetDecimation() <= 0) return false;
  const double fsOut = double(rec.GetInputSamplingrate()) / rec.GetDecimation();
  cplx* x = m_pCapture;

  // The comb repeats every L samples: average coherently, then normalise to unit sum.
  for (int32_t i = 0; i < L; ++i) {
    CComplex s;
    // Safe in place: the sum for i is complete before x[i] is overwritten, and later sums do not
    // read that entry. Dividing by kPeriods is unnecessary, since normalising to unit sum cancels
    // any common factor.
    for (int32_t k = 0; k < kPeriods; ++k) s += x[i + k * L];
    x[i] = s;
  }
  CComplex sum;
  for (int32_t i = 0; i < L; ++i) sum += x[i];
  if (sum.Abs() == 0.0) return false;
  CWork h{size_t(M)}, a{size_t(16 * M)}, H{size_t(M)}, taps{size_t(M)}, E{size_t(M)};
  if (!h.p || !a.p || !H.p || !taps.p || !E.p) return false;
  for (int32_t i = 0; i < L; ++i) h.p[i] = CComplex(x[i]) / sum;

  // Peak at 16-fold time resolution.
  const int32_t N = 16 * M;
  // Every sixteenth entry is a sample and the rest stay zero, which repeats the spectrum sixteen
  // times. Clearing all but the lowest copy and transforming back gives the curve between the
  // samples.
  for (int32_t i = 0; i < M; ++i) a.p[16 * i] = h.p[i];
  if (!Transform(a.p, N, false)) return false;
  for (int32_t k = M / 2; k <= N - M / 2; ++k) a.p[k] = cplx{0.0, 0.0};
  if (!Transform(a.p, N, true)) return false;
  const int32_t p = ArgMax(a.p, N);

  // Move the peak to sample M/2.
  for (int32_t i = 0; i < M; ++i) H.p[i] = h.p[i];
  if (!Transform(H.p, M, false)) return false;
  // With M = 64 and p = 404 the peak lies at 25.25 samples, so the shift is 25.25 - 32 = -6.75
  // samples, spread over the bins as a linear phase.
  const double theta = kTwoPi * (p / 16.0 - M / 2.0) / M;
  // k has to be signed: for a fractional shift, numbering the upper bins M/2 to M-1 instead of
  // -M/2 to -1 would give them a different phase.
  for (int32_t k = -M / 2; k < M / 2; ++k) {
    cplx& b = H.p[k < 0 ? M + k : k];
    b = CComplex(b) * CComplex(std::cos(theta * k), std::sin(theta * k));
  }
  for (int32_t i = 0; i < M; ++i) h.p[i] = H.p[i];
  if (!Transform(h.p, M, true)) return false;
  const int32_t q = ArgMax(h.p, M), r = ArgMax(y, L);

  // A failed or singular design keeps the taps that were there.
  if (fir_mmse(h.p, uint32_t(M), q, y, uint32_t(L), r, taps.p, uint32_t(T), 1) != MMSE_OK) return false;
  for (int32_t i = 0; i < T; ++i)
    if (!CComplex(taps.p[i]).IsFinite()) return false;

  // Group delay and the equalised spectrum.
  cplx* G = taps.p;
  if (!Transform(G, M, false)) return false;
  // The phase step from bin 0 to bin 1 gives the delay at band centre. A single tap at index 2
  // with M = 64 turns the phase by -2π·2/64, which comes out as 2/fsOut.
  const CComplex z = CComplex(G[1]) * CComplex(G[0]).Conj();
  const double delay = -std::atan2(z.im, z.re) * M / (kTwoPi * fsOut);
  for (int32_t i = 0; i < M; ++i) E.p[i] = h.p[i];
  if (!Transform(E.p, M, false)) return false;
  for (int32_t k = 0; k < M; ++k) E.p[k] = CComplex(G[k]) * CComplex(E.p[k]);
  const double scale = CalcScaling(E.p, M, BwHz(pBwConvIF, rec.GetBw()), long(fsOut));
  // The negated comparison also rejects NaN.
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  // The taps again, from the spectrum (G holds their transform now).
  if (!Transform(G, M, true)) return false;
  // Dividing by scale brings the equalised passband to a gain around 1.
  for (int32_t i = 0; i < T; ++i) m_pTaps[i] = CComplex(G[i]) * (1.0 / scale);
  m_lfGroupDelay = delay;
  m_bDesignFailed = false;
  StoreData(rec.GetBw(), T);
  return true;
}

double CCalFilter::CalcGroupDelay(const CComplex* taps, int32_t count, int16_t index) {
  const CImpulseResponse* rec = GetRecord(index);
  if (rec == nullptr || taps == nullptr || count <= 0 || rec->GetDecimation() <= 0) return 0.0;
  // The next power of two, times four: 6 taps give 8, then 32 points. The finer bins keep the
  // phase step small; a lone tap at index 5 turns it by about 56 degrees, well clear of the wrap
  // at 180. The record supplies only the output rate.
  int32_t n = 1;
  while (n < count) n <<= 1;
  n *= 4;
  CWork G{size_t(n)};
  if (G.p == nullptr) return 0.0;
  for (int32_t i = 0; i < count; ++i) G.p[i] = taps[i];
  if (!Transform(G.p, n, false)) return 0.0;
  const CComplex z = CComplex(G.p[1]) * CComplex(G.p[0]).Conj();
  const double fsOut = double(rec->GetInputSamplingrate()) / rec->GetDecimation();
  return -std::atan2(z.im, z.re) * n / (kTwoPi * fsOut);
}

// ---- this receiver ----------------------------------------------------------------------------

const CCalFilterKZ720::FilterRow CCalFilterKZ720::m_Filters[1] = {
    {23, 23, 13, kTaps, &WDDCConf_10MHz_76p8MHz, &fs1_10MHz_76p8MHz},
};

CCalFilterKZ720::~CCalFilterKZ720() {
  // The records belong to this class. The base destructor runs afterwards and touches the timer,
  // the client and the buffer, but no record.
  for (CImpulseResponse*& r : m_apRecords) {
    delete r;
    r = nullptr;
  }
}

void CCalFilterKZ720::RegisterCallback(uint32_t pid) {
  for (const FilterRow& row : m_Filters) {
    // A filled slot is left alone, so a repeated call neither leaks nor replaces a record.
    if (row.slot < 0 || row.slot >= kRecords || m_apRecords[row.slot] != nullptr) continue;
    auto* r = new (std::nothrow) CImpulseResponseWDDC(row.bw, row.ifPanBw, 100000, row.taps);
    if (r == nullptr) continue;
    r->CalcImpResponse(row.conf, *row.inputRate);
    m_apRecords[row.slot] = r;
  }
  // Comes last, so that the records exist before the handler is registered.
  CCalFilter::RegisterCallback(pid);
}

double CCalFilterKZ720::CalcScaling(const cplx* E, int32_t M, long bandwidth, long rate) {
  if (E == nullptr || M <= 0 || rate <= 0) return 0.0;
  // Half the bandwidth in bins, rounded: M = 64, 10 MHz and a rate of 12.8 MHz give 25. Bins 1 to
  // 24 are then examined on both sides of the centre, the negative ones at M - k.
  const long K = long(double(M) * double(bandwidth) * 0.5 / double(rate) + 0.5);
  double lo = CComplex(E[0]).Abs(), hi = lo;
  if (K <= 1) return lo;
  for (long k = 1; k < K && k < M; ++k)
    for (const double v : {CComplex(E[k]).Abs(), CComplex(E[M - k]).Abs()}) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  // The geometric mean puts the extremes equally far from 1 in dB: 0.5 and 2 give 1. A zero in the
  // band gives 0, which Evaluate rejects.
  return std::sqrt(lo * hi);
}

void CCalFilterKZ720::StoreData(long bw, long taps) {
  if (m_pDataContainer == nullptr) return;
  // The DSP gets the taps only while the filter state is on; the container gets them in either
  // case, padded to six entries.
  if (m_pDataContainer->getCalFilterState() != 0 && m_pHwDrv != nullptr)
    m_pHwDrv->SetEqualizer(bw, m_aTaps, taps, 0.0);
  CComplexes<6> v;
  for (unsigned i = 0; i < 6; ++i) v[i] = i < unsigned(taps) ? m_aTaps[i] : CComplex();
  m_pDataContainer->setCalFilterData(v, int16_t(bw), m_pReceiver);
}
