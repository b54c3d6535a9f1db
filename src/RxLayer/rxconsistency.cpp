// Whether a client's change set fits the receiver's present state. The container asks before it
// stores a set; the first rule that fails refuses the whole set with its error record.
#include "DrvModule/unit.h"
#include "RxLayer/bwconv.h"
#include "RxLayer/ownports.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxtime.h"
#include "database/container/datacontainer.h"
#include "database/datatypes/mempacked.h"
#include "database/parameter/parameter.h"

namespace {

constexpr CError kOk;
constexpr int32_t kMemChannels = 10000;
constexpr uint16_t kMainboardWithDecoders = 203;
constexpr int16_t kAudioModeMax = 13;

CError Conflict(int32_t nCode) { return CError(E_SETTINGS_CONFLICT, nCode, 0); }

// The value as it will stand once the set is stored. The test is on the pointer, so a carried 0
// counts as carried and replaces a live 1.
template <class T>
T NewOr(const T* pCarried, T live) {
  return pCarried != nullptr ? *pCarried : live;
}

// The Gregorian rule: 2000 is a leap year, 2100 is not.
bool IsLeap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A month outside 1..12 has 0 days, so in CheckClock every day of a 13th month is too large and
// the date is refused without a month check of its own.
int32_t DaysInMonth(int32_t y, int32_t m) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// The scan mode that will hold after the set. Rules that depend on the mode use it, so a message
// that changes the mode together with other settings is judged by the mode it asks for.
int16_t CReceiverMon::NewScanMode(CParameter* pSet) {
  return NewOr(pSet->getXScanMode(), m_pDataContainer->getXScanMode());
}

// Runs the state rules first, then the rules for values and pairs, and returns the first error, so
// the order decides which code a client sees when several rules fail. A null set and a system
// reset pass without a check.
CError CReceiverMon::checkConsistency(CParameter* pSet) {
  if (pSet == nullptr || pSet->isSystemReset()) return kOk;
  CDataContainer& dc = *m_pDataContainer;
  CError e;

  switch (dc.getStateRxState()) {
    case RX_STATIC: e = CheckRxStatic(pSet); break;
    case RX_TEST: e = CheckRxTest(pSet); break;
    case RX_SCAN: e = CheckRxScan(pSet); break;
    case RX_SCAN_DWELL: e = CheckRxScanDwell(pSet); break;
    default: break;
  }
  if (e.IsError()) return e;

  if (const DB_XY_MATRIX* pMatrix = pSet->getCrosspointSwitch()) {
    e = CheckCrosspoint(*pMatrix);
    if (e.IsError()) return e;
  }

  // The bandwidth value must be one of the table; a selection stands for its value.
  const int32_t* pBwVal = pSet->getBandwidthVal();
  // Declared outside the branch because pBwVal may point at it until CheckBwDemod has run.
  int32_t lBwFromSelect = 0;
  // A carried value takes precedence: the selection is looked at only when the set has no value.
  if (pBwVal != nullptr) {
    if (pBwConvIF != nullptr) {
      pBwConvIF->ConvBwVal2Bw(*pBwVal, e);
      if (e.IsError()) return e;
    }
  } else if (const int16_t* pSelect = pSet->getBandwidth(); pSelect != nullptr && pBwConvIF != nullptr) {
    CError conv;
    lBwFromSelect = int32_t(pBwConvIF->ConvBw2BwVal(*pSelect, conv));
    pBwVal = &lBwFromSelect;
  }
  // The pair rules get the present values and the carried ones, since a set that changes one half
  // of a pair must still fit the half it leaves alone.
  e = CheckBwDemod(dc.getBandwidthVal(), dc.getDemodulation(), pBwVal, pSet->getDemodulation());
  if (e.IsError()) return e;
  e = CheckAfcDemod(dc.getAfc(), dc.getDemodulation(), pSet->getAfc(), pSet->getDemodulation());
  if (e.IsError()) return e;
  e = CheckAfcXScanMode(dc.getAfc(), dc.getXScanMode(), pSet->getAfc(), pSet->getXScanMode());
  if (e.IsError()) return e;

  // Both tests are refused in modes 4, 5 and 6, also when the same set is what selects the mode.
  const int16_t sMode = NewScanMode(pSet);
  if ((sMode == 4 || sMode == 5 || sMode == 6) && (pSet->isTest() || pSet->isLongtest()))
    return Conflict(sMode == 6 ? RX_C_NOT_DURING_REPLAY : RX_C_NOT_DURING_WIDEBAND);

  // Channels that the set does not carry come back null and are skipped; the outer test spares the
  // walk over all 10000 when there are none.
  if (pSet->isChannel()) {
    for (int32_t i = 0; i < kMemChannels; ++i) {
      const CMemPacked* pRecord = pSet->getChannel(int16_t(i));
      if (pRecord == nullptr) continue;
      e = checkMemConsistency(*pRecord);
      if (e.IsError()) return e;
    }
  }
  if (const CMemPacked* pRecord = pSet->getChannelNextFree()) {
    e = checkMemConsistency(*pRecord);
    if (e.IsError()) return e;
  }

  e = CheckStartStop(dc.getFScanFreqStart(), dc.getFScanFreqStop(), pSet->getFScanFreqStart(),
                     pSet->getFScanFreqStop());
  if (e.IsError()) return e;
  e = CheckStartStopCenterSpan(dc.getPScanFreqStart(), dc.getPScanFreqStop(), dc.getPScanFreqCenter(),
                               dc.getPScanFreqSpan(), pSet->getPScanFreqStart(), pSet->getPScanFreqStop(),
                               pSet->getPScanFreqCenter(), pSet->getPScanFreqSpan());
  if (e.IsError()) return e;

  if (const int32_t* pLimits = pSet->getIfPanFreqLimits(); pLimits != nullptr && pBwConvIFPan != nullptr) {
    pBwConvIFPan->ConvBwVal2Bw(*pLimits, e);
    if (e.IsError()) return e;
  }
  if (const int32_t* pStep = pSet->getPScanStepVal(); pStep != nullptr && pBwConvPScan != nullptr) {
    pBwConvPScan->ConvBwVal2Bw(*pStep, e);
    if (e.IsError()) return e;
  }
  if (const int16_t* pAudio = pSet->getAudioMode(); pAudio != nullptr && *pAudio > kAudioModeMax)
    return CError(E_DATA_OUT_OF_RANGE, 0, 0);
  // A store request must bring its date in the same set; the first date element stands for the
  // whole date.
  if (pSet->isCalOCXOStore() && pSet->getCalOCXODate(0) == nullptr)
    return CError(E_DEVICE_DEPENDENT, RX_C_CAL_STORE_DATE, 0);
  if (pSet->isRDS() || pSet->isSelcall() || pSet->isAudioFilterMode()) {
    CError err;
    if (dc.getModuleInfo(SLOT_MAINBOARD, &err).m_nNumber4 < kMainboardWithDecoders)
      return CError(E_HARDWARE_MISSING, RX_C_MAINBOARD_TOO_OLD, 0);
  }
  e = CheckLanPorts(pSet);
  if (e.IsError()) return e;
  return CheckClock(pSet);
}

// A LAN port whose SCPI or measured-data port would fall on another listener of the receiver:
// the listener that comes second finds its port taken and never opens (for the stored port, at
// every start).
CError CReceiverMon::CheckLanPorts(CParameter* pSet) {
  // A null pointer is a port the set does not carry. One clash among the three refuses the set.
  for (const uint16_t* pPort : {pSet->getLanPort(), pSet->getLanPortPersistent(), pSet->getSerialPort()})
    if (pPort != nullptr && LanPortClash(*pPort) != nullptr) return CError(E_DATA_OUT_OF_RANGE, RX_C_PORT_TAKEN, 0);
  return kOk;
}

// The catalogue's limits are one per element: 0..59 for every time value and 1..2100 for every
// date value. An hour of 24 or more, a 13th month or a 31st of April would be taken and then
// roll the clock over, so they are refused here.
//
// The clock counts seconds from 1970-01-01 UTC and drops an earlier setting. Date, time and zone
// are judged together as the set leaves them (what it carries, the present values for the
// rest), so that the order in which a message names them never matters.
CError CReceiverMon::CheckClock(CParameter* pSet) {
  CDataContainer& dc = *m_pDataContainer;
  const CError kRange(E_DATA_OUT_OF_RANGE, 0, 0);
  CError err;
  int16_t s[3], d[3];
  // Elements run hour, minute, second and year, month, day. Those not carried are filled from the
  // container, so the checks below see a complete time and date.
  for (int16_t i = 0; i < 3; ++i) {
    s[i] = NewOr(pSet->getRtcTime(i), dc.getRtcTime(i, &err));
    d[i] = NewOr(pSet->getRtcDate(i), dc.getRtcDate(i, &err));
  }
  if (pSet->isRtcTime() && (s[0] < 0 || s[0] > 23 || s[1] < 0 || s[1] > 59 || s[2] < 0 || s[2] > 59)) return kRange;
  // The day is judged even when only the month is carried: with 31 January present, a set with
  // month 4 alone is refused, as 31 exceeds 30.
  if (pSet->isRtcDate() && (d[2] < 1 || d[2] > DaysInMonth(d[0], d[1]))) return kRange;
  // Only the last value of the time or the date sets the clock (setRtcTime).
  if (pSet->getRtcTime(2) == nullptr && pSet->getRtcDate(2) == nullptr) return kOk;
  int64_t t = rxtime::MakeGmTime(d[0], d[1], d[2], s[0], s[1], s[2]);
  // Local time minus the zone gives UTC. 01:00:00 on 1970-01-01 with a zone of 2 hours is 3600 -
  // 7200 = -3600 and is refused as too low.
  t -= int64_t(NewOr(pSet->getRtcTimeZone(0), dc.getRtcTimeZone(0, &err))) * 3600 +
       int64_t(NewOr(pSet->getRtcTimeZone(1), dc.getRtcTimeZone(1, &err))) * 60;
  // The same second that setRtcTime takes off. Both computations must stay alike, or a set could
  // pass here and then be dropped there. With clock start 1 and zone 0, 1970-01-01 00:00:00 gives
  // -1 and is refused.
  if (NewOr(pSet->getClockStart(), dc.getClockStart()) == 1) t -= 1;
  return t < 0 ? CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_LOW, 0) : kOk;
}

