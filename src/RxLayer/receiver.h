// The receiver: client 0 of the data container and the one party that turns database changes
// into hardware settings. CReceiver holds the unit and the driver interface, answers every
// element setter (most do nothing) and offers the container its services; CReceiverMon, the
// monitoring receiver, is the one the program creates and carries the settings that act.
#pragma once

#include <cstdint>

#include "DrvInterface/drvmodules.h"
#include "OSLayer/timeout.h"
#include "database/container/containerhooks.h"
#include "database/parameter/error.h"
#include "database/parameter/parameterinterface.h"
#include "database/parameter/quietoutputs.h"

class CCalFilterKZ720;
class CCwVN460i;
class CReplay;
class CSourceControlLan;
class CSourceControlTS;
class CDataContainer;
class CIdma;
class CIFPan;
class CIFPanorama;
class CVideoPanorama;
class CHwDrv;
class CListen;
class CHwDrvBase;
class CMemPacked;
class CMeasureKZ720;
class CModule;
class CNtpQuery;
class CRDSHTMLDecoder;
class CSelcallHTMLDecoder;
class CTVDemodulator;
class CScan;
class CTestpoint;
class CTestVUHF;
class CUnit;

// Device-dependent codes the receiver reports (the error types are the database's).
enum : int32_t {
  RX_C_STOP_BELOW_START = 4,
  RX_C_CENTER_SPAN = 5,
  RX_C_SPAN_TOO_LOW = 6,
  RX_C_NOT_DURING_SCAN = 8,
  RX_C_NOT_WITH_MGC = 9,
  RX_C_NOT_DURING_MSCAN = 10,
  RX_C_NOT_DURING_MEASUREMENT = 12,
  RX_C_BW_TOO_HIGH_SSB = 13,
  RX_C_BW_TOO_HIGH_CW = 14,
  RX_C_NOT_DURING_BITE = 16,
  RX_C_MEMORY_EMPTY = 17,
  RX_C_NO_AFC_SSB = 19,
  RX_C_NO_AFC_WIDEBAND = 84,
  RX_C_NOT_DURING_WIDEBAND = 85,
  RX_C_CAL_STORE_DATE = 86,
  RX_C_BW_TOO_SMALL_ISB = 103,
  RX_C_CROSS_OUTPUT_TWICE = 104,
  RX_C_NOT_DURING_WBMSCAN = 106,
  RX_C_NOT_DURING_REPLAY = 107,
  RX_C_MAINBOARD_TOO_OLD = 111,
  RX_C_PORT_TAKEN = 115,
};

// Demodulations (element Mod) and receiver states (RxState) the rules name.
enum : int16_t { RX_MOD_FM = 0, RX_MOD_ISB = 5, RX_MOD_CW = 6, RX_MOD_USB = 7, RX_MOD_LSB = 8, RX_MOD_TV = 9 };
enum : int16_t { RX_STATIC = 0, RX_TEST = 1, RX_SCAN = 2, RX_SCAN_DWELL = 3 };

// Errors, traces and the tick are not the receiver's.
class CReceiver : public CQuietOutputs<CParameterInterface>, public CReceiverServices {
 public:
  static constexpr uint32_t kNoTimer = 0x110000;
  static constexpr uint32_t kTemperaturePeriodUs = 15000000;
  static constexpr uint32_t kClockPeriodUs = 100000;
  static constexpr uint32_t kMonitorTickUs = 30000;
  // Signal roots of the receiver's time-outs.
  static constexpr uint32_t kMonitorTick = 0xd0000, kMeasureTick = 0xd0001, kAfcStep = 0xd0002,
                            kCorHoldEnd = 0xd0003;
  // The database takes back the LAN values after a refused change (sent to itself).
  static constexpr uint32_t kLanRestore = 0xd0010;

  CReceiver();
  // The program's receiver lives for the whole run; another one takes its listeners with it.
  ~CReceiver() override;

  // ---- CSignalHandler ----
  // The monitoring tick; other signals are not the base receiver's.
  long Dispatcher(CSignal* pSig) override;
  void RegisterCallback(uint32_t) override {}
  // Two words: the count and the root of the monitoring tick.
  void GetFilter(uint32_t* pList, uint32_t ulMax) override;

  // ---- every element setter; those that act are overridden below or by CReceiverMon ----
#include "database/parameter/noopsetters.def"

