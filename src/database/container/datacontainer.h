// The data container: the one live store of every receiver setting. It applies the change sets
// of its clients (checked as a whole, applied whole or not at all), serves the requests of
// other processes, ticks the remote clients, keeps the error ring and forwards measured data to
// the clients and the datagram distributors.
#pragma once

#include <cstdint>

#include "OSLayer/timesrv.h"
#include "database/container/containerhooks.h"
#include "database/container/containersignals.h"
#include "database/channelstores.h"
#include "database/parameter/subdaco.h"

class CDataContainer : public CChannelStores<CSubDaCo> {
 public:
  enum : int32_t { MAX_LISTS = 10, ERROR_RING = 20 };
  enum : uint32_t { TICK_US = 50000 };
  // Results of the EEPROM requests the container gives itself.
  enum : int32_t { EEPROM_NO_RECEIVER = 38, EEPROM_BAD_LENGTH = -1 };

  CDataContainer();
  ~CDataContainer() override;

  // ---- construction and start-up ----
  void Init(long n) override;
  virtual void createDgLDs(long n);
  virtual void createStaticClients() {}
  virtual void initParams();
  virtual void StartupComplete();
  void GetFilter(uint32_t* pList, uint32_t ulMax) override;
  void RemoteInit(CParameterInterface* pRemote, int32_t nSlot, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                  int32_t a6) override;
  int32_t deleteClientDoIt(int32_t nSlot) override;
  void RegisterCallback(uint32_t) override {}
  // What Init creates; without a factory the container runs without lists, distributors and
  // watchdog.
  void SetFactory(CContainerFactory* pFactory) { m_pFactory = pFactory; }

  // ---- commit and requests ----
  long Dispatcher(CSignal* pSig) override;
  // bOwn false: a client's commit from any process; the set comes back with its error record.
  void setParam(CParameter* pSet, CParameterInterface* from, bool bOwn);
  void turnTickOn();
  void turnTickOff();
  bool isTickOn() const { return m_ulTickHandle != CTimeSrv::kNoTimer; }
  uint32_t getTickHandle() const { return m_ulTickHandle; }
  int32_t getLockOwner() const { return m_nLockOwner; }
  // The client slot whose set marked the file system busy; -1 when nobody holds the mark.
  int32_t getVfsBusyOwner() const { return m_nVfsBusyOwner; }
  // Clears the busy mark whoever holds it (MMEM:KILL); from any process, back once it is done.
  void clearVfsBusyDispatched();

  int32_t setEeprom(int32_t a, int32_t b, int32_t nLength, uint8_t* pData);
  int32_t getEeprom(int32_t a, int32_t b, int32_t nLength, uint8_t* pData);
  int32_t setEepromDispatched(int32_t a, int32_t b, int32_t nLength, const uint8_t* pData);
  int32_t getEepromDispatched(int32_t a, int32_t b, int32_t nLength, uint8_t* pBuffer);
  virtual uint64_t GetTime();
  uint32_t getUTCsDispatched();
  int32_t setUTCnsDispatched(uint64_t ullFirst, uint64_t ullSecond, int16_t sOrigin);
  void setReplayStateDispatched(int16_t sValue);
  void setTVPictureStateDispatched(int16_t sValue);

  // ---- errors and the client watchdog ----
  void setError(CError error, CParameterInterface* from, CParameterInterface* to) override;
  virtual void insertIntoErrorQueue(CError error);
  // The oldest unread error, or null.
  const CError* removeFromErrorQueue();
  void setErrorDispatched(const CError& error);
  void DatagramOutputCtrl(uint32_t ulAddress, bool bOn);
  CSignalHandler* getClientWatchdog() const { return m_pClientAlive; }

