// What the receiver measures at its tuned frequency and how it reacts: the readout elements,
// squelch, COR, automatic attenuation, mute, blanking and AFC. Everything runs in the root
// process, from the measurement tick, the monitoring tick's sub-periods, the AFC time-out and
// setters that re-measure at once. Levels are in 0.1 dB throughout.
#include <cstdlib>

#include "DrvInterface/hwdrv.h"
#include "DrvModule/dsp/dspif.h"
#include "OSLayer/timesrv.h"
#include "RxLayer/bwconv.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

namespace {
// Preset for the outputs of GetModDepth and GetPhaseDev, so a value the driver leaves unwritten
// counts as not read.
constexpr int32_t kNoModDepth = 32767;
constexpr int32_t kNoFreqDev = 0x7FFFFFFF;
constexpr uint32_t kScanSettleUs = 100000;
// The shortest AFC period while the global measure time is on: a time of 5000 becomes 10000.
constexpr uint32_t kMinAfcUs = 10000;

// The display state of a readout. The no-value markers lie outside the elements' limits, so the
// store keeps the last value, which may be another emitter's: a reading the DSP did not give
// shows as not valid.
int16_t Shown(bool bRead) { return bRead ? 2 : 1; }
}  // namespace

// ---- readouts ---------------------------------------------------------------------------------

void CReceiverMon::Measure() {
  CDataContainer& dc = *m_pDataContainer;
  switch (dc.getStateRxState()) {
    // The test level comes from the hardware driver instead of the DSP, and neither squelch nor
    // attenuation is run on it.
    case RX_TEST: {
      if (m_pHwDrv == nullptr) return;
      const long lLevel = m_pHwDrv->GetTestLevel();
      if (lLevel != kNoLevel) dc.setLevel(int16_t(lLevel), this);
      GetOffset();
      return;
    }
    case RX_SCAN: {
      if (dc.getXScanMode() == 3) return;
      // Nothing within the first 100 ms after a retune.
      const uint64_t ullSince = CTimeout::GetTime() - m_SettlePeriod.m_nStart;
      // m_nFreqbase holds clock ticks per microsecond with 32 fractional bits, so the product is
      // shifted back by 32. It is formed in 64 bits because it would overflow 32: at 3 ticks per
      // microsecond the wait is 300000 ticks.
      if (ullSince <= ((uint64_t(kScanSettleUs) * CTimeout::m_nFreqbase) >> 32)) return;
      MeasureAndUpdateSensors(false);
      return;
    }
    case RX_STATIC:
    case RX_SCAN_DWELL: {
      const long lLevel = MeasureAndUpdateSensors(true);
      // The threshold element is in whole dB, so a threshold of 25 is compared as 250. Without a
      // valid level, squelch and COR are not evaluated.
      if (lLevel != kNoLevel) CalculateSquelchCOR(lLevel, long(dc.getThreshold()) * 10, dc.getThresholdToggle());
      return;
    }
    default:
      return;
  }
}

// The level takes the way through the container: GetLevel stores it with its display state and the
// last line reads both back. The result is thus the value the element holds, and kNoLevel tells
// Measure to skip the squelch.
long CReceiverMon::MeasureAndUpdateSensors(bool bAttenuationControl) {
  CDataContainer& dc = *m_pDataContainer;
  GetLevel();
  GetOffset();
  GetModDepth();
  GetFreqDev();
  GetPhaseDev();
  GetBandwidth();
  // Measure passes false while scanning, so those readouts do not move the attenuator.
  if (bAttenuationControl) CalculateAttenuation(false);
  return dc.getLevelValDisplay() == 2 ? long(dc.getLevel()) : kNoLevel;
}

void CReceiverMon::GetLevel() {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  const long lLevel = m_pDrv->GetLevelRaw();
  // The raw level contains the receiver gain, which has to come off: 420 raw at a gain of 170 is
  // stored as 250, that is 25.0 dB.
  if (lLevel != kNoLevel) dc.setLevel(int16_t(lLevel - m_pDrv->GetReceiverGain()), this);
  dc.setLevelValDisplay(Shown(lLevel != kNoLevel), this);
}

void CReceiverMon::GetOffset() {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  const long lOffset = m_pDrv->GetFrequencyOffset();
  if (lOffset != kNoOffset) dc.setTuning(int32_t(lOffset), this);
  dc.setTuningValDisplay(Shown(lOffset != kNoOffset), this);
}

