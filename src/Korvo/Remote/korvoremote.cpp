/*
 * Carries the binary protocol in both directions. Inward, MainLoop waits for a request, and Serve
 * parses it, commits the change set and then answers with the outcome in the reply header.
 * Outward, state setters and trace signals become notifications that are reserved, filled and sent
 * while the matching report address is switched on. init has to create the memory segments and set
 * the component id before it prepares the connection, and it starts the input process last.
 */
#include "Korvo/Remote/korvoremote.h"

#include <cstdio>
#include <cstring>

#include "Korvo/BasicServices/bs.h"
#include "Korvo/OS/cvo.h"
#include "Korvo/OS/tdr.h"
#include "Scpi/scpierror.h"
#include "MeasuredData/sensfunc.h"
#include "MeasuredData/tracepool.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {
constexpr uint32_t kTraceSlots = 50, kStateSlots = 20, kReplaySlots = 6;
constexpr uint32_t kSync = 0xFB746572;
constexpr int32_t kCodeScanData = 79, kCodeScanEvents = 80, kCodeIfpanData = 81;
const char kCommonText[] = "Common Command Error from KZ720";

// One table row without its NUL padding.
std::string Row(const char* row, size_t width) { return std::string(row, strnlen(row, width)); }
}  // namespace

// Joins the type's row, a comma and the device text cut to 44 characters; a type or code outside
// its table leaves that part out. The final cut to 79 characters leaves room for the terminating
// NUL.
void KorvoErrorText(const CError& e, char (&out)[80]) {
  std::string s;
  if (e.m_nType >= 0 && e.m_nType < kScpiErrorRows) s = Row(iec_err_mess_tab[e.m_nType], kErrRowSize);
  if (e.m_nCode > 0 && e.m_nCode < kDeviceTextRows) {
    std::string dev = Row(dev_dep_err_tab[e.m_nCode], kDevRowSize);
    if (dev.size() > 44) dev.resize(44);
    s += ", " + dev;
    // The frequency is added only to a device text shorter than 37 characters. The cut above keeps
    // dev at 44 or less, so the unsigned 45 - size cannot wrap. A value of 1500000000 adds 1500
    // MHz.
    if ((e.m_nCode == 50 || e.m_nCode == 51 || e.m_nCode == 59) && 45 - dev.size() > 8)
      s += std::to_string(static_cast<uint32_t>(e.m_nValue) / 1000000u) + " MHz";
  }
  if (s.size() > 79) s.resize(79);
  std::memcpy(out, s.c_str(), s.size() + 1);
}

// ---- input task ---------------------------------------------------------------------------------

void CVxiKorvoIn::RegisterCallback(uint32_t pid) {
  CSignalHandler::RegisterCallback(pid);
  // Waits in the new process's queue until the process is started.
  Send(new CNewCPTIDIn(this));
}

// The signal sent at registration is what starts the service: the process finds it queued and
// enters MainLoop. The base class gets the signal first, because nothing after MainLoop runs.
long CVxiKorvoIn::Dispatcher(CSignal* pSig) {
  if (pSig == nullptr || pSig->GetSigNoRoot() != SIG_NEW_CPTID_IN) return 0;
  CSignalHandler::Dispatcher(pSig);
  MainLoop();
  return 0;  // never reached: the main loop ends only with the process
}

void CVxiKorvoIn::MainLoop() {
  // Registers the calling process, so this must run in the input process itself, not in init.
  exKOS_RegisterTask(m_ulCptId, os::current_process());
  if (m_pRemote != nullptr) m_pRemote->newParameter();
  m_Pace.SetTurnProcess(CInputPace::TurnProcess());
  for (;;) {
    m_Pace.Pace();   // after every request, served or not
    typKOS_MSG_DESCRIPTOR d{};
    m_Pace.Idle();
    const uint32_t r = exKOS_WaitForMessage(&d, m_ulCptId, -1);
    m_Pace.Busy();
    if (r != 0) continue;
    typKOS_MSG_MEM_REF req{};
    typSTANDARDMESSAGEHEADER* pHdr = nullptr;
    if (exKOS_FetchMessage(&d, &req, 0, &pHdr, -1) != 0) continue;
    Serve(&req, pHdr);
  }
}

