/*
 * Models two SPI peripherals byte by byte between a select and the end of a transfer, and decodes
 * the auxiliary output lines from the port pins. Attach and Detach act once however often they are
 * called, and the destructors detach too. The line decoders keep no state and sample the pins at
 * each call.
 */
#include "devices/mainboard/audio.h"

#include "board/ports.h"

namespace devices {

// ---- volume -------------------------------------------------------------------------------------

VolumeDevice::~VolumeDevice() { Detach(); }

void VolumeDevice::Attach() {
  if (m_bAttached) return;
  board::spi_attach(kAddress, this);
  m_bAttached = true;
}

void VolumeDevice::Detach() {
  if (!m_bAttached) return;
  board::spi_detach(this);
  m_bAttached = false;
}

// Bytes past the second are counted but not stored, so an overlong transfer reaches DataStrobe()
// with a count other than 2 and leaves the word alone.
uint8_t VolumeDevice::Exchange(uint8_t mosi) {
  if (m_nCount < 2) m_aBuf[m_nCount] = mosi;
  ++m_nCount;
  return 0xFF;
}

void VolumeDevice::DataStrobe() {
  // A word is taken only when exactly two bytes came.
  if (m_nCount == 2) {
    // High byte first: 0x12 then 0x34 gives 0x1234.
    m_nWord = uint16_t(m_aBuf[0] << 8 | m_aBuf[1]);
    ++m_nWrites;
  }
  m_nCount = 0;
}

// ---- test converter -----------------------------------------------------------------------------

TestConverter::TestConverter(uint8_t address) : m_nAddress(address) {
  // nominal supplies of the mainboard, 1 mV per count
  static constexpr uint16_t kNominal[8] = {3300, 2500, 1800, 2500, 2400, 2400, 1500, 2800};
  for (int i = 0; i < 8; ++i) m_aCounts[size_t(i)] = kNominal[i];
}

TestConverter::~TestConverter() { Detach(); }

void TestConverter::Attach() {
  if (m_bAttached) return;
  board::spi_attach(m_nAddress, this);
  m_bAttached = true;
}

void TestConverter::Detach() {
  if (!m_bAttached) return;
  board::spi_detach(this);
  m_bAttached = false;
}

uint8_t TestConverter::Exchange(uint8_t mosi) {
  // input select code of the part -> channel number
  static constexpr int kChannel[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  // Bit 7 marks a control byte at any point and restarts the result: 0x9E has code 1, so channel 2
  // is read.
  if (mosi & 0x80) {
    m_nChannel = kChannel[(mosi >> 4) & 7];
    m_nByte = 1;
    return 0;
  }
  // Twelve bits left-aligned in sixteen: 1800 (0x708) becomes 0x7080, sent as 0x70, then 0x80.
  uint16_t w = uint16_t((m_aCounts[size_t(m_nChannel)] & 0x0FFF) << 4);
  if (m_nByte == 1) {
    m_nByte = 2;
    return uint8_t(w >> 8);
  }
  if (m_nByte == 2) {
    m_nByte = 0;
    return uint8_t(w);
  }
  return 0;
}

// ---- auxiliary lines ----------------------------------------------------------------------------

namespace auxlines {

uint8_t ControlPort() {
  uint32_t d = board::port_pins(board::PortD), b = board::port_pins(board::PortB);
  static constexpr uint32_t kD[6] = {0x00080000, 0x00040000, 0x00000080, 0x00000040, 0x00000010, 0x00000008};
  uint8_t v = 0;
  for (int i = 0; i < 6; ++i)
    if (d & kD[i]) v |= uint8_t(1u << i);
  if (b & 0x00040000) v |= 0x40;
  if (b & 0x00020000) v |= 0x80;
  return v;
}

namespace {
// The mask moves down one pin as the weight doubles: with 0x08000000 and 0x02000000 set, Units()
// gives 1 + 4 = 5.
int Digit(uint32_t pins, uint32_t msbFirst) {
  // the line of weight 1 is the most significant bit of the four (PD4, PD8)
  int v = 0;
  for (int w = 0; w < 4; ++w)
    if (pins & (msbFirst >> w)) v |= 1 << w;
  return v;
}
}  // namespace

int Units() { return Digit(board::port_pins(board::PortD), 0x08000000); }
int Tens() { return Digit(board::port_pins(board::PortD), 0x00800000); }

}  // namespace auxlines

}  // namespace devices