// A row is an output, a column an input. An output may have one input or none, while one input may
// feed several outputs. The sizes are cut to 11 so that a larger count in the matrix does not lead
// the loops further.
CError CReceiverMon::CheckCrosspoint(const DB_XY_MATRIX& matrix) {
  const uint32_t ulRows = matrix.m_nRows < 11 ? matrix.m_nRows : 11;
  const uint32_t ulCols = matrix.m_nCols < 11 ? matrix.m_nCols : 11;
  for (uint32_t r = 0; r < ulRows; ++r) {
    int32_t nInputs = 0;
    for (uint32_t c = 0; c < ulCols; ++c) nInputs += matrix.Get(r, c) != 0;
    if (nInputs > 1) return Conflict(RX_C_CROSS_OUTPUT_TWICE);
  }
  return kOk;
}

// Judges a memory record by itself, with the bandwidth table and the pair rules that also apply to
// live settings.
CError CReceiverMon::checkMemConsistency(const CMemPacked& record) {
  // An empty record clears a channel: it has no setting to judge.
  if (record.IsEmpty()) return kOk;
  CError e;
  if (pBwConvIF != nullptr) {
    pBwConvIF->ConvBwVal2Bw(record.GetBw(), e);
    if (e.IsError()) return e;
  }
  const int32_t lBw = record.GetBw();
  const int16_t sMod = record.GetMod();
  const int16_t sAfc = record.GetAfc();
  // The record's own values stand in for both the present and the new ones, so the receiver's
  // current settings have no influence.
  e = CheckBwDemod(lBw, sMod, &lBw, &sMod);
  if (e.IsError()) return e;
  return CheckAfcDemod(sAfc, sMod, &sAfc, &sMod);
}

