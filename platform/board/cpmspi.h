// The communication processor's SPI controller and the board's SPI address decoding. Writing STR
// to SPCOM makes the model exchange the transmit descriptor's bytes with the receive buffer. In
// address mode (PD20 high) the bytes go to the board's address register, latched by the address
// strobe (PD21); in data mode they go to the device that the latched address, or a chip-select
// line on port B, selects. PD22 is the data strobe, PD23 (low) resets the devices.
#pragma once

#include <cstdint>

namespace board {

class Immr;

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual void Select() {}
  virtual void Deselect() {}
  // One byte each way, most significant bit first.
  virtual uint8_t Exchange(uint8_t mosi) = 0;
  virtual void DataStrobe() {}
  virtual void DeviceReset() {}
};

inline constexpr uint32_t kSPMODE = 0x11AA0, kSPIE = 0x11AA6, kSPIM = 0x11AAA, kSPCOM = 0x11AAD;
inline constexpr uint32_t kSpiBase = 0x89FC;

void cpm_spi_attach(Immr& r);
void cpm_spi_reset();

// A device selected while the latched address equals `address`.
void spi_attach(uint8_t address, SpiDevice* dev);
// A device selected while its active-low chip-select line on port B (`pbMask`) is low.
void spi_attach_cs(uint32_t pbMask, SpiDevice* dev);
void spi_detach(SpiDevice* dev);

void spi_set_silent(bool silent);
struct SpiStats {
  uint32_t transfers;      // STR commands served
  uint32_t addressCycles;  // address strobes
  uint32_t dataStrobes;
  uint32_t resets;         // reset pulses of PD23
  uint8_t latched;         // the latched address
  uint32_t lastClock;      // SPI clock of the last transfer, Hz
  uint16_t lastMode;       // SPMODE at the last transfer
};
SpiStats spi_stats();

}  // namespace board
