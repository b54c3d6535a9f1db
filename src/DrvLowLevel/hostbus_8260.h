// The host bus with the DSP's host interrupt on external interrupt IRQ5, served by the interrupt
// process "HostbusInt".
#pragma once

#include "DrvLowLevel/hostbus.h"
#include "kernel/os.h"

class CHostBus8260 : public CHostBus {
 public:
  static constexpr uint32_t kSIPNR_H = 0x10C08;
  static constexpr uint32_t kSIEXR = 0x10C24;
  static constexpr uint32_t kVector = 23;
  static constexpr uint32_t kLevel = 13;

  CHostBus8260() = default;
  ~CHostBus8260() override;

  long Open() override;
  long Close() override;
  long SetIntMask(unsigned long mask) override;
  long GetIntMask(unsigned long* mask) override;
  using CHostBus::Reset;
  long Reset(long base) override;

  static void EnableInterrupt(bool on);
  static void HostIntHandler();

  static unsigned long m_nMask;
  static uint32_t m_nIRQ;
  static os::Pid m_nIntProc;
};
