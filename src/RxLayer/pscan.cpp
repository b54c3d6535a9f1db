// The receiver tunes hop n + 1 while the spectrum of hop n is taken: the step operations set up
// what the next spectrum covers, Display takes it.
#include "RxLayer/pscan.h"

#include <algorithm>

#include "DrvInterface/hwdrv.h"
#include "DrvModule/dsp/dspif.h"
#include "RxLayer/measure.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

CPScan::CPScan() {
  m_SendTimer.SetTimeout(kSendUs);
  m_SendTimer.Start();
}

// ---- hops and segments ------------------------------------------------------------------------

void CPScan::CalcHopParameters(uint32_t ulSegStart, uint32_t ulStop, uint32_t ulStep, uint32_t ulHopWidth,
                               int32_t lLeft, int32_t lRight, uint32_t ulLimit, uint32_t) {
  // Splits the range from ulSegStart to ulStop, or to a lower ulLimit, into hops of lLeft + 1 +
  // lRight channels; a limit of 0 means none. Example: start 100, stop 190, step 10, two channels
  // on either side and hop width 50 give the centres 120 and 170, five channels each, and an
  // m_ulEnd of 200.
  SEGMENT& s = m_Seg;
  const int32_t lPerHop = lLeft + lRight + 1;
  s.m_nPerHop = lPerHop;
  s.m_nOffset = 0;
  m_ulHopStep = ulHopWidth;
  m_ulFirstHopCentre = ulSegStart + uint32_t(lLeft) * ulStep;
  // No centre may lie above the limit, so the first hop is centred on the segment start instead.
  // The values left of that centre lie before the segment and are skipped by starting at index
  // lLeft.
  if (ulLimit != 0 && m_ulFirstHopCentre > ulLimit) {
    m_ulFirstHopCentre = ulSegStart;
    s.m_nFirstIndex = lLeft;
    s.m_nFirstCount = lRight + 1;
  } else {
    s.m_nFirstIndex = 0;
    s.m_nFirstCount = lPerHop;
  }
  const uint32_t ulEnd = (ulLimit != 0 && ulLimit < ulStop) ? ulLimit : ulStop;
  const uint32_t n = ulEnd > ulSegStart ? (ulEnd - ulSegStart) / ulStep : 0;
  if (int64_t(n) + 1 <= s.m_nFirstCount) {
    s.m_nHops = 1;
    s.m_nFirstCount = int32_t(n + 1);
  } else {
    s.m_nHops = int32_t(n / uint32_t(lPerHop)) + 1;
  }
  m_ulLastHopCentre = m_ulFirstHopCentre + ulHopWidth * uint32_t(s.m_nHops - 1);
  // The last centre moves down onto what was the leftmost channel of its hop. Reading from index
  // lLeft then still begins at that channel, so the frequencies continue without a gap.
  if (ulLimit != 0 && m_ulLastHopCentre > ulLimit) {
    m_ulLastHopCentre -= uint32_t(lLeft) * ulStep;
    s.m_nLastIndex = lLeft;
    s.m_nLastCount = lRight + 1;
  } else {
    s.m_nLastIndex = 0;
    s.m_nLastCount = lPerHop;
  }
  if (s.m_nHops == 1) {
    s.m_nLastIndex = s.m_nFirstIndex;
    s.m_nLastCount = s.m_nFirstCount;
  } else {
    // Channels left over for the last hop. With stop 170 in the example above there are 8: the
    // first hop takes 5 and the last one 3.
    int64_t rest = int64_t(n) + 1 - s.m_nFirstCount;
    if (s.m_nHops > 2) rest -= int64_t(s.m_nHops - 2) * lPerHop;
    if (rest < s.m_nLastCount) s.m_nLastCount = int32_t(rest);
  }
  // The first frequency after the last channel taken, where a following segment starts. If the
  // bracket is negative, the unsigned product wraps and the addition wraps it back to the right
  // frequency.
  s.m_ulEnd = m_ulLastHopCentre + uint32_t(s.m_nLastCount - lLeft + s.m_nLastIndex) * ulStep;
}

