/*
 * Restarts a flush timer and marks the trace cache as flushed, while trace settings go on to
 * CRemote. PrepareConnection sets the timer's period; after that, incoming channel frequencies
 * drive CheckTimeout, which decides whether a flush is due. A system reset flushes regardless of
 * the timer.
 */
#include "Remote/traceremote.h"

// The collection buffers come with the shared trace pools; until a remote holds them every sink
// drops its value.

CTraceRemote::CTraceRemote() { m_Timeout.Start(); }

CTraceRemote::~CTraceRemote() = default;

void CTraceRemote::setTraceLevel(int16_t, bool, CParameterInterface*) {}
void CTraceRemote::setTraceOffset(int32_t, bool, CParameterInterface*) {}
void CTraceRemote::setTraceFStrength(int16_t, bool, CParameterInterface*) {}
void CTraceRemote::setTraceAmAmPosAmNeg(int16_t, int16_t, int16_t, bool, CParameterInterface*) {}
void CTraceRemote::setTraceFmFmPosFmNeg(int32_t, int32_t, int32_t, bool, CParameterInterface*) {}
void CTraceRemote::setTracePm(int16_t, bool, CParameterInterface*) {}
void CTraceRemote::setTraceBand(int32_t, bool, CParameterInterface*) {}
void CTraceRemote::traceRowDone(bool, CParameterInterface*) {}
void CTraceRemote::setTraceChannelFreq(int16_t, uint32_t, bool, CParameterInterface*) { CheckTimeout(); }
void CTraceRemote::setTraceLevelChannelFreq(int32_t, int16_t*, int16_t*, int16_t*, uint32_t*, int32_t, int16_t*,
                                            int16_t*, int16_t*, uint32_t*, CParameterInterface*) {
  CheckTimeout();
}
void CTraceRemote::setTraceIFPan(int32_t, int16_t*, uint32_t, CParameterInterface*) {}

void CTraceRemote::flushTraceCache(CParameterInterface*) {
  m_Timeout.Start();
  m_bFlushed = true;
}

void CTraceRemote::CheckTimeout() {
  // The first call flushes at once if nothing has been flushed yet; later ones wait for the timer.
  // As each flush restarts it, a burst of frequencies within one period causes no further flush.
  if (!m_bFlushed || m_Timeout.Expired()) flushTraceCache(this);
}

void CTraceRemote::setInitiate(int16_t, CParameterInterface*) {}

void CTraceRemote::setSystemReset(int16_t, CParameterInterface*) {
  flushTraceCache(this);
  // Assigned directly, so setMTraceControl and setITraceControl do not run here; the sensor
  // function below does take its setter, with a null originator.
  m_sMTraceControl = m_sITraceControl = m_sIFPanTraceControl = 2;
  setSensorFunction(SENSFUNC_TYPE(0, 1), nullptr);
  m_sFunctionConcurrent = 1;
}

void CTraceRemote::setSensorFunction(SENSFUNC_TYPE value, CParameterInterface* from) {
  CRemote::setSensorFunction(value, from);
}

void CTraceRemote::setMTraceControl(int16_t value, CParameterInterface* from) { CRemote::setMTraceControl(value, from); }
void CTraceRemote::setITraceControl(int16_t value, CParameterInterface* from) { CRemote::setITraceControl(value, from); }

void CTraceRemote::PrepareConnection() {
  // The period is set before the start, so this run already uses kFlushUs. m_bFlushed keeps its
  // value.
  m_Timeout.SetTimeout(kFlushUs);
  m_Timeout.Start();
}