  // ---- measured data ----
  void setTraceLevel(int16_t sLevel, bool bFlag, CParameterInterface* from) override;
  void setTraceOffset(int32_t lOffset, bool bFlag, CParameterInterface* from) override;
  void setTraceFStrength(int16_t sStrength, bool bFlag, CParameterInterface* from) override;
  void setTraceAmAmPosAmNeg(int16_t sAm, int16_t sPos, int16_t sNeg, bool bFlag, CParameterInterface* from) override;
  void setTraceFmFmPosFmNeg(int32_t lFm, int32_t lPos, int32_t lNeg, bool bFlag, CParameterInterface* from) override;
  void setTracePm(int16_t sPm, bool bFlag, CParameterInterface* from) override;
  void setTraceBand(int32_t lBand, bool bFlag, CParameterInterface* from) override;
  void setTraceBearing(int16_t s1, int16_t s2, int16_t s3, int16_t s4, int16_t s5, bool bFlag,
                       CParameterInterface* from) override;
  void traceRowDone(bool bFlag, CParameterInterface* from) override;
  void setTraceChannelFreq(int16_t sChannel, uint32_t ulFreq, bool bFlag, CParameterInterface* from) override;
  void setTraceLevelChannelFreq(int32_t lCount1, int16_t* pA1, int16_t* pB1, int16_t* pC1, uint32_t* pF1,
                                int32_t lCount2, int16_t* pA2, int16_t* pB2, int16_t* pC2, uint32_t* pF2,
                                CParameterInterface* from) override;
  // The interface form does nothing: the IF panorama uses the form with the fourth value.
  void setTraceIFPan(int32_t, int16_t*, uint32_t, CParameterInterface*) override {}
  void setTraceIFPan(int32_t lCount, int16_t* pValues, uint32_t ulFreq, int32_t lExtra, CParameterInterface* from);
  void setTraceVideoPan(int32_t lCount, int16_t* pValues, uint32_t ulFreq, CParameterInterface* from);
  void flushTraceCache(CParameterInterface* from) override;
  void setAudioDataMI(int32_t i, int16_t s1, int16_t s2, uint32_t, int32_t, char* pData, uint16_t usLength,
                      uint32_t ulFreq, uint32_t ulBw, int32_t lDemod);
  void setAudioData(int16_t s1, int16_t s2, uint32_t ul, int32_t l, char* pData, uint16_t usLength);
  void setIFDataMI(int32_t i, int16_t s1, int16_t s2, uint32_t ul1, int16_t s3, uint16_t us1, uint64_t ull1,
                   uint64_t ull2, int32_t l1, char* pData, uint16_t usLength, uint32_t ulFreq, uint32_t ulBw,
                   int32_t lDemod);
  void setIFData(int16_t s1, int16_t s2, uint32_t ul1, int16_t s3, uint16_t us1, uint64_t ull1, uint64_t ull2,
                 int32_t l1, char* pData, uint16_t usLength);
  void setIFDataKorvoMI(int32_t i, char* pData, uint32_t ulLength);
  void setIFDataKorvo(char* pData, uint32_t ulLength) { setIFDataKorvoMI(0, pData, ulLength); }
  void setVideoData(int16_t s1, int16_t s2, uint32_t ul1, int16_t s3, uint16_t us1, uint64_t ull1, uint64_t ull2,
                    char* pData, uint16_t usLength);
  int32_t setSelcallData(int16_t s, const char* pText, int32_t l, int32_t* pOut);
  void setTraceList(int32_t l, int16_t* p);
  void setTraceListFlush();
  void HandleNetworkListeners(CSigConnect& connect) override;
  // A copy of destination list i, owned by the caller; null without such a list.
  CDestinationList* getDgList(int32_t i);
  void getSocketList(CPendingSockets* pCopy);
  CDatagramSink* getDistributor(int32_t i) const { return (i >= 0 && i < m_nListCount) ? m_pDist[i] : nullptr; }
  CDestinationList* getList(int32_t i) const { return (i >= 0 && i < m_nListCount) ? m_pDgList[i] : nullptr; }
  int32_t getListCount() const { return m_nListCount; }

  // ---- setters that do more than store and notify ----
  void setXScanMode(int16_t value, CParameterInterface* from) override;
  void setFrequency(uint32_t value, CParameterInterface* from) override;
  void setStateRxState(int16_t value, CParameterInterface* from) override;
  void setInitiate(int16_t value, CParameterInterface* from) override;
  void setMScanDirection(int16_t value, CParameterInterface* from) override;
  void setFScanDirection(int16_t value, CParameterInterface* from) override;
  void setVfsBusy(int16_t value, CParameterInterface* from) override;
  void setSystemReset(int16_t value, CParameterInterface* from) override;
  void setHWReset(int16_t value, CParameterInterface* from) override;
  void setSensorFunction(SENSFUNC_TYPE value, CParameterInterface* from) override;
  void setTracUdp(TracUdp value, CParameterInterface* from) override;
  void setTracTcpDelete(int16_t value, CParameterInterface* from) override;
  void setLock(int16_t value, CParameterInterface* from) override;
  void setLanPing(int16_t value, CParameterInterface* from) override;
  void setLanPingPeriod(int16_t value, CParameterInterface* from) override;
  void setMTraceControl(int16_t value, CParameterInterface* from) override;
  void setITraceControl(int16_t value, CParameterInterface* from) override;
  void setIFPanTraceControl(int16_t value, CParameterInterface* from) override;
  // A copy of the suppression list made in the container's process; the caller owns it.
  SuppList* getSuppList();
  // Not stored: to null every client but from, to the container nobody, else only to. The
  // element's own setter is the form with to null.
  virtual void setTestresult(int16_t value, CParameterInterface* from, CParameterInterface* to);
  void setTestresult(int16_t value, CParameterInterface* from) override { setTestresult(value, from, nullptr); }
  bool StoresElement(int32_t nId) const override;

