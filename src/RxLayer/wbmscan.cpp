/*
 * Supplies the CScan state machine with steps taken from the stored memory channels. SetupScan()
 * keeps the user's settings and puts in the scan's own; Load() readies a channel, SetNewStep()
 * sends it to the receiver, and its result starts the dwell timer, whose expiry asks for the next
 * step. m_nSaved ties the set-up to GoToRxStatic(), which puts the user's settings back once.
 */
#include "RxLayer/wbmscan.h"

#include "RxLayer/bwconv.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxapply.h"
#include "database/container/datacontainer.h"

using rxapply::Both;
using PI = CParameterInterface;

namespace {
void SetBandwidthHz(CReceiverMon* rx, CDataContainer* dc, long lHz) {
  long lIndex = rxapply::BwIndex(lHz);
  if (lIndex < 0) return;
  Both<int16_t>(rx, dc, &PI::setBandwidth, int16_t(lIndex));
}
}  // namespace

void CWBMScan::SetupScan() {
  CDataContainer& dc = *m_pDataContainer;
  CReceiverMon* rx = m_pReceiver;
  m_WBMemPacked.SetDataContainer(m_pDataContainer);
  m_WBMemPacked.SetReceiver(m_pReceiver);
  const CPar<int16_t> cycles = dc.getWBMScanCycleCount();
  m_nEndless = cycles.GetState() == 1 ? 1 : 0;
  m_nCycleCount = cycles.GetValue();
  InitRunCount();
  m_nChannelCount = kChannels;
  m_nDirection = 1;
  m_ulNoSignalUs = 0;
  m_nNoSignalOn = 0;
  m_nDwellEndless = 0;
  m_ulDwellUs = dc.getWBMScanTDwell();
  // A set-up while the scan's own settings hold (a new start while it dwells, or a continue
  // test followed by a fresh start) must not take those for the user's.
  if (m_nSaved == 0) {
    bool bOn = false;
    // Read before the writes further down, which go to the same container.
    m_lSavedBw = dc.getBandwidthVal();
    m_lSavedIndicator = dc.getLevelIndicator();
    m_lSavedMeasureTime = dc.getGlobalMeasureTime(&bOn);
    m_lSavedMeasureTimeOn = bOn ? 1 : 0;
    m_nSaved = 1;
  }
  SetBandwidthHz(rx, &dc, dc.getBandwidthValMax());
  Both<int16_t>(rx, &dc, &PI::setLevelIndicator, 2);
  Both<int32_t, bool>(rx, &dc, &PI::setGlobalMeasureTime, m_lSavedMeasureTime, false);
}

void CWBMScan::Load() {
  m_WBMemPacked.LoadFromMem(int16_t(m_nChannel), *m_pDataContainer);
  // Every channel counts as a signal.
  m_nSquelchOn = 0;
  m_nThreshold = 0;
}

long CWBMScan::PerformFirstStep() {
  SetupScan();
  m_nChannel = m_pDataContainer->MemChannels().getNextFullSetMem(-1);
  if (m_nChannel < 0) return 0;
  Load();
  return 1;
}

long CWBMScan::PerformNextStep() {
  CMemChannels& mc = m_pDataContainer->MemChannels();
  m_nChannel = mc.getNextFullSetMem(m_nChannel);
  if (m_nChannel < 0) {
    DecRunCount();
    if (CheckRunCount() != 0) m_nChannel = mc.getNextFullSetMem(-1);
    // Negative after the last pass, or when a new pass finds no channel. With channels 3 and 7 and
    // a cycle count of 2 the scan visits 3, 7, 3, 7 and then returns 0.
    if (m_nChannel < 0) return 0;
  }
  Load();
  return 1;
}

void CWBMScan::SetNewStep() { m_WBMemPacked.StoreToRx(); }

// The channel's one row is out already; the scan waits for the dwell time and goes on.
long CWBMScan::SignalGreaterThreshold(long) {
  StartSignalTimer();
  PublishMemNo();
  return SIGNAL;
}

void CWBMScan::GoToRxScan() {
  // NextStep() comes here after each dwell; only the first call since the static state goes on to
  // the base class.
  if (m_nScanState != 0) return;
  m_nScanState = 1;
  CScan::GoToRxScan();
}

void CWBMScan::GoToRxStatic() {
  m_nScanState = 0;
  if (m_nSaved != 0) {
    CReceiverMon* rx = m_pReceiver;
    CDataContainer* dc = m_pDataContainer;
    SetBandwidthHz(rx, dc, m_lSavedBw);
    Both<int16_t>(rx, dc, &PI::setLevelIndicator, int16_t(m_lSavedIndicator));
    Both<int32_t, bool>(rx, dc, &PI::setGlobalMeasureTime, m_lSavedMeasureTime, m_lSavedMeasureTimeOn != 0);
    // Cleared so that a second call does not write old values over what the user has set since.
    m_nSaved = 0;
  }
  CScan::GoToRxStatic();
}

long CWBMScan::CheckForNextStep() {
  SetupScan();
  const int32_t n = m_pDataContainer->getMemNo();
  if (m_pDataContainer->MemChannels().getNextFullSetMem(n) < 0) return 1;
  // PerformNextStep() searches on from n: a continue at 4 with 9 as the next set channel resumes
  // at 9.
  m_nChannel = n;
  return 0;
}
