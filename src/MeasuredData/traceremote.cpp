/*
 * Collects measured values into trace buffers that live inside pooled signals, and sends a signal
 * on when a buffer is full or the flush timeout has passed. Single-value setters park values in
 * fields of the current measurement trace and traceRowDone turns them into one row, while a scan
 * step writes many rows in one call. flushTraceCache puts a fresh signal in place before it sends
 * the old one, so m_pMTrace and m_pITrace must be read again after any call that may flush.
 * Spectra take their own signal, one per spectrum.
 */
#include "MeasuredData/traceremote.h"

#include "MeasuredData/sensfunc.h"
#include "MeasuredData/tracepool.h"
#include "database/container/datacontainer.h"

namespace {

// With all eleven functions a row is 2+4+2+6+12+2+4 = 32 bytes, so 100 rows just fill the 3200
// bytes of measurement data; 100 channel rows of 6 bytes fill the 600 beside them.
constexpr uint32_t kCollectRows = 100;
// Takes 4098 of the 4104 bytes a spectrum signal holds.
constexpr uint32_t kIFPanLevels = 2049;

// Flags of the measured functions.
constexpr uint32_t kLevel = 0x1, kOffset = 0x2, kFStrength = 0x4, kAm = 0x8, kAmPos = 0x10, kAmNeg = 0x20,
                   kFm = 0x40, kFmPos = 0x80, kFmNeg = 0x100, kPm = 0x200, kBand = 0x400;
constexpr uint32_t kAmAll = kAm | kAmPos | kAmNeg;
constexpr uint32_t kFmAll = kFm | kFmPos | kFmNeg;
// Functions beside the level: without any of them a scan writes bare levels.
constexpr uint32_t kBesideLevel = kOffset | kFStrength | kAmAll | kFmAll | kPm | kBand;

// No-value markers of a scan step.
constexpr int16_t kNoValue16 = 0x7FFF, kNoSignal16 = 0x7FFE;
constexpr int32_t kNoValue32 = 0x7FFFFFFF, kNoSignal32 = 0x7FFFFFFE;
constexpr int32_t kNoOffset = 10000000, kNoSignalOffset = 9999999;
constexpr int16_t kNoLevel = 2000;

// True when at least one function of the set is in the registered mask; without a registry nothing
// counts as registered, and callers then keep the present row size.
bool Registered(const SENSFUNC_TYPE& s) {
  return pSensFunc != nullptr && !(s & pSensFunc->getSensorFunctionMask()).IsEmpty();
}

// Row width of a column set.
uint32_t RowWidth(const SENSFUNC_TYPE& s) {
  // A throwaway trace works out the width from the columns, so the live trace and its rows stay
  // untouched.
  CMTrace probe;
  probe.SetSensorFunction(s);
  return probe.GetRowWidth();
}

bool Holds(const CMTrace* t, uint32_t flags) { return (t->GetSensorFunction().m_nLow & flags) != 0; }
bool HoldsAll(const CMTrace* t, uint32_t flags) { return (t->GetSensorFunction().m_nLow & flags) == flags; }
// A partly written row is no element: it alone does not cause a send.
bool HasElement(const CTrace* t) { return t->GetFilledLength() >= t->GetElementSize(); }

}  // namespace

// The data container makes remotes in its own process, which waits for nobody: a session whose
// client reads nothing may hold every signal of a pool in its queue. A remote made meanwhile
// collects once a signal is free again.
CTraceRemote::CTraceRemote() {
  m_pMITraces = CMITraces::Create(false);
  m_pIFPanSignal = CIFPanTraceSignal::Create(false);
  if (m_pMITraces != nullptr) {
    m_pMTrace = &m_pMITraces->m_MTrace;
    m_pITrace = &m_pMITraces->m_ITrace;
  }
  if (m_pIFPanSignal != nullptr) m_pIFPanTrace = &m_pIFPanSignal->m_IFPanTrace;
  m_Timeout.Start();
}