// ---- state rules ------------------------------------------------------------------------------

CError CReceiverMon::CheckRxStatic(CParameter* pSet) {
  // At rest only a set that starts a measurement is restricted.
  if (!pSet->isInitiate()) return kOk;
  // Gain toggle 1 blocks the start whether it is already set or comes with this set; mode 6 is
  // exempt.
  if (NewOr(pSet->getGainToggle(), m_pDataContainer->getGainToggle()) == 1 && NewScanMode(pSet) != 6)
    return Conflict(RX_C_NOT_WITH_MGC);
  return kOk;
}

// During the self test the mere presence of one of these settings refuses the set, even if it
// repeats the present value.
CError CReceiverMon::CheckRxTest(CParameter* pSet) {
  if (pSet->isInitiate() || pSet->isFrequency() || pSet->isBandwidthVal() || pSet->isBandwidth() ||
      pSet->isLevelIndicator() || pSet->isGainToggle() || pSet->isAtt() || pSet->isAttVal() ||
      pSet->isDemodulation() || pSet->isThresholdToggle() || pSet->isGlobalMeasureTime())
    return Conflict(RX_C_NOT_DURING_BITE);
  return kOk;
}

CError CReceiverMon::CheckRxScan(CParameter* pSet) {
  CDataContainer& dc = *m_pDataContainer;
  // The error code follows the mode that is running now, whereas the switch below follows the mode
  // the set leaves.
  const int32_t c = dc.getXScanMode() == 0 ? RX_C_NOT_DURING_MEASUREMENT : RX_C_NOT_DURING_SCAN;
  if (const int16_t* pGain = pSet->getGainToggle(); pGain != nullptr && *pGain == 1) return Conflict(c);
  if (pSet->isLongtest() || pSet->isTest()) return Conflict(c);
  // Refuses memory functions that would write to the receiver. An exchange writes both sides, so
  // either one counts; a copy writes its second side, so copying the receiver into a channel is
  // allowed.
  if (const MEMFCT_S* pFct = pSet->getChannelFunction()) {
    if (pFct->m_nFunction == MEMFCT_S::FCT_EXCHANGE &&
        (pFct->m_nFirst == MEMFCT_S::CH_RECEIVER || pFct->m_nSecond == MEMFCT_S::CH_RECEIVER))
      return Conflict(c);
    if (pFct->m_nFunction == MEMFCT_S::FCT_COPY && pFct->m_nSecond == MEMFCT_S::CH_RECEIVER) return Conflict(c);
  }
  const bool bTuning = pSet->isFrequency() || pSet->isGlobalMeasureTime();
  CError e;
  switch (NewScanMode(pSet)) {
    case 0:
      // In mode 0 a new frequency is accepted, but not a new measuring time.
      if (pSet->isGlobalMeasureTime()) return Conflict(c);
      break;
    case 1:
      if (bTuning) return Conflict(c);
      // Runs before the list below, so a set that breaks both gets the general scan code rather
      // than the memory scan's.
      e = CheckMScan(pSet);
      if (e.IsError()) return e;
      if (pSet->isBandwidth() || pSet->isBandwidthVal() || pSet->isDemodulation() || pSet->isAtt() ||
          pSet->isAttVal() || pSet->isAntennaNo() || pSet->isAfc())
        return Conflict(RX_C_NOT_DURING_MSCAN);
      // The threshold is locked only while the squelch comes from memory; otherwise it may be
      // changed during the scan.
      if (dc.getMScanSquelchFromMem() == 1 && (pSet->isThreshold() || pSet->isThresholdToggle()))
        return Conflict(RX_C_NOT_DURING_MSCAN);
      break;
    case 2:
      if (bTuning) return Conflict(c);
      return CheckFScan(pSet);
    case 3:
      if (bTuning) return Conflict(c);
      return CheckPScan(pSet);
    case 5:
      if (bTuning) return Conflict(c);
      e = CheckWBMScan(pSet);
      if (e.IsError()) return e;
      if (pSet->isBandwidth() || pSet->isBandwidthVal() || pSet->isDemodulation() || pSet->isAtt() ||
          pSet->isAttVal() || pSet->isAntennaNo() || pSet->isThreshold() || pSet->isThresholdToggle() ||
          pSet->isAfc())
        return Conflict(RX_C_NOT_DURING_WBMSCAN);
      break;
    default:
      break;
  }
  return kOk;
}

