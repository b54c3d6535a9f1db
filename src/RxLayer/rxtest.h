// The receiver self test with the built-in test generator. The short test measures one test
// frequency near the present frequency; the long test steps through the driver's test
// frequencies and bandwidths, lets the driver diagnose a faulty module when rows fail, and
// otherwise checks the preselector paths and the attenuator at 128 MHz. CTest saves and
// restores the receiver settings around a test; CTestVUHF is the variant this receiver runs.
#pragma once

#include <cstdint>

#include "DrvInterface/testresult.h"
#include "database/parameter/error.h"

class CDataContainer;
class CHwDrv;
class CParameterInterface;
class CReceiverMon;

class CTest {
 public:
  static constexpr long kSwitchAttenuation = 400;
  static constexpr long kLimit = 60;
  static constexpr long kNoLevel = 2000;
  // Error codes the test reports (type 37, hardware error).
  enum : int32_t {
    T_HARDWARE_ERROR = 37, T_SENSITIVITY = 23, T_TESTGEN_DEFECTIVE = 47, T_LEVEL_LOW = 50, T_LEVEL_HIGH = 51,
    T_MORE_THAN_4 = 52, T_SYNTH_UNLOCKED = 59, T_ANT_TOO_STRONG = 60, T_LOW_NOISE = 88, T_LOW_DISTORTION = 89,
    T_ATTENUATOR = 90,
  };

  CTest() = default;
  virtual ~CTest() = default;

  virtual void PreTest(CParameterInterface* pOriginator);
  virtual void PostTest();
  // 0 when there is no test frequency; the outcome is in *pError.
  virtual long ShortTestOn(CError* pError);
  virtual void ShortTestOff();
  virtual long LongTest() { return 0; }
  virtual CError GetFirstError();
  virtual CError GetNextError();
  virtual long CheckTestFreqSpan(uint64_t, long) { return 1; }
  virtual long SetTestParameters(uint64_t) { return 0; }
  virtual void TestSpecScan(CTestResult* pResults, uint32_t ulBandwidth);
  virtual void GeneralError(CTestResult* pResults);
  virtual void ChangeFrequency(uint64_t ullFreq);
  virtual long GetTestSwitchAttenuation(uint64_t) { return m_lSwitchAttenuation; }
  virtual long GetTestLevelLimitLow(uint64_t) { return kLimit; }
  virtual long GetTestLevelLimitHigh(uint64_t) { return kLimit; }
  virtual void ChangeBandwidthVal(long lHz);

  void SetReceiver(CReceiverMon* p) { m_pReceiver = p; }
  void SetDataContainer(CDataContainer* p) { m_pDataContainer = p; }
  void SetHwDrv(CHwDrv* p) { m_pDrv = p; }
  CTestResult& Results() { return m_Results; }

 protected:
  // Tune, let the container tick, measure; the level at the antenna input (2000: none).
  long MeasureAt(uint64_t ullFreq);
  long Measure();
  void Tick();
  static CError Err(int32_t code, int32_t value = 0) { return CError(T_HARDWARE_ERROR, code, value); }
  static MODULE_ERROR_TYPE AsModuleError(const CError& e) { return MODULE_ERROR_TYPE{e.m_nType, e.m_nCode, e.m_nValue}; }

  uint32_t m_ulFrequency = 0;
  int32_t m_lLevelIndicator = 0;
  int32_t m_lGainOn = 0;
  int32_t m_lDemodulation = 0;
  int32_t m_lBandwidth = 0;
  int32_t m_lSquelchOn = 0;
  int32_t m_lAtt = 0;
  int32_t m_lAttManual = 0;
  int32_t m_lCorOn = 0;
  int32_t m_lIfPanSpan = 0;
  int32_t m_lMeasureTime = 0;
  int16_t m_sMeasureTimeOn = 0;
  int16_t m_sMeasureMode = 0;
  int16_t m_sRfMode = 0;
  CTestResult m_Results;
  long m_lSwitchAttenuation = kSwitchAttenuation;
  CReceiverMon* m_pReceiver = nullptr;
  CDataContainer* m_pDataContainer = nullptr;
  CHwDrv* m_pDrv = nullptr;
};

class CTestVUHF : public CTest {
 public:
  static constexpr uint64_t kPathCheckHz = 128000000;
  static constexpr long kMinReference = 300;

  long LongTest() override;
  long SetTestParameters(uint64_t ullFreq) override;
  virtual CError CheckIFPan() { return CError(); }

 protected:
  // The preselector paths and the attenuator steps against the reference at 128 MHz.
  void CheckPathsAndAttenuator();

  long m_lReference = 0;
};
