// The wideband memory scan: a fast memory scan upward over the scannable channels, tuning only
// frequency, attenuation and antenna, measuring with the widest IF bandwidth, the FAST level
// indicator and no global measure time, and staying a fixed time on every channel. The user's
// bandwidth, level indicator and measure time are saved as the scan leaves the static state and
// restored on every way back to it.
#pragma once

#include <cstdint>

#include "RxLayer/mscan.h"

class CWBMScan : public CMScan {
 public:
  CWBMScan() : m_WBMemPacked(nullptr, nullptr) {}

  long PerformFirstStep() override;
  long PerformNextStep() override;
  void SetNewStep() override;
  long CheckForNextStep() override;
  long SignalGreaterThreshold(long lLevel) override;
  void GoToRxDwell() override {}
  void GoToRxScan() override;
  void GoToRxStatic() override;

  bool HoldsSavedSettings() const { return m_nSaved != 0; }

 protected:
  // Cycle count, dwell and the scan's own receiver settings (the user's saved first).
  void SetupScan();
  void Load();

  CWBMScanMemPacked m_WBMemPacked;
  int32_t m_lSavedBw = 0;
  int32_t m_lSavedIndicator = 0;
  int32_t m_lSavedMeasureTime = 0;
  int32_t m_lSavedMeasureTimeOn = 0;
  int32_t m_nScanState = 0;
  // 1 while the saved settings are the user's and wait to be restored.
  int32_t m_nSaved = 0;
};