uint32_t CPScan::GetNextFreqLimit(uint64_t ullFreq, uint32_t* pAux) {
  *pAux = 0;
  return m_pDrv != nullptr ? uint32_t(m_pDrv->Get_Next_SweepLimit(ullFreq, pAux)) : 0;
}

// Leaves m_Sel alone, because in PerformNextStep it already describes the spectrum still to come
// from the hop before.
void CPScan::StartSegment(uint32_t ulFrom) {
  uint32_t ulAux = 0;
  const uint32_t ulLimit = GetNextFreqLimit(ulFrom, &ulAux);
  CalcHopParameters(ulFrom, uint32_t(m_ullStop), uint32_t(m_ullStep), m_ulHopWidth, m_lLeft, m_lRight, ulLimit, ulAux);
  m_nHopCounter = 0;
  m_ulHopFreq = m_ulFirstHopCentre;
}

// ---- steps ------------------------------------------------------------------------------------

long CPScan::PerformFirstStep() {
  CDataContainer& dc = *m_pDataContainer;
  // The buffers are allocated once and reused by later scans; until then Display returns at once
  // on the null pointer.
  if (!m_pAllFreq) {
    m_pAllFreq.reset(new uint32_t[kCapacity]);
    m_pSigFreq.reset(new uint32_t[kCapacity]);
    for (auto* p : {&m_pAllChannel, &m_pAllLevel, &m_pAllFStrength, &m_pSigChannel, &m_pSigLevel, &m_pSigFStrength})
      p->reset(new int16_t[kCapacity]);
  }
  m_nAllRows = m_nSignalRows = 0;
  m_SendTimer.Start();
  m_bSendTimerRan = true;
  if (m_sAverageMode == 1) SetAverageMode(1);
  const CPar<int16_t> cycles = dc.getPScanCycleCount();
  m_nEndless = cycles.GetState() == 1 ? 1 : 0;
  m_nCycleCount = cycles.GetValue();
  InitRunCount();
  m_ullStart = dc.getPScanFreqStart();
  m_ullStop = dc.getPScanFreqStop();
  m_ullStep = uint64_t(uint32_t(dc.getPScanStepVal()));
  m_nDirection = 1;
  // An inverted range or one without a step holds no channel.
  if (m_ullStep == 0 || m_ullStop < m_ullStart || m_pDrv == nullptr) return 0;
  const uint64_t q = (m_ullStop - m_ullStart) / m_ullStep;
  // Rounds the stop down onto the channel grid: start 100, stop 195 and step 10 give q = 9, stop
  // 190 and 10 channels. SetMarkerIndex relies on this, as its span is then the channel count
  // times the step.
  m_ullStop = m_ullStart + q * m_ullStep;
  m_nChannelCount = int32_t(q + 1);
  // Preset to -1 so that a driver call that leaves them unset fails the check below. That check
  // also keeps a hop smaller than the buffers.
  int32_t lLeft = -1, lRight = -1;
  uint64_t ullAux = 0;
  const long lHop = m_pDrv->SetPScan(true, dc.getPScanStep(), &lLeft, &lRight, &ullAux);
  // A DSP that did not take the panorama mode gives no hop.
  if (lHop <= 0 || lLeft < 0 || lRight < 0 || lLeft + lRight + 1 >= kCapacity) return 0;
  m_ulHopWidth = uint32_t(lHop);
  m_lLeft = lLeft;
  m_lRight = lRight;
  m_ullCurrent = m_ullStart;
  m_nChannel = 0;
  StartSegment(uint32_t(m_ullStart));
  // Makes SetNewStep tune the first hop even if the previous scan ended on the same frequency.
  m_ulLastTuned = 0;
  m_Sel.m_nFirstHop = m_Sel.m_nLastHop = 0;
  m_Sel.m_nOffset = m_Seg.m_nOffset;
  m_Sel.m_nCount = m_Seg.m_nPerHop;
  m_ulNoSignalUs = 0;
  m_nNoSignalOn = 0;
  m_ulDwellUs = 0;
  m_nDwellEndless = 0;
  m_nSquelchOn = dc.getThresholdToggle();
  m_nThreshold = int32_t(dc.getThreshold()) * 10;
  if (m_nRunCount <= 0) return 0;
  m_nEndOfPass = m_nFinished = 0;
  return 1;
}

