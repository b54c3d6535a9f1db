#include "board/busaddr.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>

namespace hw {
namespace {

constexpr int kSlots = 64;  // 64 x 8 MiB = 0x40000000..0x5FFFFFFF
static_assert(kBufWindow + uint64_t(kSlots) * kBufSlotSize <= kMapWindow);

struct Slot {
  uintptr_t base = 0;  // host pointer with the low four bits cleared
  uint32_t len = 0;    // bytes from base
  uint64_t used = 0;   // when it was last registered or found (0: free)
};

// Mappings keep the page offset of the host pointer: a 512-byte aligned buffer is aligned on the
// bus too.
constexpr uint32_t kPage = 4096;

// A mapping: the pointer it was made for, its host bytes from base (page aligned), and the window
// bytes it takes from its key on (whole pages, at least len).
struct Mapping {
  const void* p;
  uintptr_t base;
  uint32_t len;
  uint32_t span;
};

std::mutex gLock;
std::array<Slot, kSlots> gSlots;
uint64_t gClock = 0;
std::map<uint32_t, Mapping> gMaps;   // by window address
uint32_t gNext = kMapWindow;         // where the search for room starts

// The mapping that holds pa, or end().
std::map<uint32_t, Mapping>::iterator MappingAt(uint32_t pa) {
  auto it = gMaps.upper_bound(pa);
  if (it == gMaps.begin()) return gMaps.end();
  --it;
  return pa - it->first < it->second.span ? it : gMaps.end();
}

// The first gap of span bytes from `from` on; 0 when there is none.
uint32_t FindRoom(uint32_t from, uint32_t span) {
  uint64_t at = from;
  auto it = gMaps.lower_bound(from);
  if (it != gMaps.begin()) {
    const auto prev = std::prev(it);
    at = std::max<uint64_t>(at, uint64_t(prev->first) + prev->second.span);
  }
  for (;; ++it) {
    const uint64_t end = it == gMaps.end() ? kMapWindowEnd : it->first;
    if (at + span <= end) return uint32_t(at);
    if (it == gMaps.end()) return 0;
    at = uint64_t(it->first) + it->second.span;
  }
}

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

uint32_t bus_map(const void* p, uint32_t len) {
  if (len > kLargestMapping) return 0;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t base = a & ~uintptr_t(kPage - 1);
  const uint32_t need = uint32_t(a - base) + (len ? len : 1);
  const uint32_t span = (need + kPage - 1) & ~(kPage - 1);
  std::lock_guard<std::mutex> g(gLock);
  // On from the last one, round the window once: an address comes back only after all the others.
  uint32_t at = FindRoom(gNext, span);
  if (at == 0) at = FindRoom(kMapWindow, span);
  if (at == 0) return 0;
  gMaps.emplace(at, Mapping{p, base, need, span});
  gNext = at + span == kMapWindowEnd ? kMapWindow : at + span;
  return at + uint32_t(a - base);
}

void bus_unmap(uint32_t pa, const void* p) {
  std::lock_guard<std::mutex> g(gLock);
  auto it = MappingAt(pa);
  if (it != gMaps.end() && it->second.p == p) gMaps.erase(it);
}

uint8_t* host_ptr(uint32_t pa, uint32_t len) {
  std::lock_guard<std::mutex> g(gLock);
  if (pa >= kMapWindow) {
    auto it = MappingAt(pa);
    if (it == gMaps.end()) return nullptr;
    const uint32_t off = pa - it->first;
    if (uint64_t(off) + len > it->second.len) return nullptr;
    return reinterpret_cast<uint8_t*>(it->second.base + off);
  }
  if (pa < kBufWindow || pa >= kBufWindow + kSlots * kBufSlotSize) return nullptr;
  uint32_t slot = (pa - kBufWindow) / kBufSlotSize;
  uint32_t off = (pa - kBufWindow) % kBufSlotSize;
  const Slot& s = gSlots[slot];
  if (!s.len || uint64_t(off) + len > s.len) return nullptr;
  return reinterpret_cast<uint8_t*>(s.base + off);
}

uint32_t bus_mappings() {
  std::lock_guard<std::mutex> g(gLock);
  return uint32_t(gMaps.size());
}

void bus_addr_reset() {
  std::lock_guard<std::mutex> g(gLock);
  gSlots.fill(Slot{});
  gClock = 0;
  gMaps.clear();
  gNext = kMapWindow;
}

}  // namespace hw
