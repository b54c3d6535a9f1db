/*
 * Walks the stored memory channels as the steps of a scan. SetupScan copies cycles, direction and
 * times from the data container; each step then picks a channel with NextChannel and loads its
 * record, and SetNewStep sends that record to the receiver and publishes the number. The squelch
 * settings come from the record too, so a channel must be loaded before it is tuned or judged.
 */
#include "RxLayer/mscan.h"

#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

void CMScan::SetupScan() {
  CDataContainer& dc = *m_pDataContainer;
  m_MemPacked.SetDataContainer(m_pDataContainer);
  m_MemPacked.SetReceiver(m_pReceiver);
  const CPar<int16_t> cycles = dc.getMScanCycleCount();
  m_nEndless = cycles.GetState() > 0 ? 1 : 0;
  m_nCycleCount = cycles.GetValue();
  InitRunCount();
  m_nChannelCount = kChannels;
  m_nDirection = dc.getMScanDirection() != 0 ? 1 : 0;
  bool bNoSigOn = false;
  const uint32_t ulNoSig = uint32_t(uint16_t(dc.getMScanTNosig(&bNoSigOn)));
  const CPar<int16_t> dwell = dc.getMScanTDwell();
  // The cast through uint16_t prevents sign extension: a dwell of 40000, held as -25536, becomes
  // 40000 again.
  SetTimes(ulNoSig, bNoSigOn, uint32_t(uint16_t(dwell.GetValue())), dwell.GetState() > 0);
}

void CMScan::SetupSquelch() {
  m_nSquelchOn = m_MemPacked.GetThresholdToggle();
  m_nThreshold = m_MemPacked.GetThresholdVal();
}

void CMScan::Load() {
  m_MemPacked.LoadFromMem(int16_t(m_nChannel), *m_pDataContainer);
  SetupSquelch();
}

int32_t CMScan::NextChannel(int32_t n) const {
  CMemChannels& mc = m_pDataContainer->MemChannels();
  return m_nDirection != 0 ? mc.getNextFullSetMem(n) : mc.getPrevFullSetMem(n);
}

void CMScan::PublishMemNo() { m_pDataContainer->setMemNo(int16_t(m_nChannel), m_pReceiver); }

long CMScan::PerformFirstStep() {
  SetupScan();
  m_nChannel = NextChannel(-1);
  if (m_nChannel < 0) return 0;
  Load();
  return 1;
}

long CMScan::PerformNextStep() {
  m_nDirection = m_pDataContainer->getMScanDirection() != 0 ? 1 : 0;
  m_nChannel = NextChannel(m_nChannel);
  if (m_nChannel < 0) {
    DecRunCount();
    // Running out of channels uses up one run; with runs left, the search restarts at the first
    // channel.
    if (CheckRunCount() != 0) m_nChannel = NextChannel(-1);
    if (m_nChannel < 0) return 0;
  }
  Load();
  return 1;
}

void CMScan::SetNewStep() {
  m_MemPacked.StoreToRx();
  PublishMemNo();
}

long CMScan::SignalGreaterThreshold(long lLevel) {
  PublishMemNo();
  return CScan::SignalGreaterThreshold(lLevel);
}

// Returns 0 if a channel follows the current memory number, from which PerformNextStep then goes
// on, and 1 if none does.
long CMScan::CheckForNextStep() {
  SetupScan();
  const int32_t n = m_pDataContainer->getMemNo();
  if (NextChannel(n) < 0) return 1;
  m_nChannel = n;
  return 0;
}
