#include "Remote/socketscpiremote.h"

#include "Scpi/remoteaction.h"
#include "Remote/scpiin.h"
#include "Remote/tcpout.h"
#include "MeasuredData/trace.h"
#include "MeasuredData/tracepool.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"
#include "inet/inet.h"

CSocketScpiRemote::ActionFactory CSocketScpiRemote::m_pActionFactory = &CreateScpiAction;

namespace {

// The raw signal the kernel sends when a process of the session has ended.
constexpr uint32_t SIG_SESSION_PROCESS_ENDED = 0x300002;
// How long the deletion waits for a killed process to unwind.
constexpr uint32_t kEndWaitMs = 10000;

// STATus:OPERation:SWEeping requests per receiver mode: {clear, set}.
struct ModeBits {
  uint16_t clear;
  uint16_t set;
};
constexpr ModeBits kModeBits[] = {
    {0x03F8, 0}, {0x03E8, 0x0010}, {0x03F0, 0x0008}, {0x02F8, 0x0100}, {0x03F8, 0}, {0x03E8, 0x0010}, {0x01F8, 0x0200},
};

// A connection was turned away for want of a process, and it has been told.
bool gToldNoProcess = false;

constexpr uint16_t kOperScanning = 0x0010;
constexpr uint16_t kOperTesting = 0x0100;

}  // namespace

CSocketScpiRemote::CSocketScpiRemote() = default;

CSocketScpiRemote::~CSocketScpiRemote() {
  // The container deletes a closed session in its own process; a kill at program end that
  // arrives meanwhile is carried out after this destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  DeRegisterHandler(&m_State);
  // The output process first works off what is queued for it (pooled trace signals among it).
  if (m_pScpiOut != nullptr && m_ulOutputPid != 0 && os::process_alive(m_ulOutputPid)) m_pScpiOut->Stop();
  // Neither channel goes before both processes have ended.
  EndProcess(m_ulInputPid);
  EndProcess(m_ulOutputPid);
  if (m_pScpiOut != nullptr) DeRegisterHandler(m_pScpiOut);
  if (m_pScpiIn != nullptr) DeRegisterHandler(m_pScpiIn);
  delete m_pScpiOut;
  delete m_pScpiIn;
  m_pScpiOut = nullptr;
  m_pScpiIn = nullptr;
  // Only now may the descriptor be reused: no process of this session can write to it.
  if (m_lSocket >= 0) inet::close(m_lSocket);
  m_lSocket = -1;
  delete m_pRemoteParameter;
  delete m_pActions;
}

CRemote* CSocketScpiRemote::CreateRemote() { return new CSocketScpiRemote; }

void CSocketScpiRemote::SetActionFactory(ActionFactory fn) { m_pActionFactory = fn != nullptr ? fn : &CreateScpiAction; }

void CSocketScpiRemote::EndProcess(uint32_t& ulPid) {
  const uint32_t pid = ulPid;
  ulPid = 0;
  if (pid == 0 || !os::process_alive(pid)) return;
  const uint32_t self = os::current_process();
  os::attach(self, pid, SIG_SESSION_PROCESS_ENDED);
  os::kill_proc(pid);
  if (!os::process_alive(pid)) return;
  const uint32_t sel[] = {1, SIG_SESSION_PROCESS_ENDED};
  if (void* p = os::receive_from(kEndWaitMs, sel, pid)) os::free_buf(p);
  else os::log("scpi: a session process did not end in time");
}

// ---- life cycle ----

void CSocketScpiRemote::init(CDataContainer* pDc, int32_t nSlot, int32_t nSocket, int32_t nAddress, int32_t nPort,
                             int32_t, int32_t, int32_t) {
  CRemote::init(pDc, nSlot, nSocket, nAddress, nPort, 0, 0, 0);
  m_lSocket = nSocket;
  SetClientIPAddress(static_cast<uint32_t>(nAddress), static_cast<uint16_t>(nPort));
  if (m_pScpiIn == nullptr) m_pScpiIn = new CSocketScpiIn;
  if (m_pScpiOut == nullptr) m_pScpiOut = new CSocketScpiOut;
  PrepareConnection();
  StartConnection();
}