// Looser than CheckRxScan: frequency, bandwidth and demodulation are not refused while the scan
// dwells. What stays locked is gain toggle 1, the measuring mode and the parameters of the scan
// itself; new modes other than 1, 2 and 5 add no rule.
CError CReceiverMon::CheckRxScanDwell(CParameter* pSet) {
  if (const int16_t* pGain = pSet->getGainToggle(); pGain != nullptr && *pGain == 1)
    return Conflict(RX_C_NOT_DURING_SCAN);
  if (pSet->isMeasMode()) return Conflict(RX_C_NOT_DURING_SCAN);
  switch (NewScanMode(pSet)) {
    case 2: return CheckFScan(pSet);
    case 1: return CheckMScan(pSet);
    case 5: return CheckWBMScan(pSet);
    default: return kOk;
  }
}

// Shared by the running and the dwelling scan. Presence alone refuses, whatever the value.
CError CReceiverMon::CheckFScan(CParameter* pSet) {
  if (pSet->isFScanTNosig() || pSet->isFScanTDwell() || pSet->isFScanCycleCount() || pSet->isSynthMode())
    return Conflict(RX_C_NOT_DURING_SCAN);
  return kOk;
}

CError CReceiverMon::CheckMScan(CParameter* pSet) {
  if (pSet->isMScanTNosig() || pSet->isMScanTDwell() || pSet->isMScanCycleCount() || pSet->isSynthMode())
    return Conflict(RX_C_NOT_DURING_SCAN);
  return kOk;
}