  // ---- CReceiverServices ----
  CError checkConsistency(CParameter* pSet) override { return CError(); }
  // The errors of every defective module, and a missing OCXO calibration, to one client.
  void OutputFailedModules(CParameterInterface* client) override;
  int32_t setRtcTimeDate(uint64_t ullUtcNs, uint64_t ullSecond) override;
  uint64_t getHRTime64() override;
  int32_t getEEProm(int32_t a, int32_t b, uint32_t ulLength, uint8_t* pData) override;
  int32_t setEEProm(int32_t a, int32_t b, uint32_t ulLength, uint8_t* pData) override;

  // ---- the receiver's own ----
  virtual void Init(CUnit* pUnit);
  virtual void Startup();
  virtual CError checkMemConsistency(const CMemPacked& record) { return CError(); }
  void SetHwDrv(CHwDrvBase* pDrv);
  void SamplerateChanged(uint32_t ulVideo, uint32_t ulIQ) {
    m_ulVideoSamplerate = ulVideo;
    m_ulIQSamplerate = ulIQ;
  }
  uint32_t GetVideoSamplerate() const { return m_ulVideoSamplerate; }
  uint32_t GetIQSamplerate() const { return m_ulIQSamplerate; }
  // Publishes a module's status, identity and name as the driver starts it.
  virtual void InitCallback(CModule* pModule, uint32_t ulSlot);

  // ---- built-in test (bit.cpp) ----
  static constexpr uint32_t kTestpointWord = 2048;
  static constexpr int16_t kModuleDefective = 2;
  // n > 0 publishes the power of the unit's test point n - 1; n <= 0 none.
  void setTestPointSelect(long n);
  virtual void NotifyModuleTPError(CModule&, CTestpoint&, uint32_t) {}
  int32_t GetFailedModules() const { return m_nFailedModules; }

  CUnit* GetUnit() const { return m_pUnit; }
  CHwDrvBase* GetHwDrv() const { return m_pHwDrv; }
  CDataContainer* GetDataContainer() const { return m_pDataContainer; }
  uint32_t IsNetworkStarted() const { return m_ulNetworkStarted; }

  // ---- network, LAN settings and identity ----
  // DHCP lease and link indications of the IP stack.
  long OSDispatcher(OSSIGNAL* pSig) override;
  const char* GetHostName();
  virtual void StartNetwork(const char* pszHostName);
  virtual void StartNetworkServices() {}
  virtual void StartNetworkListeners(uint16_t usPort);
  virtual void InitRemoteClients();
  void UpdateLanInfo(bool bChanged);
  // 1 handled, 0 ignored.
  long HandleDHCPResponse(const uint8_t* pResponse, size_t size);
  void SetSwVersions();
  long GetSwVersion(long lIndex, bool& bBeta, long& lMajor, long& lMinor, long& lYear, long& lMonth, long& lDay,
                    long& lBuild);
  long SetDeviceProps();
  void SetLCD();
  void UpdateIPAddressLCD();
  void PrintLCD(const char* pszText, long a, long b);
  uint32_t GetLanAddress() const { return m_ulLanAddress; }
  uint32_t GetLanSubnetmask() const { return m_ulSubnetmask; }
  uint32_t GetLanGateway() const { return m_ulGateway; }
  CListen* GetListener(int i) const { return (i == 0 || i == 1) ? m_pListen[i] : nullptr; }

 protected:
  // The driver reports the modules to the receiver through this.
  class CDrvClient : public CHwDrvClient {
   public:
    explicit CDrvClient(CReceiver* pRx) : m_pRx(pRx) {}
    void InitCallback(CModule* pModule, uint32_t ulSlot) override { m_pRx->InitCallback(pModule, ulSlot); }

   private:
    CReceiver* m_pRx;
  };

  virtual long InitRemoteIF();
  virtual void HandleMonitoring() { CheckNextTestpoint(); }
  // The monitoring tick's work: temperatures every 15 s, the clock every 100 ms.
  virtual void CheckNextTestpoint();
  // Restarts a sub-period and answers true when it was due.
  static bool Due(CTimeout& period);
  virtual void SetOKL() {}
  virtual void SetHwOptions() {}
  virtual void CheckHwOptions() {}
  virtual void InitParams() {}
  virtual void CreateComponents();
  virtual void InitComponents();
  virtual void InitMonitoring();