void CSocketScpiRemote::PrepareConnection() {
  RegisterHandler(this, os::current_process());
  if (m_pRemoteParameter == nullptr) m_pRemoteParameter = new CParameter;
  m_pRemoteParameter->init(nullptr, false);
  if (m_pActions == nullptr) m_pActions = m_pActionFactory();

  m_pScpiIn->SetRemote(this);
  m_pScpiIn->SetParser(&m_Parser);
  m_pScpiIn->SetScpiOut(m_pScpiOut);
  m_pScpiOut->SetState(&m_State);
  m_Parser.SetState(&m_State);
  m_Parser.SetRemoteAction(m_pActions);
  m_Parser.SetScpiOut(m_pScpiOut);
  m_pScpiIn->Pace().SetTurnProcess(CInputPace::TurnProcess());
  m_Parser.SetPace(&m_pScpiIn->Pace());
  if (m_pActions != nullptr) {
    m_pActions->SetScpiOut(m_pScpiOut);
    m_pActions->SetState(&m_State);
    m_pActions->SetRemote(this);
    m_pActions->SetDataContainer(m_pDataContainer);
  }
  m_State.SetScpiOut(m_pScpiOut);

  const bool bMayRefuse = ForAConnection();
  m_ulOutputPid = m_pScpiOut->CreateProcess(kOutputPrio, bMayRefuse);
  if (m_ulOutputPid != 0)
    m_ulInputPid = bMayRefuse ? TryCreateGenericProcess(4000, kInputPrio, m_pScpiIn, nullptr)
                              : CreateGenericProcess(4000, kInputPrio, m_pScpiIn, nullptr);
  if (m_ulInputPid == 0) {
    TurnAway();
    return;
  }
  gToldNoProcess = false;
  m_pScpiIn->Init(m_lSocket);
  m_pScpiOut->Init(m_lSocket);
  os::start(m_ulOutputPid);
  RegisterHandler(&m_State, m_ulOutputPid);
  m_pScpiOut->GetTrace(CScpiOut::TRACE_M)->SetElementCount(2048);
  m_pScpiOut->GetTrace(CScpiOut::TRACE_I)->SetElementCount(2048);
  m_pScpiOut->GetTrace(CScpiOut::TRACE_IFPAN)->SetElementCount(2049);
  m_pScpiOut->SetTraceState(&m_State);
  initStatusReporting();
  CTraceRemote::PrepareConnection();
}

// The host gave no process: what was made goes again, and the container closes the connection.
// Told once, until a session gets its processes again: a client that tries again and again
// does not fill the log.
void CSocketScpiRemote::TurnAway() {
  m_bNoProcess = true;
  const std::string why = os::no_stack_why();
  EndProcess(m_ulOutputPid);
  if (m_pScpiOut != nullptr) DeRegisterHandler(m_pScpiOut);
  m_lSocket = -1;   // the container's to close
  if (gToldNoProcess) return;
  gToldNoProcess = true;
  os::log("scpi: a connection from %s port %u is turned away, as are the next until a session can be made again: %s",
          inet::ip_text(m_ulPeerAddress).c_str(), unsigned(m_usPeerPort), why.c_str());
}

void CSocketScpiRemote::StartConnection() {
  if (m_ulInputPid != 0) os::start(m_ulInputPid);
}

// In the input process, whose receive loop ended. The socket stays open (shut) until the
// session is deleted, so that no other connection can get its descriptor while the output
// process may still write.
void CSocketScpiRemote::OnClose() {
  // Before the session's set goes: giving up a block may still commit through it.
  if (m_pActions != nullptr) m_pActions->ConnectionEnded();
  if (m_lSocket >= 0) inet::shutdown(m_lSocket, inet::kShutBoth);
  CRemote::OnClose();
}

CScpiIn* CSocketScpiRemote::getScpiIn() { return m_pScpiIn; }

void CSocketScpiRemote::setError(CError error, CParameterInterface*, CParameterInterface*) {
  m_State.PostErrQueue(error);
}

