// The frequency scan: steps the receiver from start to stop on a fixed grid, upward or downward,
// over the suppressed ranges, for a number of passes or endlessly. Measuring, squelch, dwell and
// output are the scan engine's.
#pragma once

#include <cstdint>

#include "RxLayer/scan.h"

class CFScan : public CScan {
 public:
  static constexpr uint64_t kInitialHz = 100000;

  long PerformFirstStep() override;
  long PerformNextStep() override;
  void SetNewStep() override;
  long CheckForNextStep() override;

  uint64_t GetCurrent() const { return m_ullCurrent; }
  uint64_t GetStart() const { return m_ullStart; }
  uint64_t GetStop() const { return m_ullStop; }
  uint64_t GetStep() const { return m_ullStep; }

 protected:
  // Cycle count, range and direction from the database; false for a range that holds no grid
  // point (inverted or without a step), which is never scanned.
  bool SetupRange();
  // Dwell, no-signal time and squelch from the database.
  void SetupTimes();
  void InitFirstStep();
  // The next frequency outside the suppressed ranges (the present one too when inclusive), 0
  // when the pass has none left.
  uint64_t NextFree(bool bInclusive, uint64_t f) const;
  int32_t ChannelOf(uint64_t f) const { return int32_t((f - m_ullStart) / m_ullStep); }
  uint64_t Limit() const { return m_nDirection != 0 ? m_ullStop : m_ullStart; }

  uint64_t m_ullCurrent = kInitialHz;
  uint64_t m_ullStart = kInitialHz;
  uint64_t m_ullStop = kInitialHz;
  uint64_t m_ullStep = kInitialHz;
};
