/*
 * Checks the receiver by measuring levels, mostly with the test generator on, and comparing them
 * with a reference and its tolerances. PreTest must run before a test and PostTest after it, since
 * the tests overwrite frequency, bandwidth, gain, attenuation and other settings, passing them to
 * both the receiver and the container. The short test puts its verdict in *pError and may leave
 * the generator on until ShortTestOff. The long test collects rows and errors in m_Results, which
 * GetFirstError and GetNextError then read out.
 */
#include "RxLayer/rxtest.h"

#include <cstdlib>

#include "DrvInterface/hwdrv.h"
#include "RxLayer/receiver.h"
#include "RxLayer/rxapply.h"
#include "database/container/datacontainer.h"

using rxapply::Both;
using PI = CParameterInterface;

// ---- saved settings ---------------------------------------------------------------------------

void CTest::PreTest(CParameterInterface*) {
  CDataContainer& dc = *m_pDataContainer;
  m_ulFrequency = dc.getFrequency();
  m_lLevelIndicator = dc.getLevelIndicator();
  m_lGainOn = dc.getGainToggle();
  m_lDemodulation = dc.getDemodulation();
  m_lBandwidth = dc.getBandwidth();
  m_lSquelchOn = dc.getThresholdToggle();
  // One flag serves two getters in turn, so it must be copied after each call before the next one
  // overwrites it.
  bool bOn = false;
  m_lAtt = dc.getAtt(&bOn);
  m_lAttManual = bOn ? 1 : 0;
  // Without a receiver COR counts as on.
  m_lCorOn = m_pReceiver != nullptr ? m_pReceiver->GetCorEnabled() : 1;
  m_lIfPanSpan = dc.getIfPanFreqLimits();
  m_lMeasureTime = dc.getGlobalMeasureTime(&bOn);
  m_sMeasureTimeOn = bOn ? 1 : 0;
  m_sMeasureMode = dc.getMeasMode();
  m_sRfMode = dc.getRfMode();
}

void CTest::PostTest() {
  CReceiverMon* rx = m_pReceiver;
  CDataContainer* dc = m_pDataContainer;
  Both<uint32_t>(rx, dc, &PI::setFrequency, m_ulFrequency);
  Both<int16_t>(rx, dc, &PI::setLevelIndicator, int16_t(m_lLevelIndicator));
  Both<int16_t>(rx, dc, &PI::setGainToggle, int16_t(m_lGainOn));
  Both<int16_t>(rx, dc, &PI::setDemodulation, int16_t(m_lDemodulation));
  Both<int16_t>(rx, dc, &PI::setBandwidth, int16_t(m_lBandwidth));
  Both<int16_t>(rx, dc, &PI::setThresholdToggle, int16_t(m_lSquelchOn));
  // If the attenuation was automatic, the receiver ignores the saved value, starts at the minimum
  // and measures.
  Both<int16_t, bool>(rx, dc, &PI::setAtt, int16_t(m_lAtt), m_lAttManual != 0);
  // COR goes straight to the receiver; PreTest likewise reads it there and not from the container.
  if (rx != nullptr) rx->setCORToggle(int16_t(m_lCorOn));
  Both<int32_t, bool>(rx, dc, &PI::setGlobalMeasureTime, m_lMeasureTime, m_sMeasureTimeOn != 0);
  Both<int16_t>(rx, dc, &PI::setMeasMode, m_sMeasureMode);
  Both<int16_t>(rx, dc, &PI::setRfMode, m_sRfMode);
  Both<int32_t>(rx, dc, &PI::setIfPanFreqLimits, m_lIfPanSpan);
  Tick();
}

// ---- measuring --------------------------------------------------------------------------------

void CTest::Tick() {
  if (m_pDataContainer != nullptr) m_pDataContainer->tick(true);
}

