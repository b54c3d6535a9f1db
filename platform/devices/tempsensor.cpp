/*
 * Emulates a pointer-addressed temperature sensor on the I2C bus. The first byte of a write sets
 * m_nPtr; later bytes and reads step through the selected register by m_nPhase, which Start and
 * Stop clear while the pointer persists.
 */
#include "devices/tempsensor.h"

namespace devices {

TempSensor::TempSensor(uint8_t address) : m_nAddress(address) {}

TempSensor::~TempSensor() { Detach(); }

void TempSensor::Attach() {
  board::i2c_attach(m_nAddress, 0, this);
  m_bAttached = true;
}

void TempSensor::Detach() {
  if (m_bAttached) board::i2c_detach(this);
  m_bAttached = false;
}

void TempSensor::SetTenths(int32_t tenths) {
  // Nearest half degree, away from zero on a tie.
  int32_t halves = tenths >= 0 ? (tenths + 2) / 5 : -((-tenths + 2) / 5);
  if (halves > 250) halves = 250;    // +125 degC
  if (halves < -110) halves = -110;  // -55 degC
  // A half degree is 128 counts of 1/256 degC: 250 tenths give 50 halves and 0x1900.
  m_nTemp = uint16_t(int16_t(halves * 128)) & 0xFF80;
}

// Null for pointer 1, the one-byte configuration, so Send and Recv handle that pointer before
// dereferencing.
uint16_t* TempSensor::Reg16(uint8_t ptr) {
  switch (ptr & 3) {
    case 0: return &m_nTemp;
    case 2: return &m_nHyst;
    case 3: return &m_nOs;
    default: return nullptr;
  }
}

bool TempSensor::Start(uint8_t addrByte) {
  m_nPhase = 0;
  return true;
}

bool TempSensor::Send(uint8_t b) {
  int idx = m_nPhase++;
  if (idx == 0) {
    m_nPtr = uint8_t(b & 3);
    return true;
  }
  if ((m_nPtr & 3) == 1) {
    if (idx == 1) m_nConfig = uint8_t(b & 0x1F);
    return true;
  }
  if ((m_nPtr & 3) == 0) return true;  // read-only
  uint16_t* r = Reg16(m_nPtr);
  if (idx == 1) *r = uint16_t((*r & 0x00FF) | (b << 8));
  else if (idx == 2) *r = uint16_t((*r & 0xFF00) | (b & 0x80));
  return true;
}

uint8_t TempSensor::Recv() {
  int idx = m_nPhase++;
  if ((m_nPtr & 3) == 1) return m_nConfig;
  uint16_t v = *Reg16(m_nPtr);
  // Reads past the second byte repeat high and low byte in turn.
  return (idx & 1) ? uint8_t(v) : uint8_t(v >> 8);
}

void TempSensor::Stop() { m_nPhase = 0; }

}  // namespace devices
