#include "OSLayer/signal.h"

#include <cstddef>

namespace {
// The kernel reads a signal object's number where the class keeps it: right after the
// virtual-table pointer.
constexpr std::size_t kNumberOffset = sizeof(void*);
}  // namespace

void* CSignal::operator new(std::size_t size) { return os::alloc_object(size, kNumberOffset); }
void* CSignal::operator new[](std::size_t size) { return os::alloc_object(size, kNumberOffset); }

void CSignal::operator delete(void* p) {
  if (!p) return;
  os::restore(p);
  os::free_buf(p);
}

void CSignal::operator delete[](void* p) { CSignal::operator delete(p); }

bool CQueuedSignal::TakeUnit(os::Semaphore* sem, bool wait) {
  if (!sem) return true;
  if (wait) {
    os::wait_sem(sem);
    return true;
  }
  os::IntLock lock;
  if (os::get_sem(sem) <= 0) return false;
  os::wait_sem(sem);  // a free unit: does not block
  return true;
}

void* CQueuedSignal::operator new(std::size_t size, os::Semaphore* sem, bool wait) noexcept {
  os::NoUnwind noexceptFrame;  // a kill while waiting for the unit is carried out after the allocation
  if (!TakeUnit(sem, wait)) return nullptr;
  return CSignal::operator new(size);
}

CQueuedSignal* CQueuedSignal::AttachSemaphore(os::Semaphore* sem, bool wait) {
  if (!TakeUnit(sem, wait)) return nullptr;
  m_pSem = sem;
  return this;
}

void CQueuedSignal::Destroy() {
  os::NoUnwind inDestructor;
  if (m_pSem) {
    os::Semaphore* s = m_pSem;
    m_pSem = nullptr;
    os::signal_sem(s);
  }
}
