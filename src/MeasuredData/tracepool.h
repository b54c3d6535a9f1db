// Trace buffers travelling between processes inside signals. Each kind comes from a pool of 20:
// a counting semaphore bounds how many exist at a time, and a creator either waits for one or
// gets null. Destroy gives the unit back (once); deleting a signal that was not destroyed gives
// it back too, so a lost Destroy cannot drain the pool.
#pragma once

#include <cstdint>
#include <new>

#include "OSLayer/signal.h"
#include "MeasuredData/trace.h"

// One pool per signal kind: the kind's own static semaphore, created on first use.
template <typename TSignal>
class CTracePoolSignal : public CQueuedSignal {
 public:
  static constexpr int kPoolSize = 20;

  static TSignal* Create(bool wait) {
    os::Semaphore* sem = nullptr;
    {
      os::IntLock masked;
      if (m_pSemaphore == nullptr) m_pSemaphore = os::create_sem(kPoolSize);
      sem = m_pSemaphore;
    }
    void* p = CQueuedSignal::operator new(sizeof(TSignal), sem, wait);
    if (p == nullptr) return nullptr;
    TSignal* s = ::new (p) TSignal();
    s->m_pSem = sem;
    return s;
  }
  // Units of the pool not handed out.
  static int Available() {
    if (m_pSemaphore == nullptr) return kPoolSize;
    const int n = os::get_sem(m_pSemaphore);
    return n < 0 ? 0 : n;
  }
  // For a kernel that was restarted: the next Create makes a fresh pool.
  static void ResetPool() { m_pSemaphore = nullptr; }

 protected:
  CTracePoolSignal() = default;

 private:
  static inline os::Semaphore* m_pSemaphore = nullptr;
};

class CMITraces : public CTracePoolSignal<CMITraces> {
 public:
  static constexpr uint32_t kMDataBytes = 3200;
  static constexpr uint32_t kIDataBytes = 600;

  CMTrace m_MTrace;
  uint8_t m_aMData[kMDataBytes];
  CITrace m_ITrace;
  uint8_t m_aIData[kIDataBytes];

 private:
  friend class CTracePoolSignal<CMITraces>;
  CMITraces();
};

class CIFPanTraceSignal : public CTracePoolSignal<CIFPanTraceSignal> {
 public:
  static constexpr uint32_t kDataBytes = 4104;

  CIFPanTrace m_IFPanTrace;
  uint8_t m_aData[kDataBytes];

 private:
  friend class CTracePoolSignal<CIFPanTraceSignal>;
  CIFPanTraceSignal();
};
