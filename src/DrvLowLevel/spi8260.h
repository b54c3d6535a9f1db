// The communication processor's SPI controller as master of the board's SPI bus. Devices are
// selected by an address cycle: the address byte is shifted out in address mode and latched with
// the address strobe; data follow in data mode, optionally closed by the data strobe.
#pragma once

#include <cstdint>

#include "DrvLowLevel/bus8260.h"

class CSPI8260 : public CBus8260 {
 public:
  static constexpr long kErrAlreadyOpen = 0x440000;
  static constexpr long kErrNotOpen = 0x440001;
  static constexpr long kErrClock = 0x440002;
  static constexpr long kErrOddBuffer = 0x440003;

  static constexpr uint32_t kRxBD = 0x0C00;
  static constexpr uint32_t kTxBD = 0x0C08;
  static constexpr uint32_t kPram = 0x3900;
  static constexpr uint32_t kSpiBasePtr = 0x89FC;
  static constexpr uint32_t kSPMODE = 0x11AA0;  // 16 bits
  static constexpr uint32_t kSPIE = 0x11AA6;    // 8 bits
  static constexpr uint32_t kSPCOM = 0x11AAD;   // 8 bits
  static constexpr uint16_t kMode_CI = 0x2000, kMode_CP = 0x1000, kMode_DIV16 = 0x0800,
                            kMode_REV = 0x0400, kMode_MS = 0x0200, kMode_EN = 0x0100,
                            kMode_LEN = 0x00F0, kMode_PM = 0x000F;
  // Port D lines.
  static constexpr uint32_t kPinsSpi = 0xF000, kPinMode = 0x0800, kPinAStrobe = 0x0400,
                            kPinDStrobe = 0x0200, kPinReset = 0x0100;
  static constexpr uint32_t kScratchLen = 16384;  // also MRBLR

  CSPI8260();
  ~CSPI8260() override;

  long Read(long address, unsigned char* buffer, long length) override;
  long ReadWrite(long address, unsigned char* transmit, unsigned char* receive, long length) override;
  long Write(long address, unsigned char* buffer, long length) override;
  long WriteRead(long address, unsigned char* transmit, long transmitLength,
                 unsigned char* receive, long receiveLength) override;
  long Open() override;
  long Close() override;
  long ReadByte(long address, unsigned char* value) override;
  long WriteByte(long address, unsigned char value) override;
  using CBus::Reset;
  long Reset() override;
  long Init() override { return 0; }
  long SetBusClock(long frequencyHz) override;

  virtual void InitSPICtrlLines();
  virtual void SetAMode();
  virtual void SetDMode();
  virtual void SendStrobe();
  // The transfer steps return 0, or 0x10000 when the controller never completes.
  virtual long SendAddress(unsigned short address);
  virtual long SendData(unsigned char* buffer, unsigned long length, bool bStrobe);
  virtual long ReadData(unsigned char* receive, unsigned long length, unsigned char* transmit);

  // Waits until the receive BD is no longer empty; false when the controller never completes.
  bool WaitSPI(unsigned long length);

  static long m_bOpen;

  long m_bIsOpen;
  unsigned char m_cLastAddr;
  bool m_bAddrValid;  // false after a failed address cycle: the next one runs again
  long m_nClock;
  uint32_t m_pRegs;
  uint32_t m_pPram;
  uint8_t m_nRxFC;
  uint8_t m_nTxFC;
  uint32_t m_pRxBD;
  uint32_t m_pTxBD;
  alignas(16) unsigned char m_cScratch[kScratchLen];

 protected:
  // One CPM transfer of at most kScratchLen bytes.
  long Transfer(const unsigned char* tx, unsigned char* rx, unsigned long length);
  // Sets the clock-mode bits with the controller disabled during the change.
  void SetClockMode(uint16_t bits, bool on);
};