// Instance 0 the value, 1 the negative, 2 the positive peak; the module answers value,
// positive, negative.
void CReceiverMon::GetModDepth() {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  int32_t a = kNoModDepth, b = kNoModDepth, c = kNoModDepth;
  m_pDrv->GetModDepth(&a, &b, &c);
  dc.setConfModDepth(int16_t(a), 0, this);
  dc.setConfModDepth(int16_t(b), 2, this);
  dc.setConfModDepth(int16_t(c), 1, this);
  dc.setConfModDepthDisplay(Shown(a != kNoModDepth), 0, this);
  dc.setConfModDepthDisplay(Shown(b != kNoModDepth), 2, this);
  dc.setConfModDepthDisplay(Shown(c != kNoModDepth), 1, this);
}

void CReceiverMon::GetFreqDev() {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  // With demodulation 3 GetPhaseDev supplies the deviation instead, so the three values are zeroed
  // here and their display goes to 0, not to the 1 of a failed reading.
  if (dc.getDemodulation() == 3) {
    for (int16_t i : {0, 2, 1}) {
      dc.setConfFreqDev(0, i, this);
      dc.setConfFreqDevDisplay(0, i, this);
    }
    return;
  }
  int32_t a = kNoFreqDev, b = kNoFreqDev, c = kNoFreqDev;
  m_pDrv->GetFreqDev(&a, &b, &c);
  dc.setConfFreqDev(a, 0, this);
  dc.setConfFreqDev(b, 2, this);
  dc.setConfFreqDev(c, 1, this);
  dc.setConfFreqDevDisplay(Shown(a != kNoFreqDev), 0, this);
  dc.setConfFreqDevDisplay(Shown(b != kNoFreqDev), 2, this);
  dc.setConfFreqDevDisplay(Shown(c != kNoFreqDev), 1, this);
}

void CReceiverMon::GetPhaseDev() {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  if (dc.getDemodulation() != 3) {
    dc.setConfPhaseDev(0, this);
    dc.setConfPhaseDevDisplay(0, this);
    return;
  }
  int32_t p = kNoModDepth;
  m_pDrv->GetPhaseDev(&p);
  dc.setConfPhaseDev(p, this);
  dc.setConfPhaseDevDisplay(Shown(p != kNoModDepth), this);
}

