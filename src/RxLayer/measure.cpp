// The measurement objects. Every call and both result signals are handled in the receiver's
// process; the DSP sends its result to this object, which hands the level to its client scan.
#include "RxLayer/measure.h"

#include <algorithm>

#include "DrvInterface/hwdrv.h"
#include "DrvModule/dsp/dspif.h"
#include "OSLayer/timesrv.h"
#include "RxLayer/receiver.h"
#include "RxLayer/scan.h"
#include "database/container/datacontainer.h"

namespace {
// What an invalid result reads as: -20 dBuV, no offset.
constexpr int32_t kInvalidLevel = -200;
// Reserved trace values: the largest number marks the end of a pass, the one below it a quantity
// that was not measured. Each exists in 32 and 16 bits to suit its trace element.
constexpr int32_t kNotMeasured = 0x7ffffffe;
constexpr int32_t kEndOfPass32 = 0x7fffffff;
constexpr int16_t kEndOfPass16 = 32767;
constexpr int16_t kPmNotMeasured = 32766;
}  // namespace

// ---- CMeasureVN460 ----------------------------------------------------------------------------

void CMeasureVN460::Machine(long lEvent) {
  // A measurement requested while one is running is ignored, since EV_MEASURE counts only in IDLE.
  switch (m_nState) {
    case IDLE:
      if (lEvent == EV_MEASURE) {
        m_nState = MEASURING;
        m_nPassesLeft = m_nPassesAllowed;
        StartMeasurements();
      }
      return;
    case MEASURING:
      if (lEvent == EV_RESULT) {
        // A changed attenuation makes the result obsolete, so it is measured again. With two
        // passes allowed there are at most three measurements: the third runs in FINAL, where the
        // result is accepted without ranging.
        if (AutoRanging() != 0) {
          // Has to be set before StartMeasurements, which can deliver its result at once and
          // re-enter this machine.
          if (m_nPassesLeft < 1) m_nState = FINAL;
          StartMeasurements();
          return;
        }
        Finish();
      } else if (lEvent == EV_ABORT) {
        m_nState = IDLE;
        StopDeadline();
        if (m_pDrv != nullptr) m_pDrv->Abort();
      }
      return;
    case FINAL:
      if (lEvent == EV_RESULT) {
        Finish();
      } else if (lEvent == EV_ABORT) {
        m_nState = IDLE;
        StopDeadline();
        if (m_pDrv != nullptr) m_pDrv->Abort();
      }
      return;
    default:
      return;
  }
}

void CMeasureVN460::Finish() {
  // Idle before the client is told, so that a new measurement requested from within Ready is not
  // ignored.
  m_nState = IDLE;
  StopDeadline();
  if (m_pClient != nullptr) m_pClient->Ready(m_lLevel);
}

long CMeasureVN460::AutoRanging() {
  CDataContainer& dc = *m_pDataContainer;
  const int16_t a = dc.getAttVal();
  // Only the first pass notes whether the attenuation went up; later passes hand that on to
  // CalculateAttenuation.
  const bool bFirst = m_nPassesLeft == m_nPassesAllowed;
  if (m_pReceiver != nullptr) m_pReceiver->CalculateAttenuation(bFirst ? false : m_nAttRaised != 0);
  const int16_t b = dc.getAttVal();
  if (bFirst) m_nAttRaised = b > a ? 1 : 0;
  --m_nPassesLeft;
  // Compares the attenuation before and after: 1 means the level just taken belongs to a setting
  // no longer in use.
  return b != a ? 1 : 0;
}

// What every client asks for together: the container does not store element 103 itself.
SENSFUNC_TYPE CMeasureVN460::getSensorFunction() {
  CDataContainer& dc = *m_pDataContainer;
  SENSFUNC_TYPE s = dc.getTotalSensorFunction();
  if (dc.getXScanMode() == 0 && dc.getMeasMode() == 1) s |= SENSFUNC_TYPE(0, SF_LEVEL | SF_OFFSET);
  return s;
}

