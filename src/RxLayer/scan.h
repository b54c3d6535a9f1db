// The scan engine every stepping mode shares: it asks its derived class for the first or next
// step, lets the receiver retune, has the measurement object measure, decides from the level
// whether a signal is there, writes one result row per step and, on a signal, dwells on the step
// and watches it. The derived classes only say what a step is; this class says when to step.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"

class CDataContainer;
class CMeasure;
class CReceiverMon;

class CScan : public CSignalHandler {
 public:
  enum State : int32_t { STOPPED = 0, RUNNING = 1, SIGNAL = 2, NOSIGNAL = 3 };
  enum Event : int32_t { EV_START = 0, EV_CONTINUE = 1, EV_STOP = 2, EV_READY = 3, EV_NOSIGNAL = 4, EV_DWELL = 5,
                         EV_MONITOR = 6 };
  static constexpr uint32_t kNoTimer = 0x110000;
  // Roots of the three time-outs.
  static constexpr uint32_t kDwellEnd = 0x160001, kNoSignalEnd = 0x160002, kMonitorTick = 0x160003;
  static constexpr uint32_t kMonitorUs = 10000;
  static constexpr long kNoLevel = 2000;

  CScan() = default;
  ~CScan() override = default;

  long Dispatcher(CSignal* pSig) override;

  virtual void Start() { Scan(EV_START); }
  virtual void StartContinue() { Scan(EV_CONTINUE); }
  virtual void Stop() { Scan(EV_STOP); }
  virtual void Ready(long lLevel) {
    m_lLevel = lLevel;
    Scan(EV_READY);
  }
  virtual void Display(CSignal*) {}

  // The steps: 1 when there is one, 0 when nothing is left to scan.
  virtual long PerformFirstStep() = 0;
  virtual long PerformNextStep() = 0;
  virtual void SetNewStep() = 0;
  // Non-zero when a continue must start afresh.
  virtual long CheckForNextStep() = 0;
  virtual long SignalGreaterThreshold(long lLevel);
  virtual void Monitoring();
  virtual void GoToRxDwell();
  virtual void GoToRxScan();
  virtual void GoToRxStatic();

  virtual void Scan(long lEvent);
  virtual void StoppedState(long lEvent);
  virtual void RunningState(long lEvent);
  virtual void SignalState(long lEvent);
  virtual void NoSignalState(long lEvent);
  virtual void OutputWrapAround();
  virtual void Output(bool bSignal);
  virtual long EvaluateSquelch(long lLevel);
  long EvaluateSquelch() { return EvaluateSquelch(m_lLevel); }

  void SetReceiver(CReceiverMon* p) { m_pReceiver = p; }
  void SetDataContainer(CDataContainer* p) { m_pDataContainer = p; }
  void SetMeasure(CMeasure* p) { m_pMeasure = p; }
  int32_t GetState() const { return m_nState; }
  int32_t GetChannel() const { return m_nChannel; }
  long GetLevel() const { return m_lLevel; }
  uint32_t GetSignalTimer() const { return m_ulSignalTimer; }
  uint32_t GetNoSignalTimer() const { return m_ulNoSignalTimer; }
  uint32_t GetMonitorTimer() const { return m_ulMonitorTimer; }

 protected:
  void IncChannel() { ++m_nChannel; }
  void DecChannel() { --m_nChannel; }
  void InitRunCount() { m_nRunCount = m_nEndless ? 1 : m_nCycleCount; }
  void DecRunCount();
  long CheckRunCount() const { return m_nRunCount > 0 ? 1 : 0; }
  void StartSignalTimer();
  void StartNoSignalTimer();
  void StartMonitoringTimer();
  void StopSignalTimer() { StopTimer(m_ulSignalTimer); }
  void StopNoSignalTimer() { StopTimer(m_ulNoSignalTimer); }
  void StopMonitoringTimer() { StopTimer(m_ulMonitorTimer); }
  void StopAllTimers();
  // Dwell and no-signal times as the database holds them (ms).
  void SetTimes(uint32_t ulNoSignalMs, bool bNoSignalOn, uint32_t ulDwellMs, bool bDwellEndless) {
    m_ulNoSignalUs = ulNoSignalMs * 1000u;
    m_nNoSignalOn = bNoSignalOn ? 1 : 0;
    m_ulDwellUs = ulDwellMs * 1000u;
    m_nDwellEndless = bDwellEndless ? 1 : 0;
  }
  static void StopTimer(uint32_t& ulHandle);
  void OneShot(uint32_t& ulHandle, uint32_t ulUs, uint32_t ulRoot);

  // The named sequences of the state machine.
  void FirstStep();
  void NextStep();
  void Halt();
  void StepDone(long lStep);
  bool SignalTest() const;
  void WatchStart();
  void Flush();

  CDataContainer* m_pDataContainer = nullptr;
  CReceiverMon* m_pReceiver = nullptr;
  CMeasure* m_pMeasure = nullptr;
  int32_t m_nState = STOPPED;
  int32_t m_nRunCount = 0;
  int32_t m_nEndless = 0;
  int32_t m_nCycleCount = 0;
  int32_t m_nChannel = 0;
  int32_t m_nChannelCount = 0;
  uint32_t m_ulSignalTimer = kNoTimer;
  uint32_t m_ulNoSignalTimer = kNoTimer;
  uint32_t m_ulMonitorTimer = kNoTimer;
  int32_t m_nNoSignalOn = 0;
  int32_t m_nDwellEndless = 0;
  uint32_t m_ulNoSignalUs = 0;
  uint32_t m_ulDwellUs = 0;
  int32_t m_nSquelchOn = 0;
  int32_t m_nThreshold = 0;  // 0.1 dB
  int32_t m_nDirection = 1;
  long m_lLevel = 0;
};
