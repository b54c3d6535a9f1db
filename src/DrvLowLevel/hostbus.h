// The DSP host bus: the DSP's 8-bit host interface in the local-bus window at 0xA0100000, timed
// by user-programmable machine C of the memory controller. Up to eight host interfaces of eight
// byte registers each (base 0, 8, .., 56).
#pragma once

#include <cstdint>

#include "DrvLowLevel/bus8260.h"

class CHostBus : public CBus8260 {
 public:
  static constexpr long kErrAlreadyOpen = 0x1A0000;
  static constexpr long kErrNotOpen = 0x1A0001;

  static constexpr uint32_t kWindow = 0xA0100000u;
  static constexpr uint32_t kMemc = 0x10100;
  static constexpr uint32_t kMCMR = 0x10178;
  static constexpr uint32_t kMDR = 0x10188;
  static constexpr uint32_t kMCMR_WriteArray = 0x10000000;
  static constexpr uint32_t kResetLine = 0x00100000;  // PA11
  // Host-interface registers.
  static constexpr uint32_t kICR = 0, kCVR = 1, kISR = 2, kIVR = 3, kRXH = 5, kRXM = 6, kRXL = 7;
  static constexpr uint8_t kISR_RXDF = 0x01, kISR_TXDE = 0x02;
  // Whole UPM program loads before SetMode gives up.
  static constexpr int kUpmLoadTries = 3;

  CHostBus();
  ~CHostBus() override;

  long Read(long reg, unsigned char* buffer, long length) override;
  long Write(long reg, unsigned char* buffer, long length) override;
  long WriteRead(long address, unsigned char* transmit, long transmitLength,
                 unsigned char* receive, long receiveLength) override;
  long Open() override;
  long Close() override;
  long ReadByte(long reg, unsigned char* value) override;
  long WriteByte(long reg, unsigned char value) override;
  long SetIntMask(unsigned long mask) override;
  long GetIntMask(unsigned long* mask) override;
  long RegisterHandler(void (*handler)()) override;
  long Reset() override;
  long Init() override { return 0; }
  long Reset(long base) override;
  long SetBusClock(long) override { return 0; }
  // Loads a 64-word UPM program; 0, or 0x10000 when the machine's word counter never advances.
  virtual long SetMode(const unsigned long* program);

  unsigned char ReadHostbus(long reg);
  void WriteHostbus(long reg, unsigned char value);
  long DspReadRX(long base, unsigned long* value);
  long DspWriteTX(long base, unsigned long value);
  long DspReadRXDirect(long base, unsigned char* bytes);
  long DspReadRXDirectCont(long base, long count, unsigned char* bytes);
  long DspReadRXDirectContINT16(long base, long count, short* values);
  long DspReadRXDirectContINT24(long base, long count, long* values);

  static long m_bOpen;
  static uint32_t m_nTimeout;  // us
  static void (*m_IntHandler)();
  static const unsigned long m_cUPMBoot[64];

  long m_bIsOpen;
  uint32_t m_pMemc;

 protected:
  static uint32_t Base(long base) { return kWindow + (uint32_t(base) & ~7u); }
  // Polls ISR for `bit` for at most m_nTimeout.
  bool WaitIsr(uint32_t base, uint8_t bit);
  // Polls ISR for a received word a bounded number of times (the direct reads run unclocked).
  static bool PollRx(uint32_t base);
};
