#include "Replay/replay.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "DrvLowLevel/idma.h"
#include "board/hw.h"
#include "database/container/datacontainer.h"
#include "database/parameter/error.h"

// ---- buffer control ---------------------------------------------------------------------------

CBufferCtrl::~CBufferCtrl() {
  if (os::running()) m_Held.Drop();
  else m_Held.Forget();
}

void CBufferCtrl::RequestData(int32_t n) { Send(new CReplayGetData(n)); }

void CBufferCtrl::CleanUp() { delete SendWaitForReply(new CReplayGetData(0)); }

void CBufferCtrl::Pass() {
  while (m_lCredits > 0 && m_Held.Count() > 0) {
    --m_lCredits;
    m_pOwner->Send(m_Held.Pop());
  }
}

long CBufferCtrl::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case kSigReplayBuffer: {
      // Held until a credit comes; every buffer holds a unit of the replay's 1300, so this
      // never overflows.
      if (!m_Held.Push(static_cast<CDmaTxBuffer*>(sig))) return CSignalHandler::Dispatcher(sig);
      Pass();
      return 1;
    }
    case kSigReplayGetData: {
      const int32_t n = static_cast<CReplayGetData*>(sig)->m_lCount;
      if (n >= 1) {
        m_lCredits += n;
        Pass();
      } else {
        auto* g = static_cast<CReplayGetData*>(sig);
        m_lCredits = 0;
        m_Held.Drop(&g->m_ulDropped, &g->m_ullDroppedBytes);
        const uint32_t sel[] = {1, m_Handle << 24 | kSigReplayBuffer};
        while (void* b = os::receive_w_tmo(0, sel)) {
          ++g->m_ulDropped;
          g->m_ullDroppedBytes += static_cast<CDmaTxBuffer*>(b)->m_ulSize;
          delete static_cast<CDmaTxBuffer*>(b);
        }
      }
      return CSignalHandler::Dispatcher(sig);
    }
    case kSigReplaySync:   // answered once what came before it has been passed on
      return CSignalHandler::Dispatcher(sig);
    default:
      return 0;
  }
}

// ---- test frames ------------------------------------------------------------------------------

namespace {

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

void CReplay::BuildDummyFrames(uint8_t* out) {
  static constexpr uint32_t kHead[20] = {0xFB746572, 280, 0, 2, 14, 0, 4, 64, 0, 0, 0, 0, 0,
                                         98500000,   0,   200000, 76800000, 1, 240, 0};
  for (int f = 0; f < kFrames; ++f) {
    uint8_t* p = out + f * kFrameBytes;
    for (int w = 0; w < 20; ++w) PutBE32(p + 4 * w, kHead[w]);
    for (int b = 0; b < 4; ++b) {
      uint8_t* blk = p + 80 + 260 * b;
      PutBE32(blk, 0xFFFF0000u);
      for (int k = 0; k < 64; ++k) {
        const double x = 2.0 * 3.14159265358979323846 * k / 64.0;
        const uint32_t s = (uint32_t(int32_t(std::sin(x) * 32767.0)) << 16) |
                           (uint32_t(int32_t(std::cos(x) * 32767.0)) & 0xFFFFu);
        PutBE32(blk + 4 + 4 * k, s);
      }
    }
  }
}

void CReplay::CopyDummyFrame(CDmaTxBuffer* buffer) {
  if (buffer == nullptr) return;
  constexpr uint32_t total = kFrames * kFrameBytes;
  for (uint32_t i = 0; i < buffer->m_ulSize; ++i) {
    buffer->m_pData[i] = m_aucFrames[m_ulReadPos];
    m_ulReadPos = (m_ulReadPos + 1) % total;
  }
}

// ---- the replay -------------------------------------------------------------------------------

CReplay::CReplay(CDma* dma, int32_t channel) : m_pDma(dma), m_lChannel(channel) {
  m_Second.SetTimeout(1000000);
  m_Second.Start();
  m_ullStartTime = CTimeout::GetTime();
}

CReplay::~CReplay() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  if (!os::running()) {
    // The kernel has gone, and with it every signal buffer and semaphore: nothing to give back.
    m_Pending.Forget();
    return;
  }
  if (m_pDma != nullptr && m_bDmaRunning) StopDMA();
  m_Pending.Drop(&m_ulDropping, &m_ullDroppingBytes);
  m_BufferCtrl.m_lCredits = 0;
  m_BufferCtrl.m_Held.Drop(&m_ulDropping, &m_ullDroppingBytes);
  Report("the replay ended");
  // A buffer still out somewhere gives its unit back on deletion: then the semaphore stays.
  if (m_pSem != nullptr && os::get_sem(m_pSem) == kUnits) os::kill_sem(m_pSem);
}

