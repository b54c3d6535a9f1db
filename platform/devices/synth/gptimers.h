// The processor's general-purpose timers 1 to 4 as the sweep timer uses them: a tick timer
// clocked internally toggles its output every (reference + 1) bus clocks, and a cascaded pair
// counts those pulses at its input pin; when the pair reaches its 32-bit reference it sets the
// reference event of its upper timer and raises that timer's interrupt. Two board wirings: tick
// timer 1 into pair 3/4 (interrupt of timer 4, SIMR_L 0x2, vector 15) and tick timer 3 into pair
// 1/2 (timer 2, SIMR_L 0x8, vector 13).
#pragma once

#include <cstdint>

namespace devices {

class GpTimers {
 public:
  static constexpr uint32_t kTGCR1 = 0x10D80, kTGCR2 = 0x10D84;
  static constexpr uint32_t kTMR[4] = {0x10D90, 0x10D92, 0x10DA0, 0x10DA2};
  static constexpr uint32_t kTRR[4] = {0x10D94, 0x10D96, 0x10DA4, 0x10DA6};
  static constexpr uint32_t kTCN[4] = {0x10D9C, 0x10D9E, 0x10DAC, 0x10DAE};
  static constexpr uint32_t kTER[4] = {0x10DB0, 0x10DB2, 0x10DB4, 0x10DB6};
  static constexpr uint32_t kVectorTimer4 = 15, kVectorTimer2 = 13;
  static constexpr uint32_t kSimrTimer4 = 0x2, kSimrTimer2 = 0x8;

  // Hooks the timer registers of the board's register block (after board::init).
  void Attach();
  void Detach();
  // Pulses counted by the pairs so far and completions signalled.
  uint32_t Fired() const { return m_nFired; }
  uint64_t LastCount() const { return m_nLastCount; }
  uint64_t LastPeriodTb() const { return m_nLastPeriod; }
  // A timer that never completes (a broken board): the pairs count but never reach.
  void SetStuck(bool on) { m_bStuck = on; }

 private:
  void Evaluate();
  void Fire(int pair);
  uint64_t m_aEvent[2] = {0, 0};
  uint32_t m_nFired = 0;
  uint64_t m_nLastCount = 0;
  uint64_t m_nLastPeriod = 0;
  bool m_bStuck = false;
  bool m_bAttached = false;
};

}  // namespace devices
