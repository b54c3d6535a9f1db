// The fixed-frequency measurement: the scan engine with one channel that never changes, so the
// fixed frequency gives its result rows through the same path as the scans. Periodic (PER)
// measures again and again until stopped; continuous (CONT) gives one row per Initiate.
#pragma once

#include "RxLayer/scan.h"

class CCw : public CScan {
 public:
  long PerformFirstStep() override;
  long PerformNextStep() override;
  void SetNewStep() override {}
  long CheckForNextStep() override { return 1; }
  void GoToRxScan() override;
  void GoToRxStatic() override;

 protected:
  bool Periodic();
};

class CCwVN460i : public CCw {
 public:
  void Start() override;
};