// ---- signals in the container's process ----

long CSocketScpiRemote::Dispatcher(CSignal* pSig) {
  if (pSig->GetHandle() == 0) return 0;
  switch (pSig->GetSigNoRoot()) {
    case SIG_REMOTE_TRANSFER:
      if (m_pScpiOut != nullptr && m_pRemoteParameter != nullptr) m_pScpiOut->AnswerParameter(*m_pRemoteParameter);
      break;
    case SIG_REMOTE_ENABLE: {
      const uint32_t ulOn = static_cast<CSigEnable*>(pSig)->m_ulOn;
      const bool bWasOff = m_ulRemoteParameterEnabled == 0;
      m_ulRemoteParameterEnabled = ulOn;
      if (ulOn != 0 && bWasOff && m_pDataContainer != nullptr) m_pDataContainer->CopyAllData(this);
      break;
    }
    default: break;
  }
  return CSignalHandler::Dispatcher(pSig);
}

void CSocketScpiRemote::GetFilter(uint32_t* pList, uint32_t ulMax) {
  if (pList == nullptr || pList[0] >= ulMax) return;
  pList[++pList[0]] = SIG_REMOTE_TRANSFER;
}

CParameter* CSocketScpiRemote::getRemoteParameter(bool) {
  return m_ulRemoteParameterEnabled != 0 ? m_pRemoteParameter : nullptr;
}

void CSocketScpiRemote::enableRemoteParameter(bool bOn) { delete SendWaitForReply(new CSigEnable(bOn ? 1 : 0)); }

void CSocketScpiRemote::transferRemoteParameter() {
  delete SendWaitForReply(new CSignal(SIG_REMOTE_TRANSFER));
  if (m_pScpiOut != nullptr) m_pScpiOut->HoldTexts();
}

// ---- status bits ----

void CSocketScpiRemote::StatusBits(REGISTER_TYPE type, uint16_t usSet, uint16_t usClear, int16_t sOrder) {
  if (!Alive() || type < 0) return;
  if (usClear == 0 && AlreadySet(type, usSet)) return;
  m_State.PostResetStatusBit(type, usSet, usClear, sOrder);
}

// Setting bits the condition already holds moves nothing: no transition, no event, no request.
// The condition as it stands is the truth only while nothing waits for the output process (a
// clear the session's own input asked for, notes not taken yet) and the process is not held
// inside one it took (a service request to a serial line that takes nothing); the output process
// outranks the container, so otherwise it has taken and applied everything. A clear of all 10000
// memories then costs each session one note, not a note and two process switches per memory.
bool CSocketScpiRemote::AlreadySet(REGISTER_TYPE type, uint16_t usSet) {
  if (m_State.Handling() || os::last_queued(m_ulOutputPid) != nullptr) return false;
  const IECREG* pReg = m_State.GetRegisterAddress(type);
  return pReg != nullptr && (pReg->condition & usSet) == usSet;
}

void CSocketScpiRemote::SweepDirection(bool bUp) {
  if (bUp) StatusBits(m_State.GetSweeping(), 0x0002, 0x0005, 0);
  else StatusBits(m_State.GetSweeping(), 0x0004, 0x0003, 0);
}

void CSocketScpiRemote::Throttle(int32_t& nThrottle, uint16_t usBits) {
  if (nThrottle == 0) {
    nThrottle = 1;
    ExtBits(usBits);
  } else {
    nThrottle = 2;
  }
}

void CSocketScpiRemote::tick(bool) {
  uint16_t usMask = 0;
  auto step = [&](int32_t& n, uint16_t usBits) {
    if (n == 2) usMask |= usBits;
    n = 0;
  };
  step(m_nFreqThrottle, 0x4001);
  step(m_nLevelThrottle, 0x0004);
  step(m_nTuningThrottle, 0x0004);
  if (usMask != 0) ExtBits(usMask);
}

