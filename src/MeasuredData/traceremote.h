// A remote that collects measured values for its client: rows of measured values (M-trace),
// channel/frequency pairs (I-trace) and IF spectra, each in a small collection buffer that lives
// in a pooled signal and is handed on whole when full or after 30 ms.
#pragma once

#include <cstdint>

#include "OSLayer/timeout.h"
#include "Remote/remote.h"

class CMITraces;
class CIFPanTraceSignal;
class CMTrace;
class CTrace;
class CIFPanTrace;

class CTraceRemote : public CRemote {
 public:
  static constexpr uint32_t kFlushUs = 30000;

  CTraceRemote();
  ~CTraceRemote() override;

  // ---- trace sinks (container's process) ----
  void setTraceLevel(int16_t sLevel, bool bSquelch, CParameterInterface* from) override;
  void setTraceOffset(int32_t lOffset, bool bSquelch, CParameterInterface* from) override;
  void setTraceFStrength(int16_t sStrength, bool bSquelch, CParameterInterface* from) override;
  void setTraceAmAmPosAmNeg(int16_t sAm, int16_t sPos, int16_t sNeg, bool bSquelch, CParameterInterface* from) override;
  void setTraceFmFmPosFmNeg(int32_t lFm, int32_t lPos, int32_t lNeg, bool bSquelch, CParameterInterface* from) override;
  void setTracePm(int16_t sPm, bool bSquelch, CParameterInterface* from) override;
  void setTraceBand(int32_t lBand, bool bSquelch, CParameterInterface* from) override;
  void traceRowDone(bool bSquelch, CParameterInterface* from) override;
  void setTraceChannelFreq(int16_t sChannel, uint32_t ulFreq, bool bSquelch, CParameterInterface* from) override;
  void setTraceLevelChannelFreq(int32_t lCount1, int16_t* pLevels1, int16_t* pStrengths1, int16_t* pChannels1,
                                uint32_t* pFreqs1, int32_t lCount2, int16_t* pLevels2, int16_t* pStrengths2,
                                int16_t* pChannels2, uint32_t* pFreqs2, CParameterInterface* from) override;
  void setTraceIFPan(int32_t lCount, int16_t* pLevels, uint32_t ulValue, CParameterInterface* from) override;
  void flushTraceCache(CParameterInterface* from) override;

  // ---- elements that steer the collection ----
  void setInitiate(int16_t value, CParameterInterface* from) override;
  void setSystemReset(int16_t value, CParameterInterface* from) override;
  void setSensorFunction(SENSFUNC_TYPE value, CParameterInterface* from) override;
  void setMTraceControl(int16_t value, CParameterInterface* from) override;
  void setITraceControl(int16_t value, CParameterInterface* from) override;

  // Sizes the collection buffers; the derived remote calls it when it starts.
  virtual void PrepareConnection();
  // Hand a filled collection signal on; never wait.
  virtual void sendMITraces(CMITraces* pSig) = 0;
  virtual void sendIFPanTrace(CIFPanTraceSignal* pSig) = 0;

 protected:
  // Whether a feed control takes a value with this squelch flag.
  static bool Takes(int16_t sControl, bool bSquelch) { return sControl == 0 || (sControl == 1 && bSquelch); }
  bool TakesM(bool bSquelch);
  // Whether the remote has its collection signals, taking those it lacks from their pools
  // without waiting, set up as PrepareConnection would.
  bool HasMI();
  bool HasIFPan();
  // Flushes a full M-trace when its columns hold the flags (any of them, or all with bAll);
  // flags 0: whenever it is full.
  void FlushIfMFull(uint32_t ulFlags, bool bAll);
  // Appends the cached row to the M-trace, column by column.
  void AppendRow();
  // Flushes when 30 ms have passed since the last flush.
  void CheckTimeout();

  CMITraces* m_pMITraces = nullptr;
  CMTrace* m_pMTrace = nullptr;
  CTrace* m_pITrace = nullptr;
  CIFPanTraceSignal* m_pIFPanSignal = nullptr;
  CIFPanTrace* m_pIFPanTrace = nullptr;
  CTimeout m_Timeout;
  bool m_bFlushed = false;
};
