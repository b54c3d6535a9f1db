// The measurement objects: one request of a scan to measure becomes one finished measurement of
// the present channel. CMeasureVN460 runs the state machine (with one repetition after an
// attenuation change), the level, offset and field strength; CMeasureKZ720 adds modulation,
// bandwidth and the panorama-scan spectrum. Results go to the client scan (Ready) and, when the
// scan asks, to the data container as trace values and elements.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/datatypes/sensfunc.h"

class CDataContainer;
class CHwDrv;
class CReceiverMon;
class CScan;

// Sensor-function flags the measurement looks at.
enum : uint32_t {
  SF_LEVEL = 0x1, SF_OFFSET = 0x2, SF_FSTRENGTH = 0x4, SF_AM = 0x8, SF_AM_POS = 0x10, SF_AM_NEG = 0x20,
  SF_FM = 0x40, SF_FM_POS = 0x80, SF_FM_NEG = 0x100, SF_PM = 0x200, SF_BANDWIDTH = 0x400,
  SF_ANY_AM = SF_AM | SF_AM_POS | SF_AM_NEG, SF_ANY_FM = SF_FM | SF_FM_POS | SF_FM_NEG,
};

class CMeasure : public CSignalHandler {
 public:
  ~CMeasure() override = default;
  virtual void Measure() = 0;
  virtual void Output(bool bSignal) = 0;
  virtual void Abort() = 0;
  virtual void OutputWrapAround() = 0;
  virtual void Output2Display() = 0;

  void SetDataContainer(CDataContainer* p) { m_pDataContainer = p; }
  void SetReceiver(CReceiverMon* p) { m_pReceiver = p; }
  void SetHwDrv(CHwDrv* p) { m_pDrv = p; }
  void SetClient(CScan* p) { m_pClient = p; }
  CScan* GetClient() const { return m_pClient; }

 protected:
  CDataContainer* m_pDataContainer = nullptr;
  CReceiverMon* m_pReceiver = nullptr;
  CHwDrv* m_pDrv = nullptr;
  CScan* m_pClient = nullptr;
};

class CMeasureVN460 : public CMeasure {
 public:
  enum : int32_t { IDLE = 0, MEASURING = 1, FINAL = 2 };
  enum : int32_t { EV_RESULT = 0, EV_MEASURE = 1, EV_ABORT = 2, EV_SPECTRUM = 3 };
  static constexpr int16_t kNoFStrength = 32766;
  // A DSP answer that never comes ends the measurement after the measuring time and this.
  static constexpr uint32_t kDeadlineMarginUs = 1000000;
  static constexpr uint32_t kDeadline = 0x3d0010;
  static constexpr uint32_t kNoTimer = 0x110000;

  long Dispatcher(CSignal* pSig) override;
  void Measure() override { Machine(EV_MEASURE); }
  void Abort() override { Machine(EV_ABORT); }
  void Output(bool bSignal) override;
  void OutputWrapAround() override;
  void Output2Display() override;
  virtual void StartMeasurements();
  virtual void Machine(long lEvent);
  virtual SENSFUNC_TYPE getSensorFunction();
  virtual long AutoRanging();

  int32_t GetMachineState() const { return m_nState; }
  int32_t GetLevel() const { return m_lLevel; }
  int32_t GetOffset() const { return m_lOffset; }
  int32_t GetFStrength() const { return m_lFStrength; }
  uint32_t GetDeadlineTimer() const { return m_ulDeadline; }

 protected:
  // Level, field strength and offset of a finished DSP measurement.
  void TakeResult(int32_t lLevel, int32_t lOffset, bool bInvalid);
  void Finish();
  // Ends the measurement with the missing values (no DSP, or no answer in time).
  void EndWithoutValue();
  void ArmDeadline();
  void StopDeadline();
  bool Has(const SENSFUNC_TYPE& s, uint32_t ulFlags) const { return (s.m_nLow & ulFlags) != 0; }

  int32_t m_nState = IDLE;
  int32_t m_nPassesAllowed = 1;
  int32_t m_nPassesLeft = 1;
  int32_t m_nAttRaised = 0;
  int32_t m_lLevel = 0;
  int32_t m_lOffset = 0;
  int32_t m_lFStrength = kNoFStrength;
  CSignal* m_pLastSignal = nullptr;
  uint32_t m_ulDeadline = kNoTimer;
};

class CMeasureKZ720 : public CMeasureVN460 {
 public:
  enum : int { R_AM, R_AM_POS, R_AM_NEG, R_FM, R_FM_POS, R_FM_NEG, R_PM, R_BW, R_BW_LEVEL, kResults };

  CMeasureKZ720();
  long Dispatcher(CSignal* pSig) override;
  void Output(bool bSignal) override;
  void OutputWrapAround() override;
  void Output2Display() override;
  void StartMeasurements() override;
  void Machine(long lEvent) override;
  SENSFUNC_TYPE getSensorFunction() override;
  long IsModPossible() const { return 1; }
  long IsOffsetPossible() const { return 1; }
  int32_t GetResult(int i) const { return (i >= 0 && i < kResults) ? m_aResult[i] : 0; }

 protected:
  bool BandwidthBelowSquelch();
  int32_t m_aResult[kResults] = {};
  CSignal* m_pSpectrum = nullptr;
};