long CPScan::PerformNextStep() {
  CDataContainer& dc = *m_pDataContainer;
  m_nSquelchOn = dc.getThresholdToggle();
  // Read again at each step so that a threshold changed during the scan takes effect; the factor
  // of ten brings it to the scale of the spectrum levels.
  m_nThreshold = int32_t(dc.getThreshold()) * 10;
  ++m_nHopCounter;
  m_ulHopFreq += m_ulHopStep;
  m_Sel.m_nFirstHop = m_Sel.m_nLastHop = 0;
  m_Sel.m_nOffset = m_Seg.m_nOffset;
  m_Sel.m_nCount = m_Seg.m_nPerHop;
  // The counter is already one ahead: at 1 the spectrum still to be taken is that of the first
  // hop, while m_ulHopFreq is the second.
  if (m_nHopCounter == 1) {
    m_Sel.m_nFirstIndex = m_Seg.m_nFirstIndex;
    m_Sel.m_nFirstCount = m_Seg.m_nFirstCount;
    m_Sel.m_nFirstHop = 1;
  }
  // Replaces the running sum, because CalcHopParameters may have pulled the last centre back from
  // a limit.
  if (m_nHopCounter == m_Seg.m_nHops - 1) m_ulHopFreq = m_ulLastHopCentre;
  // The spectrum to be taken now is the last of its segment. For a segment of one hop both flags
  // are set, with equal index and count.
  if (m_nHopCounter >= m_Seg.m_nHops) {
    m_Sel.m_nLastIndex = m_Seg.m_nLastIndex;
    m_Sel.m_nLastCount = m_Seg.m_nLastCount;
    m_Sel.m_nLastHop = 1;
    // The segment reached the end of the range, as with stop 190 and m_ulEnd 200. Otherwise it
    // ended at a frequency limit and the next one continues at m_ulEnd.
    if (m_ullStop < m_Seg.m_ulEnd) {
      if (m_nEndless == 0) --m_nRunCount;
      OutputWrapAround();
      // Display closes the pass after it has used the last spectrum, so m_ullCurrent and
      // m_nChannel must not be reset here.
      m_nEndOfPass = 1;
      if (m_nRunCount > 0) {
        StartSegment(uint32_t(m_ullStart));
      } else {
        m_nFinished = 1;
        return 0;
      }
    } else {
      StartSegment(m_Seg.m_ulEnd);
    }
  }
  return m_nRunCount > 0 ? 1 : 0;
}

// The sensor functions of every client together: the container keeps no element of its own.
bool CPScan::WantsFieldStrength() const {
  return (m_pDataContainer->getTotalSensorFunction().m_nLow & SF_FSTRENGTH) != 0;
}

void CPScan::SetNewStep() {
  if (m_pReceiver == nullptr) return;
  // When the frequency stays the same, as in a range of one hop, tuning is left out and the
  // measurement is triggered directly. The antenna factor of the last tuning stays valid.
  if (m_ulHopFreq == m_ulLastTuned) {
    m_pReceiver->TriggerMeasurement();
    return;
  }
  m_pReceiver->setFrequency(m_ulHopFreq, m_pReceiver);
  m_sAntTuned = WantsFieldStrength() ? m_pReceiver->GetAntFactor() : kNoAntFactor;
  m_ulLastTuned = m_ulHopFreq;
}

void CPScan::Ready(long lLevel) {
  // Keeps the factor of the hop just measured, since SetNewStep overwrites m_sAntTuned when it
  // tunes the next one.
  m_sAntShown = m_sAntTuned;
  CFScan::Ready(lLevel);
}