void CVxiKorvoIn::Serve(typKOS_MSG_MEM_REF* pReq, typSTANDARDMESSAGEHEADER* pHdr) {
  // Copied, since header fields are still needed after the request memory is released.
  const typSTANDARDMESSAGEHEADER hdr = *pHdr;
  typSTANDARDMESSAGEHEADER rh = hdr;
  rh.w[kHdDstNa] = hdr.w[kHdSrcNa];
  rh.w[kHdDstCpt] = hdr.w[kHdSrcCpt];
  rh.w[kHdSrcNa] = kNaLocal;
  rh.w[kHdSrcCpt] = m_ulCptId;
  // Services 0 to 5 are answered with the service + 7; a request with any other service gets no
  // reply at all (its + 7 would wrap past 2^32 into a get, set or action reply the client never asked for).
  const bool bAnswered = hdr.w[kHdService] <= 5;
  rh.w[kHdService] = hdr.w[kHdService] + 7;
  m_pParser->SetParameter(m_pRemote->getParameter() != nullptr ? m_pRemote->getParameter() : m_pRemote->newParameter());
  typKOS_MSG_MEM_REF reply{};
  const bool bCommon = (hdr.w[kHdObject] >> 16) == (kCommonBase >> 16);
  CError e;
  // Common commands commit for themselves and put their code in the reply header. The others are
  // committed here, before the reply goes out, because its header carries the commit's error word.
  if (bCommon) {
    m_pParser->CommonCommands(pReq, pHdr, &reply, &rh);
  } else {
    m_pParser->Parse(pReq, pHdr, &reply);
    e = m_pRemote->sendParameter();
    rh.w[kHdGroup] = KorvoErrorWord(e);
  }
  exKOS_ReleaseMessageMemory(pReq);
  if (reply.buffer != nullptr) {
    // A successful send hands the buffer over; after a failed send or for an unanswered service it
    // is still ours to release.
    const bool bSend = bAnswered && exKOS_SendMessageIntern(&reply, &rh, 0, 0, 0) == 0;
    if (!bSend) exKOS_ReleaseMessageMemory(&reply);
  }
  if (bCommon && rh.w[kHdGroup] != 0) CommonCommandError(0, rh.w[kHdGroup]);
  if (!bCommon && e.IsError()) ParserError(e, hdr.w[kHdObject], rh.w[kHdGroup]);
}

void CVxiKorvoIn::ParserError(const CError& e, uint32_t, uint32_t ulWord) {
  char text[80];
  KorvoErrorText(e, text);
  voidBAS_RegisterFault_Internal(m_ulCptId, 0, ulWord, 1, nullptr, 0, text, 0, kCptBiteMan);
}

void CVxiKorvoIn::CommonCommandError(long, unsigned long ulCode) {
  voidBAS_RegisterFault_Internal(m_ulCptId, 0, static_cast<uint32_t>(ulCode), 1, nullptr, 0, kCommonText, 0,
                                 kCptBiteMan);
}

// ---- the remote ---------------------------------------------------------------------------------

CKorvoRemote::CKorvoRemote() {
  // Started at once, so an overload within the first second stays unreported.
  for (CTimeout* t : {&m_MIThrottle, &m_StateThrottle, &m_IFPanThrottle, &m_ReplayThrottle}) {
    t->SetTimeout(kOverloadUs);
    t->Start();
  }
}

CKorvoRemote::~CKorvoRemote() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  // The input process runs inside m_pIn and uses this object's parser, so it has to end before
  // either goes away.
  if (m_ulInputPid != 0 && m_pIn != nullptr) {
    CSignalHandler::DeRegisterHandler(m_pIn);
    m_pIn->KillProcess();
  }
  delete m_pIn;
  for (uint32_t s : {m_ulTraceSegment, m_ulStateSegment, m_ulReplaySegment})
    if (s != 0) exKOS_KillMemorySegment(s);
  CSignalHandler::DeRegisterHandler(this);
}

CRemote* CKorvoRemote::CreateRemote() { return new CKorvoRemote; }

