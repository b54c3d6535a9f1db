/*
 * Builds the pooled signals with each trace pointing into a zeroed array of the same signal; the
 * measurement trace gets its row size later from CTraceRemote.
 */
#include "MeasuredData/tracepool.h"

#include <cstring>

CMITraces::CMITraces() {
  std::memset(m_aMData, 0, sizeof(m_aMData));
  std::memset(m_aIData, 0, sizeof(m_aIData));
  m_MTrace.SetDataPointer(m_aMData, kMDataBytes);
  m_ITrace.SetDataPointer(m_aIData, kIDataBytes);
  m_ITrace.SpecifyElement(CITrace::kRowBytes, kIDataBytes / CITrace::kRowBytes);
}

CIFPanTraceSignal::CIFPanTraceSignal() {
  std::memset(m_aData, 0, sizeof(m_aData));
  m_IFPanTrace.SetDataPointer(m_aData, kDataBytes);
  m_IFPanTrace.SpecifyElement(2, kDataBytes / 2);
}
