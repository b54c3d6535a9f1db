// The timed wait of drivers and services: up to 100 us it spins on the time base, longer waits
// sleep on a private one-shot time-out, and before the time-out service runs the kernel delay.
#pragma once

#include <cstdint>

#include "OSLayer/timeout.h"

class CWait {
 public:
  static constexpr uint32_t kPrivateBase = 0x650B0000;

  CWait();
  ~CWait();
  void Start(uint32_t us);
  void Wait();

  CTimeout m_Timeout;
  uint32_t m_nHandle;
  uint32_t m_Sel[2];
  bool m_bBusyWait;
  bool m_bTimeService;
  uint32_t m_nDelay;  // microseconds

  static uint16_t m_nSigNoCounter;
};