void CKorvoRemote::init(CDataContainer* pDc, int32_t nSlot, int32_t a3, int32_t a4, int32_t a5, int32_t a6, int32_t a7,
                        int32_t a8) {
  // Order matters: PrepareConnection hands the component id to the input task, so SetCptId comes
  // first, and the process starts only when everything it uses is in place.
  CRemote::init(pDc, nSlot, a3, a4, a5, a6, a7, a8);
  m_ulTraceSegment = exKOS_CreateMemorySegment(kTraceSlots);
  m_ulStateSegment = exKOS_CreateMemorySegment(kStateSlots);
  m_ulReplaySegment = exKOS_CreateMemorySegment(kReplaySlots);
  SetCptId(a3);
  m_pIn = new CVxiKorvoIn;
  PrepareConnection();
  StartConnection();
}

void CKorvoRemote::PrepareConnection() {
  // The VXI transport's record and processes are the system's own: the first front end starts them.
  if (os::find_process("voidCVO_TxTask") == 0) KorvoComDriverVXI(kVxiComponent);
  m_pIn->SetRemote(this);
  m_pIn->SetParser(&m_Parser);
  m_Parser.SetRemote(this);
  m_Parser.SetDataContainer(m_pDataContainer);
  // Seeds the state that the first change is measured from; without it that change would count as
  // coming from 0.
  m_usLastState = static_cast<uint16_t>(m_pDataContainer->getStateRxState());
  RegisterHandler(this, os::current_process());
  m_pIn->Init(m_ulCptId);
  m_ulInputPid = CreateGenericProcess(8000, 20, m_pIn, "KorvoIn");
  CTraceRemote::PrepareConnection();
  // Passing the present states through the setters seeds the remembered values. With reports on, a
  // nonzero alarm goes out at once, since m_ausLast starts at 0.
  setStateRxState(m_pDataContainer->getStateRxState(), nullptr);
  setStateVoltage(m_pDataContainer->getStateVoltage(), nullptr);
  setStateFreq(m_pDataContainer->getStateFreq(), nullptr);
  setStateTemp(m_pDataContainer->getStateTemp(), nullptr);
  setDccOvermodulation(m_pDataContainer->getDccOvermodulation(), nullptr);
}

void CKorvoRemote::StartConnection() {
  if (m_ulInputPid != 0) os::start(m_ulInputPid);
}

long CKorvoRemote::Dispatcher(CSignal* pSig) {
  if (pSig == nullptr || (pSig->GetSigNoRoot() & 0xFFFFFF) != SIG_RX_STATE_MATRIX) return 0;
  std::memcpy(m_Matrix.m_aEntry, static_cast<CRxStateMatrix*>(pSig)->m_aEntry, sizeof m_Matrix.m_aEntry);
  return CSignalHandler::Dispatcher(pSig);
}

void CKorvoRemote::setRxStateMatrix(CRxStateMatrix* pMatrix) { Send(pMatrix); }

void CKorvoRemote::setError(CError error, CParameterInterface*, CParameterInterface*) {
  char text[80];
  KorvoErrorText(error, text);
  // An error of code 63 and type 4 gives the word 0x02833F04.
  voidBAS_RegisterFault_Internal(m_ulCptId, 0, KorvoErrorWord(error), 2, nullptr, 0, text, 0, kCptBiteMan);
}

// ---- notifications ------------------------------------------------------------------------------

bool CKorvoRemote::ReportOn(const MORVANE_ADDR_TYPE& a) { return a.GetNA() != kNaUnset && a.GetCpt() != kCptUnset; }

// A false return leaves buffer null, and the caller drops the notification. The throttle is
// restarted only after a report, so a lasting overload yields one fault per period, not one per
// lost message.
bool CKorvoRemote::Reserve(typKOS_MSG_MEM_REF* pRef, uint32_t n, uint32_t segment, CTimeout* pThrottle, int32_t nCode) {
  if (exKOS_ReserveMessageMemory(pRef, n, segment, 0) == 0) return true;
  pRef->buffer = nullptr;
  if (pThrottle != nullptr && pThrottle->Expired()) {
    setError(CError(63, nCode, 0), nullptr, nullptr);
    pThrottle->Start();
  }
  return false;
}