// Unlike the two scans above, there is no no-signal time to lock here.
CError CReceiverMon::CheckWBMScan(CParameter* pSet) {
  if (pSet->isWBMScanTDwell() || pSet->isWBMScanCycleCount() || pSet->isSynthMode())
    return Conflict(RX_C_NOT_DURING_SCAN);
  return kOk;
}

// Reached from CheckRxScan alone; the dwell state has no case for mode 3.
CError CReceiverMon::CheckPScan(CParameter* pSet) {
  if (pSet->isPScanCycleCount() || pSet->isSynthMode()) return Conflict(RX_C_NOT_DURING_SCAN);
  return kOk;
}

// ---- pair rules -------------------------------------------------------------------------------

CError CReceiverMon::CheckBwDemod(int32_t lBwVal, int16_t sMod, const int32_t* pNewBwVal, const int16_t* pNewMod) {
  const int32_t lBw = NewOr(pNewBwVal, lBwVal);
  const int16_t sNewMod = NewOr(pNewMod, sMod);
  // The limits are inclusive on the allowed side: ISB passes from 1000 up, CW, USB and LSB up to
  // 9000.
  if (sNewMod == RX_MOD_ISB && lBw <= 999) return Conflict(RX_C_BW_TOO_SMALL_ISB);
  if (sNewMod == RX_MOD_CW && lBw >= 9001) return Conflict(RX_C_BW_TOO_HIGH_CW);
  if ((sNewMod == RX_MOD_USB || sNewMod == RX_MOD_LSB) && lBw >= 9001) return Conflict(RX_C_BW_TOO_HIGH_SSB);
  return kOk;
}