// Makes up for a constructor that found the pool empty. Setters skip a missing trace, so the
// function set and both controls are applied here from the remote's own members.
bool CTraceRemote::HasMI() {
  if (m_pMITraces != nullptr) return true;
  m_pMITraces = CMITraces::Create(false);
  if (m_pMITraces == nullptr) return false;
  m_pMTrace = &m_pMITraces->m_MTrace;
  m_pITrace = &m_pMITraces->m_ITrace;
  if (Registered(m_SensorFunction)) m_pMTrace->SpecifyElement(RowWidth(m_SensorFunction), kCollectRows);
  m_pMTrace->SetSensorFunction(m_SensorFunction);
  m_pMTrace->SetTraceControl(m_sMTraceControl);
  m_pITrace->SpecifyElement(6, kCollectRows);
  m_pITrace->SetTraceControl(m_sITraceControl);
  return true;
}

// Tries again for a spectrum signal and cuts it to 2049 levels, since its constructor sizes it for
// 4104 / 2 = 2052.
bool CTraceRemote::HasIFPan() {
  if (m_pIFPanSignal != nullptr) return true;
  m_pIFPanSignal = CIFPanTraceSignal::Create(false);
  if (m_pIFPanSignal == nullptr) return false;
  m_pIFPanTrace = &m_pIFPanSignal->m_IFPanTrace;
  m_pIFPanTrace->SpecifyElement(2, kIFPanLevels);
  return true;
}

CTraceRemote::~CTraceRemote() {
  // Deleting a pooled signal gives its unit back.
  delete m_pMITraces;
  delete m_pIFPanSignal;
}

// ---- single values ----

void CTraceRemote::FlushIfMFull(uint32_t ulFlags, bool bAll) {
  // Runs before a setter stores its value: a flush replaces the trace, and a value stored earlier
  // would leave with the old one instead of reaching the next row. Zero flags flush a full buffer
  // whatever its columns; otherwise the trace must hold one of the flags, or all of them with
  // bAll.
  if (m_pMTrace == nullptr || !m_pMTrace->GetFull()) return;
  if (ulFlags == 0 || (bAll ? HoldsAll(m_pMTrace, ulFlags) : Holds(m_pMTrace, ulFlags))) flushTraceCache(this);
}

// The control is asked first, so a value that is not wanted takes no signal from the pool.
bool CTraceRemote::TakesM(bool bSquelch) { return Takes(m_sMTraceControl, bSquelch) && HasMI(); }

void CTraceRemote::setTraceLevel(int16_t sLevel, bool bSquelch, CParameterInterface*) {
  if (!TakesM(bSquelch)) return;
  FlushIfMFull(0, false);
  m_pMTrace->m_lLevel = sLevel;
  m_pMTrace->m_lLevelPresent = 1;
}

void CTraceRemote::setTraceOffset(int32_t lOffset, bool bSquelch, CParameterInterface*) {
  if (!TakesM(bSquelch)) return;
  FlushIfMFull(kOffset, false);
  m_pMTrace->m_lOffset = lOffset;
  m_pMTrace->m_lOffsetPresent = 1;
}

void CTraceRemote::setTraceFStrength(int16_t sStrength, bool bSquelch, CParameterInterface*) {
  if (!TakesM(bSquelch)) return;
  FlushIfMFull(kFStrength, false);
  m_pMTrace->m_sFStrength = sStrength;
  m_pMTrace->m_lFStrengthPresent = 1;
}

void CTraceRemote::setTraceAmAmPosAmNeg(int16_t sAm, int16_t sPos, int16_t sNeg, bool bSquelch, CParameterInterface*) {
  if (!TakesM(bSquelch)) return;
  FlushIfMFull(kAmAll, true);
  m_pMTrace->m_sAM = sAm;
  m_pMTrace->m_sAMPos = sPos;
  m_pMTrace->m_sAMNeg = sNeg;
  m_pMTrace->m_lAMPresent = 1;
}

