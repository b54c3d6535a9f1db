// The mainboard's temperature sensor as the mainboard reads it: four one-byte registers, each
// a signed temperature in degrees Celsius, selected by a pointer byte: 0x00 processor, 0x01 power
// supply, 0x30 FPGA, 0x31 board. A write sets the pointer; a read returns the selected byte.
// Stands at the board's sensor address 0x98 in place of the single-register part.
#pragma once

#include <cstdint>

#include "board/cpmi2c.h"

namespace devices {

class BoardTempSensor : public board::I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0x98;
  static constexpr uint8_t kPointers[4] = {0x00, 0x01, 0x30, 0x31};
  ~BoardTempSensor() override;
  void Attach();
  void Detach();
  // Temperature of a register by its pointer byte; other pointers are ignored.
  void Set(uint8_t pointer, int8_t degC);
  int8_t Get(uint8_t pointer) const;
  uint32_t Reads() const { return m_nReads; }
  // Fault switch: the sensor does not acknowledge its address.
  void SetSilent(bool on) { m_bSilent = on; }

  bool Start(uint8_t addrByte) override;
  bool Send(uint8_t b) override;
  uint8_t Recv() override;
  void Stop() override {}

 private:
  int Index(uint8_t pointer) const;
  bool m_bAttached = false, m_bSilent = false;
  uint8_t m_nPtr = 0;
  bool m_bFirst = true;
  int8_t m_aTemp[4] = {38, 41, 45, 33};
  uint32_t m_nReads = 0;
};

}  // namespace devices