// Sends a filled buffer and releases it if the send fails. The counter advances either way, so a
// notification lost here shows as a gap in the count, while one refused in Reserve does not.
void CKorvoRemote::Notify(typKOS_MSG_MEM_REF* pRef, const MORVANE_ADDR_TYPE& to, uint32_t ulObject, uint32_t* pCounter) {
  const typSTANDARDMESSAGEHEADER h{
      {to.GetNA(), to.GetCpt(), kNaLocal, m_ulCptId, 0, 0, ulObject, 0, 6, (*pCounter)++, 0xFFFFFFFF}};
  if (exKOS_SendMessageIntern(pRef, &h, 0, 0, 0) != 0) exKOS_ReleaseMessageMemory(pRef);
}

void CKorvoRemote::setStateRxState(int16_t value, CParameterInterface*) {
  const MORVANE_ADDR_TYPE a = m_pDataContainer->getScanEventAddress();
  const uint16_t usOld = m_usLastState, usNew = static_cast<uint16_t>(value);
  // Remembered before the tests, so the next change starts from the true state even when this one
  // is not reported.
  m_usLastState = usNew;
  // States above 4 would index outside the 25 entries; a negative value is caught too, as the cast
  // makes it large. A change from 1 to 3 looks up entry 3 x 5 + 1 = 16.
  if (!ReportOn(a) || usOld > 4 || usNew > 4 || m_Matrix.m_aEntry[usNew * 5 + usOld] == 0) return;
  typKOS_MSG_MEM_REF ref{};
  if (!Reserve(&ref, 8, m_ulStateSegment, &m_StateThrottle, kCodeScanEvents)) return;
  KOS_Put32(ref.data, usOld);
  KOS_Put32(ref.data + 4, usNew);
  Notify(&ref, a, kObjRxStateChange, &m_ulStateCounter);
}

void CKorvoRemote::Alarm(enum Alarm which, uint32_t ulObject, int16_t value) {
  const MORVANE_ADDR_TYPE a = m_pDataContainer->getErrorStateAddress();
  const uint16_t usValue = static_cast<uint16_t>(value);
  if (ReportOn(a) && usValue != m_ausLast[which]) {
    typKOS_MSG_MEM_REF ref{};
    // A notification that could not go out leaves the old value, so the change is sent later.
    if (exKOS_ReserveMessageMemory(&ref, 4, 0, 0) != 0) return;
    KOS_Put32(ref.data, static_cast<uint32_t>(static_cast<int32_t>(value)));
    const typSTANDARDMESSAGEHEADER h{
        {a.GetNA(), a.GetCpt(), kNaLocal, m_ulCptId, 0, 0, ulObject, 0, 6, m_ulAlarmCounter++, 0xFFFFFFFF}};
    if (exKOS_SendMessageIntern(&ref, &h, 0, 0, 0) != 0) {
      exKOS_ReleaseMessageMemory(&ref);
      return;
    }
  }
  // Also reached with reports off, so the remembered value follows the state even when nobody is
  // told.
  m_ausLast[which] = usValue;
}

void CKorvoRemote::setStateVoltage(int16_t v, CParameterInterface*) { Alarm(ALARM_VOLTAGE, kObjVoltage, v); }
void CKorvoRemote::setStateTemp(int16_t v, CParameterInterface*) { Alarm(ALARM_TEMP, kObjTemp, v); }
void CKorvoRemote::setStateFreq(int16_t v, CParameterInterface*) { Alarm(ALARM_FREQ, kObjFreq, v); }
void CKorvoRemote::setDccOvermodulation(int16_t v, CParameterInterface*) { Alarm(ALARM_DCC, kObjDcc, v); }
void CKorvoRemote::setBlanking(int16_t v, CParameterInterface*) { Alarm(ALARM_BLANKING, kObjBlanking, v); }
void CKorvoRemote::setMute(int16_t v, CParameterInterface*) { Alarm(ALARM_MUTE, kObjMute, v); }