void CTraceRemote::setTraceFmFmPosFmNeg(int32_t lFm, int32_t lPos, int32_t lNeg, bool bSquelch, CParameterInterface*) {
  if (!TakesM(bSquelch)) return;
  FlushIfMFull(kFmAll, true);
  m_pMTrace->m_lFM = lFm;
  m_pMTrace->m_lFMPos = lPos;
  m_pMTrace->m_lFMNeg = lNeg;
  m_pMTrace->m_lFMPresent = 1;
}

void CTraceRemote::setTracePm(int16_t sPm, bool bSquelch, CParameterInterface*) {
  if (!TakesM(bSquelch)) return;
  FlushIfMFull(kPm, false);
  m_pMTrace->m_sPM = sPm;
  m_pMTrace->m_lPMPresent = 1;
}

void CTraceRemote::setTraceBand(int32_t lBand, bool bSquelch, CParameterInterface*) {
  if (!TakesM(bSquelch)) return;
  FlushIfMFull(kBand, false);
  m_pMTrace->m_lBandwidth = lBand;
  m_pMTrace->m_lBandwidthPresent = 1;
}

// ---- rows ----

void CTraceRemote::AppendRow() {
  // A full buffer takes no row: it goes on first.
  if (m_pMTrace->GetFull()) flushTraceCache(this);
  // Still full after the flush means there is no room, and the row is dropped.
  if (pSensFunc == nullptr || m_pMTrace->GetFull()) return;
  const uint64_t lowest = pSensFunc->getLowestFlag().ToU64();
  const uint64_t highest = pSensFunc->getHighestFlag().ToU64();
  const uint64_t set = m_pMTrace->GetSensorFunction().ToU64();
  CMTrace& t = *m_pMTrace;
  // Columns are written in ascending flag order, which fixes the row layout: the set 0x5 gives two
  // bytes of level, then two of field strength. The test for zero ends the loop when the shift
  // runs past bit 63.
  for (uint64_t flag = lowest; flag != 0 && flag <= highest; flag <<= 1) {
    if ((set & flag) == 0) continue;
    switch (flag) {
      case kLevel: t.WriteINT16(static_cast<int16_t>(t.m_lLevel)); break;
      case kOffset: t.WriteINT32(t.m_lOffset); break;
      case kFStrength: t.WriteINT16(t.m_sFStrength); break;
      case kAm: t.WriteINT16(t.m_sAM); break;
      case kAmPos: t.WriteINT16(t.m_sAMPos); break;
      case kAmNeg: t.WriteINT16(t.m_sAMNeg); break;
      case kFm: t.WriteINT32(t.m_lFM); break;
      case kFmPos: t.WriteINT32(t.m_lFMPos); break;
      case kFmNeg: t.WriteINT32(t.m_lFMNeg); break;
      case kPm: t.WriteINT16(t.m_sPM); break;
      case kBand: t.WriteINT32(t.m_lBandwidth); break;
      default: {
        // Functions this receiver does not measure keep their column width.
        const int16_t w = pSensFunc->getByteWidth(SENSFUNC_TYPE::FromU64(flag));
        if (w == 4) t.WriteINT32(0);
        else if (w == 2) t.WriteINT16(0);
        break;
      }
    }
  }
  // The row is complete; the marks that its values were present must not carry over to the next.
  t.ClearRowFlags();
}

void CTraceRemote::traceRowDone(bool bSquelch, CParameterInterface*) {
  if (!TakesM(bSquelch)) return;
  AppendRow();
}

void CTraceRemote::setTraceChannelFreq(int16_t sChannel, uint32_t ulFreq, bool bSquelch, CParameterInterface*) {
  // Both writes together make one 6-byte row, so the full check comes before the first of them.
  if (Takes(m_sITraceControl, bSquelch) && HasMI()) {
    if (m_pITrace->GetFull()) flushTraceCache(this);
    m_pITrace->WriteINT16(sChannel);
    m_pITrace->WriteUINT32(ulFreq);
  }
  // Runs even when the control refuses the row, so values collected earlier still leave on time.
  CheckTimeout();
}

