#include "board/busaddr.h"

#include <array>
#include <mutex>

namespace hw {
namespace {

constexpr int kSlots = 64;  // 64 x 16 MiB = 0x40000000..0x7FFFFFFF

struct Slot {
  uintptr_t base = 0;  // host pointer with the low four bits cleared
  uint32_t len = 0;    // bytes from base
  uint64_t used = 0;   // when it was last registered or found (0: free)
};

std::mutex gLock;
std::array<Slot, kSlots> gSlots;
uint64_t gClock = 0;

}  // namespace

uint32_t bus_addr(const void* p, uint32_t len) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  uintptr_t base = a & ~uintptr_t(0xF);
  uint64_t need = uint64_t(a - base) + (len ? len : 1);
  if (need > kBufSlotSize) need = kBufSlotSize;
  std::lock_guard<std::mutex> g(gLock);
  int slot = -1;
  for (int i = 0; i < kSlots; ++i)
    if (gSlots[i].len && gSlots[i].base == base) { slot = i; break; }
  if (slot < 0) {
    // The least recently used registration goes, so the buffers of the transfer being set up
    // (all found or registered just now) stay valid.
    slot = 0;
    for (int i = 1; i < kSlots; ++i)
      if (gSlots[i].used < gSlots[slot].used) slot = i;
    gSlots[slot].base = base;
    gSlots[slot].len = 0;
  }
  gSlots[slot].used = ++gClock;
  if (gSlots[slot].len < need) gSlots[slot].len = uint32_t(need);
  return kBufWindow + uint32_t(slot) * kBufSlotSize + uint32_t(a - base);
}

uint8_t* host_ptr(uint32_t pa, uint32_t len) {
  if (pa < kBufWindow || pa >= kBufWindow + kSlots * kBufSlotSize) return nullptr;
  uint32_t slot = (pa - kBufWindow) / kBufSlotSize;
  uint32_t off = (pa - kBufWindow) % kBufSlotSize;
  std::lock_guard<std::mutex> g(gLock);
  const Slot& s = gSlots[slot];
  if (!s.len || uint64_t(off) + len > s.len) return nullptr;
  return reinterpret_cast<uint8_t*>(s.base + off);
}

void bus_addr_reset() {
  std::lock_guard<std::mutex> g(gLock);
  gSlots.fill(Slot{});
  gClock = 0;
}

}  // namespace hw