  CUnit* m_pUnit = nullptr;
  CHwDrvBase* m_pHwDrv = nullptr;
  CHwDrv* m_pDrv = nullptr;  // the same driver at the receiver-family level, null if it is none
  CDrvClient m_DrvClient{this};
  uint32_t m_ulMonitorTimer = kNoTimer;
  int32_t m_nFailedModules = 0;
  CTimeout m_TemperaturePeriod;
  // The test-point part of the monitoring tick: module faults, their recovery, the selected
  // test point's power.
  void CheckTestpoints();
  CTestpoint* m_pSelectedTP = nullptr;
  int32_t m_nMainTemperature = 0;
  uint32_t m_ulNetworkStarted = 0;
  CTimeout m_ClockPeriod;
  // Writes the clock's local date and time into the container (the clock part of the tick).
  void PublishClock();
  uint32_t m_ulVideoSamplerate = 0;
  uint32_t m_ulIQSamplerate = 0;

  // Network (rxnetwork.cpp).
  bool HasLCD();
  void LanRefused(CParameterInterface* from);
  void RestoreLan();
  bool m_bLanRestorePending = false;
  bool ApplyLan(int16_t (CDataContainer::*get)(int16_t, CError*), int (*change)(const char*, unsigned long),
                uint32_t& ulField, CParameterInterface* from);
  char m_szIfName[16] = "le0";
  uint32_t m_ulLanAddress = 0;  // most significant octet first
  uint32_t m_ulGateway = 0;
  uint32_t m_ulSubnetmask = 0;
  int16_t m_sLanConfigMode = 0;  // 0 static, 1 by the stack, 2 DHCP
  uint32_t m_ulDhcpLeaseValid = 0;
  uint32_t m_ulDhcpAddress = 0;
  char m_szHostName[160] = {};
  CListen* m_pListen[2] = {};   // SCPI commands on the port, measured data on port + 10

  // ---- clock and time (rxclock.cpp) ----
 public:
  void SetRTC();
  long setHRTime64(const uint64_t& ullNs, bool bWholeSecond, uint64_t ullSecond, bool bExternal);
  void setSyncTime(uint32_t ulSeconds) { m_ulSyncTime = ulSeconds; }
  uint32_t GetSyncTime() const { return m_ulSyncTime; }
  int32_t GetClockStartFlag() const { return m_nClockStart; }
  CNtpQuery* GetNtpQuery() const { return m_pNtpQuery; }
  void changeReferenceSynch(int16_t v);

 protected:
  uint32_t m_ulSyncTime = 0;
  int32_t m_nClockStart = 0;
  CNtpQuery* m_pNtpQuery = nullptr;
};

class CReceiverMon : public CReceiver {
 public:
  static constexpr uint32_t kSettleUs = 1000000;

  CReceiverMon();

  // One row per AudioMode: what the DSP delivers and how a block of it is sent on.
  struct AudioFormat {
    uint32_t m_ulRate;
    uint16_t m_usBits;
    uint16_t m_usChannels;
    uint32_t m_ulBytesPerSecond;
    uint8_t m_ucBytesPerFrame;
  };
  static constexpr int16_t kAudioModes = 14;
  static const AudioFormat m_AudioFormats[kAudioModes];
  static constexpr int32_t kAudioSamples = 4296;
  // The DSP delivers up to 4095 items of 32 bits in one decoder block.
  static constexpr int32_t kDecoderWords = 4096;
  static constexpr uint32_t kMeasureTickUs = 200000;

  long Dispatcher(CSignal* pSig) override;

  // ---- consistency of a change set and of one memory record ----
  CError checkConsistency(CParameter* pSet) override;
  CError checkMemConsistency(const CMemPacked& record) override;