void CTraceRemote::setTraceLevelChannelFreq(int32_t lCount1, int16_t* pLevels1, int16_t* pStrengths1,
                                            int16_t* pChannels1, uint32_t* pFreqs1, int32_t lCount2,
                                            int16_t* pLevels2, int16_t* pStrengths2, int16_t* pChannels2,
                                            uint32_t* pFreqs2, CParameterInterface*) {
  // Control 2 takes nothing; with both off there is no work and no signal is needed.
  if (m_sMTraceControl == 2 && m_sITraceControl == 2) return;
  if (!HasMI()) return;
  // Group 2 holds only the channels with signal: the squelch controls take it.
  const bool bMSquelch = m_sMTraceControl == 1, bISquelch = m_sITraceControl == 1;
  // The two traces choose their group independently. With measurement control 1 and channel
  // control 0, levels come from group 2 and channels from group 1, so each side keeps its own
  // count and position.
  int32_t mLeft = m_sMTraceControl == 2 ? 0 : (bMSquelch ? lCount2 : lCount1);
  int16_t* pLevels = bMSquelch ? pLevels2 : pLevels1;
  int16_t* pStrengths = bMSquelch ? pStrengths2 : pStrengths1;
  int32_t iLeft = m_sITraceControl == 2 ? 0 : (bISquelch ? lCount2 : lCount1);
  int16_t* pChannels = bISquelch ? pChannels2 : pChannels1;
  uint32_t* pFreqs = bISquelch ? pFreqs2 : pFreqs1;
  if (pLevels == nullptr) mLeft = 0;
  if (pChannels == nullptr || pFreqs == nullptr) iLeft = 0;
  if (mLeft < 0) mLeft = 0;
  if (iLeft < 0) iLeft = 0;
  int32_t mDone = 0, iDone = 0;
  // Each pass fills what fits in both buffers, and the next pass flushes a full one. With 250
  // entries on both sides and empty 100-row buffers the passes take 100, 100 and 50, and the last
  // 50 stay collected.
  while (mLeft > 0 || iLeft > 0) {
    const int32_t before = mLeft + iLeft;
    if (m_pMTrace->GetFull()) flushTraceCache(this);
    if (mLeft > 0) {
      // Taken anew in each pass, because the flush above may have replaced the trace.
      CMTrace& t = *m_pMTrace;
      const int32_t rowBytes = static_cast<int32_t>(t.GetElementSize());
      int32_t k = rowBytes > 0 ? static_cast<int32_t>(t.GetFreeLength()) / rowBytes : 0;
      // Only rows that fit in the free bytes are written, as a flush inside the loop below would
      // replace the trace behind t.
      if (k > mLeft) k = mLeft;
      const bool bBare = (m_SensorFunction.m_nLow & kBesideLevel) == 0;
      for (int32_t i = 0; i < k; ++i) {
        const int16_t sLevel = pLevels[mDone + i];
        // A bare scan bypasses the row fields. If the trace has no level column the entry writes
        // nothing but still counts as done.
        if (bBare) {
          if (Holds(&t, kLevel)) t.WriteINT16(sLevel);
          continue;
        }
        // A scan step measures level and perhaps field strength, so the other columns get markers.
        // Level 2000 marks a step without a value and gives offset 10000000; a level of 350 gives
        // 9999999. The strength passed in is used only for a step that has a level.
        const bool bNone = sLevel == kNoLevel;
        t.m_lLevel = sLevel;
        t.m_lOffset = bNone ? kNoOffset : kNoSignalOffset;
        t.m_sFStrength = bNone ? kNoValue16 : (pStrengths != nullptr ? pStrengths[mDone + i] : kNoSignal16);
        t.m_sAM = t.m_sAMPos = t.m_sAMNeg = bNone ? kNoValue16 : kNoSignal16;
        t.m_lFM = t.m_lFMPos = t.m_lFMNeg = bNone ? kNoValue32 : kNoSignal32;
        t.m_lBandwidth = bNone ? kNoValue32 : kNoSignal32;
        t.m_sPM = bNone ? kNoValue16 : kNoSignal16;
        AppendRow();
      }
      mDone += k;
      mLeft -= k;
    }
    if (m_pITrace->GetFull()) flushTraceCache(this);
    if (iLeft > 0) {
      CTrace& t = *m_pITrace;
      int32_t k = static_cast<int32_t>(t.GetFreeLength()) / 6;
      if (k > iLeft) k = iLeft;
      for (int32_t i = 0; i < k; ++i) {
        t.WriteINT16(pChannels[iDone + i]);
        t.WriteUINT32(pFreqs[iDone + i]);
      }
      iDone += k;
      iLeft -= k;
    }
    // A buffer that takes nothing even after a flush ends the step.
    if (mLeft + iLeft == before) break;
  }
  // A partly filled buffer waits for later steps, but not beyond the timeout.
  CheckTimeout();
}