void CMeasureVN460::TakeResult(int32_t lLevel, int32_t lOffset, bool bInvalid) {
  if (bInvalid) {
    m_lLevel = kInvalidLevel;
    m_lOffset = 0;
    m_lFStrength = kNoFStrength;
    return;
  }
  // Levels are in tenths of a dB. A raw 450 with a gain of 100 gives 350, and an antenna factor of
  // 85 makes the field strength 435. Without a factor there is no field strength.
  m_lLevel = lLevel - int32_t(m_pDrv != nullptr ? m_pDrv->GetReceiverGain() : 0);
  const int16_t sFactor = m_pReceiver != nullptr ? m_pReceiver->GetAntFactor() : CReceiverMon::kNoAntFactor;
  m_lFStrength = sFactor == CReceiverMon::kNoAntFactor ? kNoFStrength : m_lLevel + sFactor;
  m_lOffset = lOffset;
}

void CMeasureVN460::StartMeasurements() {
  CDataContainer& dc = *m_pDataContainer;
  const SENSFUNC_TYPE s = getSensorFunction();
  const bool bOffset = Has(s, SF_OFFSET);
  CModDSP56k* pDsp = m_pDrv != nullptr ? m_pDrv->GetDSP() : nullptr;
  int32_t lLevel = CReceiverMon::kNoLevel, lOffset = CReceiverMon::kNoOffset;
  // The single continuous measurement passes no receiver for the result, takes the values straight
  // from the call and feeds them to the machine. This can recurse through the ranging passes, and
  // no deadline is needed.
  if (dc.getXScanMode() == 0 && dc.getMeasMode() == 0) {
    if (pDsp != nullptr) {
      if (bOffset)
        pDsp->MeasureLevFreqOff(&lLevel, &lOffset, nullptr);
      else
        pDsp->MeasureLevel(&lLevel, nullptr);
    }
    TakeResult(lLevel, lOffset, false);
    Machine(EV_RESULT);
    return;
  }
  int32_t r = CHwDrvBase::kErrNoModule;
  // Here the object itself is passed as receiver: the values arrive later as a signal in
  // Dispatcher, not in the local variables.
  if (pDsp != nullptr) r = bOffset ? pDsp->MeasureLevFreqOff(&lLevel, &lOffset, this) : pDsp->MeasureLevel(&lLevel, this);
  if (r == 0) {
    ArmDeadline();
    return;
  }
  // The request never went out: the measurement ends at once without a value.
  EndWithoutValue();
}

void CMeasureVN460::EndWithoutValue() {
  m_lLevel = CReceiverMon::kNoLevel;
  m_lOffset = CReceiverMon::kNoOffset;
  m_lFStrength = kNoFStrength;
  // FINAL keeps the machine from ranging on a value that does not exist. The client still gets its
  // Ready, so it is not left waiting.
  m_nState = FINAL;
  Machine(EV_RESULT);
}

// The measuring time of the element (or the DSP's default) plus a margin.
void CMeasureVN460::ArmDeadline() {
  StopDeadline();
  if (pTimeServer == nullptr) return;
  bool bOn = false;
  const int32_t lTime = m_pDataContainer->getGlobalMeasureTime(&bOn);
  // The time is capped so that adding the margin cannot exceed 0x7fffffff. With the switch off or
  // a time of zero, the margin alone applies.
  const uint32_t ulUs = (bOn && lTime > 0 ? std::min<uint32_t>(uint32_t(lTime), 0x7fffffffu - kDeadlineMarginUs) : 0) +
                        kDeadlineMarginUs;
  pTimeServer->RequestTmo(&m_ulDeadline, ulUs, CTimeSrv::ONESHOT, this, SIGNAL_ROOT_TYPE(kDeadline));
}

void CMeasureVN460::StopDeadline() {
  if (m_ulDeadline != kNoTimer && pTimeServer != nullptr) pTimeServer->CancelTmo(m_ulDeadline);
  m_ulDeadline = kNoTimer;
}

