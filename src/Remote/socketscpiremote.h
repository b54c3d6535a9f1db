// One SCPI session: the remote client the data container makes for an accepted TCP connection,
// and the base of the serial session. It owns parser, command actions, status registers and the
// input and output channels, and runs them in three processes: its parameter callbacks, trace
// sinks and tick in the container's process, parsing and actions in the input process, answers
// and status registers in the output process.
#pragma once

#include <cstdint>

#include "Scpi/parser.h"
#include "Remote/state.h"
#include "MeasuredData/traceremote.h"

class CSocketScpiIn;
class CSocketScpiOut;
class CRemoteAction;

enum : uint32_t {
  SIG_REMOTE_TRANSFER = 0x300000,
  SIG_REMOTE_ENABLE = 0x300001,
};

class CSigEnable : public CSignal {
 public:
  explicit CSigEnable(uint32_t on) : CSignal(SIG_REMOTE_ENABLE), m_ulOn(on) {}
  uint32_t m_ulOn;
};

class CSocketScpiRemote : public CTraceRemote {
 public:
  static constexpr int kOutputPrio = 5;
  static constexpr int kInputPrio = 6;
  using ActionFactory = CRemoteAction* (*)();

  CSocketScpiRemote();
  ~CSocketScpiRemote() override;

  static CRemote* CreateRemote();
  // Where new sessions take their action object from (tests record with their own).
  static void SetActionFactory(ActionFactory fn);

  long Dispatcher(CSignal* pSig) override;
  void GetFilter(uint32_t* pList, uint32_t ulMax) override;
  void setError(CError error, CParameterInterface* from, CParameterInterface* to) override;
  void tick(bool bFlag) override;
  CParameter* getRemoteParameter(bool bOriginator) override;
  void transferRemoteParameter() override;

