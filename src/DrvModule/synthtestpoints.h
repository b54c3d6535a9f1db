// The synthesizer's test points in the order of its limits block: name, converter input and
// whether the module asks the limits at run time (1) instead of taking them from the block.
#pragma once

#include <cstdint>

namespace synthtp {

struct TP_ROW {
  const char* m_pszName;
  uint32_t m_nNumber;
  uint32_t m_nFlag;
};

inline constexpr int kTPSynRows = 25;
extern const TP_ROW TPSyn[kTPSynRows + 1];

}  // namespace synthtp