long CMeasureVN460::Dispatcher(CSignal* pSig) {
  const uint32_t ulRoot = pSig->GetSigNoRoot();
  if (ulRoot == kSigDSPResult) {
    // A result after an abort (or of a measurement already ended) is not taken.
    if (m_nState != IDLE) {
      const auto* p = static_cast<CResultSignalEx*>(pSig);
      // The first three entries are level, offset and a flag that is nonzero for an invalid
      // result.
      TakeResult(p->m_nResult[0], p->m_nResult[1], p->m_nResult[2] != 0);
      StopDeadline();
      Machine(EV_RESULT);
    }
    return CSignalHandler::Dispatcher(pSig);
  }
  if (ulRoot == kDeadline) {
    const uint32_t ulHandle = static_cast<CTimeSrvSignal*>(pSig)->m_nHandle;
    // Comparing the handle drops a deadline that was already queued when its timer was cancelled
    // or replaced.
    if (ulHandle == m_ulDeadline && ulHandle != kNoTimer) {
      // This timer has expired, so the handle is cleared first and the StopDeadline in Finish has
      // nothing to cancel.
      m_ulDeadline = kNoTimer;
      if (m_nState != IDLE) {
        // The DSP never answered: give up the request and end without a value.
        if (m_pDrv != nullptr) m_pDrv->Abort();
        EndWithoutValue();
      }
    }
    return CSignalHandler::Dispatcher(pSig);
  }
  return 0;
}

void CMeasureVN460::Output(bool bSignal) {
  CDataContainer& dc = *m_pDataContainer;
  dc.setTraceLevel(int16_t(m_lLevel), bSignal, m_pReceiver);
  dc.setTraceFStrength(int16_t(m_lFStrength), bSignal, m_pReceiver);
  dc.setTraceOffset(m_lOffset, bSignal, m_pReceiver);
}

// Writes one row of markers in place of results, so that a reader of the traces can tell where a
// pass ends.
void CMeasureVN460::OutputWrapAround() {
  CDataContainer& dc = *m_pDataContainer;
  dc.setTraceLevel(int16_t(CReceiverMon::kNoLevel), true, m_pReceiver);
  dc.setTraceFStrength(kEndOfPass16, true, m_pReceiver);
  dc.setTraceOffset(CReceiverMon::kNoOffset, true, m_pReceiver);
}

void CMeasureVN460::Output2Display() {
  CDataContainer& dc = *m_pDataContainer;
  const SENSFUNC_TYPE s = getSensorFunction();
  dc.setLevel(int16_t(m_lLevel), m_pReceiver);
  dc.setLevelValDisplay(2, m_pReceiver);
  // The offset is refreshed only if some client asked for it; otherwise the last tuning value
  // stays.
  if (Has(s, SF_OFFSET)) dc.setTuning(m_lOffset, m_pReceiver);
  dc.setTuningValDisplay(2, m_pReceiver);
  // Without a field strength the old value stays in the container and only its display state goes
  // to 0.
  if (m_lFStrength == kNoFStrength) {
    dc.setFStrengthDisplay(0, m_pReceiver);
  } else {
    dc.setFStrength(int16_t(m_lFStrength), m_pReceiver);
    dc.setFStrengthDisplay(2, m_pReceiver);
  }
}

// ---- CMeasureKZ720 ----------------------------------------------------------------------------

CMeasureKZ720::CMeasureKZ720() { m_aResult[R_BW_LEVEL] = -2000; }

SENSFUNC_TYPE CMeasureKZ720::getSensorFunction() {
  CDataContainer& dc = *m_pDataContainer;
  // In this mode the level alone is measured, whatever other clients have asked for.
  if (dc.getXScanMode() == 5) return SENSFUNC_TYPE(0, SF_LEVEL);
  return dc.getTotalSensorFunction();
}

void CMeasureKZ720::StartMeasurements() {
  const SENSFUNC_TYPE s = getSensorFunction();
  // The mode picks the smallest DSP request that covers what is wanted: 1 level, 3 with offset, 7
  // with modulation. Bandwidth adds 8, so 9, 11 and 15 all lead to the largest request. Unlike the
  // base class, this one passes itself as receiver in the continuous mode too.
  int32_t nMode = Has(s, SF_OFFSET) ? 3 : 1;
  if (Has(s, SF_ANY_AM | SF_ANY_FM | SF_PM)) nMode = 7;
  if (Has(s, SF_BANDWIDTH)) nMode += 8;
  CModDSP56k* pDsp = m_pDrv != nullptr ? m_pDrv->GetDSP() : nullptr;
  int32_t r = CHwDrvBase::kErrNoModule;
  int32_t lLevel = 0, lOffset = 0;
  if (pDsp != nullptr) {
    if (nMode >= 8)
      r = pDsp->MeasureLevOffModBw(this);
    else if (nMode == 7)
      r = pDsp->MeasureLevOffMod(this);
    else if (nMode == 3)
      r = pDsp->MeasureLevFreqOff(&lLevel, &lOffset, this);
    else
      r = pDsp->MeasureLevel(&lLevel, this);
  }
  if (r == 0) {
    ArmDeadline();
    return;
  }
  EndWithoutValue();
}