void CPScan::GoToRxStatic() {
  if (m_pDrv != nullptr) {
    m_pDrv->Abort();
    int32_t lLeft = 0, lRight = 0;
    uint64_t ullAux = 0;
    m_pDrv->SetPScan(false, m_pDataContainer->getPScanStep(), &lLeft, &lRight, &ullAux);
  }
  CFScan::GoToRxStatic();
}

// ---- output -----------------------------------------------------------------------------------

void CPScan::RemoteOutput(bool bWithFieldStrength) {
  m_pDataContainer->setTraceLevelChannelFreq(
      m_nAllRows, m_pAllLevel.get(), bWithFieldStrength ? m_pAllFStrength.get() : nullptr, m_pAllChannel.get(),
      m_pAllFreq.get(), m_nSignalRows, m_pSigLevel.get(), bWithFieldStrength ? m_pSigFStrength.get() : nullptr,
      m_pSigChannel.get(), m_pSigFreq.get(), m_pReceiver);
  // Both lists start again at row 0, so pointers or row numbers taken before this call no longer
  // fit the new rows.
  m_nAllRows = m_nSignalRows = 0;
  m_SendTimer.Start();
  m_bSendTimerRan = true;
}

void CPScan::Display(CSignal* pSignal) {
  if (pSignal == nullptr || !m_pAllFreq) return;
  const auto* pSpectrum = static_cast<const CFFTSignal*>(pSignal);
  CDataContainer& dc = *m_pDataContainer;
  m_nThreshold = int32_t(dc.getThreshold()) * 10;
  m_nSquelchOn = dc.getThresholdToggle();
  int32_t lFirst = m_Sel.m_nOffset, lCount = m_Sel.m_nCount;
  if (m_Sel.m_nFirstHop) {
    lFirst += m_Sel.m_nFirstIndex;
    lCount = m_Sel.m_nFirstCount;
  }
  // Tested after the first-hop case so that the last hop's selection wins when both flags are set.
  if (m_Sel.m_nLastHop) {
    lFirst = m_Sel.m_nOffset + m_Sel.m_nLastIndex;
    lCount = m_Sel.m_nLastCount;
  }
  lCount = std::clamp(lCount, 0, kCapacity - 1);
  const bool bFStrength = WantsFieldStrength();
  // Sending early leaves room for this hop and for the one closing row that the end of a pass adds
  // to each list.
  if (m_nAllRows + lCount >= kCapacity || m_nSignalRows + lCount >= kCapacity) RemoteOutput(bFStrength);
  // Points the DSP did not deliver are stepped over, so the grid stays right.
  const int32_t lDelivered = std::clamp(pSpectrum->m_nCount, 0, int32_t(CFFTSignal::kValues));
  // Taken after the possible RemoteOutput above, which sets the row count back to 0.
  const int32_t lAllBefore = m_nAllRows;
  for (int32_t i = 0; i < lCount; ++i) {
    const int32_t k = lFirst + i;
    if (k >= 0 && k < lDelivered) {
      const int16_t sLevel = int16_t(pSpectrum->m_nValues[k]);
      const int16_t sFs = m_sAntShown == kNoAntFactor ? kNoFStrength : int16_t(sLevel + m_sAntShown);
      const uint32_t ulFreq = uint32_t(m_ullCurrent);
      // Only the low 16 bits go out: channel 70000 is stored as 4464, while m_nChannel itself
      // counts on.
      const int16_t sChannel = int16_t(m_nChannel & 0xFFFF);
      m_pAllFreq[m_nAllRows] = ulFreq;
      m_pAllChannel[m_nAllRows] = sChannel;
      m_pAllLevel[m_nAllRows] = sLevel;
      m_pAllFStrength[m_nAllRows] = sFs;
      ++m_nAllRows;
      // A level equal to the threshold counts as a signal; with the squelch off every delivered
      // point does.
      if (m_nSquelchOn == 0 || m_nThreshold <= sLevel) {
        m_pSigFreq[m_nSignalRows] = ulFreq;
        m_pSigChannel[m_nSignalRows] = sChannel;
        m_pSigLevel[m_nSignalRows] = sLevel;
        m_pSigFStrength[m_nSignalRows] = sFs;
        ++m_nSignalRows;
      }
    }
    ++m_nChannel;
    m_ullCurrent += m_ullStep;
  }
  FillDisplay(m_pAllLevel.get() + lAllBefore, m_pAllFreq.get() + lAllBefore, m_nAllRows - lAllBefore);
  bool bSent = false;
  if (lCount > 0) {
    // A row with frequency 0 and kNoLevel closes the pass in both lists, which are then sent
    // without waiting for the timer.
    if (m_nEndOfPass) {
      m_pAllFreq[m_nAllRows] = 0;
      m_pAllChannel[m_nAllRows] = 0;
      m_pAllLevel[m_nAllRows] = int16_t(CScan::kNoLevel);
      m_pAllFStrength[m_nAllRows] = kNoAntFactor;
      ++m_nAllRows;
      m_pSigFreq[m_nSignalRows] = 0;
      m_pSigChannel[m_nSignalRows] = 0;
      m_pSigLevel[m_nSignalRows] = int16_t(CScan::kNoLevel);
      m_pSigFStrength[m_nSignalRows] = kNoAntFactor;
      ++m_nSignalRows;
      RemoteOutput(bFStrength);
      bSent = true;
    }
    if (m_nFinished) {
      if (!bSent) RemoteOutput(bFStrength);
      bSent = true;
      dc.flushTraceCache(m_pReceiver);
    }
  }
  if (!bSent && (!m_bSendTimerRan || m_SendTimer.Expired())) RemoteOutput(bFStrength);
  // Only now has the last spectrum been assigned its frequencies, so the grid can return to the
  // start for the next pass.
  if (m_nEndOfPass) {
    m_nEndOfPass = 0;
    m_ullCurrent = m_ullStart;
    m_nChannel = 0;
  }
}

