/*
 * Runs the scan engine on a single channel that keeps its frequency. PerformFirstStep sets up one
 * cycle of one channel, and PerformNextStep decides by the measuring mode: 1 keeps the loop going,
 * 0 ends it after one row.
 */
#include "RxLayer/cw.h"

#include "RxLayer/measure.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

bool CCw::Periodic() { return m_pDataContainer->getMeasMode() == 1; }

long CCw::PerformFirstStep() {
  CDataContainer& dc = *m_pDataContainer;
  m_nCycleCount = 1;
  m_nRunCount = 1;
  m_nChannelCount = 1;
  m_nChannel = 0;
  m_nSquelchOn = dc.getThresholdToggle();
  // The threshold is scaled to the tenths of a dB used for levels: 15 becomes 150.
  m_nThreshold = int32_t(dc.getThreshold()) * 10;
  // A signal never holds the fixed-frequency loop.
  m_nDwellEndless = 0;
  m_ulDwellUs = 0;
  if (Periodic() && m_pReceiver != nullptr) m_pReceiver->TriggerMeasurement();
  return 1;
}

long CCw::PerformNextStep() {
  CDataContainer& dc = *m_pDataContainer;
  const bool bPeriodic = Periodic();
  if (bPeriodic && m_pReceiver != nullptr) {
    // Squelch and AFC use the result just finished, so both come before the next trigger.
    m_pReceiver->CalculateSquelchCOR(dc.getLevel(), long(dc.getThreshold()) * 10, dc.getThresholdToggle());
    if (dc.getAfc() == 1) m_pReceiver->CalculateAfc();
    m_pReceiver->TriggerMeasurement();
  }
  if (m_pMeasure != nullptr) m_pMeasure->Output2Display();
  return bPeriodic ? 1 : 0;
}

// Only the single continuous measurement shows itself in the operating state.
void CCw::GoToRxScan() {
  if (!Periodic()) m_pDataContainer->setStateRxState(RX_SCAN, m_pReceiver);
}

void CCw::GoToRxStatic() {
  if (!Periodic()) m_pDataContainer->setStateRxState(RX_STATIC, m_pReceiver);
}

void CCwVN460i::Start() {
  if (m_pReceiver != nullptr) m_pReceiver->TriggerMeasurement();
  CCw::Start();
}