void CReplay::KillBufferCtrl() {
  if (m_BufferCtrl.GetPid() == 0) return;
  CSignalHandler::DeRegisterHandler(&m_BufferCtrl);
  m_BufferCtrl.KillProcess();
}

void CReplay::RegisterCallback(uint32_t) {
  hw::clr32(kControlReg, kEnable);
  if (m_pDma != nullptr) {
    m_pDma->Open(m_lChannel, true);
    const uint32_t field = (m_pDma->GetDestinationTransferSize() << 18) & 0xFFF00000u;
    hw::wr32(kControlReg, (hw::rd32(kControlReg) & ~kTransferField) | field);
    hw::clr32(kControlReg, kEnable);
    m_pDma->SetPerMemContinous(m_ulPeripheral, 0, true, true, 0);
  }
  BuildDummyFrames(m_aucFrames);
  CSignalHandler::CreateGenericProcess(1024, 2, &m_BufferCtrl, "BufferCtrl");
  m_BufferCtrl.StartProcess();
  m_pSem = os::create_sem(kUnits);
}

int CReplay::FreeUnits() const { return m_pSem != nullptr ? os::get_sem(m_pSem) : 0; }

void CReplay::Start() { Send(new CReplayStart(1)); }

void CReplay::Stop() { Send(new CReplayStart(0)); }

CSignalHandler* CReplay::Exchange(CReplayConnect* sig, CSignalHandler* source) {
  if (os::current_process() == m_Pid || source == nullptr) {
    CSignal* r = SendWaitForReply(sig);
    CSignalHandler* h = static_cast<CReplayConnect*>(r)->m_pHandler;
    delete r;
    return h;
  }
  sig->m_nSigNo = (sig->m_nSigNo & 0xFFFFFF) | m_Handle << 24;
  sig->m_nReply = 1;
  const uint32_t back = sig->m_nSigNo;
  const uint32_t cleanUp = source->GetHandle() << 24 | kSigReplayCleanUp;
  os::send(sig, m_Pid);
  // The replay may be asking this very source to clean up and wait for it meanwhile.
  const uint32_t sel[] = {2, back, cleanUp};
  for (;;) {
    void* buf = os::receive(sel);
    if (buf == nullptr) continue;
    if (os::signo(buf) == back && os::sender(buf) == m_Pid) {
      auto* r = static_cast<CReplayConnect*>(buf);
      CSignalHandler* h = r->m_pHandler;
      delete r;
      return h;
    }
    CSignalHandler::GenericDispatcher(static_cast<CSignal*>(buf));
  }
}

CSignalHandler* CReplay::Connect(CSignalHandler* source) { return Exchange(new CReplayConnect(1, source), source); }

void CReplay::Disconnect(CSignalHandler* source) { Exchange(new CReplayConnect(0, nullptr), source); }

CDmaTxBuffer* CReplay::AllocBuffer(int32_t size) {
  if (m_pDma == nullptr || m_pSem == nullptr) return nullptr;
  CDmaTxBuffer* b = m_pDma->TxAlloc(size);
  if (b == nullptr) return nullptr;
  if (b->AttachSemaphore(m_pSem, false) == nullptr) {
    delete b;
    return nullptr;
  }
  b->m_nSigNo = kSigReplayBuffer;
  return b;
}

void CReplay::InitDataTransfer() {
  for (int i = 0; i < kPrimeBuffers; ++i)
    if (CDmaTxBuffer* b = AllocBuffer(kBufferBytes)) {
      if (m_pSource != nullptr) m_pSource->Send(b);
      else delete b;
    }
  m_BufferCtrl.RequestData(kStartAfter);
  m_lQueued = 0;
}

