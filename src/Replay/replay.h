// Replay of recorded IF data: a source (TCP or link) fills transmit buffers with the recorder's
// byte stream, the buffer control passes them on as the DMA takes them, and the replay queues
// them on IDMA channel 3 to the mainboard's replay input, which consumes them at its own pace.
// CReplay runs in its process "Replay", its CBufferCtrl in "BufferCtrl".
#pragma once

#include <cstdint>

#include "DrvLowLevel/dma.h"
#include "OSLayer/sighandler.h"
#include "OSLayer/timeout.h"

class CDataContainer;
class CReplay;

inline constexpr SIGNAL_ROOT_TYPE kSigReplayStart = 0x2a0000, kSigReplayConnect = 0x2a0001,
                                  kSigReplayBuffer = 0x2a0002, kSigReplayGetData = 0x2a0003,
                                  kSigReplayCleanUp = 0x2a0004, kSigReplaySync = 0x2a0005;

class CReplayStart : public CSignal {
 public:
  explicit CReplayStart(int32_t flag) : CSignal(kSigReplayStart), m_lFlag(flag) {}
  int32_t m_lFlag;   // 1 start, 0 stop
};

class CReplayConnect : public CSignal {
 public:
  CReplayConnect(int32_t flag, CSignalHandler* h) : CSignal(kSigReplayConnect), m_lFlag(flag), m_pHandler(h) {}
  int32_t m_lFlag;              // 1 connect, 0 disconnect
  CSignalHandler* m_pHandler;   // in: the source; out: the buffer control, null when refused
};

class CReplayGetData : public CSignal {
 public:
  explicit CReplayGetData(int32_t n) : CSignal(kSigReplayGetData), m_lCount(n) {}
  int32_t m_lCount;   // credits; below 1 flushes
  // A flush answers with the filled buffers it dropped.
  uint32_t m_ulDropped = 0, m_ulDropping = 0;
  uint64_t m_ullDroppedBytes = 0, m_ullDroppingBytes = 0;
};

// Transmit buffers waiting in order; a fixed ring, as every buffer holds one of 1300 units.
template <uint32_t N>
class CTxRing {
 public:
  bool Push(CDmaTxBuffer* b) {
    if (m_ulCount >= N) return false;
    m_ap[(m_ulHead + m_ulCount) % N] = b;
    ++m_ulCount;
    return true;
  }
  CDmaTxBuffer* Front() const { return m_ulCount > 0 ? m_ap[m_ulHead] : nullptr; }
  CDmaTxBuffer* Pop() {
    if (m_ulCount == 0) return nullptr;
    CDmaTxBuffer* b = m_ap[m_ulHead];
    m_ap[m_ulHead] = nullptr;
    m_ulHead = (m_ulHead + 1) % N;
    --m_ulCount;
    return b;
  }
  // Deletes every buffer; how many there were and their bytes are added to *n and *bytes.
  void Drop(uint32_t* n = nullptr, uint64_t* bytes = nullptr) {
    while (m_ulCount > 0) {
      CDmaTxBuffer* b = Pop();
      if (n != nullptr) ++*n;
      if (bytes != nullptr && b != nullptr) *bytes += b->m_ulSize;
      delete b;
    }
  }
  // Takes b out wherever it stands; false when it is not here.
  bool Remove(const CDmaTxBuffer* b) {
    bool found = false;
    for (uint32_t i = 0, n = m_ulCount; i < n; ++i) {
      CDmaTxBuffer* x = Pop();
      if (x == b && !found) found = true;
      else Push(x);
    }
    return found;
  }
  // Lets go of the buffers without deleting them (their memory went with the kernel).
  void Forget() {
    while (m_ulCount > 0) Pop();
  }
  uint32_t Count() const { return m_ulCount; }

 private:
  CDmaTxBuffer* m_ap[N] = {};
  uint32_t m_ulHead = 0, m_ulCount = 0;
};

// Passes filled buffers to the replay, one per credit.
class CBufferCtrl : public CSignalHandler {
 public:
  static constexpr uint32_t kMaxHeld = 1300;
  explicit CBufferCtrl(CReplay* owner) : m_pOwner(owner) {}
  ~CBufferCtrl() override;
  long Dispatcher(CSignal* sig) override;
  void RequestData(int32_t n);
  void CleanUp();
  int32_t Credits() const { return m_lCredits; }

