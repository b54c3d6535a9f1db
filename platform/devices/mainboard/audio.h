// The mainboard's SPI peripherals of the audio and monitoring path: the volume device at SPI
// address 40 (a 16-bit word, high byte first, taken at the end of the write) and the test
// converter at 42 (a control byte selects the channel, the next two bytes read its conversion,
// the reading left-aligned by four bits). Also the sixteen auxiliary output lines as the
// outside sees them on ports B and D.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "board/cpmspi.h"

namespace devices {

class VolumeDevice : public board::SpiDevice {
 public:
  static constexpr uint8_t kAddress = 40;
  ~VolumeDevice() override;
  void Attach();
  void Detach();
  void Select() override { m_nCount = 0; }
  uint8_t Exchange(uint8_t mosi) override;
  void DataStrobe() override;
  uint16_t Word() const { return m_nWord; }
  uint32_t Writes() const { return m_nWrites; }

 private:
  bool m_bAttached = false;
  uint8_t m_aBuf[2] = {};
  int m_nCount = 0;
  uint16_t m_nWord = 0;
  uint32_t m_nWrites = 0;
};

// An 8-channel converter of the MAX192 kind: control byte 1ccc111x (channel code ccc as the part
// numbers its inputs), then the result in the next two bytes.
class TestConverter : public board::SpiDevice {
 public:
  // Starts with the mainboard's nominal supplies (1 mV per count) or with the counts given.
  explicit TestConverter(uint8_t address = 42);
  TestConverter(uint8_t address, const std::array<uint16_t, 8>& counts)
      : m_nAddress(address), m_aCounts(counts) {}
  ~TestConverter() override;
  void Attach();
  void Detach();
  // The reading of a channel in converter counts (0..4095).
  void SetCounts(int ch, uint16_t v) {
    if (ch >= 0 && ch < 8) m_aCounts[std::size_t(ch)] = v;
  }
  void Select() override { m_nByte = 0; }
  uint8_t Exchange(uint8_t mosi) override;
  int LastChannel() const { return m_nChannel; }

 private:
  uint8_t m_nAddress;
  bool m_bAttached = false;
  std::array<uint16_t, 8> m_aCounts{};
  int m_nChannel = 0;
  int m_nByte = 0;
};

// The auxiliary outputs: four BCD digits (thousands and hundreds on the control port, tens and
// units on PD8..11 and PD4..7) and the eight control-port lines.
namespace auxlines {
uint8_t ControlPort();   // bit 0 PD12 .. bit 7 PB14
int Units();             // PD4 weight 1 .. PD7 weight 8
int Tens();              // PD8 weight 1 .. PD11 weight 8
}  // namespace auxlines

}  // namespace devices