  // ---- signal-path settings ----
  void setFrequency(uint32_t f, CParameterInterface* from) override;
  void setBandwidth(int16_t bw, CParameterInterface* from) override;
  void setBandwidthVal(int32_t hz, CParameterInterface* from) override;
  void setDemodulation(int16_t mod, CParameterInterface* from) override;
  void setReferenceMode(int16_t m, CParameterInterface* from) override;
  void setRfMode(int16_t m, CParameterInterface* from) override;
  void setRfConvAttVal(int16_t a, CParameterInterface* from) override;
  void setIf2Filter(int16_t f, CParameterInterface* from) override;
  void setTestCalSpectrum(int16_t on, CParameterInterface* from) override;
  void setGainToggle(int16_t mode, CParameterInterface* from) override;
  void setGain(int16_t level, CParameterInterface* from) override;
  void setGainTiming(int16_t t, CParameterInterface* from) override;
  void setThresholdToggle(int16_t on, CParameterInterface* from) override;
  void setThreshold(int16_t level, CParameterInterface* from) override;
  void setLevelIndicator(int16_t d, CParameterInterface* from) override;
  void setAtt(int16_t att, bool manual, CParameterInterface* from) override;
  void setAttHoldTime(int16_t t, CParameterInterface* from) override;
  void setAuxOutputType(int16_t t, CParameterInterface* from) override;
  void setAntennaNo(int16_t n, CParameterInterface* from) override;
  void setCtrlPortNo(uint16_t p, CParameterInterface* from) override;
  void setSignalSourceState(uint32_t s, CParameterInterface* from) override;
  void setHWReset(int16_t v, CParameterInterface* from) override;
  void setVolume(int16_t v, CParameterInterface* from) override;
  void setBalanceLeftRight(int16_t b, CParameterInterface* from) override;
  void setAudioFilterMode(int16_t m, CParameterInterface* from) override;
  void setBFOFrequency(int16_t f, CParameterInterface* from) override;
  void setStereo(int16_t on, CParameterInterface* from) override;
  void setRDS(int16_t on, CParameterInterface* from) override;
  void setSelcall(int16_t on, CParameterInterface* from) override;
  void setTVStandard(int16_t s, CParameterInterface* from) override;
  void setIFAmplifier(int16_t v, int16_t index, CParameterInterface* from) override;
  void setIFPrefilter(int16_t f, CParameterInterface* from) override;
  void setIFPrefilterMode(int16_t m, bool flag, CParameterInterface* from) override;
  void setDither(int16_t on, CParameterInterface* from) override;
  void setIFNCO(uint32_t f, CParameterInterface* from) override;
  void setIFTestgen(int16_t v, CParameterInterface* from) override;
  void setSensorFunction(SENSFUNC_TYPE mask, CParameterInterface* from) override;
  // What the DSP measures for these client functions with the AFC on (1) or off.
  static SENSFUNC_TYPE DspSensorFunction(SENSFUNC_TYPE clients, int16_t afc);
  // The present conversion gain and the IF panorama's attenuation, for the correction queries.
  void setCalcAntIf2GainVal(int16_t v, CParameterInterface* from) override;
  // The DSP's bandwidth measurement, only with the IF-panorama evaluation.
  void setConfBwMeasMode(int16_t m, CParameterInterface* from) override;
  void setConfBwConfigXdB(int16_t x, CParameterInterface* from) override;
  void setConfBwConfigBeta(int16_t b, CParameterInterface* from) override;
  // The equaliser of the widest bandwidth: the calibrated one, or a neutral one when off.
  void setCalFilterState(int16_t on, CParameterInterface* from) override;
  void setCalFilterData(DB_COMPLEXES data, int16_t index, CParameterInterface* from) override;
  // The COR output in use or not (the filter calibration switches it off and on again).
  virtual void setCORToggle(int16_t on);
  void setWpmOutputSelect(int16_t s, CParameterInterface* from) override;
  void setIFOutputFrequency(uint32_t f, CParameterInterface* from) override;
  void setFpdpMode(int16_t m, CParameterInterface* from) override;
  void setFpdpOutputSelect(int16_t s, CParameterInterface* from) override;
  void setCrosspointSwitch(DB_XY_MATRIX matrix, CParameterInterface* from) override;
  void setCalOCXOVal(int16_t v, CParameterInterface* from) override;
  void setCalOCXOStore(int16_t v, CParameterInterface* from) override;
  void setAudioMode(int16_t m, CParameterInterface* from) override;

  // ---- RDS, selective-call and TV decoders (rxdecoders.cpp) ----
  void setRDSStatistics(uint32_t v, int16_t index, CParameterInterface* from) override;
  void setTVPicture(int16_t mode, CParameterInterface* from) override;
  CRDSHTMLDecoder* GetRDSDecoder() const { return m_pRDSDecoder; }
  CSelcallHTMLDecoder* GetSelcallDecoder() const { return m_pSelcallDecoder; }
  CTVDemodulator* GetTVDemodulator() const { return m_pTVDemodulator; }

