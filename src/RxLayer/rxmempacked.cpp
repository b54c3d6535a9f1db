/*
 * Brings a stored channel back to the receiver. Each StoreToRx refuses an empty memory, then a
 * missing container, and after that passes its settings in a fixed order through Both to receiver
 * and container. The plain memory writes without comparing, while the two scan memories write the
 * frequency and otherwise only what differs from the container, which serves as the record of the
 * present state. Squelch settings come from the memory only if the container asks for it.
 */
#include "RxLayer/rxmempacked.h"

#include "RxLayer/bwconv.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxapply.h"
#include "database/container/datacontainer.h"

using rxapply::Both;
using PI = CParameterInterface;

namespace {
constexpr int32_t kExecutionError = 32;
CError MemoryEmpty() { return CError(E_SETTINGS_CONFLICT, RX_C_MEMORY_EMPTY, 0); }
}  // namespace

// A result of -1 stands for a missing converter or a bandwidth it refuses, so callers have to test
// it before use.
long rxapply::BwIndex(long lHz) {
  if (pBwConvIF == nullptr) return -1;
  CError e;
  const long lIndex = pBwConvIF->ConvBwVal2Bw(lHz, e);
  return e.IsError() ? -1 : lIndex;
}

void CRxMemPacked::ApplyFrequency() const {
  Both<uint32_t>(m_pReceiver, m_pDataContainer, &PI::setFrequency, uint32_t(m_nFreq));
}

// A bandwidth the converter does not know is not set: the receiver would take the bad index.
void CRxMemPacked::ApplyBandwidth() const {
  const long lIndex = rxapply::BwIndex(m_nBw);
  if (lIndex >= 0) Both<int16_t>(m_pReceiver, m_pDataContainer, &PI::setBandwidth, int16_t(lIndex));
}

void CRxMemPacked::ApplyAttIfChanged() const {
  bool bManual = false;
  const int16_t sAtt = m_pDataContainer->getAtt(&bManual);
  // The manual flag counts as well: going from 20 automatic to 20 manual is a change although the
  // value is the same.
  if (m_nAtt != sAtt || (m_bAttManual != 0) != bManual)
    Both<int16_t, bool>(m_pReceiver, m_pDataContainer, &PI::setAtt, m_nAtt, m_bAttManual != 0);
}

bool CRxMemPacked::SquelchFromMem() const { return m_pDataContainer->getMScanSquelchFromMem() == 1; }

CError CRxMemPacked::StoreToRx() const {
  if (m_bEmpty) return MemoryEmpty();
  if (m_pDataContainer == nullptr) return CError(kExecutionError, 0, 0);
  CReceiverMon* rx = m_pReceiver;
  CDataContainer* dc = m_pDataContainer;
  ApplyFrequency();
  Both<int16_t>(rx, dc, &PI::setDemodulation, m_nMod);
  ApplyBandwidth();
  Both<int16_t, bool>(rx, dc, &PI::setAtt, m_nAtt, m_bAttManual != 0);
  Both<int16_t>(rx, dc, &PI::setAfc, m_nAfc);
  if (SquelchFromMem()) {
    Both<int16_t>(rx, dc, &PI::setThreshold, m_nThresVal);
    Both<int16_t>(rx, dc, &PI::setThresholdToggle, m_nThresToggle);
  }
  Both<int16_t>(rx, dc, &PI::setAntennaNo, m_nAnt);
  return CError();
}

CError CMScanMemPacked::StoreToRx() const {
  if (m_bEmpty) return MemoryEmpty();
  if (m_pDataContainer == nullptr) return CError(kExecutionError, 0, 0);
  CReceiverMon* rx = m_pReceiver;
  CDataContainer& dc = *m_pDataContainer;
  ApplyFrequency();
  if (m_nMod != dc.getDemodulation()) Both<int16_t>(rx, &dc, &PI::setDemodulation, m_nMod);
  // Compared as the bandwidth value the memory holds; ApplyBandwidth looks up the index only when
  // there is a change.
  if (m_nBw != dc.getBandwidthVal()) ApplyBandwidth();
  ApplyAttIfChanged();
  if (m_nAfc != dc.getAfc()) Both<int16_t>(rx, &dc, &PI::setAfc, m_nAfc);
  if (SquelchFromMem()) {
    if (m_nThresVal != dc.getThreshold()) Both<int16_t>(rx, &dc, &PI::setThreshold, m_nThresVal);
    if (m_nThresToggle != dc.getThresholdToggle()) Both<int16_t>(rx, &dc, &PI::setThresholdToggle, m_nThresToggle);
  }
  if (m_nAnt != dc.getAntennaNo()) Both<int16_t>(rx, &dc, &PI::setAntennaNo, m_nAnt);
  return CError();
}

int16_t CMScanMemPacked::GetThresholdToggle() const {
  return SquelchFromMem() ? m_nThresToggle : m_pDataContainer->getThresholdToggle();
}

int16_t CMScanMemPacked::GetThresholdVal() const {
  // Whole dB become 0.1 dB whichever source is used: 25 is returned as 250.
  return int16_t(10 * (SquelchFromMem() ? m_nThresVal : m_pDataContainer->getThreshold()));
}

CError CWBMScanMemPacked::StoreToRx() const {
  if (m_bEmpty) return MemoryEmpty();
  if (m_pDataContainer == nullptr) return CError(kExecutionError, 0, 0);
  CReceiverMon* rx = m_pReceiver;
  CDataContainer& dc = *m_pDataContainer;
  // Only frequency, attenuation and antenna are restored here; demodulation, bandwidth, AFC and
  // squelch are not touched.
  ApplyFrequency();
  ApplyAttIfChanged();
  if (m_nAnt != dc.getAntennaNo()) Both<int16_t>(rx, &dc, &PI::setAntennaNo, m_nAnt);
  return CError();
}