// ---- the analysis view ------------------------------------------------------------------------

void CPScan::SetDisplayMode(int16_t sMode) {
  // The reference is taken only on the change from mode 0 to 1; setting mode 1 again keeps the old
  // one.
  if (sMode == 1 && m_sDisplayMode == 0) std::copy(std::begin(m_asDisplay), std::end(m_asDisplay), m_asReference);
  m_sDisplayMode = sMode;
}

void CPScan::SetAverageMode(int16_t sMode) {
  std::fill(std::begin(m_asDisplay), std::end(m_asDisplay), int16_t(0));
  m_sAverageMode = sMode;
}

void CPScan::ClearDisplay() {
  std::fill(std::begin(m_asDisplay), std::end(m_asDisplay), int16_t(0));
  std::fill(std::begin(m_asReference), std::end(m_asReference), int16_t(0));
  // Frequency 0 marks a point as empty, which lets FillDisplay accept its first level even if that
  // is negative.
  std::fill(std::begin(m_aulDisplayFreq), std::end(m_aulDisplayFreq), 0u);
  std::fill(std::begin(m_aucMarker), std::end(m_aucMarker), uint8_t(0));
}

// Maps a frequency to a display point, or to kDisplayPoints if it lies outside. The half step puts
// a channel in the middle of its share: with start 100, stop 190 and step 10 the span is 100, and
// 120 falls a quarter of the way along.
int32_t CPScan::SetMarkerIndex(uint32_t ulFreq) {
  const uint64_t span = m_ullStop - m_ullStart + m_ullStep;
  if (span == 0 || ulFreq + m_ullStep / 2 < m_ullStart) return kDisplayPoints;
  const uint64_t i = ((ulFreq - m_ullStart + m_ullStep / 2) * kDisplayPoints) / span;
  return i > uint64_t(kDisplayPoints - 1) ? kDisplayPoints : int32_t(i);
}

// Unlike SetMarkerIndex this returns a valid point for any frequency, clamping to the first or
// last one.
int32_t CPScan::Freq2X(uint32_t ulFreq) {
  if (ulFreq < m_ullStart) return 0;
  if (ulFreq >= m_ullStop) return kDisplayPoints - 1;
  const int32_t i = SetMarkerIndex(ulFreq);
  return i >= kDisplayPoints ? kDisplayPoints - 1 : i;
}

