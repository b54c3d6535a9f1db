// What every bus of the communication processor shares: the internal register block, the
// parallel ports, the CPM and baud-rate-generator clocks and the CPM command handshake.
#pragma once

#include <cstdint>

#include "DrvLowLevel/bus.h"

class CBus8260 : public CBus {
 public:
  static constexpr uint32_t immr = 0xF0000000u;

  // Offsets in the internal register block.
  static constexpr uint32_t kCPCR = 0x119C0;
  static constexpr uint32_t kCPCR_FLG = 0x00010000;
  static constexpr uint32_t kPortBase = 0x10D00;
  // Port register offsets inside one port block; ports are 0x20 apart (A, B, C, D).
  static constexpr uint32_t kPDIR = 0x00, kPPAR = 0x04, kPSOR = 0x08, kPODR = 0x0C, kPDAT = 0x10;
  static constexpr uint32_t kPortA = 0x00, kPortB = 0x20, kPortC = 0x40, kPortD = 0x60;
  // Longest a CPM command may keep FLG set.
  static constexpr uint32_t kCpmTimeoutUs = 100000;

  CBus8260();
  ~CBus8260() override = default;

  virtual uint32_t GetDPRBase();
  // 0, or 0x10000 when the CPM never lets go of FLG.
  virtual long CPMSetCmd(uint32_t command);

  // Port register address: port kPortA..kPortD, register kPDIR..kPDAT.
  static uint32_t PortReg(uint32_t port, uint32_t reg) { return m_pIORegs + port + reg; }

  static uint32_t m_pIORegs;
  static uint32_t m_pCPLDP1;
  static int32_t m_nCpmclk;  // Hz
  static int32_t m_nSysclk;  // baud-rate-generator clock, Hz

 protected:
  // Buffers the CPM reads or writes are flushed from the data cache around a transfer.
  static void FlushDCache(const void* p, long length);
  // The 32-bit address under which the CPM sees a buffer of ours.
  static uint32_t BufAddr(const void* p, long length);
  // Busy-waits on the time base.
  static void BusyWaitUs(uint32_t us);
};
