#include "Replay/sourcecontrol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "DrvLowLevel/dma.h"
#include "Korvo/BasicServices/tsl.h"
#include "OSLayer/loadgauge.h"
#include "OSLayer/timeout.h"
#include "Replay/replay.h"
#include "inet/inet.h"

namespace {

// The socket a stack event names (the word after the signal number).
int32_t EventSocket(CSignal* sig) {
  auto* raw = dynamic_cast<CRawSignal*>(sig);
  if (raw == nullptr || os::sigsize(raw->m_pRaw) < 8) return -1;
  uint32_t s = 0;
  std::memcpy(&s, static_cast<char*>(raw->m_pRaw) + 4, 4);
  return int32_t(s);
}

bool IsBufferSignal(const CSignal* sig) { return sig != nullptr && sig->GetSigNoRoot() == kSigReplayBuffer; }

}  // namespace

// ---- common part ------------------------------------------------------------------------------

CSourceControl::~CSourceControl() {
  // Without the kernel its buffers and semaphores are gone already.
  if (!os::running()) return;
  delete m_pBuffer;
  m_pBuffer = nullptr;
  if (m_pSem != nullptr) os::kill_sem(m_pSem);
}

void CSourceControl::RegisterCallback(uint32_t) {
  CLoadGauge::Start();
  m_pSem = os::create_sem(kSourceUnits);
  Send(new CSignal(kSigSourceStart));
}

// Buffer signals would take a unit of the source's semaphore; the source sends none itself, so
// the units bound nothing.
long CSourceControl::Send(CSignal* sig) {
  if (IsBufferSignal(sig) && m_pSem != nullptr) {
    os::IntLock lock;
    if (os::get_sem(m_pSem) <= 0) {
      delete sig;
      return 0;
    }
    os::wait_sem(m_pSem);
  }
  return CSignalHandler::Send(sig, false, false);
}

long CSourceControl::RemoveSignal(SIGNAL_ROOT_TYPE root) {
  const long r = CSignalHandler::RemoveSignal(root);
  if (r != 0 && (root & 0xFFFFFF) == kSigReplayBuffer && m_pSem != nullptr) os::signal_sem(m_pSem);
  return r;
}

long CSourceControl::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case kSigReplayCleanUp:
      CleanUp();
      return CSignalHandler::Dispatcher(sig);
    case kSigSourceStart:
      CSignalHandler::Dispatcher(sig);
      MainLoop();   // does not return
      return 1;
    case kSigReplayBuffer:
      if (m_pSem != nullptr) os::signal_sem(m_pSem);
      FillBuffer(static_cast<CDmaTxBuffer*>(sig));
      return 1;
    default:
      return 0;
  }
}

// While the data users starve the processes below them, the source takes no more in: the
// replay's work grows with what it is given. Only data taken counts: a source that takes none
// (no replay, or the start-up, when the ranks below have not run yet) holds nothing back.
void CSourceControl::HoldBack() {
  if (!m_bTookData) return;
  m_bTookData = false;
  if (!CLoadGauge::AwaitShare(kShareWaitMs)) {
    if (const uint64_t stretch = m_HeldBack.Kept(NowMs())) HeldBackEnd(stretch, "the processor keeps up with the replay again");
    return;
  }
  if (const uint64_t since = m_HeldBack.Add(1, NowMs()))
    os::log("replay source: held back %" PRIu64 " times so far, %" PRIu64
            " since the last report: the processor does not keep up with the replay",
            m_HeldBack.Total(), since);
}

void CSourceControl::HeldBackEnd(uint64_t stretch, const char* why) {
  os::log("replay source: %s: held back %" PRIu64 " times in all, %" PRIu64 " of them in this stretch", why,
          m_HeldBack.Total(), stretch);
}

uint64_t CSourceControl::NowMs() { return CTimeout::TicksToUs(CTimeout::GetTime()) / 1000; }

void CSourceControl::MainLoop() {
  for (;;) {
    HoldBack();
    void* buf = os::receive(GetSignalFilter());
    if (buf == nullptr) continue;
    if (os::is_object(buf) && (os::signo(buf) >> 24) != 0) {
      CSignalHandler::GenericDispatcher(static_cast<CSignal*>(buf));
    } else {
      CRawSignal raw(buf);
      if (Dispatcher(&raw) == 0) os::free_buf(buf);
    }
  }
}

void CSourceControl::Connect2Replay() { m_pBufferCtrl = m_pReplay != nullptr ? m_pReplay->Connect(this) : nullptr; }