void CReplay::CleanUp() {
  if (m_pSource != nullptr) delete m_pSource->SendWaitForReply(new CSignal(kSigReplayCleanUp));
  auto* g = static_cast<CReplayGetData*>(m_BufferCtrl.SendWaitForReply(new CReplayGetData(0)));
  uint32_t& n = m_ulDropping;
  uint64_t& bytes = m_ullDroppingBytes;
  n += g->m_ulDropped;
  bytes += g->m_ullDroppedBytes;
  delete g;
  const uint32_t filled[] = {1, m_Handle << 24 | kSigReplayBuffer};
  while (void* b = os::receive_w_tmo(0, filled)) {
    ++n;
    bytes += static_cast<CDmaTxBuffer*>(b)->m_ulSize;
    delete static_cast<CDmaTxBuffer*>(b);
  }
  // Sent buffers coming back carry nothing any more.
  const uint32_t sent[] = {1, m_Handle << 24 | kSigDmaTxBuffer};
  while (void* b = os::receive_w_tmo(0, sent)) {
    m_OnDma.Remove(static_cast<CDmaTxBuffer*>(b));
    delete static_cast<CDmaTxBuffer*>(b);
  }
  m_Pending.Drop(&n, &bytes);
}

void CReplay::Report(const char* why) {
  if (m_ulDropping == 0) return;
  m_ulDropped += m_ulDropping;
  m_ullDroppedBytes += m_ullDroppingBytes;
  os::log("replay: %" PRIu32 " buffer%s (%" PRIu64 " bytes) of recorded data dropped: %s", m_ulDropping,
          m_ulDropping == 1 ? "" : "s", m_ullDroppingBytes, why);
  m_ulDropping = 0;
  m_ullDroppingBytes = 0;
}

void CReplay::Drop(CDmaTxBuffer* b) {
  ++m_ulDropping;
  m_ullDroppingBytes += b != nullptr ? b->m_ulSize : 0;
  delete b;
  Report("no room left");
  if (m_pDataContainer != nullptr) m_pDataContainer->setErrorDispatched(CError(E_REPLAY, C_REPLAY_INTERNAL, 0));
}

void CReplay::StartDMA() {
  if (m_pDma == nullptr) return;
  m_pDma->Start(this);
  hw::set32(kControlReg, kEnable);
  m_bDmaRunning = true;
  m_ullStartTime = CTimeout::GetTime();
  m_Second.Start();
}

void CReplay::StopDMA() {
  hw::clr32(kControlReg, kEnable);
  // The channel frees what its descriptors still hold; buffers already sent and queued here
  // come back as before.
  uint32_t& n = m_ulDropping;
  uint64_t& bytes = m_ullDroppingBytes;
  if (m_pDma != nullptr) {
    m_pDma->Stop();
    const uint32_t sent[] = {1, m_Handle << 24 | kSigDmaTxBuffer};
    if (os::current_process() == m_Pid)
      while (void* b = os::receive_w_tmo(0, sent)) {
        m_OnDma.Remove(static_cast<CDmaTxBuffer*>(b));
        delete static_cast<CDmaTxBuffer*>(b);
      }
    while (const CDmaTxBuffer* b = m_OnDma.Pop()) {
      ++n;
      bytes += b->m_ulSize;
    }
    m_pDma->AbortContinous();
  }
  m_OnDma.Forget();
  m_bDmaRunning = false;
  m_Pending.Drop(&n, &bytes);
}

void CReplay::QueueFilled(CDmaTxBuffer* b) {
  b->m_nSigNo = kSigDmaTxBuffer;
  if (!m_Pending.Push(b)) {
    Drop(b);
    return;
  }
  FlushPending();
}

// Buffers go to the DMA strictly in order; one the channel refuses waits for the next free
// descriptor with all that came after it.
void CReplay::FlushPending() {
  while (m_Pending.Count() > 0 && m_pDma != nullptr) {
    if (m_OnDma.Count() >= kOnDma || m_pDma->WriteData(m_Pending.Front()) != 0) return;
    m_OnDma.Push(m_Pending.Pop());
  }
}

void CReplay::Transmitted(CDmaTxBuffer* b) {
  m_OnDma.Remove(b);
  FlushPending();
  if (m_Second.Expired()) {
    m_ullStartTime = CTimeout::GetTime();
    m_Second.Start();
    (void)hw::rd32(kTimeReg);
  }
  m_BufferCtrl.RequestData(1);
  b->m_nSigNo = kSigReplayBuffer;
  if (m_pSource != nullptr) m_pSource->Send(b);
  else delete b;
  if (CDmaTxBuffer* more = AllocBuffer(kBufferBytes)) {
    if (m_pSource != nullptr) m_pSource->Send(more);
    else delete more;
  }
}