// Switching to USB or LSB while AFC is on is refused unless the same set turns AFC off.
CError CReceiverMon::CheckAfcDemod(int16_t sAfc, int16_t sMod, const int16_t* pNewAfc, const int16_t* pNewMod) {
  const int16_t sNewMod = NewOr(pNewMod, sMod);
  if ((sNewMod == RX_MOD_USB || sNewMod == RX_MOD_LSB) && NewOr(pNewAfc, sAfc) == 1) return Conflict(RX_C_NO_AFC_SSB);
  return kOk;
}

// As with the sidebands, AFC may be switched off in the very set that selects mode 4 or 5. Mode 6
// is not restricted.
CError CReceiverMon::CheckAfcXScanMode(int16_t sAfc, int16_t sMode, const int16_t* pNewAfc,
                                       const int16_t* pNewMode) {
  const int16_t sNewMode = NewOr(pNewMode, sMode);
  if ((sNewMode == 4 || sNewMode == 5) && NewOr(pNewAfc, sAfc) == 1) return Conflict(RX_C_NO_AFC_WIDEBAND);
  return kOk;
}

// Equal edges pass. A set that moves both edges is judged on the new pair, so a range can be
// shifted as a whole past the old one.
CError CReceiverMon::CheckStartStop(uint32_t ulStart, uint32_t ulStop, const uint32_t* pNewStart,
                                    const uint32_t* pNewStop) {
  if (NewOr(pNewStart, ulStart) > NewOr(pNewStop, ulStop)) return Conflict(RX_C_STOP_BELOW_START);
  return kOk;
}

CError CReceiverMon::CheckStartStopCenterSpan(uint32_t ulStart, uint32_t ulStop, uint32_t ulCenter, uint32_t ulSpan,
                                              const uint32_t* pNewStart, const uint32_t* pNewStop,
                                              const uint32_t* pNewCenter, const uint32_t* pNewSpan) {
  // All four given: centre and span win.
  if (pNewStart && pNewStop && pNewCenter && pNewSpan) pNewStart = pNewStop = nullptr;
  // One description of the range per set: an edge mixed with centre or span is a conflict, apart
  // from the case of all four above.
  const bool bEdges = pNewStart != nullptr || pNewStop != nullptr;
  const bool bMiddle = pNewCenter != nullptr || pNewSpan != nullptr;
  if (bEdges && bMiddle) return Conflict(0);
  // 64 bits keep the sums below from wrapping at the 32-bit limit.
  uint64_t ullStart = NewOr(pNewStart, ulStart);
  uint64_t ullStop = NewOr(pNewStop, ulStop);
  if (bMiddle) {
    const uint64_t ullSpan = NewOr(pNewSpan, ulSpan);
    const uint64_t ullCenter = NewOr(pNewCenter, ulCenter);
    const uint64_t ullHalf = ullSpan / 2;
    // Compared as a sum because the subtraction would wrap below zero for a centre smaller than
    // half the span.
    if (ullCenter < ullHalf + m_pDataContainer->getFrequencyMin()) return Conflict(RX_C_CENTER_SPAN);
    ullStart = ullCenter - ullHalf;
    const uint64_t ullMax = m_pDataContainer->getFrequencyMax();
    // The first test keeps ullMax - ullSpan from wrapping; the second then says that start plus
    // span must not exceed the maximum.
    if (ullSpan > ullMax || ullStart > ullMax - ullSpan) return Conflict(RX_C_CENTER_SPAN);
    // Built from the start, not from the centre plus half, so an odd span keeps its full width:
    // centre 100 and span 61 give half 30, start 70 and stop 131.
    ullStop = ullStart + ullSpan;
  }
  // Must precede the span test, whose unsigned difference would turn huge for a stop below the
  // start and pass. Only edges can fail here, since centre and span yield a stop no lower than the
  // start.
  if (ullStart > ullStop) return Conflict(RX_C_STOP_BELOW_START);
  if (ullStop - ullStart < m_pDataContainer->getPScanFreqSpanMin()) return Conflict(RX_C_SPAN_TOO_LOW);
  return kOk;
}