void CTest::ChangeFrequency(uint64_t ullFreq) {
  // The driver's 64-bit frequency is cut to 32 bits here, so test frequencies must not exceed
  // 4294967295 Hz.
  Both<uint32_t>(m_pReceiver, m_pDataContainer, &PI::setFrequency, uint32_t(ullFreq));
}

void CTest::ChangeBandwidthVal(long lHz) {
  const long lIndex = rxapply::BwIndex(lHz);
  // A negative index leaves the bandwidth as it is.
  if (lIndex >= 0) Both<int16_t>(m_pReceiver, m_pDataContainer, &PI::setBandwidth, int16_t(lIndex));
}

// The DSP's own result is not used: the level compared is the one at the antenna input.
long CTest::Measure() {
  if (m_pDrv == nullptr) return kNoLevel;
  m_pDrv->MeasureLevelRaw(nullptr);
  return m_pDrv->GetTestLevel();
}

long CTest::MeasureAt(uint64_t ullFreq) {
  ChangeFrequency(ullFreq);
  Tick();
  return Measure();
}

// ---- short test -------------------------------------------------------------------------------

long CTest::ShortTestOn(CError* pError) {
  // Here and when no test frequency exists, *pError is left untouched, so the caller must look at
  // the return value first.
  if (m_pDrv == nullptr) return 0;
  long lRef = 0;
  const uint64_t f = m_pDrv->GetTestFreq(&lRef);
  if (f == 0) return 0;
  // The argument 0 changes the settings without tuning; MeasureAt tunes afterwards.
  SetTestParameters(0);
  // Without the generator: an antenna signal this strong would spoil the measurement. A
  // missing level is no signal.
  const long a = MeasureAt(f);
  // kNoLevel is the number 2000 and would pass for a very strong signal if it were not excluded.
  // With a reference of 500 and the default margin of 400, levels above 900 end the test before
  // the generator is switched on.
  if (a != kNoLevel && a > lRef + GetTestSwitchAttenuation(f)) {
    *pError = Err(T_ANT_TOO_STRONG);
    return 1;
  }
  m_pDrv->TestGeneratorOn(true);
  SetTestParameters(f);
  Tick();
  m_pDrv->GetTestFreq(&lRef);
  const long b = Measure();
  // With a reference of 500 and limits of 60, levels from 440 to 560 pass. A missing level, 2000,
  // then lies above the window and counts as a sensitivity error.
  if (b < lRef - GetTestLevelLimitLow(f) || b > lRef + GetTestLevelLimitHigh(f))
    *pError = Err(T_SENSITIVITY);
  else
    *pError = CError();
  // The result 1 means that the test ran, not that it passed.
  return 1;
}

void CTest::ShortTestOff() {
  if (m_pDrv != nullptr) m_pDrv->TestGeneratorOff();
}

CError CTest::GetFirstError() {
  const MODULE_ERROR_TYPE e = m_Results.GetFirstError();
  return CError(e.m_nType, e.m_nCode, e.m_nValue);
}

CError CTest::GetNextError() {
  const MODULE_ERROR_TYPE e = m_Results.GetNextError();
  return CError(e.m_nType, e.m_nCode, e.m_nValue);
}

// ---- long test --------------------------------------------------------------------------------

void CTest::TestSpecScan(CTestResult* pResults, uint32_t ulBandwidth) {
  long lRef = 0;
  long i = 0;
  // A frequency of 0 ends the series. The index also counts frequencies skipped below, so it
  // remains the position in the driver's series.
  for (uint64_t f = m_pDrv->GetFirstTestFreq(&lRef); f != 0; f = m_pDrv->GetNextTestFreq(&lRef), ++i) {
    if (CheckTestFreqSpan(f, long(ulBandwidth)) == 0) continue;
    const long lLevel = MeasureAt(f);
    pResults->AddTestResult(f, ulBandwidth, i, lRef - GetTestLevelLimitLow(f), lRef + GetTestLevelLimitHigh(f), lLevel,
                            0);
  }
}