  // ---- network settings (rxnetwork.cpp) ----
  void setDatabaseInitReady(bool ready, CParameterInterface* from) override;
  void setLanAddress(int16_t v, int16_t index, CParameterInterface* from) override;
  void setLanSubnetmask(int16_t v, int16_t index, CParameterInterface* from) override;
  void setLanGateway(int16_t v, int16_t index, CParameterInterface* from) override;
  void setLanAddressPersistent(int16_t v, int16_t index, CParameterInterface* from) override;
  void setLanSubnetmaskPersistent(int16_t v, int16_t index, CParameterInterface* from) override;
  void setLanGatewayPersistent(int16_t v, int16_t index, CParameterInterface* from) override;
  void setLanPortPersistent(uint16_t port, CParameterInterface* from) override;
  void setLanAutoConfigPersistent(int16_t mode, CParameterInterface* from) override;
  void setLanPort(uint16_t port, CParameterInterface* from) override;
  void setSerialPort(uint16_t port, CParameterInterface* from) override;
  void setSerialIPAddress(int16_t v, int16_t index, CParameterInterface* from) override;
  void setIPTraceServer(uint32_t address, CParameterInterface* from) override;

  // ---- measuring pause around a setting (the periodic fixed-frequency measurement) ----
  virtual long StopMeasuring();
  virtual void ContMeasuring();
  virtual bool IsPeriodicCW();

  // ---- measurement readouts and automatic controls (rxmeasure.cpp) ----
  static constexpr int32_t kNoLevel = 2000;
  static constexpr int32_t kNoOffset = 10000000;
  static constexpr int16_t kNoAntFactor = 32767;
  virtual void Measure();
  virtual long MeasureAndUpdateSensors(bool bAttenuationControl);
  void GetLevel();
  void GetOffset();
  void GetModDepth();
  void GetFreqDev();
  void GetPhaseDev();
  void GetBandwidth();
  // Whether ConfBwMeasValue can hold a measured width. One it cannot (wider than the widest
  // IF-panorama span) is not stored, and its display state says it is no valid value: the
  // previous width must not pass for this one.
  static bool BandwidthFits(CDataContainer& dc, long lHz);
  void ClearReadouts();
  void TriggerMeasurement();
  long CalculateSquelchCOR(long lLevel, long lThreshold, int16_t sToggle);
  long CalculateSquelch(long lLevel, long lThreshold, int16_t sToggle);
  void CalculateCOR(long lLevel, long lThreshold, int16_t sToggle);
  virtual void CalculateAttenuation(bool bHoldOnly);
  virtual void CalculateAfc();
  virtual void StartAfcTimeout();
  virtual void StopAfcTimeout();
  virtual void CalculateBlanking();
  virtual void CalculateMute();
  virtual int16_t GetAntFactor() { return kNoAntFactor; }
  void setAfc(int16_t on, CParameterInterface* from) override;
  uint32_t GetAfcTimer() const { return m_ulAfcTimer; }
  uint32_t GetCorTimer() const { return m_ulCorTimer; }
  int32_t GetAttReference() const { return m_nAttReference; }

  // ---- clock settings (rxclock.cpp) ----
  void setRtcTime(int16_t v, int16_t index, CParameterInterface* from) override;
  void setRtcDate(int16_t v, int16_t index, CParameterInterface* from) override;
  void setRtcTimeZone(int16_t v, int16_t index, CParameterInterface* from) override;
  void setClockStart(int16_t v, CParameterInterface* from) override;
  void setNtpQueryServer(uint32_t ulAddress, CParameterInterface* from) override;

  // ---- self test (bit.cpp) ----
  // Counts the defective modules for the fail indication.
  void setModuleStatus(int16_t status, int16_t slot, CParameterInterface* from) override;
  void setTest(int16_t mode, CParameterInterface* from) override;
  void setLongtest(int16_t mode, CParameterInterface* from) override;
  CTestVUHF* GetTest() const { return m_pTest; }
  int32_t GetCorEnabled() const { return m_nCorEnabled; }

