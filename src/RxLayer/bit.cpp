// The built-in test: module faults found by the test points become module status and error
// records, a recovered module gets its own status back, the selected test point's power is
// published, and the short and long self tests run in one frame.
#include "DrvInterface/hwdrv.h"
#include "DrvModule/module.h"
#include "DrvModule/testpoints.h"
#include "DrvModule/unit.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxtest.h"
#include "database/container/datacontainer.h"

namespace {
constexpr int16_t kSlots = 5;
constexpr int16_t kLastUncalibratedYear = 2002;
enum : int32_t {
  C_TEST_OK_LONG = 21, C_TEST_OK_SHORT = 22, C_OCXO_NOT_CALIBRATED = 87, C_NO_TEST_SPECTRUM = 102,
};
CError FromModule(const MODULE_ERROR_TYPE& e) { return CError(e.m_nType, e.m_nCode, e.m_nValue); }
}  // namespace

// Keeps a count of defective modules and switches the fail LED when that count leaves or reaches
// zero. A defective status adds one and every other status takes one away, so a call has to stand
// for a real change of one module. With two failures the count goes 0, 1, 2 and the LED is set
// once; it goes off when the second recovery brings 1 down to 0.
void CReceiverMon::setModuleStatus(int16_t status, int16_t, CParameterInterface*) {
  const bool bBefore = m_nFailedModules != 0;
  m_nFailedModules += status == kModuleDefective ? 1 : -1;
  // A good status reported while nothing has failed would give -1, and the next failure would then
  // bring the count to 0 and leave the LED dark.
  if (m_nFailedModules < 0) m_nFailedModules = 0;
  const bool bAfter = m_nFailedModules != 0;
  if (bBefore != bAfter && m_pDrv != nullptr) m_pDrv->SetFailLed(bAfter);
}

void CReceiver::setTestPointSelect(long n) {
  // Selections count from 1, the unit's test points from 0: n = 1 picks test point 0. Zero or a
  // negative n clears the selection.
  m_pSelectedTP = (n > 0 && m_pUnit != nullptr) ? m_pUnit->GetTestpoint(uint32_t(n - 1)) : nullptr;
}

