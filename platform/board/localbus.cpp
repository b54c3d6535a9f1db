/*
 * Splits each access to the host port window into bytes and hands every byte to the device in its
 * slot. The memory controller is asked first, byte by byte: when it takes the access, the device
 * sees nothing and a read gives 0xFF.
 */
#include "board/localbus.h"

#include <array>

#include "board/hw.h"
#include "board/memctl.h"

namespace board {
namespace {

class Window : public hw::Region {
 public:
  uint32_t read(uint32_t off, int width) override {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | read8(off + uint32_t(i));
    return v;
  }
  void write(uint32_t off, uint32_t value, int width) override {
    // The top byte goes to the lowest address: for width 4 the shifts are 24, 16, 8, 0.
    for (int i = 0; i < width; ++i) write8(off + uint32_t(i), uint8_t(value >> (8 * (width - 1 - i))));
  }
  std::array<LocalBusDevice*, 8> slots{};

 private:
  uint8_t read8(uint32_t off) {
    if (upmc_array_access()) return 0xFF;
    // Offset 19 is slot 2, register 3; offsets from 64 up have no slot.
    LocalBusDevice* d = off < 64 ? slots[off / 8] : nullptr;
    return d ? d->Read8(off % 8) : 0xFF;
  }
  void write8(uint32_t off, uint8_t v) {
    if (upmc_array_access()) return;
    LocalBusDevice* d = off < 64 ? slots[off / 8] : nullptr;
    if (d) d->Write8(off % 8, v);
  }
};

Window& W() {
  static Window w;
  return w;
}

}  // namespace

void localbus_attach_window() {
  W().slots.fill(nullptr);
  hw::map(kHostWindow, kHostWindowSize, &W());
}

void localbus_reset() { W().slots.fill(nullptr); }

void localbus_attach(int slot, LocalBusDevice* dev) {
  if (slot >= 0 && slot < 8) W().slots[size_t(slot)] = dev;
}

void localbus_detach(LocalBusDevice* dev) {
  for (auto& s : W().slots)
    if (s == dev) s = nullptr;
}

}  // namespace board