void CTest::GeneralError(CTestResult* pResults) {
  // The repeat measurement below must see the antenna signal alone.
  m_pDrv->TestGeneratorOff();
  constexpr int32_t kMaxReported = 5;
  uint64_t aReported[kMaxReported] = {};
  int32_t nReported = 0;
  for (int32_t r = 0; nReported < kMaxReported; ++r) {
    const CTestResult::ROW_TYPE* pRow = pResults->GetRow(r);
    if (pRow == nullptr) break;
    // Works on a copy, so the values do not depend on what AddError does to the same results
    // object further down.
    const CTestResult::ROW_TYPE row = *pRow;
    bool bSeen = false;
    // The same frequency can fail at several bandwidths but is reported once. Rows that end
    // without a code are not remembered, so a later row of that frequency is still examined.
    for (int32_t k = 0; k < nReported; ++k) bSeen = bSeen || aReported[k] == row.m_nFreq;
    if (bSeen) continue;
    int32_t code = 0;
    if (row.m_nFlag != 0) {
      code = T_SYNTH_UNLOCKED;
    } else if (row.m_nLevel < row.m_nLow) {
      code = T_LEVEL_LOW;
    } else if (row.m_nLevel > row.m_nHigh) {
      // Too high: again without the generator; an antenna signal explains the excess.
      ChangeFrequency(row.m_nFreq);
      // The repeat uses the bandwidth of the failed row, since the scan has moved on to others in
      // the meantime.
      ChangeBandwidthVal(long(row.m_nBandwidth));
      Tick();
      // With a lower limit of 440 and a margin of 400, a level up to 840 without the generator
      // does not explain the excess, and the error is reported. Above that the code stays 0 and
      // the row is dropped.
      if (Measure() <= row.m_nLow + GetTestSwitchAttenuation(row.m_nFreq)) code = T_LEVEL_HIGH;
    }
    if (code == 0) continue;
    aReported[nReported++] = row.m_nFreq;
    // The counter is already raised: errors 1 to 4 carry their own code and frequency, while the
    // fifth only says that there are more and ends the loop.
    const CError e = nReported < kMaxReported ? Err(code, int32_t(uint32_t(row.m_nFreq))) : Err(T_MORE_THAN_4);
    pResults->AddError(AsModuleError(e));
  }
}

long CTestVUHF::SetTestParameters(uint64_t ullFreq) {
  CReceiverMon* rx = m_pReceiver;
  CDataContainer& dc = *m_pDataContainer;
  if (ullFreq != 0) ChangeFrequency(ullFreq);
  bool bOn = false;
  // The measuring time keeps its value; only its switch is turned off.
  Both<int32_t, bool>(rx, &dc, &PI::setGlobalMeasureTime, dc.getGlobalMeasureTime(&bOn), false);
  Both<int16_t>(rx, &dc, &PI::setMeasMode, 0);
  Both<int16_t>(rx, &dc, &PI::setLevelIndicator, 0);
  Both<int16_t>(rx, &dc, &PI::setGainToggle, 0);
  long lResult = 1;
  // The limit lies between 6000 Hz, which takes CW and returns 0, and 6001 Hz, which takes
  // demodulation 1 and returns 1.
  if (dc.getBandwidthVal() < 6001) {
    Both<int16_t>(rx, &dc, &PI::setDemodulation, RX_MOD_CW);
    lResult = 0;
  } else {
    // Exactly 8000000 Hz is kept; anything wider is reduced to 5000000 Hz.
    if (dc.getBandwidthVal() > 8000000) ChangeBandwidthVal(5000000);
    Both<int16_t>(rx, &dc, &PI::setDemodulation, 1);
  }
  Both<int16_t>(rx, &dc, &PI::setThresholdToggle, 0);
  if (rx != nullptr) rx->setCORToggle(0);
  Both<int16_t>(rx, &dc, &PI::setRfMode, 0);
  // Manual at 0, so that automatic attenuation does not change the path during the test.
  Both<int16_t, bool>(rx, &dc, &PI::setAtt, 0, true);
  Both<int32_t>(rx, &dc, &PI::setIfPanFreqLimits, dc.getIfPanFreqLimitsMin());
  return lResult;
}