  // ---- operating modes, scans and panoramas (rxmodes.cpp) ----
  void setXScanMode(int16_t mode, CParameterInterface* from) override;
  void setStateRxState(int16_t state, CParameterInterface* from) override;
  void setInitiate(int16_t v, CParameterInterface* from) override;
  void setAbort(int16_t v, CParameterInterface* from) override;
  void setMeasMode(int16_t m, CParameterInterface* from) override;
  void setGlobalMeasureTime(int32_t t, bool enabled, CParameterInterface* from) override;
  void setChannelFunction(MEMFCT_S f, CParameterInterface* from) override;
  void setFScanFreqStart(uint32_t f, CParameterInterface* from) override;
  void setFScanFreqStop(uint32_t f, CParameterInterface* from) override;
  void setFScanFreqStep(uint32_t f, CParameterInterface* from) override;
  void setPScanFreqStart(uint32_t f, CParameterInterface* from) override;
  void setPScanFreqStop(uint32_t f, CParameterInterface* from) override;
  void setPScanFreqCenter(uint32_t f, CParameterInterface* from) override;
  void setPScanFreqSpan(uint32_t f, CParameterInterface* from) override;
  void setPScanStep(int16_t index, CParameterInterface* from) override;
  void setPScanStepVal(int32_t hz, CParameterInterface* from) override;
  void setIfPanFreqRange(int16_t r, CParameterInterface* from) override;
  void setIfPanFreqLimits(int32_t hz, CParameterInterface* from) override;
  // How the DSP combines successive IF-panorama spectra; a running panorama scan starts again.
  void setIfPanMode(int16_t m, CParameterInterface* from) override;
  virtual void GoToRxDwell();
  virtual void GoToRxScan();
  virtual void GoToRxStatic();
  // The component Initiate starts in a scan mode (null: none in this receiver).
  CScan* GetScan(int16_t sMode) const { return (sMode >= 0 && sMode < kScanModes) ? m_apScan[sMode] : nullptr; }
  // A stepping component for a scan mode; the receiver does not own it.
  void SetScan(int16_t sMode, CScan* pScan);
  CMeasureKZ720* GetMeasure() const { return m_pMeasure; }
  CCwVN460i* GetCw() const { return m_pCw; }
  const CTimeout& GetSettlePeriod() const { return m_SettlePeriod; }
  const CTimeout& GetAttHold() const { return m_AttHold; }
  uint32_t GetSquelchMute() const { return m_ulSquelchMute; }

 protected:
  // Rule operations, in the order checkConsistency applies them.
  CError CheckRxStatic(CParameter* pSet);
  CError CheckRxTest(CParameter* pSet);
  CError CheckRxScan(CParameter* pSet);
  CError CheckRxScanDwell(CParameter* pSet);
  CError CheckLanPorts(CParameter* pSet);
  CError CheckFScan(CParameter* pSet);
  CError CheckMScan(CParameter* pSet);
  CError CheckWBMScan(CParameter* pSet);
  CError CheckPScan(CParameter* pSet);
  CError CheckBwDemod(int32_t lBwVal, int16_t sMod, const int32_t* pNewBwVal, const int16_t* pNewMod);
  CError CheckAfcDemod(int16_t sAfc, int16_t sMod, const int16_t* pNewAfc, const int16_t* pNewMod);
  CError CheckAfcXScanMode(int16_t sAfc, int16_t sMode, const int16_t* pNewAfc, const int16_t* pNewMode);
  CError CheckStartStop(uint32_t ulStart, uint32_t ulStop, const uint32_t* pNewStart, const uint32_t* pNewStop);
  CError CheckStartStopCenterSpan(uint32_t ulStart, uint32_t ulStop, uint32_t ulCenter, uint32_t ulSpan,
                                  const uint32_t* pNewStart, const uint32_t* pNewStop, const uint32_t* pNewCenter,
                                  const uint32_t* pNewSpan);
  CError CheckCrosspoint(const DB_XY_MATRIX& matrix);
  CError CheckClock(CParameter* pSet);
  int16_t NewScanMode(CParameter* pSet);

  void InitMonitoring() override;
  // The common part of the monitoring tick: audio, decoder data, blanking and mute.
  void MonitorCommon();
  void GetDigitalAF();
  void GetRDSData();
  void GetSelcallData();

  void RetuneSettled() { m_SettlePeriod.Start(); }

