// The unit's reports (warm-up and reference states, test-point summaries and readings) go into
// the data container's elements, each set with no originating client so every client hears it.
#pragma once

#include "DrvModule/hwreport.h"

class CSubDaCo;

class CUnitReport : public CHwReport {
 public:
  explicit CUnitReport(CSubDaCo& dc) : m_Dc(dc) {}
  int16_t getWarmingUp() override;
  void setWarmingUp(int16_t v) override;
  int16_t getRefSettling() override;
  void setRefSettling(int16_t v) override;
  void setStateVoltage(int16_t v) override;
  void setStateFreq(int16_t v) override;
  void setStateTemp(int16_t v) override;
  void setStateICom(int16_t v) override;
  void setTestPointData(const TESTPOINT_RECORD_TYPE& rec, int16_t instance) override;

 private:
  CSubDaCo& m_Dc;
};
