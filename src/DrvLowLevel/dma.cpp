#include "DrvLowLevel/dma.h"

#include <cstddef>
#include <new>

#include "OSLayer/loadgauge.h"
#include "board/busaddr.h"
#include "board/hw.h"
#include "kernel/os.h"

namespace {

// Buffers of the rings and of the consumers' queues; a handle is the index + 1, so 0 is none.
constexpr uint32_t kHandles = 2048;
CDmaBuffer* gHandles[kHandles];
uint32_t gNextHandle = 0;

// Header in front of the data in the signal allocation: the data pointer is the highest 512-byte
// boundary not above start + prefix + 548, which leaves room for the handle word behind the data.
constexpr std::size_t kSlack = 1068, kAlignAbove = 548, kAlign = 512;
constexpr uint32_t kLargest = 0x01000000u - kSlack;

uint32_t TakeHandle(CDmaBuffer* b) {
  os::IntLock lock;
  for (uint32_t i = 0; i < kHandles; ++i) {
    uint32_t h = (gNextHandle + i) % kHandles;
    if (!gHandles[h]) {
      gHandles[h] = b;
      gNextHandle = (h + 1) % kHandles;
      return h + 1;
    }
  }
  return 0;
}

}  // namespace

CDmaBuffer* CDmaBuffer::Alloc(uint32_t size, uint32_t prefix, uint32_t transfer, bool transmit) {
  if (transfer == 0 || size > kLargest || prefix > kLargest) return nullptr;
  const uint32_t rounded = (size + transfer - 1) / transfer * transfer;
  const std::size_t head = sizeof(CDmaTxBuffer);
  void* raw = CSignal::operator new(head + std::size_t(size) + prefix + kSlack);
  CDmaBuffer* b = transmit ? static_cast<CDmaBuffer*>(::new (raw) CDmaTxBuffer())
                           : ::new (raw) CDmaBuffer(kSigDmaBuffer);
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + head;
  uintptr_t data = (start + prefix + kAlignAbove) & ~uintptr_t(kAlign - 1);
  b->m_ulSize = rounded;
  b->m_ulPrefix = transmit ? 0 : prefix;
  b->m_ulReserved = 0;
  b->m_pData = reinterpret_cast<unsigned char*>(data);
  b->m_pPrefix = b->m_pData - b->m_ulPrefix;
  b->m_ulHandle = TakeHandle(b);
  // The data and the handle word behind it keep one bus address while the buffer lives: a
  // descriptor that holds it reaches this buffer and no other, however long it waits.
  b->m_ulBus = b->m_ulHandle != 0 ? hw::bus_map(b->m_pData, rounded + 4) : 0;
  if (b->m_ulBus == 0) {
    delete b;
    return nullptr;
  }
  hw::put_be32(b->m_pData + rounded, b->m_ulHandle);
  return b;
}

CDmaBuffer::~CDmaBuffer() {
  if (m_ulBus != 0) hw::bus_unmap(m_ulBus, m_pData);
  if (m_ulHandle == 0 || m_ulHandle > kHandles) return;
  os::IntLock lock;
  if (gHandles[m_ulHandle - 1] == this) gHandles[m_ulHandle - 1] = nullptr;
}

CDmaBuffer* CDmaBuffer::FromBus(uint32_t data, uint32_t size) {
  const uint8_t* word = hw::host_ptr(data + size, 4);
  if (!word) return nullptr;
  uint32_t h = hw::be32(word);
  if (h == 0 || h > kHandles) return nullptr;
  CDmaBuffer* b = gHandles[h - 1];
  // A stale or foreign word must not hand out another buffer.
  if (!b || b->m_ulBus != data || hw::host_ptr(data, size) != b->m_pData) return nullptr;
  return b;
}

// ---- data-rate reducer ------------------------------------------------------------------------

CDataReducer::~CDataReducer() { Reset(); }

void CDataReducer::Reset() {
  os::IntLock lock;
  m_lReducing = 0;
  m_lInFlight.store(0);
  if (m_pHeld && os::running()) {   // at program end the kernel has taken it back already
    os::restore(m_pHeld);
    delete m_pHeld;
  }
  m_pHeld = nullptr;
}

// Besides a backlog of xoff blocks, a processor so busy that the processes below the data
// users get none of it (CLoadGauge) starts a stretch of dropped blocks: the owner's work per
// block would otherwise take their share for as long as the stream runs.
CSignal* CDataReducer::Reduce(CSignalHandler* owner, CSignal* buffer, uint32_t size, int32_t channel) {
  if (!m_lReducing) {
    if (CLoadGauge::Starved()) {
      m_lReducing = 1;
      m_pHeld = new CDmaReducedData(channel);
    } else {
      int32_t n = m_lInFlight.fetch_add(1) + 1;
      if (n >= m_lXOff) {
        m_lReducing = 1;
        m_pHeld = new CDmaReducedData(channel);
      }
      owner->Send(buffer, false, false);
      return nullptr;
    }
  }
  if (m_pHeld) {
    m_pHeld->m_ulBytes += size;
    m_pHeld->m_ulBlocks += 1;
  }
  if (m_lInFlight.load() <= m_lXOn && !CLoadGauge::Starved()) {
    m_lReducing = 0;
    CDmaReducedData* held = m_pHeld;
    m_pHeld = nullptr;
    if (held) owner->Send(held, false, false);
  }
  return buffer;
}

// ---- channel ------------------------------------------------------------------------------------

uint32_t CDma::CeilSize(uint32_t n) {
  uint32_t t = GetSourceTransferSize();
  return t ? (n + t - 1) / t * t : n;
}

uint32_t CDma::FloorSize(uint32_t n) {
  uint32_t t = GetSourceTransferSize();
  return t ? n / t * t : n;
}