// Unlike the alarms this keeps no last value, so repeated values are reported too. It shares the
// alarm counter, as both go to the same address.
void CKorvoRemote::setReplayState(int16_t value, CParameterInterface*) {
  const MORVANE_ADDR_TYPE a = m_pDataContainer->getErrorStateAddress();
  if (!ReportOn(a)) return;
  typKOS_MSG_MEM_REF ref{};
  if (!Reserve(&ref, 4, m_ulReplaySegment, &m_ReplayThrottle, kCodeScanEvents)) return;
  KOS_Put32(ref.data, static_cast<uint32_t>(static_cast<int32_t>(value)));
  Notify(&ref, a, kObjReplay, &m_ulAlarmCounter);
}

// Sends the present states to a new address. Alarm and setReplayState read that address from the
// container, so it must be stored there before this call, as CKorvoDC does.
void CKorvoRemote::setErrorStateAddress(MORVANE_ADDR_TYPE, CParameterInterface* from) {
  CDataContainer* d = m_pDataContainer;
  const int16_t cur[ALARM_COUNT] = {d->getStateVoltage(), d->getStateTemp(), d->getStateFreq(),
                                    d->getDccOvermodulation(), d->getBlanking(), d->getMute()};
  // One more than the present value is sure to differ, even when the 16 bits wrap, so Alarm takes
  // each state as changed. The order in cur must follow the Alarm enum.
  for (int i = 0; i < ALARM_COUNT; ++i) m_ausLast[i] = static_cast<uint16_t>(cur[i] + 1);
  setStateVoltage(cur[ALARM_VOLTAGE], from);
  setStateTemp(cur[ALARM_TEMP], from);
  setStateFreq(cur[ALARM_FREQ], from);
  setDccOvermodulation(cur[ALARM_DCC], from);
  setBlanking(cur[ALARM_BLANKING], from);
  setMute(cur[ALARM_MUTE], from);
  setReplayState(d->getReplayState(), from);
}

void CKorvoRemote::setMTraceControl(int16_t value, CParameterInterface* from) {
  // The M-trace control switches both traces.
  CTraceRemote::setMTraceControl(value, from);
  // Called by its qualified name, because the override in this class does nothing.
  CTraceRemote::setITraceControl(value, from);
}

// ---- traces -------------------------------------------------------------------------------------

// The columns of an M-trace row: each flag of the mask from the device's lowest to its highest, in
// ascending order, with the width of the sensor-function table.
template <class Fn>
static void ForEachColumn(const SENSFUNC_TYPE& s, Fn fn) {
  if (pSensFunc == nullptr) return;
  const uint64_t lowest = pSensFunc->getLowestFlag().ToU64(), highest = pSensFunc->getHighestFlag().ToU64();
  const uint64_t set = s.ToU64();
  for (uint64_t flag = lowest; flag != 0 && flag <= highest; flag <<= 1)
    if (set & flag) fn(flag, uint32_t(pSensFunc->getByteWidth(SENSFUNC_TYPE::FromU64(flag))));
}