void CSourceControl::Disconnect2Replay() {
  if (m_pReplay != nullptr) m_pReplay->Disconnect(this);
  m_pBufferCtrl = nullptr;
  if (const uint64_t stretch = m_HeldBack.End(NowMs())) HeldBackEnd(stretch, "the client leaves");
}

void CSourceControl::SetFilter(std::initializer_list<uint32_t> always, bool reading, uint32_t readRoot) {
  uint32_t n = 0;
  for (uint32_t r : always)
    if (n < kMaxFilter) m_aFilter[++n] = r;
  if (reading && n < kMaxFilter) m_aFilter[++n] = readRoot;
  if (m_lReady != 0 && n < kMaxFilter) m_aFilter[++n] = m_Handle << 24 | kSigReplayBuffer;
  m_aFilter[0] = n;
}

uint32_t CSourceControl::Fill(const uint8_t* src, uint32_t n) {
  const uint32_t take = n < m_ulToFill ? n : m_ulToFill;
  std::memcpy(m_pWrite, src, take);
  m_pWrite += take;
  m_ulToFill -= take;
  if (take != 0) m_bTookData = true;
  return take;
}

void CSourceControl::TakeBuffer(CDmaTxBuffer* buffer) {
  m_pBuffer = buffer;
  m_pWrite = buffer->m_pData;
  m_ulToFill = buffer->m_ulSize;
  m_lReading = 1;
  m_lReady = 0;
}

void CSourceControl::PassBuffer() {
  CDmaTxBuffer* b = m_pBuffer;
  m_pBuffer = nullptr;
  m_pWrite = nullptr;
  m_ulToFill = 0;
  m_lReady = 1;
  m_lReading = 0;
  if (b == nullptr) return;
  if (m_pBufferCtrl != nullptr) m_pBufferCtrl->Send(b);
  else delete b;
}

void CSourceControl::DropBuffers() {
  if (m_lReady == 0) {
    if (m_pBuffer != nullptr && m_pWrite > m_pBuffer->m_pData)
      os::log("replay source: %ld bytes of a partly filled buffer dropped",
              static_cast<long>(m_pWrite - m_pBuffer->m_pData));
    delete m_pBuffer;
    m_pBuffer = nullptr;
    m_pWrite = nullptr;
    m_ulToFill = 0;
    m_lReady = 1;
  }
  while (RemoveSignal(kSigReplayBuffer) != 0) {
  }
}

// ---- TCP source -------------------------------------------------------------------------------

CSourceControlLan::~CSourceControlLan() {
  if (m_lClient >= 0) inet::close(m_lClient);
  if (m_lListen >= 0) inet::close(m_lListen);
}

const uint32_t* CSourceControlLan::GetSignalFilter() {
  SetFilter({m_Handle << 24 | kSigReplayCleanUp, inet::kEvConnRequest, inet::kEvFailed, inet::kEvClosed},
            m_lReading != 0, inet::kEvData);
  return m_aFilter;
}

bool CSourceControlLan::Listen() {
  uint32_t pause = kRetryFirstMs;
  for (;;) {
    const int s = inet::socket(inet::kStream);
    if (s < 0) return false;
    // Without address reuse a restart would find the port held by the last run's connections.
    inet::setsockopt(s, inet::kSolSocket, inet::kSoReuseAddr, 1);
    if (inet::bind(s, inet::Addr{inet::kAny, kPort}) == 0) {
      if (inet::listen(s, kListenBacklog, "the replay input") < 0 ||
          inet::setsockopt(s, inet::kSolSocket, inet::kSoEventOwner, int(os::current_process())) < 0 ||
          inet::setsockopt(s, inet::kSolSocket, inet::kSoEvents2, 1) < 0) {
        inet::close(s);
        return false;
      }
      m_lListen = s;
      return true;
    }
    const int e = inet::error();
    inet::close(s);
    // Listening unbound would take a port of the host's choice that nobody knows.
    if (e != inet::kEADDRINUSE) return false;
    std::fprintf(stderr, "kz720: replay port %u is in use, trying again in %u ms\n", unsigned(kPort), pause);
    os::delay(pause);
    pause = pause * 2 > kRetryMaxMs ? kRetryMaxMs : pause * 2;
  }
}

void CSourceControlLan::MainLoop() {
  if (!Listen()) {
    // Inactive: what still arrives is dropped.
    for (;;) CSignalHandler::GenericDispatcher(nullptr);
  }
  CSourceControl::MainLoop();
}