  // ---- parameter callbacks: status bits from other clients' changes ----
  // Settings whose change by another client sets EXTension bits, by element.
#define KZ_SESSION_EXT_SETTERS(X)                                                                           \
  X(Afc, Short, PLAIN, 0x0001) X(Att, Short, ONOFF, 0x0001) X(AttHoldTime, Short, PLAIN, 0x0001)             \
  X(Bandwidth, Short, PLAIN, 0x0001) X(BandwidthVal, Long, PLAIN, 0x0001) X(Demodulation, Short, PLAIN, 0x0001) \
  X(BFOFrequency, Short, PLAIN, 0x0001) X(LevelIndicator, Short, PLAIN, 0x0001)                             \
  X(ThresholdToggle, Short, PLAIN, 0x0001) X(Threshold, Short, PLAIN, 0x0001)                               \
  X(AudioFilterMode, Short, PLAIN, 0x0001) X(GainToggle, Short, PLAIN, 0x0001) X(Gain, Short, PLAIN, 0x0001) \
  X(GainTiming, Short, PLAIN, 0x0001) X(AntennaNo, Short, PLAIN, 0x0001) X(RfMode, Short, PLAIN, 0x0001)     \
  X(SynthMode, Short, PLAIN, 0x0001) X(CtrlPortNo, UShort, PLAIN, 0x0001) X(AuxOutputType, Short, PLAIN, 0x0001) \
  X(MScanSquelchFromMem, Short, PLAIN, 0x0001) X(IfPanFreqLimits, Long, PLAIN, 0x0001)                      \
  X(IfPanMode, Short, PLAIN, 0x0001) X(If2Filter, Short, PLAIN, 0x0001) X(RfConvAttVal, Short, PLAIN, 0x0001) \
  X(MeasMode, Short, PLAIN, 0x0001) X(GlobalMeasureTime, Long, ONOFF, 0x0001)                               \
  X(CrosspointSwitch, XYMatrix11, PLAIN, 0x0001) X(IFMode, Short, PLAIN, 0x0001) X(VideoMode, Short, PLAIN, 0x0001) \
  X(WpmOutputSelect, Short, PLAIN, 0x0001) X(IFOutputFrequency, ULong, PLAIN, 0x0001)                       \
  X(FScanFreqStart, ULong, PLAIN, 0x0002) X(FScanFreqStop, ULong, PLAIN, 0x0002)                            \
  X(FScanFreqStep, ULong, PLAIN, 0x0002) X(FScanTDwell, CParShort, PLAIN, 0x0002)                           \
  X(FScanCycleCount, CParShort, PLAIN, 0x0002) X(DisplayVariants, Short, PLAIN, 0x0080)                     \
  X(Volume, Short, PLAIN, 0x0100) X(BalanceLeftRight, Short, PLAIN, 0x0100) X(ReferenceMode, Short, PLAIN, 0x0100) \
  X(Stereo, Short, PLAIN, 0x0100) X(RDS, Short, PLAIN, 0x0100) X(Selcall, Short, PLAIN, 0x0100)             \
  X(RtcOrigin, Short, PLAIN, 0x0100) X(MScanTDwell, CParShort, PLAIN, 0x0200)                               \
  X(MScanCycleCount, CParShort, PLAIN, 0x0200) X(WBMScanTDwell, ULong, PLAIN, 0x0200)                       \
  X(WBMScanCycleCount, CParShort, PLAIN, 0x0200) X(PScanFreqStart, ULong, PLAIN, 0x4000)                    \
  X(PScanFreqStop, ULong, PLAIN, 0x4000) X(PScanFreqCenter, ULong, PLAIN, 0x4000)                           \
  X(PScanFreqSpan, ULong, PLAIN, 0x4000) X(PScanStep, Short, PLAIN, 0x4000) X(PScanStepVal, Long, PLAIN, 0x4000) \
  X(PScanCycleCount, CParShort, PLAIN, 0x4000)
#define KZ_SESSION_EXT_PLAIN(Stem, T, Bits) \
  void set##Stem(kzt::T, CParameterInterface*) override { ExtBits(Bits); }
#define KZ_SESSION_EXT_ONOFF(Stem, T, Bits) \
  void set##Stem(kzt::T, bool, CParameterInterface*) override { ExtBits(Bits); }
#define KZ_SESSION_EXT(Stem, T, Form, Bits) KZ_SESSION_EXT_##Form(Stem, T, Bits)
  KZ_SESSION_EXT_SETTERS(KZ_SESSION_EXT)
#undef KZ_SESSION_EXT
#undef KZ_SESSION_EXT_PLAIN
#undef KZ_SESSION_EXT_ONOFF

  void setFrequency(uint32_t value, CParameterInterface* from) override;
  void setLevel(int16_t value, CParameterInterface* from) override;
  void setTuning(int32_t value, CParameterInterface* from) override;
  void setChannel(kzt::CMemPacked value, int16_t index, CParameterInterface* from) override;
  void setChannelNextFree(kzt::CMemPacked value, CParameterInterface* from) override;
  void setFScanSuppFreqStart(uint32_t value, int16_t index, CParameterInterface* from) override;
  void setFScanSuppFreqStop(uint32_t value, int16_t index, CParameterInterface* from) override;
  void setAttVal(int16_t value, CParameterInterface* from) override;
  void setDccOvermodulation(int16_t value, CParameterInterface* from) override;
  void setStateVoltage(int16_t value, CParameterInterface* from) override;
  void setStateTemp(int16_t value, CParameterInterface* from) override;
  void setStateFreq(int16_t value, CParameterInterface* from) override;
  void setChannelFunction(kzt::MEMFCT_S value, CParameterInterface* from) override;
  void setXScanMode(int16_t value, CParameterInterface* from) override;
  void setStateRxState(int16_t value, CParameterInterface* from) override;
  void setMScanDirection(int16_t value, CParameterInterface* from) override;
  void setFScanDirection(int16_t value, CParameterInterface* from) override;
  void setSignalActive(int16_t value, CParameterInterface* from) override;
  void setLock(int16_t value, CParameterInterface* from) override;
  void setBlanking(int16_t value, CParameterInterface* from) override;
  void setMute(int16_t value, CParameterInterface* from) override;
  void setSensorFunction(SENSFUNC_TYPE value, CParameterInterface* from) override;
  void setInitiate(int16_t value, CParameterInterface* from) override;
  void setSystemReset(int16_t value, CParameterInterface* from) override;
  void setReplayState(int16_t value, CParameterInterface* from) override;

