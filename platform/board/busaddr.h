// The 32-bit addresses under which the communication processor sees host buffers. A driver puts
// bus_addr(buffer) into a buffer descriptor; a model walking the descriptor gets the bytes back
// with host_ptr. Addresses live in 0x40000000..0x7FFFFFFF and keep the low four bits of the host
// pointer, so alignment checks and cache-line arithmetic see what the firmware expects.
#pragma once

#include <cstdint>

namespace hw {

inline constexpr uint32_t kBufWindow = 0x40000000u;
inline constexpr uint32_t kBufSlotSize = 0x01000000u;  // largest buffer: 16 MiB - 16

// Registers [p, p + len) (a registration covering it is reused) and returns its address.
uint32_t bus_addr(const void* p, uint32_t len);
// The host bytes behind [pa, pa + len), or null when no registration covers them.
uint8_t* host_ptr(uint32_t pa, uint32_t len);
// Forgets every registration (board reset).
void bus_addr_reset();

}  // namespace hw
