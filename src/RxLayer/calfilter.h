// IF-filter calibration: the comb test generator's signal is captured from the IF stream, its
// impulse response measured and a 6-tap equaliser designed that turns it into the response the
// down-converter should give. The taps go to element CalFilterData (one instance per IF
// bandwidth) and, with CalFilterState on, to the IF DSP. Runs in the root process.
#pragma once

#include <cstdint>

#include "Misc/Complex.h"
#include "Misc/ImpulseResponse.h"
#include "Misc/Matrix.h"
#include "OSLayer/sighandler.h"
#include "database/datatypes/complexes.h"
#include "database/parameter/error.h"

class CReceiverMon;
class CDataContainer;
class CHwDrv;
class CIFPanorama;

class CCalFilter : public CSignalHandler {
 public:
  static constexpr int32_t kRecords = 24;
  static constexpr int32_t kPeriods = 1000;            // comb periods captured per record
  static constexpr long kAntennaLimit = 401;           // test level without the comb, below
  static constexpr long kCombLow = 600, kCombHigh = 900;
  static constexpr uint32_t kFirstTestHz = 500'000'000, kTestStepHz = 10'000'000;
  static constexpr int kTestTries = 10;
  // A capture that has not arrived by then ends the calibration.
  static constexpr uint32_t kCaptureDeadlineUs = 5'000'000;
  static constexpr SIGNAL_ROOT_TYPE kSigDeadline = 0x250010;
  // A capture with a gap (blocks the stream lost on a loaded processor) is taken again this
  // often before the calibration gives up.
  static constexpr int32_t kCaptureRetries = 3;
  enum : int32_t {
    E_SETTINGS_CONFLICT = 34, E_HARDWARE_ERROR = 37, E_HARDWARE_MISSING = 38,
    C_NOT_DURING_SCAN = 8, C_SENSITIVITY = 23, C_ANT_TOO_STRONG = 60, C_NO_TEST_SPECTRUM = 102,
  };

  CCalFilter() = default;
  ~CCalFilter() override;
  CCalFilter(const CCalFilter&) = delete;
  CCalFilter& operator=(const CCalFilter&) = delete;

  long Dispatcher(CSignal* sig) override;

  // Group delay at band centre, seconds, of a set of taps for the record at index (0 without it).
  virtual double CalcGroupDelay(const CComplex* taps, int32_t count, int16_t index);
  virtual void PreCalFilter();
  virtual void PostCalFilter();
  // 0 without a filter record; else 1 with *err set ({0, 0}: the capture runs).
  virtual long StartCalibrate(CError* err);
  virtual void EndCalibrate();
  virtual void SetCalParameters(uint64_t freq, int16_t bw, int16_t ifPanBw);
  virtual void StoreData(long bw, long taps) = 0;
  virtual double CalcScaling(const cplx* spectrum, int32_t points, long bandwidth, long rate) = 0;

  int32_t GetNextImpulseResponse();

  void SetReceiver(CReceiverMon* r) { m_pReceiver = r; }
  void SetDataContainer(CDataContainer* dc) { m_pDataContainer = dc; }
  void SetHwDrv(CHwDrv* d) { m_pHwDrv = d; }
  void SetIFPan(CIFPanorama* p) { m_pIFPan = p; }

  // For the receiver and tests.
  bool IsRunning() const { return m_lIndex >= 0; }
  int32_t CurrentIndex() const { return m_lIndex; }
  double GetGroupDelay() const { return m_lfGroupDelay; }
  const CImpulseResponse* GetRecord(int32_t i) const { return i >= 0 && i < kRecords ? m_apRecords[i] : nullptr; }
  // The design of the last evaluation failed (the taps were kept).
  bool LastDesignFailed() const { return m_bDesignFailed; }

 protected:
  // Makes a record current: a fresh capture buffer, the identity equaliser and its settings.
  // False when the buffer cannot be had.
  bool Prepare(int32_t index);
  // Measures the comb's level and asks the panorama for the capture: {0, 0} when it runs.
  CError RequestCapture();
  void Measure();
  virtual long TestLevel();
  // Designs the taps from the capture into m_pTaps; false when the design fails.
  bool Evaluate();
  // Whether every comb period of the capture follows on the one before: the coherent average
  // needs samples without a gap.
  bool CaptureContiguous() const;
  void Fail(const CError& err);
  void StopDeadline();
  void FreeCapture();

  // Saved settings.
  uint32_t m_ulFrequency = 0;
  int32_t m_lLevelIndicator = 0, m_lGainToggle = 0, m_lDemodulation = 0, m_lBandwidth = 0, m_lThresholdToggle = 0;
  int32_t m_lAtt = 0, m_lAttSwitch = 0, m_lCorToggle = 1, m_lIfPanSpan = 0, m_lMeasureTime = 0;
  int16_t m_sMeasureTimeSwitch = 0, m_sMeasureMode = 0, m_sRfMode = 0, m_sIFMode = 0, m_sPrefilterMode = 0;
  int32_t m_lPrefilterSwitch = 0;

  CImpulseResponse* m_apRecords[kRecords] = {};
  cplx* m_pCapture = nullptr;
  uint32_t m_ulCaptureCount = 0;
  CComplex* m_pTaps = nullptr;
  double m_lfGroupDelay = 0.0;
  CImpulseResponse* m_pCurrent = nullptr;
  int32_t m_lIndex = -1;
  uint32_t m_ulDeadline = 0;
  bool m_bDeadline = false;
  bool m_bDesignFailed = false;
  int32_t m_lRetries = 0;

  CReceiverMon* m_pReceiver = nullptr;
  CDataContainer* m_pDataContainer = nullptr;
  CHwDrv* m_pHwDrv = nullptr;
  CIFPanorama* m_pIFPan = nullptr;
};

class CCalFilterKZ720 : public CCalFilter {
 public:
  static constexpr int32_t kTaps = 6;
  struct FilterRow {
    int32_t slot;
    int16_t bw, ifPanBw;
    int32_t taps;
    const WDDC_CONF_TYPE* conf;
    const int32_t* inputRate;
  };
  static const FilterRow m_Filters[1];

  CCalFilterKZ720() { m_pTaps = m_aTaps; }
  ~CCalFilterKZ720() override;
  void RegisterCallback(uint32_t pid) override;
  void StoreData(long bw, long taps) override;
  double CalcScaling(const cplx* spectrum, int32_t points, long bandwidth, long rate) override;
  const CComplex* Taps() const { return m_aTaps; }

 private:
  CComplex m_aTaps[kTaps] = {};
};