void CTraceRemote::setTraceIFPan(int32_t lCount, int16_t* pLevels, uint32_t ulValue, CParameterInterface*) {
  // Only control 0 takes spectra; unlike rows, they have no squelched variant.
  if (m_sIFPanTraceControl != 0 || !HasIFPan()) return;
  CIFPanTrace& t = *m_pIFPanTrace;
  t.ClearTraceBuffer();
  // Negative counts must become zero before the unsigned comparison below, where -1 would turn
  // into 4294967295.
  if (lCount < 0 || pLevels == nullptr) lCount = 0;
  // The panorama delivers no more than a spectrum's levels; anything beyond is cut.
  if (static_cast<uint32_t>(lCount) > t.GetElementCount()) lCount = static_cast<int32_t>(t.GetElementCount());
  for (int32_t i = 0; i < lCount; ++i) t.WriteINT16(pLevels[i]);
  if (m_pDataContainer != nullptr) {
    t.m_ullCenterFrequency = m_pDataContainer->getFrequency();
    t.m_usMode = static_cast<uint16_t>(m_pDataContainer->getIfPanMode());
  }
  t.m_ulSpan = ulValue;
  // The replacement is secured before the filled signal is given away, so the remote keeps a
  // signal to write to even when the pool is empty.
  CIFPanTraceSignal* pNew = CIFPanTraceSignal::Create(false);
  if (pNew == nullptr) {
    t.ClearTraceBuffer();  // no signal free: the spectrum is dropped
    return;
  }
  // Carried over because a new signal starts with its constructor's count, not the one in use.
  const uint32_t ulCount = t.GetElementCount();
  CIFPanTraceSignal* pOld = m_pIFPanSignal;
  m_pIFPanSignal = pNew;
  m_pIFPanTrace = &pNew->m_IFPanTrace;
  m_pIFPanTrace->SpecifyElement(2, ulCount);
  sendIFPanTrace(pOld);
}

void CTraceRemote::flushTraceCache(CParameterInterface*) {
  // The timeout restarts even when nothing is sent, so an idle remote does not try again on every
  // call.
  m_Timeout.Start();
  m_bFlushed = true;
  if (m_pMTrace == nullptr || m_pITrace == nullptr) return;
  // Both traces travel in one signal: a complete element in either sends both, and without one the
  // signal stays and goes on filling.
  if (!HasElement(m_pMTrace) && !HasElement(m_pITrace)) return;
  // Layout and controls are read from the old traces before the pointers move, because the new
  // signal knows none of them.
  const SENSFUNC_TYPE columns = m_pMTrace->GetSensorFunction();
  const uint32_t ulMCount = m_pMTrace->GetElementCount();
  const uint32_t ulICount = m_pITrace->GetElementCount();
  CMITraces* pNew = CMITraces::Create(false);
  if (pNew == nullptr) {
    // No signal free: the collected values are dropped.
    m_pMTrace->ClearTraceBuffer();
    m_pITrace->ClearTraceBuffer();
    return;
  }
  CMITraces* pOld = m_pMITraces;
  const int16_t sMControl = m_pMTrace->GetTraceControl();
  const int16_t sIControl = m_pITrace->GetTraceControl();
  m_pMITraces = pNew;
  m_pMTrace = &pNew->m_MTrace;
  m_pITrace = &pNew->m_ITrace;
  if (!(columns == m_pMTrace->GetSensorFunction()) && Registered(columns))
    m_pMTrace->SpecifyElement(RowWidth(columns), ulMCount);
  m_pMTrace->SetSensorFunction(columns);
  m_pMTrace->SetTraceControl(sMControl);
  m_pITrace->SpecifyElement(6, ulICount);
  m_pITrace->SetTraceControl(sIControl);
  // Sent last, when the members already point to the new signal; pOld is not touched afterwards.
  sendMITraces(pOld);
}

