/*
 * Answers I2C transfers from four stored temperatures: the first byte sent after a start selects
 * the register, and the pointer outlasts the transfer, so a later read uses it.
 */
#include "devices/mainboard/boardtemp.h"

namespace devices {

BoardTempSensor::~BoardTempSensor() { Detach(); }

void BoardTempSensor::Attach() {
  if (m_bAttached) return;
  board::i2c_attach(kAddress, 0, this);
  m_bAttached = true;
}

void BoardTempSensor::Detach() {
  if (!m_bAttached) return;
  board::i2c_detach(this);
  m_bAttached = false;
}

int BoardTempSensor::Index(uint8_t pointer) const {
  for (int i = 0; i < 4; ++i)
    if (kPointers[i] == pointer) return i;
  return -1;
}

void BoardTempSensor::Set(uint8_t pointer, int8_t degC) {
  int i = Index(pointer);
  if (i >= 0) m_aTemp[i] = degC;
}

int8_t BoardTempSensor::Get(uint8_t pointer) const {
  int i = Index(pointer);
  return i >= 0 ? m_aTemp[i] : 0;
}

bool BoardTempSensor::Start(uint8_t) {
  m_bFirst = true;
  return !m_bSilent;
}

bool BoardTempSensor::Send(uint8_t b) {
  // Later bytes of the same transfer are acknowledged and dropped.
  if (m_bFirst) m_nPtr = b;
  m_bFirst = false;
  return true;   // the registers are read only
}

uint8_t BoardTempSensor::Recv() {
  ++m_nReads;
  int i = Index(m_nPtr);
  // Two's complement: -5 reads as 0xFB; an unknown pointer reads 0xFF.
  return i >= 0 ? uint8_t(m_aTemp[i]) : 0xFF;
}

}  // namespace devices