  // ---- the remote's own ----
  void OnClose() override;
  void init(CDataContainer* pDc, int32_t nSlot, int32_t nSocket, int32_t nAddress, int32_t nPort, int32_t a6,
            int32_t a7, int32_t a8) override;
  CScpiIn* getScpiIn() override;
  bool Started() const override { return !m_bNoProcess; }
  void enableRemoteParameter(bool bOn) override;
  bool isRemoteParameterEnabled() override { return m_ulRemoteParameterEnabled != 0; }
  void PrepareConnection() override;
  void sendMITraces(CMITraces* pSig) override;
  void sendIFPanTrace(CIFPanTraceSignal* pSig) override;
  virtual void switchStarttab(short index) { m_Parser.switch_starttab_indx(index); }
  // Starts the input process: from then on the session reads commands.
  virtual void StartConnection();
  // Brings the status registers in line with the database.
  virtual void initStatusReporting();

  void SetSocketId(long l) { m_lSocket = static_cast<int32_t>(l); }
  void SetClientIPAddress(uint32_t ulAddress, uint16_t usPort) {
    m_ulPeerAddress = ulAddress;
    m_usPeerPort = usPort;
  }
  int32_t GetSocketId() const { return m_lSocket; }
  uint32_t GetClientIPAddress() const { return m_ulPeerAddress; }
  uint16_t GetClientPort() const { return m_usPeerPort; }
  CVN460State& GetState() { return m_State; }
  CParser& GetParser() { return m_Parser; }
  CRemoteAction* GetActions() const { return m_pActions; }
  CSocketScpiOut* GetScpiOut() const { return m_pScpiOut; }
  uint32_t GetInputPid() const { return m_ulInputPid; }
  uint32_t GetOutputPid() const { return m_ulOutputPid; }

 protected:
  // One set/clear request to a register of the status object; waits for the output process.
  void StatusBits(REGISTER_TYPE type, uint16_t usSet, uint16_t usClear, int16_t sOrder);
  // Whether the register's condition holds every bit of usSet with nothing waiting for the
  // output process: a set of them would change nothing.
  bool AlreadySet(REGISTER_TYPE type, uint16_t usSet);
  void ExtBits(uint16_t usSet) { StatusBits(m_State.GetExtension(), usSet, 0, 0); }
  void SetOrClear(REGISTER_TYPE type, uint16_t usBits, bool bSet) {
    StatusBits(type, bSet ? usBits : 0, bSet ? 0 : usBits, bSet ? 1 : 0);
  }
  void SweepDirection(bool bUp);
  void Throttle(int32_t& nThrottle, uint16_t usBits);
  // Ends a process of the session and waits until it has gone.
  static void EndProcess(uint32_t& ulPid);
  void TurnAway();
  // A session of a connection is turned away when the host gives no process for it; one that
  // lives for the whole run (the serial line's, made at the start) cannot do without them.
  virtual bool ForAConnection() const { return true; }
  bool Alive() const { return m_ulOutputPid != 0; }

  CSocketScpiIn* m_pScpiIn = nullptr;
  CSocketScpiOut* m_pScpiOut = nullptr;
  CParser m_Parser;
  CVN460State m_State;
  CRemoteAction* m_pActions = nullptr;
  int32_t m_lSocket = -1;
  uint32_t m_ulPeerAddress = 0;
  uint16_t m_usPeerPort = 0;
  int32_t m_nFreqThrottle = 0;
  int32_t m_nLevelThrottle = 0;
  int32_t m_nTuningThrottle = 0;
  CParameter* m_pRemoteParameter = nullptr;
  uint32_t m_ulRemoteParameterEnabled = 0;
  uint32_t m_ulInputPid = 0;
  uint32_t m_ulOutputPid = 0;
  bool m_bNoProcess = false;   // turned away: the host gave no process for it

  static ActionFactory m_pActionFactory;
};
