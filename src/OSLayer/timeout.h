// The processor's 64-bit time base as the system's fine clock, and one time-out for busy waits.
#pragma once

#include <cstdint>

class CTimeout {
 public:
  static void SetTimebase(uint32_t ticksPerSecond);
  static uint64_t GetTime();
  // Microseconds from time-base ticks (32.32 fixed point factor). The product takes 96 bits:
  // in 64 it wrapped once the ticks stood for 2^32 us, 71.6 minutes at any clock.
  static uint64_t TicksToUs(uint64_t ticks) { return uint64_t((unsigned __int128)ticks * m_nTimebase >> 32); }

  CTimeout() : m_nTimeout(0), m_nStart(0) {}
  void SetTimeout(uint32_t us);
  void Start() { m_nStart = GetTime(); }
  bool Expired() const;

  static uint64_t m_nTimebaseFreq;
  static uint64_t m_nTimebase;  // microseconds per tick, 32.32
  static uint64_t m_nFreqbase;  // ticks per microsecond, 32.32

  uint32_t m_nTimeout;  // ticks
  uint64_t m_nStart;
};