  // ---- small reads ----
  SENSFUNC_TYPE getTotalSensorFunction() const { return m_TotalSensorFunction; }
  uint32_t getDemodFrequency() { return getFrequency(); }
  uint32_t getDemodFrequencyMin() { return getFrequencyMin(); }
  uint32_t getDemodFrequencyMax() { return getFrequencyMax(); }
  bool getFScanTNosigEnable();
  bool getMScanTNosigEnable();
  bool getGlobalMeasureTimeEnable();
  int16_t getFScanCycleCount(bool* pState);
  int16_t getMScanCycleCount(bool* pState);
  int16_t getFScanTDwell(bool* pState);
  int16_t getMScanTDwell(bool* pState);
  using CSubDaCo::getFScanCycleCount;
  using CSubDaCo::getMScanCycleCount;
  using CSubDaCo::getFScanTDwell;
  using CSubDaCo::getMScanTDwell;
  int32_t getRemoteControl() const { return 1; }
  int32_t getRfPanBarMarkerBottom() const { return 0; }

 protected:
  // Echoes a change back to its originator unless the container made it.
  template <class T>
  void Echo(void (CParameterInterface::*pSetter)(T, CParameterInterface*), const T& value, CParameterInterface* from) {
    if (from != nullptr && from != this) (from->*pSetter)(value, from);
  }
  template <class F>
  void ForEachDistributor(F fn) {
    for (int32_t i = 0; i < m_nListCount; ++i)
      if (m_pDist[i] != nullptr) fn(*m_pDist[i]);
  }
  template <class F>
  void ForEachClientButNot(CParameterInterface* pSkip, F fn) {
    for (int32_t it = m_Clients.startButNot(pSkip); it != 0;)
      if (CParameterInterface* p = m_Clients.elementButNot(it, pSkip)) fn(*p);
  }
  CDatagramSink* Dist0() const { return getDistributor(0); }
  CReceiverServices* ReceiverServices() const { return dynamic_cast<CReceiverServices*>(getReceiver()); }
  SENSFUNC_TYPE LowestFlag() const { return SENSFUNC_TYPE(0, 1); }
  // What every applied system reset needs beyond the reset values: the channel bounds from the
  // channels kept, the device's own sensor-function mask.
  void AfterReset();
  // A set that carries nothing but the return of the busy mark, from the client holding it.
  bool isBusyMarkReturn(const CParameter* pSet, int32_t nSlot) const;
  // A session's set that would clear the busy mark while another client holds it.
  bool clearsOthersBusyMark(const CParameter* pSet, int32_t nSlot, int32_t nKind) const;
  // The trace server a client's set names: {26, 0, 0} for an address it may not send to.
  CError checkTraceServer(CParameter* pSet, int32_t nSlot);

  CContainerFactory* m_pFactory = nullptr;
  CDatagramSink* m_pDist[MAX_LISTS] = {};
  CDestinationList* m_pDgList[MAX_LISTS] = {};
  int32_t m_nListCount = 0;
  SENSFUNC_TYPE m_TotalSensorFunction;
  CError m_aErrorRing[ERROR_RING] = {};
  int32_t m_nErrorRead = 0;
  int32_t m_nErrorWrite = 0;
  uint32_t m_ulTickHandle = CTimeSrv::kNoTimer;
  CSignalHandler* m_pClientAlive = nullptr;
  CPendingSockets* m_pPendingSockets = nullptr;
  int32_t m_nLockOwner = -1;
  int32_t m_nVfsBusyOwner = -1;
};
