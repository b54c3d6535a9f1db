// What the unit reports to the data container, gathered in one small interface: the drivers do
// not depend on the container. The bring-up joins them (CUnitReport: the element setters named
// below, each called with no originating client); tests use a fake.
#pragma once

#include <cstdint>

// One entry of the TestPointData element (22 bytes as stored in the element).
struct TESTPOINT_ENTRY_TYPE {
  uint8_t m_aReserved[2];  // not written by the unit
  char m_szName[12];       // at most 11 characters, zero-terminated
  int16_t m_nValue;
  uint8_t m_nRangeState;
  uint8_t m_nLimitsValid;
  int16_t m_nLower;
  int16_t m_nUpper;
};

// The value of TestPointData for one unit slot: a count and up to 40 entries.
struct TESTPOINT_RECORD_TYPE {
  static constexpr int kMax = 40;
  int16_t m_nCount = 0;
  TESTPOINT_ENTRY_TYPE m_aEntry[kMax] = {};
};

class CHwReport {
 public:
  virtual ~CHwReport() = default;
  virtual int16_t getWarmingUp() = 0;                  // WarmingUpIndicator
  virtual void setWarmingUp(int16_t v) = 0;
  virtual int16_t getRefSettling() = 0;                // RefSettlingIndicator
  virtual void setRefSettling(int16_t v) = 0;
  virtual void setStateVoltage(int16_t v) = 0;         // StateVoltage
  virtual void setStateFreq(int16_t v) = 0;            // StateFreq
  virtual void setStateTemp(int16_t v) = 0;            // StateTemp
  virtual void setStateICom(int16_t v) = 0;            // StateICom
  virtual void setTestPointData(const TESTPOINT_RECORD_TYPE& rec, int16_t instance) = 0;  // TestPointData
};