void CMeasureKZ720::Machine(long lEvent) {
  // Handles both kinds of result for the active states; starting and aborting stay with the base
  // machine.
  if ((m_nState == MEASURING || m_nState == FINAL) && (lEvent == EV_RESULT || lEvent == EV_SPECTRUM)) {
    if (m_nState == MEASURING && AutoRanging() != 0) {
      if (m_nPassesLeft < 1) m_nState = FINAL;
      StartMeasurements();
      return;
    }
    Finish();
    // The spectrum is shown after Ready, and only for a spectrum event.
    if (lEvent == EV_SPECTRUM && m_pClient != nullptr && m_pSpectrum != nullptr) m_pClient->Display(m_pSpectrum);
    return;
  }
  CMeasureVN460::Machine(lEvent);
}

long CMeasureKZ720::Dispatcher(CSignal* pSig) {
  const uint32_t ulRoot = pSig->GetSigNoRoot();
  if (ulRoot == kSigDSPResult && m_nState != IDLE) {
    const auto* p = static_cast<CResultSignalEx*>(pSig);
    // Copied before the base class runs, because that can finish the measurement and call the
    // client, which may output these values at once. Entries 0 to 2 are left to the base.
    for (int i = 0; i < kResults; ++i) m_aResult[i] = p->m_nResult[3 + i];
    // Corrected by the gain like the main level, so that the two can be held against the same
    // threshold.
    m_aResult[R_BW_LEVEL] -= int32_t(m_pDrv != nullptr ? m_pDrv->GetReceiverGain() : 0);
    return CMeasureVN460::Dispatcher(pSig);
  }
  if (ulRoot == kSigDSPSpectrum) {
    if (m_nState != IDLE) {
      auto* p = static_cast<CFFTSignal*>(pSig);
      const long lGain = m_pDrv != nullptr ? m_pDrv->GetReceiverGainForIFPan() : 0;
      // The count comes with the signal, so it is limited to the size of the array before the
      // loop.
      const int32_t n = std::clamp<int32_t>(p->m_nCount, 0, CFFTSignal::kValues);
      // The values are signed numbers kept in unsigned fields: 0xFF9C is -100, and with a gain of
      // 50 it becomes -150, stored as 0xFF6A. The signal itself is changed.
      for (int32_t i = 0; i < n; ++i) p->m_nValues[i] = uint16_t(int16_t(int32_t(int16_t(p->m_nValues[i])) - lGain));
      m_pSpectrum = p;
      // A spectrum brings no single level, so the client's Ready gets the lower level limit.
      m_lLevel = m_pDataContainer->getLevelMin();
      StopDeadline();
      Machine(EV_SPECTRUM);
      // The pointer refers to the signal being handled and is valid only during this call.
      m_pSpectrum = nullptr;
    }
    return CSignalHandler::Dispatcher(pSig);
  }
  return CMeasureVN460::Dispatcher(pSig);
}

// With squelch on, a bandwidth measured below the threshold is only preliminary.
bool CMeasureKZ720::BandwidthBelowSquelch() {
  CDataContainer& dc = *m_pDataContainer;
  // The threshold is scaled to tenths of a dB: at a threshold of 20, a bandwidth level of 180 is
  // below 200 and counts as preliminary.
  return dc.getThresholdToggle() == 1 && m_aResult[R_BW_LEVEL] < int32_t(dc.getThreshold()) * 10;
}