long CTestVUHF::LongTest() {
  // Cleared before the first return, so a test that cannot run leaves no results of an earlier
  // one.
  m_Results = CTestResult();
  if (m_pDrv == nullptr) return 0;
  long lRef = 0;
  if (m_pDrv->GetFirstTestFreq(&lRef) == 0) return 0;
  SetTestParameters(0);
  if (m_pDrv->TestGeneratorOn(true) == 0) {
    m_Results.AddError(AsModuleError(Err(T_TESTGEN_DEFECTIVE)));
  } else {
    // SetTestParameters may have chosen CW for a narrow bandwidth; the scan through all test
    // bandwidths needs one fixed demodulation.
    Both<int16_t>(m_pReceiver, m_pDataContainer, &PI::setDemodulation, 1);
    for (long bw = m_pDrv->GetFirstTestBandwidth(); bw != 0; bw = m_pDrv->GetNextTestBandwidth()) {
      ChangeBandwidthVal(bw);
      TestSpecScan(&m_Results, uint32_t(bw));
    }
    if (m_Results.GetAllOk() == 0) {
      // The driver's diagnoses come first, and a nonzero answer from either ends the search; only
      // if both return 0 are the rows reported one by one.
      if (m_pDrv->CheckForSignalPathError(&m_Results) == 0 && m_pDrv->CheckForPreselectionError(&m_Results) == 0)
        GeneralError(&m_Results);
    } else {
      CheckPathsAndAttenuator();
    }
  }
  m_pDrv->TestGeneratorOff();
  return 1;
}

void CTestVUHF::CheckPathsAndAttenuator() {
  CReceiverMon* rx = m_pReceiver;
  CDataContainer& dc = *m_pDataContainer;
  // Starts from empty results, so that GetAllOk below speaks only for the checks made here.
  m_Results = CTestResult();
  m_pDrv->TestGeneratorOn(false);
  // Taken in RF mode 0 with attenuation 0, as SetTestParameters left them; all later levels are
  // compared with this one.
  m_lReference = MeasureAt(kPathCheckHz);
  if (m_lReference < kMinReference) m_Results.AddError(AsModuleError(Err(T_TESTGEN_DEFECTIVE)));
  auto off = [&](long lLevel) { return std::labs(lLevel - m_lReference) > kLimit; };
  static constexpr struct {
    int16_t sMode;
    int32_t code;
  } kPaths[] = {{1, T_LOW_NOISE}, {2, T_LOW_DISTORTION}};
  for (const auto& p : kPaths) {
    // Ends at the first failure; this also skips both paths if the reference itself was too low.
    if (m_Results.GetAllOk() == 0) break;
    Both<int16_t>(rx, &dc, &PI::setRfMode, p.sMode);
    if (off(MeasureAt(kPathCheckHz))) m_Results.AddError(AsModuleError(Err(p.code)));
  }
  if (m_Results.GetAllOk() == 0) return;
  // Back to the mode of the reference, so that only the attenuator differs from it.
  Both<int16_t>(rx, &dc, &PI::setRfMode, 0);
  for (int32_t a = dc.getAttMin(); a <= dc.getAttMax(); ++a) {
    Both<int16_t, bool>(rx, &dc, &PI::setAtt, int16_t(a), true);
    Tick();
    // The level refers to the antenna input, so it should stay near the reference at each step:
    // with 500, from 440 to 560. The loop goes on after a failure and adds one error per bad step.
    if (off(Measure())) m_Results.AddError(AsModuleError(Err(T_ATTENUATOR)));
  }
}