// Takes the signal over: past the null test it is deleted whether or not a notification went out.
void CKorvoRemote::sendMITraces(CMITraces* pSig) {
  if (pSig == nullptr) return;
  const MORVANE_ADDR_TYPE a = m_pDataContainer->getScanVxiState();
  CMTrace& mt = pSig->m_MTrace;
  CTrace& it = pSig->m_ITrace;
  const uint32_t ulRows = it.GetFilledLength() / 6;
  const SENSFUNC_TYPE s = mt.GetSensorFunction();
  // Only the basic functions travel; the columns of the others are read past.
  uint32_t n = 0;
  ForEachColumn(s, [&n](uint64_t flag, uint32_t w) { n += flag <= 0x400 && w > 0; });
  // Eleven header words, then per row three fixed words and one per column: 10 rows of 3 columns
  // make 284 bytes. The count in n must follow the same rule as the loop that writes, or the rows
  // overrun the buffer.
  const uint32_t ulLen = 44 + ulRows * (12 + 4 * n);
  typKOS_MSG_MEM_REF ref{};
  if (ReportOn(a) && Reserve(&ref, ulLen, m_ulTraceSegment, &m_MIThrottle, kCodeScanData)) {
    uint8_t* p = ref.data;
    bigtime t{};
    exTDR_ReadTimestamp(&t);
    const uint32_t head[11] = {kSync, ulLen / 4, m_ulMICounter, (s.m_nLow + 0x4000), 5, 0, ulRows, n, t.low, t.high, 0};
    for (uint32_t w = 0; w < 11; ++w) KOS_Put32(p + 4 * w, head[w]);
    uint32_t at = 44;
    for (uint32_t r = 0; r < ulRows; ++r) {
      const uint16_t usChannel = it.ReadUINT16();
      const uint32_t ulFreq = it.ReadUINT32();
      KOS_Put32(p + at, ulFreq);
      KOS_Put32(p + at + 4, 0);
      KOS_Put32(p + at + 8, usChannel);
      at += 12;
      uint32_t used = 0;
      // Columns above 0x400 are read and dropped, to keep the read index in step. Two-byte values
      // are sign-extended, four-byte ones copied, and other widths skipped and sent as 0.
      ForEachColumn(s, [&](uint64_t flag, uint32_t w) {
        if (w == 0 || mt.GetFilledLength() < w) return;
        const uint32_t v = w == 2 ? static_cast<uint32_t>(int32_t(mt.ReadINT16())) : (w == 4 ? mt.ReadUINT32() : 0);
        if (w != 2 && w != 4) mt.IncReadIndex(w);
        used += w;
        if (flag > 0x400) return;
        KOS_Put32(p + at, v);
        at += 4;
      });
      // Rows start at whole elements.
      const uint32_t ulElement = mt.GetElementSize();
      // With an element size of 16 and 10 bytes used, 6 are skipped.
      if (ulElement > used && mt.GetFilledLength() >= ulElement - used) mt.IncReadIndex(ulElement - used);
    }
    Notify(&ref, a, kObjMITrace, &m_ulMICounter);
  }
  delete pSig;
}

void CKorvoRemote::sendIFPanTrace(CIFPanTraceSignal* pSig) {
  if (pSig == nullptr) return;
  const MORVANE_ADDR_TYPE a = m_pDataContainer->getIFPanVxiState();
  CIFPanTrace& tr = pSig->m_IFPanTrace;
  const uint32_t ulPoints = tr.GetFilledLength() / 2;
  // Sixteen header words and one float per point: 100 points make 464 bytes, announced in the
  // header as 116 words.
  const uint32_t ulLen = 64 + 4 * ulPoints;
  typKOS_MSG_MEM_REF ref{};
  if (ReportOn(a) && Reserve(&ref, ulLen, m_ulTraceSegment, &m_IFPanThrottle, kCodeIfpanData)) {
    uint8_t* p = ref.data;
    bigtime t{};
    exTDR_ReadTimestamp(&t);
    const uint32_t ulMode = tr.m_usMode == 0 ? 321 : tr.m_usMode == 1 ? 322 : tr.m_usMode == 3 ? 326 : 320;
    float fFloor = -107.0f;
    uint32_t ulFloor = 0;
    // The float's bits are copied unchanged, so that KOS_Put32 can write them as a word: -107.0 is
    // 0xC2D60000.
    std::memcpy(&ulFloor, &fFloor, 4);
    const uint32_t head[16] = {kSync, ulLen / 4, m_ulIFPanCounter, 19, 10, 0, t.low, t.high,
                               static_cast<uint32_t>(tr.m_ullCenterFrequency),
                               static_cast<uint32_t>(tr.m_ullCenterFrequency >> 32), tr.m_ulSpan, ulPoints, ulMode,
                               ulFloor, 0, ulPoints - 1};
    for (uint32_t w = 0; w < 16; ++w) KOS_Put32(p + 4 * w, head[w]);
    for (uint32_t i = 0; i < ulPoints; ++i) {
      // Samples are in tenths: -1070 becomes -107.0.
      const float f = static_cast<float>(tr.ReadINT16()) / 10.0f;
      uint32_t u = 0;
      std::memcpy(&u, &f, 4);
      KOS_Put32(p + 64 + 4 * i, u);
    }
    Notify(&ref, a, kObjIFPanTrace, &m_ulIFPanCounter);
  }
  delete pSig;
}
