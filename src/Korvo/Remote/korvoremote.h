// The binary protocol's remote: one more client of the data container. Its input task serves the
// requests to component 0x02830000 in a process of its own (parser, change set, reply); as a
// client it sends receive-state changes, alarm states, the replay state and measured traces as
// notifications to the report addresses the protocol client stored.
#pragma once

#include <cstdint>

#include "Korvo/Remote/morvaneparser.h"
#include "OSLayer/inputpace.h"
#include "OSLayer/sighandler.h"
#include "OSLayer/timeout.h"
#include "MeasuredData/traceremote.h"

inline constexpr uint32_t kKorvoCpt = 0x02830000u;
inline constexpr uint32_t SIG_NEW_CPTID_IN = 0x240000, SIG_RX_STATE_MATRIX = 0x270000;
// Objects the front end sends on its own.
inline constexpr uint32_t kObjRxStateChange = 0x0283007A, kObjDcc = 0x02830074, kObjVoltage = 0x02830075,
                          kObjTemp = 0x02830076, kObjFreq = 0x02830077, kObjBlanking = 0x028300E6,
                          kObjMute = 0x028300F9, kObjReplay = 0x028300F2, kObjMITrace = 0x02830096,
                          kObjIFPanTrace = 0x028300DB, kObjTestresult = 0x02830057;

class CKorvoIn : public CSignalHandler {
 public:
  virtual void Init(long l) = 0;
  void SetParser(CMorvaneParser* p) { m_pParser = p; }
  void SetRemote(CRemote* p) { m_pRemote = p; }

 protected:
  CMorvaneParser* m_pParser = nullptr;
  CRemote* m_pRemote = nullptr;
};

class CVxiKorvoIn : public CKorvoIn {
 public:
  long Dispatcher(CSignal* pSig) override;
  void RegisterCallback(uint32_t pid) override;
  void Init(long l) override { m_ulCptId = static_cast<uint32_t>(l); }
  // Serves requests for ever.
  [[noreturn]] virtual void MainLoop();
  // One request: parse or run the common command, commit, answer. Takes the request buffer.
  void Serve(typKOS_MSG_MEM_REF* pReq, typSTANDARDMESSAGEHEADER* pHdr);
  void ParserError(const CError& e, uint32_t ulObject, uint32_t ulWord);
  void CommonCommandError(long l, unsigned long ulCode);
  uint32_t GetCptId() const { return m_ulCptId; }

 private:
  uint32_t m_ulCptId = 0;
  // The input process ranks above the web server: a pour of requests leaves the ranks below
  // their turn.
  CInputPace m_Pace;
};

class CNewCPTIDIn : public CSignal {
 public:
  explicit CNewCPTIDIn(CVxiKorvoIn* p) : CSignal(SIG_NEW_CPTID_IN), m_pIn(p) {}
  CVxiKorvoIn* m_pIn;
};

class CRxStateMatrix : public CSignal {
 public:
  CRxStateMatrix() : CSignal(SIG_RX_STATE_MATRIX) { ClearMatrix(); }
  void ClearMatrix() {
    for (uint32_t& e : m_aEntry) e = 0;
  }
  // Entry [to x 5 + from]: report a change of the receive state from `from` to `to`.
  uint32_t m_aEntry[25];
};

// The error-word form of a record: 0x02830000 | code << 8 | type.
inline uint32_t KorvoErrorWord(const CError& e) {
  return e.IsError() ? kKorvoCpt | (static_cast<uint32_t>(e.m_nCode) & 0xFF) << 8 | (static_cast<uint32_t>(e.m_nType) & 0xFF)
                     : 0;
}
// The text a fault record of an error carries.
void KorvoErrorText(const CError& e, char (&out)[80]);

class CKorvoRemote : public CTraceRemote {
 public:
  static constexpr uint32_t kRemoteType = 3;
  static constexpr uint32_t kVxiComponent = 293;  // the VXI transport driver's component
  static constexpr uint32_t kOverloadUs = 1000000;

  CKorvoRemote();
  ~CKorvoRemote() override;
  static CRemote* CreateRemote();

  long Dispatcher(CSignal* pSig) override;
  void setError(CError error, CParameterInterface* from, CParameterInterface* to) override;
  void tick(bool) override {}
  void setStateRxState(int16_t value, CParameterInterface* from) override;
  void setErrorStateAddress(MORVANE_ADDR_TYPE value, CParameterInterface* from) override;
  void setReplayState(int16_t value, CParameterInterface* from) override;
  void setBlanking(int16_t value, CParameterInterface* from) override;
  void setMute(int16_t value, CParameterInterface* from) override;
  void setDccOvermodulation(int16_t value, CParameterInterface* from) override;
  void setStateVoltage(int16_t value, CParameterInterface* from) override;
  void setStateTemp(int16_t value, CParameterInterface* from) override;
  void setStateFreq(int16_t value, CParameterInterface* from) override;
  void setMTraceControl(int16_t value, CParameterInterface* from) override;
  void setITraceControl(int16_t, CParameterInterface*) override {}
  void init(CDataContainer* pDc, int32_t nSlot, int32_t a3, int32_t a4, int32_t a5, int32_t a6, int32_t a7,
            int32_t a8) override;
  void PrepareConnection() override;
  void sendMITraces(CMITraces* pSig) override;
  void sendIFPanTrace(CIFPanTraceSignal* pSig) override;
  virtual void StartConnection();

  void SetCptId(long l) { m_ulCptId = static_cast<uint32_t>(l); }
  uint32_t GetCptId() const { return m_ulCptId; }
  // Hands a new matrix to the container's process, which installs it.
  void setRxStateMatrix(CRxStateMatrix* pMatrix);
  const CRxStateMatrix& getRxStateMatrix() const { return m_Matrix; }
  CMorvaneParser& GetParser() { return m_Parser; }
  uint32_t GetInputPid() const { return m_ulInputPid; }

 protected:
  enum Alarm { ALARM_VOLTAGE, ALARM_TEMP, ALARM_FREQ, ALARM_DCC, ALARM_BLANKING, ALARM_MUTE, ALARM_COUNT };
  // Whether a report address switches its reports on.
  static bool ReportOn(const MORVANE_ADDR_TYPE& a);
  // Reserves a notification of n data bytes; on a full segment the throttle reports the overload
  // (with code, at most once a second) and false comes back.
  bool Reserve(typKOS_MSG_MEM_REF* pRef, uint32_t n, uint32_t segment, CTimeout* pThrottle, int32_t nCode);
  void Notify(typKOS_MSG_MEM_REF* pRef, const MORVANE_ADDR_TYPE& to, uint32_t ulObject, uint32_t* pCounter);
  void Alarm(Alarm which, uint32_t ulObject, int16_t value);

  CVxiKorvoIn* m_pIn = nullptr;
  CMorvaneParser m_Parser;
  uint32_t m_ulCptId = 0;
  uint32_t m_ulTraceSegment = 0;
  uint32_t m_ulStateSegment = 0;
  uint32_t m_ulReplaySegment = 0;
  uint32_t m_ulMICounter = 0;
  uint32_t m_ulStateCounter = 0;
  uint32_t m_ulAlarmCounter = 0;
  uint32_t m_ulIFPanCounter = 0;
  CTimeout m_MIThrottle, m_StateThrottle, m_IFPanThrottle, m_ReplayThrottle;
  uint16_t m_usLastState = 0;
  uint16_t m_ausLast[ALARM_COUNT] = {};
  CRxStateMatrix m_Matrix;
  uint32_t m_ulInputPid = 0;
};
