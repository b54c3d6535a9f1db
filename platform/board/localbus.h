// The local-bus window of the DSP host port at 0xA0100000: eight slots of eight byte registers.
// The port is eight bits wide, so wider accesses become byte accesses in address order. While the
// memory controller's machine is in an array mode, accesses go to the machine instead.
#pragma once

#include <cstdint>

namespace board {

inline constexpr uint32_t kHostWindow = 0xA0100000u;
inline constexpr uint32_t kHostWindowSize = 0x1000;

class LocalBusDevice {
 public:
  virtual ~LocalBusDevice() = default;
  virtual uint8_t Read8(uint32_t reg) = 0;
  virtual void Write8(uint32_t reg, uint8_t v) = 0;
};

void localbus_attach_window();
void localbus_reset();
// Slot 0..7 (base = 8 x slot). Empty slots read 0xFF.
void localbus_attach(int slot, LocalBusDevice* dev);
void localbus_detach(LocalBusDevice* dev);

}  // namespace board