  uint32_t m_ulMeasureTimer = kNoTimer;
  uint32_t m_ulAfcTimer = kNoTimer;
  CTimeout m_SettlePeriod;
  uint32_t m_ulSquelchMute = 0;
  uint32_t m_ulCorTimer = kNoTimer;
  int32_t m_nCorEnabled = 1;
  uint32_t m_ulCorHoldUs = 1000000;
  CTimeout m_AttHold;
  int32_t m_nAttReference = 2000;
  int16_t m_aAudio[kAudioSamples] = {};
  CTimeout m_DSPLoadPeriod;
  CTimeout m_BlankingPeriod;
  CTimeout m_MutePeriod;
  int32_t m_aDecoder[kDecoderWords] = {};

  // ---- components of the measurement and the scans (rxmodes.cpp) ----
  static constexpr int16_t kScanModes = 7;
  void CreateComponents() override;
  void InitComponents() override;
  void RestartScan(int16_t sMode);
  CMeasureKZ720* m_pMeasure = nullptr;
  CCwVN460i* m_pCw = nullptr;
  CScan* m_apScan[kScanModes] = {};
  void CreateDecoders();
  void InitDecoders();
  void DeleteDecoders();
  // A new receive frequency for the decoders (not while a scan of mode 1..3 runs).
  void DecodersNewFrequency(uint32_t f);
  void DecodersDemodulation(int16_t mod);
  CRDSHTMLDecoder* m_pRDSDecoder = nullptr;
  CSelcallHTMLDecoder* m_pSelcallDecoder = nullptr;
  CTVDemodulator* m_pTVDemodulator = nullptr;
  // The stepping modes this receiver creates and owns, by scan mode (0 is the fixed frequency).
  CScan* m_apOwnScan[kScanModes] = {};
  CTestVUHF* m_pTest = nullptr;
  // Runs one self test in the frame both tests share; the test's result.
  int16_t RunSelfTest(bool bLong, int16_t mode, CParameterInterface* from);

  // ---- IF and video streams and the IF-panorama evaluation (rxstreams.cpp) ----
 public:
  void setIFMode(int16_t m, CParameterInterface* from) override;
  void setVideoMode(int16_t m, CParameterInterface* from) override;
  void setDisplayVariants(int16_t v, CParameterInterface* from) override;
  void setIfPanCenterMode(int16_t m, CParameterInterface* from) override;
  void setIqReplayFrequency(int32_t f, CParameterInterface* from) override;
  CIFPanorama* GetIFPanorama() const { return m_pIFPanorama; }
  CVideoPanorama* GetVideoPanorama() const { return m_pVideoPanorama; }
  CIFPan* GetIFPan() const { return m_pIFPan; }

 protected:
  void CreateStreams();
  void InitStreams();
  void DeleteStreams();
  void StartIFPan();
  void StopIFPan();
  void ResumeStreams();
  // Tells the IF-panorama evaluation the receive frequency and how far off it the receiver
  // demodulates in the scan mode.
  void IFPanDemodFrequency(uint32_t f, int16_t scanMode);
  CIdma* m_apIdma[3] = {};   // IF, video, replay
  CIFPanorama* m_pIFPanorama = nullptr;
  CVideoPanorama* m_pVideoPanorama = nullptr;
  CIFPan* m_pIFPan = nullptr;

  // ---- IF-filter calibration and replay (rxcalreplay.cpp) ----
 public:
  void setCalFilter(int16_t v, CParameterInterface* from) override;
  CCalFilterKZ720* GetCalFilter() const { return m_pCalFilter; }
  CReplay* GetReplay() const { return m_pReplay; }
  CSourceControlLan* GetReplaySourceLan() const { return m_pSourceLan; }
  CSourceControlTS* GetReplaySourceTS() const { return m_pSourceTS; }

 protected:
  void CreateCalReplay();
  void InitCalReplay();
  void DeleteCalReplay();
  // INITiate and ABORt in replay mode; false in the other modes.
  bool ReplayInitiate();
  bool ReplayAbort();
  CCalFilterKZ720* m_pCalFilter = nullptr;
  CReplay* m_pReplay = nullptr;
  CSourceControlLan* m_pSourceLan = nullptr;
  CSourceControlTS* m_pSourceTS = nullptr;

 public:
  ~CReceiverMon() override;
};
