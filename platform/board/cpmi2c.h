// The communication processor's I2C controller: registers, parameter RAM and buffer descriptors.
// Writing STR to I2COM makes the model walk the transmit descriptors from TBPTR (start and
// repeated start, address byte, data or read slots) against the devices on the bus; the
// descriptors are closed when the transfer's bus time has passed.
#pragma once

#include <cstdint>

namespace board {

class Immr;

// A device on the I2C bus, addressed by the 8-bit address byte (R/W in bit 0).
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // Start (or repeated start) addressed to this device; false leaves the address unacknowledged.
  virtual bool Start(uint8_t addrByte) = 0;
  // A byte from the master; false leaves it unacknowledged.
  virtual bool Send(uint8_t b) = 0;
  // A byte to the master.
  virtual uint8_t Recv() = 0;
  // Stop condition (also a repeated start that goes to another device).
  virtual void Stop() {}
};

inline constexpr uint32_t kI2MOD = 0x11860, kI2ADD = 0x11864, kI2BRG = 0x11868, kI2COM = 0x1186C,
                          kI2CER = 0x11870, kI2CMR = 0x11874;
inline constexpr uint32_t kI2cBase = 0x8AFC;

void cpm_i2c_attach(Immr& r);
void cpm_i2c_reset();

// Puts a device on the bus: it answers every address byte b with (b & 0xFE & ~foldMask) == addr.
void i2c_attach(uint8_t addr, uint8_t foldMask, I2cDevice* dev);
void i2c_detach(I2cDevice* dev);

// For tests: a controller that never finishes a transfer; counters of what happened on the bus.
void i2c_set_silent(bool silent);
struct I2cStats {
  uint32_t transfers;   // STR commands served
  uint32_t starts;      // start and repeated-start conditions
  uint32_t naks;        // unacknowledged address or data bytes
  uint32_t lastScl;     // SCL frequency of the last transfer, Hz
};
I2cStats i2c_stats();

}  // namespace board
