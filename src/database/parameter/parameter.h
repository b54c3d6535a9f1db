// The parameter set every party creates: the generic set with the per-element accessors, tied
// to the system reset and to the calibration filter data.
#pragma once

#include "database/parameter/subpara.h"

class CParameter : public CSubPara {
 public:
  ~CParameter() override = default;
  // A system reset: every element of reset passes 1..5 at its reset value, then the element
  // itself.
  int32_t setSystemReset(const int16_t& value) override {
    setResetParameters();
    return CSubPara::setSystemReset(value);
  }
  // All 24 calibration filter entries at their reset value.
  virtual void resetCalFilterData();
  // Reads a parameter-set text; a text that carries a system reset then loads every reset value
  // over what it read.
  int32_t scanAllParams(CScannerInterface* pScanner, char* pText, int32_t lLen, int32_t lFirstPass,
                        int32_t lLastPass) override;
};
