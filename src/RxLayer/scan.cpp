// The scan state machine. Commands, measurement results and the three time-outs all arrive in
// the receiver's process, one at a time, so the state needs no lock; a time-out that raced with
// its cancel is recognised by its handle and dropped.
#include "RxLayer/scan.h"

#include "OSLayer/timesrv.h"
#include "RxLayer/measure.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

long CScan::Dispatcher(CSignal* pSig) {
  const uint32_t ulRoot = pSig->GetSigNoRoot();
  if (ulRoot != kDwellEnd && ulRoot != kNoSignalEnd && ulRoot != kMonitorTick) return 0;
  const uint32_t ulHandle = static_cast<CTimeSrvSignal*>(pSig)->m_nHandle;
  if (ulRoot == kDwellEnd && ulHandle == m_ulSignalTimer && ulHandle != kNoTimer) {
    // A one-shot is spent once it fires, so its handle is forgotten before Scan() runs; otherwise
    // Halt() in there would cancel a time-out that no longer exists. The monitor timer below keeps
    // its handle because it is retriggered with it.
    m_ulSignalTimer = kNoTimer;
    Scan(EV_DWELL);
  } else if (ulRoot == kNoSignalEnd && ulHandle == m_ulNoSignalTimer && ulHandle != kNoTimer) {
    m_ulNoSignalTimer = kNoTimer;
    Scan(EV_NOSIGNAL);
  } else if (ulRoot == kMonitorTick && ulHandle == m_ulMonitorTimer && ulHandle != kNoTimer) {
    Scan(EV_MONITOR);
  }
  return CSignalHandler::Dispatcher(pSig);
}

void CScan::Scan(long lEvent) {
  switch (m_nState) {
    case STOPPED: StoppedState(lEvent); break;
    case RUNNING: RunningState(lEvent); break;
    case SIGNAL: SignalState(lEvent); break;
    case NOSIGNAL: NoSignalState(lEvent); break;
    default: break;
  }
}

// Events other than start and continue have no effect here, so a result that arrives after a stop
// changes nothing. Start() comes back as EV_START when a continue has nowhere to resume.
void CScan::StoppedState(long lEvent) {
  if (lEvent == EV_START) {
    FirstStep();
  } else if (lEvent == EV_CONTINUE) {
    if (CheckForNextStep() != 0)
      Start();
    else
      NextStep();
  }
}

void CScan::RunningState(long lEvent) {
  if (lEvent == EV_STOP) {
    if (m_pMeasure != nullptr) m_pMeasure->Abort();
    Flush();
    GoToRxStatic();
    m_nState = STOPPED;
    return;
  }
  if (lEvent != EV_READY) return;
  const bool bOpen = SignalTest();
  Output(bOpen);
  // The row is out before this call, which may switch the receiver to dwell. The return value is
  // the next state: SIGNAL holds the step, RUNNING lets the code below step on at once.
  if (bOpen) m_nState = int32_t(SignalGreaterThreshold(m_lLevel));
  // No signal, or a signal without dwell: the receiver is already in the scan state.
  if (m_nState != RUNNING) return;
  m_nState = int32_t(PerformNextStep());
  StepDone(m_nState);
}