 private:
  friend class CReplay;
  void Pass();
  CReplay* m_pOwner;
  int32_t m_lCredits = 0;
  // Filled buffers waiting for a credit, in arrival order.
  CTxRing<kMaxHeld> m_Held;
};

class CReplay : public CSignalHandler {
 public:
  static constexpr uint32_t kPeripheral = 0xA0160000u;
  static constexpr uint32_t kControlReg = 0xA0130008u, kTimeReg = 0xA0130080u;
  static constexpr uint32_t kEnable = 0x00010000u, kTransferField = 0x3FF00000u;
  static constexpr int32_t kBufferBytes = 10000;
  static constexpr int kUnits = 1300;
  static constexpr int kFewBuffersFree = 1200;   // units free when the DMA may run dry quietly
  static constexpr int kPrimeBuffers = 10, kStartAfter = 4;
  static constexpr int kFrames = 9, kFrameBytes = 1120;
  static constexpr uint32_t kOnDma = 8;   // at least the channel's five descriptors
  enum : int32_t { E_REPLAY = 64, C_REPLAY_INTERNAL = 110 };

  CReplay(CDma* dma, int32_t channel);
  ~CReplay() override;
  CReplay(const CReplay&) = delete;
  CReplay& operator=(const CReplay&) = delete;

  long Dispatcher(CSignal* sig) override;
  void RegisterCallback(uint32_t pid) override;

  void Start();
  void Stop();
  // Called in the source's process: the buffer control when accepted, null when refused. While
  // it waits, the replay's clean-up request to this source is served.
  CSignalHandler* Connect(CSignalHandler* source);
  void Disconnect(CSignalHandler* source);
  void SetDataContainer(CDataContainer* dc) { m_pDataContainer = dc; }
  void CopyDummyFrame(CDmaTxBuffer* buffer);
  // Ends the buffer control's process (before the replay is deleted).
  void KillBufferCtrl();

  // 0 idle, 1 a source but no start, 2 started without a source, 3 and 4 running.
  int32_t GetState() const { return m_lState; }
  int32_t Queued() const { return m_lQueued; }
  uint32_t Pending() const { return m_Pending.Count(); }
  // Filled buffers dropped (stop, a source that left) and their bytes.
  uint32_t Dropped() const { return m_ulDropped; }
  uint64_t DroppedBytes() const { return m_ullDroppedBytes; }
  int FreeUnits() const;
  CBufferCtrl& BufferCtrl() { return m_BufferCtrl; }
  const uint8_t* DummyFrames() const { return m_aucFrames; }
  static void BuildDummyFrames(uint8_t* out);

 private:
  friend class CBufferCtrl;
  CDmaTxBuffer* AllocBuffer(int32_t size);
  void InitDataTransfer();
  void CleanUp();
  void StartDMA();
  void StopDMA();
  void QueueFilled(CDmaTxBuffer* b);
  void FlushPending();
  void Transmitted(CDmaTxBuffer* b);
  void OutOfBuffers();
  void Resume();
  // Counts a filled buffer queued in state 3; the fourth starts the DMA.
  void Primed();
  // Gives up a filled buffer that has no room left, and tells of it.
  void Drop(CDmaTxBuffer* b);
  // Tells of the filled buffers a stop or clean-up dropped (counted in m_ulDropping), and why.
  void Report(const char* why);
  void SetState(int32_t s) { m_lState = s; }
  CSignalHandler* Exchange(CReplayConnect* sig, CSignalHandler* source);

  CDataContainer* m_pDataContainer = nullptr;
  int32_t m_lState = 0;
  CDma* m_pDma;
  int32_t m_lChannel;
  uint32_t m_ulPeripheral = kPeripheral;
  uint32_t m_ulReadPos = 0;
  CTimeout m_Second;
  uint64_t m_ullStartTime = 0;
  CBufferCtrl m_BufferCtrl{this};
  CSignalHandler* m_pSource = nullptr;
  int32_t m_lQueued = 0;
  bool m_bDmaRunning = false;
  os::Semaphore* m_pSem = nullptr;
  // Buffers the DMA did not take (its next descriptor was busy), in order, for the next free one.
  CTxRing<kUnits> m_Pending;
  // Buffers on the DMA's descriptors that have not come back sent, oldest first.
  CTxRing<kOnDma> m_OnDma;
  uint32_t m_ulDropped = 0, m_ulDropping = 0;
  uint64_t m_ullDroppedBytes = 0, m_ullDroppingBytes = 0;
  uint8_t m_aucFrames[kFrames * kFrameBytes] = {};
};
