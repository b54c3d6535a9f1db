// The 32-bit addresses under which the communication processor sees host buffers. A driver puts
// the bus address of a buffer into a buffer descriptor; a model walking the descriptor gets the
// bytes back with host_ptr. Addresses live in 0x40000000..0x7FFFFFFF and keep the low bits of the
// host pointer (four, a mapping twelve), so alignment checks and cache-line arithmetic see what
// the firmware expects.
//
// Two kinds of address, as the board's memory has them:
// - bus_map: the buffer's own address from bus_map to bus_unmap, whatever is registered
//   meanwhile. A buffer that waits on a descriptor for an unknown time (a DMA ring's) takes one:
//   its descriptor reaches that buffer and no other, and after bus_unmap nothing at all.
// - bus_addr: a passing registration for a transfer that is set up and run at once; when all 64
//   are taken the least recently used one goes to the next buffer.
#pragma once

#include <cstdint>

namespace hw {

inline constexpr uint32_t kBufWindow = 0x40000000u;
inline constexpr uint32_t kBufSlotSize = 0x00800000u;  // largest passing registration: 8 MiB - 16
inline constexpr uint32_t kMapWindow = 0x60000000u, kMapWindowEnd = 0x80000000u;
inline constexpr uint32_t kLargestMapping = 0x01000000u - 16;

// Registers [p, p + len) (a registration covering it is reused) and returns its address.
uint32_t bus_addr(const void* p, uint32_t len);
// Gives [p, p + len) an address of its own until bus_unmap; 0 when the window has no room or len
// is larger than kLargestMapping. A freed address is handed out again only after the rest of the
// window, so a stale descriptor finds no memory rather than another buffer.
uint32_t bus_map(const void* p, uint32_t len);
// Ends the mapping at pa if it still maps p (a board reset may have ended it already).
void bus_unmap(uint32_t pa, const void* p);
// The host bytes behind [pa, pa + len), or null when no registration or mapping covers them.
uint8_t* host_ptr(uint32_t pa, uint32_t len);
// Mappings that live now.
uint32_t bus_mappings();
// Forgets every registration and mapping (board reset).
void bus_addr_reset();

}  // namespace hw
