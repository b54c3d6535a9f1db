// The communication processor's I2C controller as the only master on the board's I2C bus:
// whole-message read, write and write-then-read with a repeated start, polled with a time-out.
#pragma once

#include <cstdint>

#include "DrvLowLevel/bus8260.h"

class CI2c8260 : public CBus8260 {
 public:
  static constexpr long kErrNak = 0x430000;
  static constexpr long kErrCollision = 0x430001;
  static constexpr long kErrOverrun = 0x430002;
  static constexpr long kErrAlreadyOpen = 0x430003;
  static constexpr long kErrNotOpen = 0x430004;
  static constexpr long kErrClock = 0x430005;
  static constexpr long kErrLength = 0x430006;
  static constexpr long kErrOddBuffer = 0x430007;

  // Dual-port RAM offsets.
  static constexpr uint32_t kRxBD = 0x0B00;
  static constexpr uint32_t kTxBD0 = 0x0B08;
  static constexpr uint32_t kPram = 0x3800;
  static constexpr uint32_t kI2cBasePtr = 0x8AFC;
  // Registers (8 bits each).
  static constexpr uint32_t kI2MOD = 0x11860, kI2ADD = 0x11864, kI2BRG = 0x11868,
                            kI2COM = 0x1186C, kI2CER = 0x11870;
  // BD status bits.
  static constexpr uint16_t kBD_R = 0x8000, kBD_E = 0x8000, kBD_W = 0x2000, kBD_L = 0x0800,
                            kBD_S = 0x0400, kBD_NAK = 0x0004, kBD_UN = 0x0002, kBD_CL = 0x0001,
                            kBD_OV = 0x0002;
  static constexpr uint16_t kMRBLR = 8192;

  CI2c8260();
  ~CI2c8260() override;

  long Read(long address, unsigned char* buffer, long length) override;
  long Write(long address, unsigned char* buffer, long length) override;
  long WriteRead(long address, unsigned char* transmit, long transmitLength,
                 unsigned char* receive, long receiveLength) override;
  long Open() override;
  long Close() override;
  long ReadByte(long address, unsigned char* value) override;
  long WriteByte(long address, unsigned char value) override;
  using CBus::Reset;
  long Reset() override { return 0; }
  long Init() override { return 0; }
  long SetBusClock(long frequencyHz) override;
  virtual void ConfigurePortPins();

  long CheckTxStatus(long status);
  long CheckRxStatus(long status);

  static long m_bOpen;
  static uint32_t m_nTimeout;  // us, completion time-out of a transfer

  long m_bIsOpen;
  uint32_t m_pRxBD;
  uint32_t m_pTxBD[3];
  unsigned char m_cAddr[2];  // [0] write address, [1] read address: the CPM sends them from here
  uint32_t m_pPram;
  long m_nClock;
  uint32_t m_pRegs;
  uint8_t m_nRxFC;
  uint8_t m_nTxFC;

 private:
  void SetBD(uint32_t bd, uint16_t status, uint16_t length, const void* buf, long bufLength);
  // Waits until every BD of the list has `bit` clear; false on time-out.
  bool WaitBDs(const uint32_t* bds, int n, uint16_t bit);
};