void CTraceRemote::CheckTimeout() {
  // Until the first flush has set m_bFlushed, a check flushes at once instead of waiting for the
  // timeout.
  if (!m_bFlushed || m_Timeout.Expired()) flushTraceCache(this);
}

// ---- elements ----

void CTraceRemote::setSensorFunction(SENSFUNC_TYPE value, CParameterInterface* from) {
  CRemote::setSensorFunction(value, from);
  if (m_pMTrace == nullptr) return;
  if (!(value == m_pMTrace->GetSensorFunction())) {
    if (Registered(value)) m_pMTrace->SpecifyElement(RowWidth(value), m_pMTrace->GetElementCount());
    m_pMTrace->SetSensorFunction(value);
  }
  // Rows in the old column layout cannot be read with the new one, so they are discarded unsent,
  // and also when the set is unchanged. Flush first to keep them.
  m_pMTrace->ClearTraceBuffer();
}

void CTraceRemote::setInitiate(int16_t value, CParameterInterface*) {
  // Only the value 0 discards the collected rows; any other leaves them alone.
  if (value != 0) return;
  if (m_pMTrace != nullptr) m_pMTrace->ClearTraceBuffer();
  if (m_pITrace != nullptr) m_pITrace->ClearTraceBuffer();
}

void CTraceRemote::setSystemReset(int16_t, CParameterInterface*) {
  // Must come first: setting the function set below clears the measurement buffer, and rows
  // collected so far would be lost.
  flushTraceCache(this);
  m_sMTraceControl = m_sITraceControl = m_sIFPanTraceControl = 2;
  if (m_pMTrace != nullptr) m_pMTrace->SetTraceControl(2);
  if (m_pITrace != nullptr) m_pITrace->SetTraceControl(2);
  // Through the virtual slot: the session's own override runs too.
  setSensorFunction(SENSFUNC_TYPE(0, kLevel), this);
  m_sFunctionConcurrent = 1;
}

void CTraceRemote::setMTraceControl(int16_t value, CParameterInterface* from) {
  CRemote::setMTraceControl(value, from);
  // The trace carries its own copy of the control, which flushTraceCache passes on from signal to
  // signal; with no trace yet, HasMI sets it later.
  if (m_pMTrace != nullptr) m_pMTrace->SetTraceControl(value);
}

void CTraceRemote::setITraceControl(int16_t value, CParameterInterface* from) {
  CRemote::setITraceControl(value, from);
  if (m_pITrace != nullptr) m_pITrace->SetTraceControl(value);
}

void CTraceRemote::PrepareConnection() {
  // The row count is set again only when the columns differ, whereas channel rows and spectrum
  // levels are sized every time.
  if (m_pMTrace != nullptr && !(m_SensorFunction == m_pMTrace->GetSensorFunction())) {
    if (Registered(m_SensorFunction)) m_pMTrace->SpecifyElement(RowWidth(m_SensorFunction), kCollectRows);
    m_pMTrace->SetSensorFunction(m_SensorFunction);
  }
  if (m_pITrace != nullptr) m_pITrace->SpecifyElement(6, kCollectRows);
  if (m_pIFPanTrace != nullptr) m_pIFPanTrace->SpecifyElement(2, kIFPanLevels);
  // The period is set before the start, so the first interval of the connection already runs with
  // kFlushUs.
  m_Timeout.SetTimeout(kFlushUs);
  m_Timeout.Start();
}