void CSourceControlLan::HandleConnection(int32_t sd) {
  inet::setsockopt(sd, inet::kIpProtoTcp, inet::kTcpNoDelay, 1);
  inet::setsockopt(sd, inet::kIpProtoTcp, inet::kTcpKeepInit, 128);
  inet::setsockopt(sd, inet::kSolSocket, inet::kSoKeepAlive, 1);
  inet::setsockopt(sd, inet::kIpProtoTcp, inet::kTcpKeepTime, 64);
  inet::setsockopt(sd, inet::kSolSocket, inet::kSoEventOwner, int(os::current_process()));
  inet::setsockopt(sd, inet::kSolSocket, inet::kSoEvents2, 1);
  m_lClient = sd;
  inet::set_nonblocking(sd, true);
  Connect2Replay();
  if (m_pBufferCtrl == nullptr) {
    inet::close(sd);
    m_lClient = -1;
  }
}

bool CSourceControlLan::ClientHungUp() {
  char c = 0;
  const long r = inet::recv(m_lClient, &c, 1, inet::kMsgPeek);
  if (r == 0 || (r < 0 && inet::error() != inet::kEWOULDBLOCK && inet::error() != inet::kEINTR)) return true;
  // Its end is told only once its bytes are read, and nothing reads them until a replay runs: a
  // recorder that left them behind would turn every later one away until then.
  const bool replaying = m_lReading != 0 || (m_pReplay != nullptr && m_pReplay->GetState() >= 3);
  return !replaying && inet::peer_closed(m_lClient) == 1;
}

void CSourceControlLan::EndClient() {
  Disconnect2Replay();
  if (m_lClient >= 0) inet::close(m_lClient);
  m_lClient = -1;
  m_lReading = 0;
  CleanUp();
}

long CSourceControlLan::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case inet::kEvConnRequest: {
      if (EventSocket(sig) != m_lListen || m_lListen < 0) return CSignalHandler::Dispatcher(sig);
      const int sd = inet::accept(m_lListen, nullptr);
      if (sd < 0) return inet::error() == inet::kENFILE ? CSignalHandler::Dispatcher(sig) : 0;
      // A client that hung up before its end was told (its event comes after this request)
      // would turn the newcomer away although nobody is served any more.
      if (m_lClient >= 0 && ClientHungUp()) EndClient();
      if (m_lClient < 0) HandleConnection(sd);
      else inet::close(sd);   // one client at a time
      return CSignalHandler::Dispatcher(sig);
    }
    case inet::kEvClosed:
    case inet::kEvFailed:
      if (m_lClient >= 0 && EventSocket(sig) == m_lClient) EndClient();
      return CSignalHandler::Dispatcher(sig);
    case inet::kEvData:
      if (m_lClient >= 0 && EventSocket(sig) == m_lClient) ReadSocketData();
      return CSignalHandler::Dispatcher(sig);
    default:
      return CSourceControl::Dispatcher(sig);
  }
}

void CSourceControlLan::FillBuffer(CDmaTxBuffer* buffer) {
  TakeBuffer(buffer);
  ReadSocketData();
}

void CSourceControlLan::ReadSocketData() {
  if (m_pBuffer == nullptr || m_lClient < 0) return;
  while (m_ulToFill > 0) {
    const long n = inet::recv(m_lClient, m_pWrite, m_ulToFill);
    if (n < 1) return;
    m_bTookData = true;
    m_pWrite += n;
    m_ulToFill -= uint32_t(n);
  }
  PassBuffer();
}

void CSourceControlLan::CleanUp() {
  if (m_lReading != 0) {
    ReadSocketData();
    m_lReading = 0;
  }
  DropBuffers();
}

// ---- link source ------------------------------------------------------------------------------

CSourceControlTS* CSourceControlTS::m_pThis = nullptr;

uint32_t CKosReplayLinkPort::RegisterTask(uint32_t component, uint32_t pid) { return exKOS_RegisterTask(component, pid); }

bool CKosReplayLinkPort::Fetch(void* signal, typKOS_MSG_MEM_REF* ref, uint32_t* len) {
  typKOS_MSG_DESCRIPTOR d{};
  if (exKOS_ConvertMessage(signal, &d) != 0) return false;
  if (exKOS_FetchMessage(&d, ref, 0, nullptr, 0) != 0) return false;
  *len = ref->data != nullptr ? KOS_DataLength(ref->buffer) : 0;
  return true;
}