void CSocketScpiRemote::setFrequency(uint32_t, CParameterInterface*) { Throttle(m_nFreqThrottle, 0x0001); }
void CSocketScpiRemote::setLevel(int16_t, CParameterInterface*) { Throttle(m_nLevelThrottle, 0x0004); }
void CSocketScpiRemote::setTuning(int32_t, CParameterInterface*) { Throttle(m_nTuningThrottle, 0x0004); }

void CSocketScpiRemote::setChannel(kzt::CMemPacked, int16_t, CParameterInterface*) {
  ExtBits(0x1000);
  ExtBits(0x2000);
}

void CSocketScpiRemote::setChannelNextFree(kzt::CMemPacked, CParameterInterface*) {
  ExtBits(0x1000);
  ExtBits(0x2000);
}

void CSocketScpiRemote::setFScanSuppFreqStart(uint32_t, int16_t, CParameterInterface*) {
  StatusBits(m_State.GetTrace(), 0x0040, 0, 0);
}

void CSocketScpiRemote::setFScanSuppFreqStop(uint32_t, int16_t, CParameterInterface*) {
  StatusBits(m_State.GetTrace(), 0x0080, 0, 0);
}

void CSocketScpiRemote::setSignalActive(int16_t value, CParameterInterface*) {
  SetOrClear(m_State.GetExtension(), 0x0010, value == 1);
}

void CSocketScpiRemote::setAttVal(int16_t value, CParameterInterface*) {
  SetOrClear(m_State.GetExtension(), 0x0020, value >= 1);
}

void CSocketScpiRemote::setLock(int16_t value, CParameterInterface*) {
  SetOrClear(m_State.GetExtension(), 0x8000, value >= 1);
}

void CSocketScpiRemote::setBlanking(int16_t value, CParameterInterface*) {
  SetOrClear(REG_OPERATION, 0x0800, value == 1);
}

void CSocketScpiRemote::setMute(int16_t value, CParameterInterface*) { SetOrClear(REG_OPERATION, 0x1000, value == 1); }

void CSocketScpiRemote::setDccOvermodulation(int16_t value, CParameterInterface*) {
  SetOrClear(REG_QUESTIONABLE, 0x0200, value == 1);
}

void CSocketScpiRemote::setStateVoltage(int16_t value, CParameterInterface*) {
  SetOrClear(REG_QUESTIONABLE, 0x0001, value != 0);
}

void CSocketScpiRemote::setStateTemp(int16_t value, CParameterInterface*) {
  SetOrClear(REG_QUESTIONABLE, 0x0010, value != 0);
}

void CSocketScpiRemote::setStateFreq(int16_t value, CParameterInterface*) {
  SetOrClear(REG_QUESTIONABLE, 0x0020, value != 0);
}

void CSocketScpiRemote::setXScanMode(int16_t value, CParameterInterface*) {
  if (value < 0 || value >= static_cast<int16_t>(sizeof(kModeBits) / sizeof(kModeBits[0]))) return;
  const ModeBits& m = kModeBits[value];
  StatusBits(m_State.GetSweeping(), m.set, m.clear, 0);
}

void CSocketScpiRemote::setStateRxState(int16_t value, CParameterInterface*) {
  const REGISTER_TYPE sweep = m_State.GetSweeping();
  switch (value) {
    case 0:  // STATIC
      StatusBits(sweep, 0, 0x0007, 1);
      StatusBits(REG_OPERATION, 0, kOperScanning | kOperTesting, 1);
      break;
    case 1:  // TEST
      StatusBits(sweep, 0, 0x0007, 1);
      StatusBits(REG_OPERATION, kOperTesting, kOperScanning, 1);
      break;
    case 2: {  // SCAN
      const int16_t mode = m_pDataContainer != nullptr ? m_pDataContainer->getXScanMode() : 0;
      if (mode == 0) {
        StatusBits(REG_OPERATION, kOperScanning, kOperTesting, 1);
        break;
      }
      StatusBits(REG_OPERATION, 0, kOperScanning | kOperTesting, 1);
      bool bUp = false;
      if (mode == 1) bUp = m_pDataContainer->getMScanDirection() == 1;
      else if (mode == 2) bUp = m_pDataContainer->getFScanDirection() == 1;
      else bUp = mode == 3 || mode == 5;
      SweepDirection(bUp);
      break;
    }
    case 3:  // SCAN_DWELL
      StatusBits(REG_OPERATION, 0, kOperScanning | kOperTesting, 1);
      StatusBits(sweep, 0x0001, 0x0006, 0);
      break;
    default: break;
  }
}