void CReplay::OutOfBuffers() {
  if (FreeUnits() >= kFewBuffersFree) {
    if (m_pDataContainer != nullptr) m_pDataContainer->setReplayStateDispatched(1);
  } else if (m_pDataContainer != nullptr) {
    m_pDataContainer->setErrorDispatched(CError(E_REPLAY, C_REPLAY_INTERNAL, 0));
  }
  switch (m_lState) {
    case 2: SetState(0); break;
    case 3:
    case 4: Resume(); break;
    default: break;
  }
}

// The DMA ran dry while the replay ran: it goes on from what it already holds, so nothing the
// recorder sent is lost. The channel stops; the buffers its descriptors still hold (queued after
// it had found none) go back in front of those waiting and of the filled ones queued here, the
// source keeps what it is filling and its empty buffers, and the buffer control its credits.
// With buffers at hand the DMA starts again at once, so that a recording's last buffers do not
// wait for a fourth that never comes. With none, the source had nothing to pass either: the
// replay primes again as at its start (the credits make four), and the DMA starts with the
// fourth buffer.
void CReplay::Resume() {
  hw::clr32(kControlReg, kEnable);
  if (m_pDma != nullptr) {
    m_pDma->Stop();
    m_pDma->SetPerMemContinous(m_ulPeripheral, 0, true, true, 0);
  }
  m_bDmaRunning = false;
  const uint32_t waiting = m_Pending.Count();
  while (CDmaTxBuffer* b = m_OnDma.Pop())
    if (!m_Pending.Push(b)) Drop(b);
  for (uint32_t i = 0; i < waiting; ++i) m_Pending.Push(m_Pending.Pop());
  // The buffer control passes on what its credits allow (the last credits may still be on
  // their way to it); those buffers then wait here.
  if (m_BufferCtrl.GetPid() != 0) delete m_BufferCtrl.SendWaitForReply(new CSignal(kSigReplaySync));
  const uint32_t filled[] = {1, m_Handle << 24 | kSigReplayBuffer};
  while (void* b = os::receive_w_tmo(0, filled)) QueueFilled(static_cast<CDmaTxBuffer*>(b));
  SetState(3);
  m_lQueued = int32_t(m_Pending.Count() + m_OnDma.Count());
  if (m_lQueued == 0) return;
  if (m_pDataContainer != nullptr) m_pDataContainer->setReplayStateDispatched(0);
  FlushPending();
  StartDMA();
  SetState(4);
}

void CReplay::Primed() {
  ++m_lQueued;
  if (m_lQueued == 1 && m_pDataContainer != nullptr) m_pDataContainer->setReplayStateDispatched(0);
  if (m_lQueued == kStartAfter) {
    StartDMA();
    SetState(4);
  }
}

long CReplay::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case kSigReplayStart:
      if (static_cast<CReplayStart*>(sig)->m_lFlag != 0) {
        if (m_lState == 0) {
          SetState(2);
        } else if (m_lState == 1) {
          InitDataTransfer();
          SetState(3);
        }
      } else if (m_lState == 2) {
        SetState(0);
      } else if (m_lState == 3 || m_lState == 4) {
        StopDMA();
        CleanUp();
        Report("the replay stopped");
        SetState(1);
      }
      return CSignalHandler::Dispatcher(sig);
    case kSigReplayConnect: {
      auto* c = static_cast<CReplayConnect*>(sig);
      if (c->m_lFlag != 0) {
        if (m_lState == 0 || m_lState == 2) {
          m_pSource = c->m_pHandler;
          c->m_pHandler = &m_BufferCtrl;
          if (m_lState == 0) {
            SetState(1);
          } else {
            InitDataTransfer();
            SetState(3);
          }
        } else {
          c->m_pHandler = nullptr;
        }
      } else if (m_lState == 1) {
        m_pSource = nullptr;
        SetState(0);
      } else if (m_lState == 3 || m_lState == 4) {
        m_pSource = nullptr;
        CleanUp();
        StopDMA();
        Report("the source left");
        SetState(2);
      }
      return CSignalHandler::Dispatcher(sig);
    }
    case kSigReplayBuffer: {
      if (m_lState != 3 && m_lState != 4) return CSignalHandler::Dispatcher(sig);
      QueueFilled(static_cast<CDmaTxBuffer*>(sig));
      if (m_lState == 3) Primed();
      return 1;
    }
    case kSigDmaTxBuffer:
      if (m_lState != 4) return CSignalHandler::Dispatcher(sig);
      Transmitted(static_cast<CDmaTxBuffer*>(sig));
      return 1;
    case kSigDmaOutOfBuffer:
      OutOfBuffers();
      return CSignalHandler::Dispatcher(sig);
    default:
      return 0;
  }
}