int32_t CPScan::CalcMarkerIndex(uint32_t lo, uint32_t hi, uint32_t f) {
  if (hi <= lo || f < lo || f >= hi) return kDisplayPoints;
  // Multiplying in 64 bits before dividing avoids overflow and keeps the precision; hi itself is
  // already outside.
  return int32_t(uint64_t(f - lo) * kDisplayPoints / (hi - lo));
}

// The highest level per display point; a point's frequency is that of the level shown.
void CPScan::FillDisplay(const int16_t* pLevels, const uint32_t* pFreqs, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    const int32_t i = SetMarkerIndex(pFreqs[k]);
    if (i >= kDisplayPoints) continue;
    if (m_aulDisplayFreq[i] == 0 || pLevels[k] > m_asDisplay[i]) {
      m_asDisplay[i] = pLevels[k];
      m_aulDisplayFreq[i] = pFreqs[k];
    }
  }
}

int16_t CPScan::DisplayValue(int32_t i) const {
  return m_sDisplayMode == 1 ? int16_t(m_asDisplay[i] - m_asReference[i]) : m_asDisplay[i];
}

long CPScan::IsMaximum(int32_t i) const {
  if (i < 1 || i > kDisplayPoints - 2) return 0;
  // The right neighbour must be strictly lower, so a flat top counts once, at its right edge: of
  // 4, 5, 5, 3 only the second 5 is a maximum.
  return (m_asDisplay[i] >= m_asDisplay[i - 1] && m_asDisplay[i + 1] < m_asDisplay[i]) ? 1 : 0;
}

namespace {
// Adding half the difference avoids the 32-bit overflow that a + b would give for two frequencies
// of 3000000000.
uint32_t Midway(uint32_t a, uint32_t b) { return a + (b - a) / 2; }
}  // namespace

// No point above 0: 0.
uint32_t CPScan::GetAbsoluteMaximumFreq() {
  int32_t best = -1;
  for (int32_t i = 0; i < kDisplayPoints; ++i)
    if (DisplayValue(i) > 0 && (best < 0 || DisplayValue(i) > DisplayValue(best))) best = i;
  if (best < 0) return 0;
  // Equal points to the right belong to the same top, and the result lies midway between the first
  // and the last of them.
  int32_t end = best;
  while (end + 1 < kDisplayPoints && DisplayValue(end + 1) >= DisplayValue(best)) ++end;
  return Midway(m_aulDisplayFreq[best], m_aulDisplayFreq[end]);
}

uint32_t CPScan::GetNextMaximumFreq(uint32_t ulFreq, long lThreshold) {
  // Finds the first fall that follows a rise. Flat steps keep the last direction, so 3, 7, 7, 4
  // gives the second 7. Starting on a peak, the search sees no rise before the fall and moves on
  // to the next one.
  auto search = [&](int32_t from, bool bFallAtStart) -> int32_t {
    int32_t lastDiff = bFallAtStart ? 1 : 0;
    for (int32_t i = from; i < kDisplayPoints - 1; ++i) {
      const int32_t d = DisplayValue(i + 1) - DisplayValue(i);
      if (d < 0 && lastDiff > 0 && DisplayValue(i) >= lThreshold) return i;
      if (d != 0) lastDiff = d;
    }
    return -1;
  };
  int32_t peak = search(Freq2X(ulFreq), false);
  // Wraps round to the first point, where an immediate fall also counts as a peak because nothing
  // lies to its left. This pass can return the peak the caller started from.
  if (peak < 0) peak = search(0, true);
  if (peak < 0) return 0;
  int32_t end = peak;
  while (end + 1 < kDisplayPoints && DisplayValue(end + 1) >= DisplayValue(peak)) ++end;
  return Midway(m_aulDisplayFreq[peak], m_aulDisplayFreq[end]);
}