void CSocketScpiRemote::setMScanDirection(int16_t value, CParameterInterface*) {
  if (m_pDataContainer != nullptr && m_pDataContainer->getStateRxState() == 2) SweepDirection(value == 1);
  ExtBits(0x0200);
}

void CSocketScpiRemote::setFScanDirection(int16_t value, CParameterInterface*) {
  if (m_pDataContainer != nullptr && m_pDataContainer->getStateRxState() == 2) SweepDirection(value == 1);
  ExtBits(0x0002);
}

void CSocketScpiRemote::setChannelFunction(kzt::MEMFCT_S value, CParameterInterface*) {
  switch (value.m_nFunction) {
    case 0:
    case 1: ExtBits(0x2000); break;
    case 2:
      if (value.m_nFirst == -1 || value.m_nSecond == -1) ExtBits(0x0001);
      ExtBits(0x1000);
      break;
    case 3:
      ExtBits(0x2000);
      ExtBits(0x1000);
      break;
    case 4: ExtBits(value.m_nSecond == -1 ? 0x0001 : 0x1000); break;
    default: break;
  }
}

void CSocketScpiRemote::setSensorFunction(SENSFUNC_TYPE value, CParameterInterface* from) {
  CTraceRemote::setSensorFunction(value, from);
  if (Alive() && m_pScpiOut != nullptr) m_pScpiOut->ClearTraces(CScpiOut::TRACE_M);
  if (from != this) ExtBits(0x0001);
}

void CSocketScpiRemote::setInitiate(int16_t value, CParameterInterface* from) {
  if (value != 0) return;
  CTraceRemote::setInitiate(0, from);
  if (Alive() && m_pScpiOut != nullptr) m_pScpiOut->ClearTraces(-1);
}

// The format's reset takes its turn behind the trace clear, and behind the register reads this
// session had queued before it.
void CSocketScpiRemote::setSystemReset(int16_t value, CParameterInterface* from) {
  CTraceRemote::setSystemReset(value, from);
  if (Alive() && m_pScpiOut != nullptr) m_pScpiOut->ResetRegisterFormat();
}

void CSocketScpiRemote::setReplayState(int16_t value, CParameterInterface*) {
  if (value == 1) setError(CError(64, 109, 0), nullptr, nullptr);
}

void CSocketScpiRemote::initStatusReporting() {
  CDataContainer* dc = m_pDataContainer;
  if (dc == nullptr) return;
  setXScanMode(dc->getXScanMode(), nullptr);
  setStateRxState(dc->getStateRxState(), nullptr);
  setStateVoltage(dc->getStateVoltage(), nullptr);
  setStateTemp(dc->getStateTemp(), nullptr);
  setStateFreq(dc->getStateFreq(), nullptr);
  setSignalActive(dc->getSignalActive(), nullptr);
  setAttVal(dc->getAttVal(), nullptr);
  setLock(dc->getLock(), nullptr);
  setDccOvermodulation(dc->getDccOvermodulation(), nullptr);
  setBlanking(dc->getBlanking(), nullptr);
  setMute(dc->getMute(), nullptr);
}

// ---- traces ----

void CSocketScpiRemote::sendMITraces(CMITraces* pSig) {
  CSignal* p = pSig;
  if (p == nullptr || m_pScpiOut == nullptr) return;
  p->m_nSigNo = SIG_OUT_MI_TRACES;
  m_pScpiOut->Send(p, false, true);
}

void CSocketScpiRemote::sendIFPanTrace(CIFPanTraceSignal* pSig) {
  CSignal* p = pSig;
  if (p == nullptr || m_pScpiOut == nullptr) return;
  p->m_nSigNo = SIG_OUT_IFPAN_TRACE;
  m_pScpiOut->Send(p, false, true);
}
