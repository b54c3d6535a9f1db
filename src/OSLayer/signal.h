// Messages between active objects. A signal object is itself a kernel signal buffer: it is
// created with new, travels between processes without copying and may be deleted by any process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/os.h"

using SIGNAL_ROOT_TYPE = uint32_t;
using Boolean = bool;

// A raw kernel signal (TCP/IP stack, drivers). Read its number with SigNoOf, never from memory:
// a C++ signal object keeps its number after the virtual-table pointer.
struct OSSIGNAL {
  uint32_t sigNo;
};

inline uint32_t SigNoOf(const void* sig) { return os::signo(sig); }

// Handle byte of the timed wait's private numbers; never registered, never routed.
inline constexpr uint32_t kPrivateHandle = 0x65;

class CSignal {
 public:
  explicit CSignal(SIGNAL_ROOT_TYPE root = 0) : m_nSigNo(root & 0xFFFFFF), m_nReply(0) {}
  virtual ~CSignal() = default;

  static void* operator new(std::size_t size);
  static void* operator new[](std::size_t size);
  static void operator delete(void* p);
  static void operator delete[](void* p);

  SIGNAL_ROOT_TYPE GetSigNoRoot() const { return m_nSigNo & 0xFFFFFF; }
  uint32_t GetHandle() const { return m_nSigNo >> 24; }

  uint32_t m_nSigNo;  // bits 24..31 handle of the receiving handler, bits 0..23 root
  uint32_t m_nReply;  // 1: the sender waits for this object to come back
};

// A raw kernel signal as the routing loop offers it to Dispatchers: handle 0, the raw number's
// root, and the raw buffer, which a Dispatcher that takes the signal over must keep or free.
class CRawSignal : public CSignal {
 public:
  explicit CRawSignal(void* raw) : CSignal(0), m_pRaw(raw) { m_nSigNo = os::signo(raw); }
  void* m_pRaw;
};

// A signal that holds one unit of a counting semaphore while it exists, so a semaphore bounds
// how many of them are alive at a time.
class CQueuedSignal : public CSignal {
 public:
  explicit CQueuedSignal(SIGNAL_ROOT_TYPE root = 0, os::Semaphore* sem = nullptr)
      : CSignal(root), m_pSem(sem) {}
  ~CQueuedSignal() override { Destroy(); }

  using CSignal::operator new;
  // Allocates only when the semaphore has a free unit (or waits for one); null otherwise.
  static void* operator new(std::size_t size, os::Semaphore* sem, bool wait) noexcept;
  static void operator delete(void* p) { CSignal::operator delete(p); }
  static void operator delete(void* p, os::Semaphore*, bool) { CSignal::operator delete(p); }

  CQueuedSignal* AttachSemaphore(os::Semaphore* sem, bool wait);
  void Destroy();

  os::Semaphore* m_pSem;

 private:
  static bool TakeUnit(os::Semaphore* sem, bool wait);
};