// The DSP measures the bandwidth only for the IF-panorama evaluation.
void CReceiverMon::GetBandwidth() {
  if (m_pDrv == nullptr || m_pIFPan == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  bool bValid = false;
  int32_t lLevel = 0;
  const long lBw = m_pDrv->GetBandwidth(&bValid, &lLevel);
  lLevel -= int32_t(m_pDrv->GetReceiverGain());
  const bool bFits = BandwidthFits(dc, lBw);
  if (bFits) dc.setConfBwMeasValue(int32_t(lBw), this);
  // A bandwidth inside the limits is stored even when the signal is under the squelch threshold,
  // but is then shown as not valid. With a threshold of 30, a level of 299 invalidates it and 300
  // does not.
  if (!bFits || (dc.getThresholdToggle() == 1 && long(dc.getThreshold()) * 10 > lLevel)) bValid = false;
  dc.setConfBwMeasValueDisplay(bValid ? 2 : 1, this);
}

// Both limits count as fitting. The check is made on the long value, before GetBandwidth narrows
// it to 32 bits.
bool CReceiverMon::BandwidthFits(CDataContainer& dc, long lHz) {
  return lHz >= long(dc.getConfBwMeasValueMin()) && lHz <= long(dc.getConfBwMeasValueMax());
}

// Marks the readouts as not valid and leaves their values, so an old value is not taken for the
// present signal before the next measurement.
void CReceiverMon::ClearReadouts() {
  CDataContainer& dc = *m_pDataContainer;
  dc.setTuningValDisplay(1, this);
  dc.setLevelValDisplay(1, this);
  if (dc.getFStrengthDisplay() != 0) dc.setFStrengthDisplay(1, this);
  for (int16_t i : {0, 2, 1}) dc.setConfFreqDevDisplay(1, i, this);
  dc.setConfPhaseDevDisplay(1, this);
  for (int16_t i : {0, 2, 1}) dc.setConfModDepthDisplay(1, i, this);
  dc.setConfBwMeasValueDisplay(1, this);
}

void CReceiverMon::TriggerMeasurement() {
  if (m_pDrv != nullptr) m_pDrv->TriggerMeasurement();
}

// ---- squelch and COR --------------------------------------------------------------------------

long CReceiverMon::CalculateSquelchCOR(long lLevel, long lThreshold, int16_t sToggle) {
  // Squelch and COR get the same level and threshold and so switch at the same point; only the
  // squelch result is returned.
  const long r = CalculateSquelch(lLevel, lThreshold, sToggle);
  CalculateCOR(lLevel, lThreshold, sToggle);
  return r;
}

// Returns 1 for open and 0 for closed. With a toggle other than 1 it answers open and leaves the
// mute and the signal flag alone. A level equal to the threshold opens: 250 against 250 is a
// signal, 249 is not.
long CReceiverMon::CalculateSquelch(long lLevel, long lThreshold, int16_t sToggle) {
  if (sToggle != 1) return 1;
  CDataContainer& dc = *m_pDataContainer;
  if (lLevel < lThreshold) {
    // m_ulSquelchMute is shared with CalculateMute and also stops GetDigitalAF. Hardware and audio
    // output are touched only on the change to muted, not on every tick.
    if (m_ulSquelchMute == 0) {
      m_ulSquelchMute = 1;
      if (m_pHwDrv != nullptr) m_pHwDrv->SetAudioFrequencyMute(1);
      // Mode 0 sends one empty audio block, since GetDigitalAF sends nothing while the mute is
      // set.
      if (dc.getAudioMode() > 0) setAudioMode(0, nullptr);
    }
    if (dc.getSignalActive() != 0) dc.setSignalActive(0, this);
    return 0;
  }
  if (m_ulSquelchMute != 0) {
    m_ulSquelchMute = 0;
    if (m_pHwDrv != nullptr) {
      m_pHwDrv->SetAudioFrequencyMute(0);
      if (dc.getMute() == 0) m_pHwDrv->SetAudioFrequencyMute(0);
    }
  }
  if (dc.getSignalActive() != 1) dc.setSignalActive(1, this);
  return 1;
}

void CReceiverMon::CalculateCOR(long lLevel, long lThreshold, int16_t sToggle) {
  if (m_nCorEnabled == 0) return;
  // The first level under the threshold starts a one-shot hold and later ones leave it running, so
  // the COR drops a hold time after the signal is lost. Dispatcher switches it off when the hold
  // ends.
  if (sToggle == 1 && lLevel < lThreshold) {
    if (m_ulCorTimer == kNoTimer && pTimeServer != nullptr)
      pTimeServer->RequestTmo(&m_ulCorTimer, m_ulCorHoldUs, CTimeSrv::ONESHOT, this, SIGNAL_ROOT_TYPE(kCorHoldEnd));
    return;
  }
  // A signal that returns within the hold cancels it, so a short fade does not drop the COR.
  if (m_ulCorTimer != kNoTimer && pTimeServer != nullptr) pTimeServer->CancelTmo(m_ulCorTimer);
  m_ulCorTimer = kNoTimer;
  if (m_pHwDrv != nullptr) m_pHwDrv->COROn();
}

// ---- automatic attenuation --------------------------------------------------------------------

void CReceiverMon::CalculateAttenuation(bool bHoldOnly) {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  auto* pDsp = dynamic_cast<CDSPIF*>(m_pDrv->GetDSP());
  CDrvIFSectionIF* pIF = m_pDrv->GetIFSection();
  if (pDsp == nullptr || pIF == nullptr) return;
  const int32_t lOvl = int32_t(pIF->GetOverloadLevel());
  const int32_t lIn = int32_t(pDsp->GetIFInputLevel());
  bool bManual = false;
  dc.getAtt(&bManual);
  // Manual attenuation is left alone and only the overload flag follows the input. Dropping the
  // reference keeps a level from before manual operation out of the next automatic decision.
  if (bManual) {
    m_nAttReference = kNoLevel;
    const int16_t sOver = lIn >= lOvl ? 1 : 0;
    if (dc.getDccOvermodulation() != sOver) dc.setDccOvermodulation(sOver, this);
    return;
  }
  const int32_t lGain = int32_t(m_pDrv->GetReceiverGain());
  long lModGain = 0;
  pDsp->GetModuleGain(&lModGain);
  const int32_t lCandidate = lIn - lGain + int32_t(lModGain);
  int32_t d = 0;
  int32_t lReference = m_nAttReference;
  if (lIn < lOvl) {
    // Both the signal against its reference and the input against the overload level must be more
    // than 6 dB down, which keeps small level changes from moving the attenuator back and forth.
    if (lCandidate < m_nAttReference - 60 && lIn < lOvl - 60) {
      d = (lIn - lOvl) / 10;
      lReference = lCandidate;
    }
  } else {
    d = (lIn - lOvl) / 10;
    // The division gives 0 for the first 0.9 dB over the limit, and 0 would take the waiting
    // branch below instead of attenuating.
    if (d < 1) d = 1;
    lReference = lCandidate;
  }
  const int16_t sAtt = dc.getAttVal();
  if (d <= 0) {
    // Each pass with d at 0 restarts the hold, so in static and dwell operation the attenuation
    // falls only after the signal has stayed low for the whole hold time.
    if (bHoldOnly || d == 0) {
      m_AttHold.Start();
      return;
    }
    const int16_t sState = dc.getStateRxState();
    if (!m_AttHold.Expired() && (sState == RX_STATIC || sState == RX_SCAN_DWELL)) return;
    if (dc.getDccOvermodulation() != 0) dc.setDccOvermodulation(0, this);
    // The 6 keeps 6 dB of distance to the overload level: an input 10.0 dB under it gives d = -10,
    // so an attenuation of 30 becomes 26.
    int32_t lNew = sAtt + 6 + d;
    if (lNew < dc.getAttValMin()) lNew = dc.getAttValMin();
    if (lNew > dc.getAttValMax()) lNew = dc.getAttValMax();
    if (lNew != sAtt) {
      m_pDrv->SetAttenuator(int16_t(lNew));
      dc.setAttVal(int16_t(lNew), this);
    }
    m_nAttReference = lReference;
    return;
  }
  // An input 2.5 dB over the limit gives d = 2, so an attenuation of 20 becomes 28. With a maximum
  // of 25 it would stop there and the overload flag would be set.
  int32_t lNew = sAtt + 6 + d;
  if (lNew > dc.getAttValMax()) {
    lNew = dc.getAttValMax();
    if (dc.getDccOvermodulation() != 1) dc.setDccOvermodulation(1, this);
  }
  if (lNew != sAtt) {
    m_pDrv->SetAttenuator(int16_t(lNew));
    dc.setAttVal(int16_t(lNew), this);
    // The hold element counts in steps of 100000, so 15 becomes 1500000, and a negative value
    // counts as 0. Starting the hold at an increase makes the next decrease wait.
    m_AttHold.SetTimeout(uint32_t(dc.getAttHoldTime() < 0 ? 0 : dc.getAttHoldTime()) * 100000u);
    m_AttHold.Start();
  }
  m_nAttReference = lReference;
}

// ---- mute and blanking inputs -----------------------------------------------------------------

void CReceiverMon::CalculateMute() {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  const int16_t m = m_pDrv->GetMute() != 0 ? 1 : 0;
  const int16_t sOld = dc.getMute();
  dc.setMute(m, this);
  if (m != 0 && m_ulSquelchMute == 0) {
    m_ulSquelchMute = 1;
    m_pDrv->SetAudioFrequencyMute(1);
  } else if (m == 0 && m_ulSquelchMute != 0) {
    // The end of the mute input does not open the audio while the squelch is on and finds no
    // signal; CalculateSquelch opens it once the level is there.
    if (!(dc.getThresholdToggle() != 0 && dc.getSignalActive() == 0)) {
      m_ulSquelchMute = 0;
      m_pDrv->SetAudioFrequencyMute(0);
    }
  }
  if (m == 0 && sOld != 0) {
    // A start of 0 puts the hold far in the past, so the attenuation can follow the level after
    // the mute without waiting out the old hold.
    m_AttHold.m_nStart = 0;
    CalculateAttenuation(false);
    m_pDrv->Discharge();
  }
  if (m != sOld) m_pDrv->SetAntennaMute(m != 0);
}

void CReceiverMon::CalculateBlanking() {
  if (m_pDrv == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  const int16_t b = m_pDrv->GetBlanking() != 0 ? 1 : 0;
  const int16_t sOld = dc.getBlanking();
  dc.setBlanking(b, this);
  // Acts only on the end of blanking, and as at the end of a mute: the hold is voided before the
  // attenuation is worked out again.
  if (b == 0 && sOld != 0) {
    m_AttHold.m_nStart = 0;
    CalculateAttenuation(false);
    m_pDrv->Discharge();
  }
}

// ---- automatic frequency control --------------------------------------------------------------

void CReceiverMon::CalculateAfc() {
  if (m_pDrv == nullptr || pBwConvIF == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  const int16_t sState = dc.getStateRxState();
  if (sState != RX_STATIC && sState != RX_SCAN_DWELL) return;
  if (!m_SettlePeriod.Expired()) return;
  const long lLevel = m_pDrv->GetLevelRaw();
  if (lLevel == kNoLevel) return;
  const long a = lLevel - m_pDrv->GetReceiverGain();
  CError e;
  const long lNoise = m_pDrv->GetReceiverNoiseFigure() + pBwConvIF->ConvBw2BwLogVal(dc.getBandwidth(), e) - 670;
  long lSnr = a - lNoise;
  const int16_t sDetector = dc.getLevelIndicator();
  if (sDetector == 1 || sDetector == 2) lSnr -= 100;
  // The signal has to be at least 3.0 dB above the computed noise level, or 13.0 dB with level
  // indicator 1 or 2.
  if (lSnr <= 29) return;
  if (dc.getThresholdToggle() != 0 && long(dc.getThreshold()) * 10 > a) return;
  const long lOffset = m_pDrv->GetFrequencyOffset();
  if (lOffset == kNoOffset) return;
  const int64_t llBw = dc.getBandwidthVal();
  // r is the grid for the new frequency and z the offset that is still accepted; these start
  // values stay in force from a bandwidth of 500000 up.
  int64_t r = 10000, z = 20000;
  if (llBw < 1000) {
    r = 1;
    z = 1;
  } else if (llBw < 5000) {
    r = 10;
    z = 10;
  } else if (llBw < 150000) {
    r = 100;
    z = 200;
  } else if (llBw < 500000) {
    r = 1000;
    z = 2000;
  }
  const int64_t llOffset = lOffset;
  const int64_t llAbs = llOffset < 0 ? -llOffset : llOffset;
  if (llAbs <= z) return;
  // Half the offset is taken when it exceeds a third of the bandwidth, otherwise a quarter. At
  // bandwidth 120000 an offset of 30000 gives a step of 7500; from 100000000 the raw value is
  // 100007550, and the grid of 100 makes it 100007500.
  const int64_t llStep = llAbs > llBw / 3 ? llOffset / 2 : llOffset / 4;
  const int64_t llSign = llOffset > 0 ? 1 : -1;
  const int64_t llFreq = int64_t(dc.getFrequency());
  int64_t llRaw = llFreq + llStep + llSign * r / 2;
  if (llRaw < 0) llRaw = 0;
  int64_t llNew = (llRaw / r) * r;
  const int64_t llMin = dc.getFrequencyMin(), llMax = dc.getFrequencyMax();
  if (llNew < llMin) llNew = llMin;
  if (llNew > llMax) llNew = llMax;
  // At a frequency limit the clamped result can equal the present frequency; driver and container
  // are then left alone.
  if (llNew == llFreq) return;
  m_pDrv->SetFrequency(uint64_t(llNew), true);
  dc.setFrequency(uint32_t(llNew), this);
}

// The timer is one-shot and Dispatcher arms it again after a step, so each period follows the
// demodulation, bandwidth and measure time then in force.
void CReceiverMon::StartAfcTimeout() {
  if (pTimeServer == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  bool bOn = false;
  const int32_t lTime = dc.getGlobalMeasureTime(&bOn);
  uint32_t ulUs = 0;
  if (bOn) {
    ulUs = lTime < int32_t(kMinAfcUs) ? kMinAfcUs : uint32_t(lTime);
  } else if (pBwConvIF != nullptr) {
    ulUs = uint32_t(pBwConvIF->GetAfcTimeout(dc.getDemodulation(), dc.getBandwidth()));
  }
  // The old timer has to go first: once its handle is overwritten it could no longer be cancelled.
  if (m_ulAfcTimer != kNoTimer) pTimeServer->CancelTmo(m_ulAfcTimer);
  m_ulAfcTimer = kNoTimer;
  pTimeServer->RequestTmo(&m_ulAfcTimer, ulUs, CTimeSrv::ONESHOT, this, SIGNAL_ROOT_TYPE(kAfcStep));
}

// Dispatcher compares handles, so a step signal still queued after this is dropped without
// retuning.
void CReceiverMon::StopAfcTimeout() {
  if (m_ulAfcTimer != kNoTimer && pTimeServer != nullptr) pTimeServer->CancelTmo(m_ulAfcTimer);
  m_ulAfcTimer = kNoTimer;
}

void CReceiverMon::setAfc(int16_t on, CParameterInterface*) {
  // The AFC steps on the offset: the DSP measures it while the AFC is on. The value comes from
  // the argument: a memory recall or scan calls here before the container stores it.
  if (m_pDrv != nullptr) m_pDrv->SetSensorFunction(DspSensorFunction(m_pDataContainer->getTotalSensorFunction(), on));
  // Only a change acts: switching on while the timer runs does not restart its period.
  if (m_ulAfcTimer != kNoTimer && on == 0) {
    StopAfcTimeout();
  } else if (m_ulAfcTimer == kNoTimer && on == 1) {
    if (!IsPeriodicCW()) StartAfcTimeout();
  }
}