// One pass of the monitoring: it takes at most one faulty test point from the unit, then looks for
// recovered modules in every slot, then publishes the selected test point.
void CReceiver::CheckTestpoints() {
  if (m_pUnit == nullptr || m_pDataContainer == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  CError e;
  // A module already marked defective does not report the same fault every tick.
  if (CTestpoint* tp = m_pUnit->CheckNextTestpoint(kTestpointWord)) {
    CModule* m = tp->GetModule();
    // A test point without a module gets slot -1 and is not reported.
    const long slot = m != nullptr ? m_pUnit->GetIdByInstance(m) : -1;
    if (slot >= 0 && slot < kSlots && dc.getModuleStatus(int16_t(slot), &e) != kModuleDefective) {
      const MODULE_ERROR_TYPE err = m->GetModuleError();
      if (err.m_nType != 0) {
        // This mark makes the check above skip the module on later passes, until the loop below
        // replaces it.
        dc.setModuleStatus(kModuleDefective, int16_t(slot), nullptr);
        dc.setError(FromModule(err), this, nullptr);
        NotifyModuleTPError(*m, *tp, uint32_t(slot));
      }
    }
  }
  for (int16_t slot = 0; slot < kSlots; ++slot) {
    if (dc.getModuleStatus(slot, &e) != kModuleDefective) continue;
    CModule* m = m_pUnit->pGetInstanceById(uint32_t(slot));
    if (m != nullptr && !m->GetDefective()) dc.setModuleStatus(int16_t(m->GetStatus()), slot, nullptr);
  }
  // Without a selection just the limits are switched off; the power and range state last published
  // stay in the container.
  if (m_pSelectedTP == nullptr) {
    dc.setTestPointPowerLimitEnable(false, this);
    return;
  }
  const CTestpoint& tp = *m_pSelectedTP;
  // Values are written when they differ from the container's, so an unchanged reading causes no
  // new set call.
  if (tp.GetRangeState() != dc.getTestPowerOutOfLimits()) dc.setTestPowerOutOfLimits(int16_t(tp.GetRangeState()), this);
  if (tp.GetValue() != dc.getTestPointPower()) dc.setTestPointPower(int16_t(tp.GetValue()), this);
  const DEPEND_TYPE* pLimits = tp.GetSelectedEntry();
  if (pLimits == nullptr) {
    dc.setTestPointPowerLimitEnable(false, this);
    return;
  }
  dc.setTestPointPowerLimitEnable(true, this);
  const int16_t asLimit[2] = {pLimits->m_nLower, pLimits->m_nUpper};
  for (int16_t i = 0; i < 2; ++i)
    if (asLimit[i] != dc.getTestPointPowerLimit(i, &e)) dc.setTestPointPowerLimit(asLimit[i], i, this);
}

// Reports the stored error of each module still marked defective to the client, so faults that
// CheckTestpoints announced once are told again after a self test. A missing unit skips the
// modules but not the calibration check.
void CReceiver::OutputFailedModules(CParameterInterface* client) {
  if (m_pDataContainer == nullptr) return;
  CDataContainer& dc = *m_pDataContainer;
  CError e;
  for (int16_t slot = 0; slot < kSlots; ++slot) {
    if (dc.getModuleStatus(slot, &e) != kModuleDefective || m_pUnit == nullptr) continue;
    if (CModule* m = m_pUnit->pGetInstanceById(uint32_t(slot))) dc.setError(FromModule(m->GetModuleError()), this, client);
  }
  if (dc.getCalOCXODate(0, &e) <= kLastUncalibratedYear)
    dc.setError(CError(E_DEVICE_DEPENDENT, C_OCXO_NOT_CALIBRATED, 0), this, client);
}

// ---- self tests -------------------------------------------------------------------------------

int16_t CReceiverMon::RunSelfTest(bool bLong, int16_t mode, CParameterInterface* from) {
  CDataContainer& dc = *m_pDataContainer;
  // Starting from RX_STATIC alone is what lets every path below end by setting RX_STATIC without
  // remembering an earlier state.
  if (dc.getStateRxState() != RX_STATIC) {
    dc.setError(CError(E_SETTINGS_CONFLICT, RX_C_NOT_DURING_SCAN, 0), this, from);
    return 1;
  }
  if (m_pTest == nullptr) {
    dc.setError(CError(E_HARDWARE_MISSING, C_NO_TEST_SPECTRUM, 0), this, from);
    return 1;
  }
  CTestVUHF& test = *m_pTest;
  int16_t result = 0;
  test.PreTest(from);
  dc.setStateRxState(RX_TEST, this);
  CError err;
  // The long test keeps its errors in a list that is walked below; the short test hands back a
  // single one in err. A return of 0 means that no test ran.
  const long lRan = bLong ? test.LongTest() : test.ShortTestOn(&err);
  if (lRan == 0) {
    dc.setStateRxState(RX_STATIC, this);
    dc.setError(CError(E_HARDWARE_MISSING, C_NO_TEST_SPECTRUM, 0), this, from);
    result = 1;
  } else if (bLong) {
    // The result becomes 1 in any mode, but the errors themselves are reported in mode 1 alone.
    for (CError e = test.GetFirstError(); e.IsError(); e = test.GetNextError()) {
      result = 1;
      if (mode == 1) dc.setError(e, this, from);
    }
  } else if (err.IsError()) {
    result = 1;
    if (mode == 1) dc.setError(err, this, from);
  }
  if (lRan != 0 && result == 0 && mode == 1 && from == &dc)
    dc.setError(CError(0, bLong ? C_TEST_OK_LONG : C_TEST_OK_SHORT, 0), this, from);
  // Also reached when the short test returned 0, so ShortTestOff and PostTest follow every
  // PreTest.
  if (!bLong) test.ShortTestOff();
  test.PostTest();
  dc.setStateRxState(RX_STATIC, this);
  if (mode == 1) OutputFailedModules(from);
  return result;
}

void CReceiverMon::setTest(int16_t mode, CParameterInterface* from) {
  m_pDataContainer->setTestresult(RunSelfTest(false, mode, from), this, from);
}

void CReceiverMon::setLongtest(int16_t mode, CParameterInterface* from) {
  m_pDataContainer->setTestresult(RunSelfTest(true, mode, from), this, from);
}
