// The memory scan: steps through the scannable memory channels (occupied and selected), upward
// or downward, and tunes the receiver to each channel's settings before the measurement.
#pragma once

#include <cstdint>

#include "RxLayer/rxmempacked.h"
#include "RxLayer/scan.h"

class CMScan : public CScan {
 public:
  static constexpr int32_t kChannels = 10000;

  CMScan() : m_MemPacked(nullptr, nullptr) {}

  long PerformFirstStep() override;
  long PerformNextStep() override;
  void SetNewStep() override;
  long CheckForNextStep() override;
  long SignalGreaterThreshold(long lLevel) override;

  const CMScanMemPacked& GetRecord() const { return m_MemPacked; }

 protected:
  void SetupScan();
  // Squelch on and threshold for the loaded channel.
  void SetupSquelch();
  void Load();
  // The next scannable channel after n in the scan direction (n = -1: the first), -1 for none.
  int32_t NextChannel(int32_t n) const;
  void PublishMemNo();

  CMScanMemPacked m_MemPacked;
};
