// Address decoding of the simulated board.
#include "board/hw.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/os.h"

namespace hw {
namespace {

struct Window {
  uint32_t base;
  uint32_t size;
  Region* r;
};

// Guards gMap only. decode() releases it before the region is called, so a device model may map or
// unmap windows from its own read or write.
std::mutex gMapLock;
std::vector<Window> gMap;

// Finds the window of an access; the newest mapping wins. Unmapped addresses read as all ones
// and swallow writes, like an empty bus.
Region* decode(uint32_t pa, uint32_t& off) {
  std::lock_guard<std::mutex> g(gMapLock);
  for (auto it = gMap.rbegin(); it != gMap.rend(); ++it) {
    // Comparing the distance from the base avoids computing base + size, which wraps to 0 for a
    // window of 0x10000 at 0xFFFF0000.
    if (pa >= it->base && pa - it->base < it->size) {
      off = pa - it->base;
      return it->r;
    }
  }
  return nullptr;
}

uint32_t read(uint32_t pa, int width) {
  os::hw_poll();
  uint32_t off = 0;
  Region* r = decode(pa, off);
  if (!r) return width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
  return r->read(off, width);
}

void write(uint32_t pa, uint32_t v, int width) {
  os::hw_write();
  uint32_t off = 0;
  if (Region* r = decode(pa, off)) r->write(off, v, width);
}

}  // namespace

uint8_t rd8(uint32_t pa) { return uint8_t(read(pa, 1)); }
uint16_t rd16(uint32_t pa) { return uint16_t(read(pa, 2)); }
uint32_t rd32(uint32_t pa) { return read(pa, 4); }
void wr8(uint32_t pa, uint8_t v) { write(pa, v, 1); }
void wr16(uint32_t pa, uint16_t v) { write(pa, v, 2); }
void wr32(uint32_t pa, uint32_t v) { write(pa, v, 4); }

void map(uint32_t base, uint32_t size, Region* r) {
  std::lock_guard<std::mutex> g(gMapLock);
  // Only the pointer is kept, so the region must outlive its mapping.
  gMap.push_back({base, size, r});
}

void unmap(Region* r) {
  std::lock_guard<std::mutex> g(gMapLock);
  // One region may answer several windows; all of them go.
  std::erase_if(gMap, [r](const Window& w) { return w.r == r; });
}

void unmap_all() {
  std::lock_guard<std::mutex> g(gMapLock);
  gMap.clear();
}

// The trailing parentheses zero the buffer, so fresh memory reads as 0.
Memory::Memory(uint32_t size) : m_data(new uint8_t[size]()), m_size(size) {}

uint32_t Memory::read(uint32_t off, int width) {
  // An access that straddles the end fails whole: with 16 bytes, a 4-byte read at 14 gives all
  // ones. The shift trims them to the width, so 2 bytes give 0xFFFF.
  if (off + uint32_t(width) > m_size) return 0xFFFFFFFFu >> (32 - 8 * width);
  const uint8_t* p = m_data.get() + off;
  switch (width) {
    case 1: return p[0];
    case 2: return be16(p);
    default: return be32(p);
  }
}

void Memory::write(uint32_t off, uint32_t v, int width) {
  if (off + uint32_t(width) > m_size) return;
  uint8_t* p = m_data.get() + off;
  switch (width) {
    case 1: p[0] = uint8_t(v); break;
    case 2: put_be16(p, uint16_t(v)); break;
    default: put_be32(p, v); break;
  }
}

}  // namespace hw