// The events Signal and NoSignal share.
void CScan::SignalState(long lEvent) {
  switch (lEvent) {
    case EV_START:
      Halt();
      FirstStep();
      return;
    case EV_CONTINUE:
    case EV_DWELL:
      Halt();
      NextStep();
      return;
    case EV_STOP:
      Halt();
      Flush();
      GoToRxStatic();
      m_nState = STOPPED;
      return;
    default:
      break;
  }
  if (m_nState == SIGNAL) {
    if (lEvent == EV_READY) {
      const long lOpen = EvaluateSquelch();
      Output(lOpen != 0);
      if (lOpen == 0) Monitoring();
      // Monitoring() may already have stepped on. The state is then RUNNING with a measurement
      // under way, or STOPPED, and neither may get another measurement from here.
      if (m_nState == SIGNAL || m_nState == NOSIGNAL) {
        if (m_pReceiver != nullptr) m_pReceiver->TriggerMeasurement();
        if (m_pMeasure != nullptr) m_pMeasure->Measure();
      }
    } else if (lEvent == EV_MONITOR) {
      // Rearmed before the level is judged, because Monitoring() may end the step and cancel this
      // timer, leaving no handle to retrigger.
      if (pTimeServer != nullptr) pTimeServer->RetriggerTmo(m_ulMonitorTimer, 0);
      const long lLevel = m_pReceiver != nullptr ? m_pReceiver->MeasureAndUpdateSensors(true) : kNoLevel;
      if (lLevel != kNoLevel && EvaluateSquelch(lLevel) == 0) Monitoring();
    }
    return;
  }
  // NoSignal
  if (lEvent == EV_NOSIGNAL) {
    Halt();
    NextStep();
  } else if (lEvent == EV_READY) {
    const long lOpen = EvaluateSquelch();
    Output(lOpen != 0);
    if (lOpen != 0) {
      // The dwell timer keeps running through NOSIGNAL, so a signal that returns gets only what is
      // left of the dwell, not a new one.
      StopNoSignalTimer();
      m_nState = SIGNAL;
    }
    if (m_pReceiver != nullptr) m_pReceiver->TriggerMeasurement();
    if (m_pMeasure != nullptr) m_pMeasure->Measure();
  } else if (lEvent == EV_MONITOR) {
    if (pTimeServer != nullptr) pTimeServer->RetriggerTmo(m_ulMonitorTimer, 0);
    const long lLevel = m_pReceiver != nullptr ? m_pReceiver->MeasureAndUpdateSensors(true) : kNoLevel;
    if (lLevel != kNoLevel && EvaluateSquelch(lLevel) != 0) {
      StopNoSignalTimer();
      m_nState = SIGNAL;
    }
  }
}

void CScan::NoSignalState(long lEvent) { SignalState(lEvent); }

// With a dwell of 0 that is not endless the step is not held at all. An endless dwell starts no
// signal timer, so it ends only by a command or through the no-signal handling.
long CScan::SignalGreaterThreshold(long) {
  if (m_nDwellEndless == 0 && m_ulDwellUs == 0) return RUNNING;
  GoToRxDwell();
  if (m_nDwellEndless == 0) OneShot(m_ulSignalTimer, m_ulDwellUs, kDwellEnd);
  WatchStart();
  Flush();
  return SIGNAL;
}

// Periodic measurement watches the dwell through further results; continuous polls the level.
void CScan::WatchStart() {
  if (m_pDataContainer->getMeasMode() != 0) {
    if (m_pReceiver != nullptr) m_pReceiver->TriggerMeasurement();
    if (m_pMeasure != nullptr) m_pMeasure->Measure();
  } else {
    StartMonitoringTimer();
  }
}

// Runs when the squelch closes during a dwell. With no-signal off the dwell simply goes on; with a
// time set, the step waits that long for the signal to return; with a time of 0 the scan moves on
// at once.
void CScan::Monitoring() {
  if (m_nNoSignalOn == 0) return;
  if (m_ulNoSignalUs != 0) {
    m_nState = NOSIGNAL;
    OneShot(m_ulNoSignalTimer, m_ulNoSignalUs, kNoSignalEnd);
    return;
  }
  Halt();
  NextStep();
}

void CScan::GoToRxDwell() {
  if (m_pReceiver != nullptr) m_pReceiver->GoToRxDwell();
}
void CScan::GoToRxScan() {
  if (m_pReceiver != nullptr) m_pReceiver->GoToRxScan();
}
void CScan::GoToRxStatic() {
  if (m_pReceiver != nullptr) m_pReceiver->GoToRxStatic();
}

void CScan::FirstStep() {
  // The 1 or 0 of the step methods equals RUNNING or STOPPED, which is why it can be stored as the
  // state.
  m_nState = int32_t(PerformFirstStep());
  if (m_nState == RUNNING) GoToRxScan();
  StepDone(m_nState);
}

void CScan::NextStep() {
  m_nState = int32_t(PerformNextStep());
  if (m_nState == RUNNING) GoToRxScan();
  StepDone(m_nState);
}