void CKosReplayLinkPort::Release(typKOS_MSG_MEM_REF* ref) { exKOS_ReleaseMessageMemory(ref); }

bool CKosReplayLinkPort::FromNode(const typKOS_MSG_MEM_REF& ref) {
  return ref.buffer != nullptr && KOS_Header(ref.buffer)->w[kHdSrcNa] == kNaLocal;
}

CSourceControlTS::CSourceControlTS(CReplayLinkPort* port) : m_pPort(port != nullptr ? port : &m_Kos) {}

CSourceControlTS::~CSourceControlTS() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  if (os::running()) ReleaseMessage();
  if (m_pThis == this) m_pThis = nullptr;
}

void CSourceControlTS::RegisterCallback(uint32_t pid) {
  m_pPort->RegisterTask(kComponent, pid);
  CSourceControl::RegisterCallback(pid);
}

void CSourceControlTS::MainLoop() {
  m_pThis = this;
  CSourceControl::MainLoop();
}

// Without a link to the replay, what a client sends here is taken and freed at once (ReadData):
// nothing else would ever take it.
const uint32_t* CSourceControlTS::GetSignalFilter() {
  SetFilter({m_Handle << 24 | kSigReplayCleanUp, m_Handle << 24 | kSigLinkClientConnected,
             m_Handle << 24 | kSigLinkClientLeft},
            m_lReading != 0 || m_lLinkState != 1, kKosSigData);
  return m_aFilter;
}

void CSourceControlTS::ReleaseMessage() {
  if (m_bHeld) m_pPort->Release(&m_Ref);
  m_bHeld = false;
  m_pData = nullptr;
  m_ulLeft = 0;
}

long CSourceControlTS::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case kSigLinkClientConnected:
      if (m_lLinkState == -1) {
        Connect2Replay();
        m_lLinkState = m_pBufferCtrl != nullptr ? 1 : -1;
      }
      return CSignalHandler::Dispatcher(sig);
    case kSigLinkClientLeft:
      Disconnect2Replay();
      m_lReading = 0;
      CleanUp();
      m_lLinkState = -1;
      return CSignalHandler::Dispatcher(sig);
    case kKosSigData: {
      auto* raw = dynamic_cast<CRawSignal*>(sig);
      if (raw == nullptr) return 0;
      ReleaseMessage();
      uint32_t len = 0;
      if (!m_pPort->Fetch(raw->m_pRaw, &m_Ref, &len)) return 0;
      m_bHeld = true;
      // Frames reach the replay only through a link: what a client sends here itself is dropped.
      if (!m_pPort->FromNode(m_Ref)) {
        ReleaseMessage();
        return 1;
      }
      m_pData = m_Ref.data;
      m_ulLeft = m_pData != nullptr ? len : 0;
      ReadData();
      return 1;
    }
    default:
      return CSourceControl::Dispatcher(sig);
  }
}

void CSourceControlTS::FillBuffer(CDmaTxBuffer* buffer) {
  TakeBuffer(buffer);
  ReadData();
}

void CSourceControlTS::ReadData() {
  if (m_lLinkState != 1) {
    ReleaseMessage();
    return;
  }
  while (m_ulToFill > 0 && m_bHeld) {
    if (m_ulLeft > 0) {
      const uint32_t n = Fill(m_pData, m_ulLeft);
      m_pData += n;
      m_ulLeft -= n;
    }
    if (m_ulLeft == 0) ReleaseMessage();
  }
  if (m_pBuffer != nullptr && m_ulToFill == 0) PassBuffer();
}

void CSourceControlTS::CleanUp() {
  if (m_lReading != 0) {
    ReadData();
    m_lReading = 0;
  }
  DropBuffers();
}

void CSourceControlTS::Connect() {
  if (m_pThis != nullptr) m_pThis->Send(new CSignal(kSigLinkClientConnected));
}

void CSourceControlTS::Disconnect() {
  if (m_pThis != nullptr) m_pThis->Send(new CSignal(kSigLinkClientLeft));
}

// The link driver's calls when a TCP client link connects or closes.
void ClientConnected() {
  if (CSourceControlTS::m_pThis != nullptr) CSourceControlTS::m_pThis->Send(new CSignal(kSigLinkClientConnected));
}

void ClientDisConnected() {
  if (CSourceControlTS::m_pThis != nullptr) CSourceControlTS::m_pThis->Send(new CSignal(kSigLinkClientLeft));
}
