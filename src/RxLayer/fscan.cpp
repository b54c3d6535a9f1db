/*
 * Steps the receiver over a frequency grid, leaving out suppressed ranges. The engine starts a
 * pass with PerformFirstStep, or CheckForNextStep takes up the present frequency; PerformNextStep
 * then moves on and SetNewStep tunes. m_ullCurrent and m_nChannel describe the same grid point and
 * have to change together.
 */
#include "RxLayer/fscan.h"

#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

bool CFScan::SetupRange() {
  CDataContainer& dc = *m_pDataContainer;
  const CPar<int16_t> cycles = dc.getFScanCycleCount();
  m_nEndless = cycles.GetState() > 0 ? 1 : 0;
  m_nCycleCount = cycles.GetValue();
  InitRunCount();
  m_ullStart = dc.getFScanFreqStart();
  m_ullStop = dc.getFScanFreqStop();
  m_ullStep = uint64_t(dc.getFScanFreqStep());
  m_nDirection = dc.getFScanDirection() != 0 ? 1 : 0;
  if (m_ullStep == 0 || m_ullStop < m_ullStart) {
    m_nChannelCount = 0;
    return false;
  }
  // The stop is pulled down to the last grid point, where a downward pass begins. 100 MHz to
  // 100.06 MHz in 25 kHz steps gives q = 2: three channels, ending at 100.05 MHz.
  const uint64_t q = (m_ullStop - m_ullStart) / m_ullStep;
  m_nChannelCount = int32_t(q + 1);
  m_ullStop = m_ullStart + q * m_ullStep;
  return true;
}

void CFScan::SetupTimes() {
  CDataContainer& dc = *m_pDataContainer;
  bool bNoSigOn = false;
  const uint32_t ulNoSig = uint32_t(uint16_t(dc.getFScanTNosig(&bNoSigOn)));
  const CPar<int16_t> dwell = dc.getFScanTDwell();
  SetTimes(ulNoSig, bNoSigOn, uint32_t(uint16_t(dwell.GetValue())), dwell.GetState() > 0);
  m_nSquelchOn = dc.getThresholdToggle();
  m_nThreshold = int32_t(dc.getThreshold()) * 10;
}

void CFScan::InitFirstStep() {
  if (m_nDirection != 0) {
    m_ullCurrent = m_ullStart;
    m_nChannel = 0;
  } else {
    m_ullCurrent = m_ullStop;
    m_nChannel = m_nChannelCount - 1;
  }
}

uint64_t CFScan::NextFree(bool bInclusive, uint64_t f) const {
  CDataContainer& dc = *m_pDataContainer;
  const uint32_t ulStep = uint32_t(m_ullStep);
  return m_nDirection != 0 ? dc.Suppression().getNextFreq(bInclusive, uint32_t(f), uint32_t(Limit()), ulStep)
                           : dc.Suppression().getPrevFreq(bInclusive, uint32_t(f), uint32_t(Limit()), ulStep);
}

long CFScan::PerformFirstStep() {
  if (!SetupRange()) return 0;
  InitFirstStep();
  SetupTimes();
  m_ullCurrent = NextFree(true, m_ullCurrent);
  if (m_ullCurrent == 0 || CheckRunCount() == 0) return 0;
  m_nChannel = ChannelOf(m_ullCurrent);
  return 1;
}

long CFScan::PerformNextStep() {
  CDataContainer& dc = *m_pDataContainer;
  // Direction and squelch are read again at each step, so a change takes effect in the middle of a
  // pass.
  m_nDirection = dc.getFScanDirection() != 0 ? 1 : 0;
  m_nSquelchOn = dc.getThresholdToggle();
  m_nThreshold = int32_t(dc.getThreshold()) * 10;
  if (m_nChannelCount <= 0) return 0;
  const uint64_t f = NextFree(false, m_ullCurrent);
  if (f != 0) {
    m_ullCurrent = f;
    m_nChannel = ChannelOf(f);
    return 1;
  }
  // The pass is used up: go back to its first point and count it, then start another only if runs
  // remain. A result of 0 from the inclusive search means that everything is suppressed.
  InitFirstStep();
  DecRunCount();
  if (CheckRunCount() == 0) return 0;
  m_ullCurrent = NextFree(true, m_ullCurrent);
  if (m_ullCurrent == 0) return 0;
  m_nChannel = ChannelOf(m_ullCurrent);
  return 1;
}

void CFScan::SetNewStep() {
  const uint32_t f = uint32_t(m_ullCurrent);
  if (m_pReceiver != nullptr) m_pReceiver->setFrequency(f, nullptr);
  m_pDataContainer->setFrequency(f, m_pReceiver);
}

long CFScan::CheckForNextStep() {
  // Returning 0 means the scan can go on from the present frequency; 1 means it cannot.
  if (!SetupRange()) return 1;
  const uint64_t f = m_pDataContainer->getFrequency();
  // The nearest grid channel, half a step rounding up.
  if (f + m_ullStep / 2 < m_ullStart) return 1;
  // The check above keeps this unsigned subtraction from wrapping. With a start of 100 MHz and 25
  // kHz steps, 100.03 MHz gives n = 1, that is 100.025 MHz.
  const uint64_t n = (f + m_ullStep / 2 - m_ullStart) / m_ullStep;
  const uint64_t candidate = m_ullStart + n * m_ullStep;
  if (candidate > m_ullStop) return 1;
  // Nothing is left to step to after this point, so the position is not taken up.
  if (NextFree(false, candidate) == 0) return 1;
  m_ullCurrent = candidate;
  m_nChannel = int32_t(n);
  SetupTimes();
  return 0;
}