void CScan::StepDone(long lStep) {
  if (lStep == RUNNING) {
    // Tune first, then measure, or the result would belong to the previous step.
    SetNewStep();
    if (m_pMeasure != nullptr) m_pMeasure->Measure();
    return;
  }
  m_nState = STOPPED;
  Flush();
  GoToRxStatic();
}

void CScan::Halt() {
  StopAllTimers();
  if (m_pMeasure != nullptr) m_pMeasure->Abort();
}

void CScan::Flush() { m_pDataContainer->flushTraceCache(m_pReceiver); }

// A missing level (2000) never opens a squelch that is on.
bool CScan::SignalTest() const {
  return m_nSquelchOn == 0 || (m_lLevel != kNoLevel && m_nThreshold <= m_lLevel);
}

// Reads the squelch from the container again, so a change made during a dwell counts from the next
// result or poll. The factor 10 gives 0.1 dB: a threshold of 25 becomes 250.
long CScan::EvaluateSquelch(long lLevel) {
  m_nSquelchOn = m_pDataContainer->getThresholdToggle();
  m_nThreshold = int32_t(m_pDataContainer->getThreshold()) * 10;
  // SignalTest() judges the stored m_lLevel, not the argument; the monitor polls therefore screen
  // out kNoLevel before they call.
  if (lLevel == kNoLevel || m_pReceiver == nullptr) return SignalTest() ? 1 : 0;
  return m_pReceiver->CalculateSquelchCOR(lLevel, m_nThreshold, int16_t(m_nSquelchOn)) != 0 ? 1 : 0;
}

void CScan::Output(bool bSignal) {
  if (m_pMeasure != nullptr) {
    m_pMeasure->Output2Display();
    m_pMeasure->Output(bSignal);
  }
  m_pDataContainer->traceRowDone(bSignal, m_pReceiver);
  m_pDataContainer->setTraceChannelFreq(int16_t(m_nChannel & 0xFFFF), m_pDataContainer->getFrequency(), bSignal,
                                        m_pReceiver);
}

void CScan::OutputWrapAround() {
  if (m_pMeasure != nullptr) m_pMeasure->OutputWrapAround();
  m_pDataContainer->traceRowDone(true, m_pReceiver);
  m_pDataContainer->setTraceChannelFreq(0, 0, true, m_pReceiver);
}

void CScan::DecRunCount() {
  // An endless scan keeps the 1 from InitRunCount(), so CheckRunCount() stays true. A cycle count
  // of 2 drops to 1 after the first pass and to 0 after the second.
  if (m_nEndless == 0) --m_nRunCount;
  OutputWrapAround();
}

void CScan::OneShot(uint32_t& ulHandle, uint32_t ulUs, uint32_t ulRoot) {
  // The old timer must go before its handle is overwritten, or it could no longer be cancelled.
  StopTimer(ulHandle);
  if (pTimeServer != nullptr) pTimeServer->RequestTmo(&ulHandle, ulUs, CTimeSrv::ONESHOT, this, SIGNAL_ROOT_TYPE(ulRoot));
}

void CScan::StartSignalTimer() { OneShot(m_ulSignalTimer, m_ulDwellUs, kDwellEnd); }
void CScan::StartNoSignalTimer() { OneShot(m_ulNoSignalTimer, m_ulNoSignalUs, kNoSignalEnd); }

void CScan::StartMonitoringTimer() {
  StopTimer(m_ulMonitorTimer);
  if (pTimeServer != nullptr)
    pTimeServer->RequestTmo(&m_ulMonitorTimer, kMonitorUs, CTimeSrv::KEPT, this, SIGNAL_ROOT_TYPE(kMonitorTick));
}

void CScan::StopTimer(uint32_t& ulHandle) {
  if (ulHandle != kNoTimer && pTimeServer != nullptr) pTimeServer->CancelTmo(ulHandle);
  // Cleared even without a time server; a time-out already on its way then fails the handle
  // comparison in Dispatcher().
  ulHandle = kNoTimer;
}

void CScan::StopAllTimers() {
  StopSignalTimer();
  StopNoSignalTimer();
  StopMonitoringTimer();
}
