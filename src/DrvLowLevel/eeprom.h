// Reads and writes the module EEPROMs of the ten kinds the modules carry, through a bus object:
// addressing, page size, write protection and the end of a write cycle. Bytes only; what they
// mean belongs to the module data.
#pragma once

#include <cstdint>

#include "DrvLowLevel/bus.h"

class CEEProm {
 public:
  enum EEPromTypes : long {
    EEPROM_TYPE0 = 0,
    EEPROM_TYPE1 = 1,
    EEPROM_TYPE2 = 2,
    EEPROM_TYPE3 = 3,
    EEPROM_TYPE4 = 4,
    EEPROM_TYPE5 = 5,
    EEPROM_TYPE6 = 6,
    EEPROM_TYPE7 = 7,
    EEPROM_TYPE8 = 8,
    EEPROM_TYPE9 = 9,
    EEPROM_NONE = 10,  // a module without a usable EEPROM
  };
  static constexpr long kTypes = 10;
  static constexpr long kErrSpiBusy = 0x30000;
  // A type outside 0..9.
  static constexpr long kErrType = 0x30001;
  // Address or length outside the part (or a page write longer than a page).
  static constexpr long kErrRange = 0x30002;
  static constexpr uint32_t kWorkLen = 68;

  static const long c_nEEPromLen[kTypes];
  static const long c_nPageLen[kTypes];

  explicit CEEProm(CBus* bus) : m_pBus(bus) {}
  CEEProm() : m_pBus(nullptr) {}
  virtual ~CEEProm() = default;

  virtual long Read(long type, long device, long address, unsigned char* buffer, long length);
  virtual long Write(long type, long device, long address, unsigned char* buffer, long length);
  // Size of a type in bytes (0 for a type outside 0..9).
  virtual long GetMaxLen(long type);
  virtual long GetAbsMaxLen();

  void SetBus(CBus* bus) { m_pBus = bus; }
  CBus* GetBus() const { return m_pBus; }
  long PageWrite(long type, long device, long address, unsigned char* data, long length);

  CBus* m_pBus;
  alignas(4) unsigned char m_cWork[kWorkLen];

 private:
  // Slave address and word address of a byte of a one-address-byte part.
  static long Slave(long type, long device, long address);
  long IdleCycle(long device);
};