void CMeasureKZ720::Output(bool bSignal) {
  CDataContainer& dc = *m_pDataContainer;
  // Demodulation 3 delivers phase deviation in place of FM, so the side that does not apply is
  // marked. The marks replace the stored results, but Output2Display shows 0 for that same side.
  if (dc.getDemodulation() == 3)
    m_aResult[R_FM] = m_aResult[R_FM_POS] = m_aResult[R_FM_NEG] = kNotMeasured;
  else
    m_aResult[R_PM] = kPmNotMeasured;
  CMeasureVN460::Output(bSignal);
  dc.setTraceAmAmPosAmNeg(int16_t(m_aResult[R_AM]), int16_t(m_aResult[R_AM_POS]), int16_t(m_aResult[R_AM_NEG]), bSignal,
                          m_pReceiver);
  dc.setTraceFmFmPosFmNeg(m_aResult[R_FM], m_aResult[R_FM_POS], m_aResult[R_FM_NEG], bSignal, m_pReceiver);
  dc.setTracePm(int16_t(m_aResult[R_PM]), bSignal, m_pReceiver);
  // A bandwidth below the squelch goes into the trace as not measured, though the stored result is
  // kept.
  dc.setTraceBand(BandwidthBelowSquelch() ? kNotMeasured : m_aResult[R_BW], bSignal, m_pReceiver);
}

void CMeasureKZ720::OutputWrapAround() {
  CMeasureVN460::OutputWrapAround();
  CDataContainer& dc = *m_pDataContainer;
  dc.setTraceAmAmPosAmNeg(kEndOfPass16, kEndOfPass16, kEndOfPass16, true, m_pReceiver);
  dc.setTraceFmFmPosFmNeg(kEndOfPass32, kEndOfPass32, kEndOfPass32, true, m_pReceiver);
  dc.setTracePm(kEndOfPass16, true, m_pReceiver);
  dc.setTraceBand(kEndOfPass32, true, m_pReceiver);
}

void CMeasureKZ720::Output2Display() {
  CMeasureVN460::Output2Display();
  CDataContainer& dc = *m_pDataContainer;
  const SENSFUNC_TYPE s = getSensorFunction();
  const bool bPM = dc.getDemodulation() == 3;
  // Instance 0 the value, 1 the negative, 2 the positive peak.
  static constexpr int16_t kOrder[3] = {0, 2, 1};
  // The results come as value, positive, negative, while the instances run value, negative,
  // positive; kOrder sends the positive peak to instance 2 and the negative one to instance 1.
  if (Has(s, SF_ANY_AM)) {
    const int32_t v[3] = {m_aResult[R_AM], m_aResult[R_AM_POS], m_aResult[R_AM_NEG]};
    for (int i = 0; i < 3; ++i) dc.setConfModDepth(int16_t(v[i]), kOrder[i], m_pReceiver);
    for (int16_t i : kOrder) dc.setConfModDepthDisplay(2, i, m_pReceiver);
  }
  if (Has(s, SF_ANY_FM)) {
    const int32_t v[3] = {m_aResult[R_FM], m_aResult[R_FM_POS], m_aResult[R_FM_NEG]};
    // With demodulation 3 the FM fields are zeroed and their display switched off, and the phase
    // deviation below takes the opposite course.
    for (int i = 0; i < 3; ++i) dc.setConfFreqDev(bPM ? 0 : v[i], kOrder[i], m_pReceiver);
    for (int16_t i : kOrder) dc.setConfFreqDevDisplay(bPM ? 0 : 2, i, m_pReceiver);
  }
  if (Has(s, SF_PM)) {
    dc.setConfPhaseDev(bPM ? m_aResult[R_PM] : 0, m_pReceiver);
    dc.setConfPhaseDevDisplay(bPM ? 2 : 0, m_pReceiver);
  }
  if (Has(s, SF_BANDWIDTH)) {
    const bool bFits = CReceiverMon::BandwidthFits(dc, m_aResult[R_BW]);
    // State 2 needs a bandwidth that fits and is not below the squelch; otherwise the state is 1.
    // A value that does not fit is not written, so the previous one remains.
    dc.setConfBwMeasValueDisplay(bFits && !BandwidthBelowSquelch() ? 2 : 1, m_pReceiver);
    if (bFits) dc.setConfBwMeasValue(m_aResult[R_BW], m_pReceiver);
  }
}
