// The one interface through which modules, the EEPROM accessor and the DSP driver reach the
// board's buses. Results: 0 success, 0x10000 a handshake did not complete in time, 0x10001 the
// bus does not offer the operation, else the bus's own family (I2C 0x4300kk, SPI 0x4400kk, host
// bus 0x1A00kk).
#pragma once

#include <cstdint>

enum BUS_TYPE : uint32_t {
  BUS_I2C = 0,
  BUS_SPI = 1,
  BUS_HOST = 2,
  BUS_NONE = 7,
};

class CBus {
 public:
  static constexpr long kOk = 0;
  static constexpr long kErrTimeout = 0x10000;
  static constexpr long kErrNotOffered = 0x10001;

  CBus() : m_BusId(BUS_NONE) {}
  virtual ~CBus() = default;

  virtual long Read(long address, unsigned char* buffer, long length) = 0;
  virtual long ReadWrite(long address, unsigned char* transmit, unsigned char* receive, long length);
  virtual long Write(long address, unsigned char* buffer, long length) = 0;
  virtual long WriteRead(long address, unsigned char* transmit, long transmitLength,
                         unsigned char* receive, long receiveLength) = 0;
  virtual long Open() = 0;
  virtual long Close() = 0;
  virtual long ReadByte(long address, unsigned char* value) = 0;
  virtual long WriteByte(long address, unsigned char value) = 0;
  virtual long SetIntMask(unsigned long mask);
  virtual long GetIntMask(unsigned long* mask);
  virtual long GetIntStatus(unsigned long* status);
  virtual long RegisterHandler(void (*handler)());
  virtual long Reset();
  virtual long Init();
  virtual long Reset(long unit);
  virtual long SetBusClock(long frequencyHz);

  BUS_TYPE GetBusId() const { return m_BusId; }
  void SetBusId(BUS_TYPE id) { m_BusId = id; }

 protected:
  BUS_TYPE m_BusId;
};
