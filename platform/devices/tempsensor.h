// The board's I2C temperature sensor (address 0x98): pointer register, then temperature (0, two
// bytes, two's complement in 1/256 degC with nine significant bits), configuration (1, one
// byte), hysteresis (2) and over-temperature limit (3), two bytes each, most significant first.
#pragma once

#include <cstdint>

#include "board/cpmi2c.h"

namespace devices {

class TempSensor : public board::I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0x98;
  explicit TempSensor(uint8_t address = kAddress);
  ~TempSensor() override;
  void Attach();
  void Detach();
  // Temperature in tenths of a degree Celsius; the register keeps half degrees.
  void SetTenths(int32_t tenths);
  uint16_t TempReg() const { return m_nTemp; }
  uint8_t Config() const { return m_nConfig; }

  bool Start(uint8_t addrByte) override;
  bool Send(uint8_t b) override;
  uint8_t Recv() override;
  void Stop() override;

 private:
  uint16_t* Reg16(uint8_t ptr);
  uint8_t m_nAddress;
  bool m_bAttached = false;
  uint8_t m_nPtr = 0;
  int m_nPhase = 0;  // bytes in this write, or bytes in this read
  uint16_t m_nTemp = 0x1900;  // 25 degC
  uint8_t m_nConfig = 0;
  uint16_t m_nHyst = 0x4B00;  // 75 degC
  uint16_t m_nOs = 0x5000;    // 80 degC
};

}  // namespace devices
