#pragma once

#include <cstdint>

#include "DrvModule/synrfc1.h"

// The synthesizer boards 72048339 and 72048346: the reference Syncon at base + 12 and, on newer
// 72048346 boards, the OCXO tuned through a coarse and a fine DAC.
class CSynRfc1TRVM : public CSynRfc1 {
 public:
  static constexpr uint16_t OFF_REFSYN_TRVM = 12, OFF_AD5324 = 9;
  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);
  int32_t Init() override;
  int32_t SetCalOCXOVal(int32_t v) override;
  int32_t RefSynconInit() override;
  int32_t SetDACs(uint16_t a, uint16_t b) override;
  int32_t SetAD5324(uint16_t coarse, uint16_t fine);

  bool BaseOCXOPath() const { return m_nBaseOCXO != 0; }
  uint16_t GetCoarse() const { return m_nCoarse; }
  uint16_t GetFine() const { return m_nFine; }

 protected:
  int32_t m_nBaseOCXO = 1;
  uint16_t m_nCoarse = 0;
  uint16_t m_nFine = 0;
};
