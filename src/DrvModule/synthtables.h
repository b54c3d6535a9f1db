// LO mode tables of the synthesizer family: one row per LO range, with the divider settings that
// the first-LO synthesizer and the RF converter program for it. A table ends with an all-zero
// row. The starts are in MHz until the first RF converter bring-up turns them into Hz in place.
#pragma once

#include <cstdint>

struct SYNTAB_ROW {
  double m_lfStart;   // lowest LO of the row (MHz, Hz after the conversion)
  double m_lfRatio;   // average YIG divider ratio
  uint16_t w[16];     // w0 prescaler, w1/w2 sweep-divider select/field, w4:w5 sweep divider K,
                      // w6 settling class, w8 LO2 tuning word, w9 second divider,
                      // w10/w11/w12 YIG divider N, M and cycle count
};
static_assert(sizeof(SYNTAB_ROW) == 48);

// One set of the three mode tables (modes 0, 1, 2).
struct SYNTAB_SET {
  SYNTAB_ROW* m_apTab[3];
  // The ratios follow from the YIG dividers and are recomputed exactly at bring-up; the
  // variants' tables keep the ratios they store.
  bool m_bRecalcRatios;
};

namespace syntab {
// Rows before the terminator.
inline constexpr uint32_t kMode1Rows = 9, kMode2Rows = 565, kMode3Rows = 1527;
inline constexpr uint32_t kMode1NeuRows = 5, kMode2NeuRows = 611, kMode3NeuRows = 914;
inline constexpr uint32_t kMode1QmrRows = 6, kMode2QmrRows = 611, kMode3QmrRows = 928;

extern SYNTAB_ROW mode1[kMode1Rows + 1];
extern SYNTAB_ROW mode2[kMode2Rows + 1];
extern SYNTAB_ROW mode3[kMode3Rows + 1];
extern SYNTAB_ROW mode1_neu[kMode1NeuRows + 1];
extern SYNTAB_ROW mode2_neu[kMode2NeuRows + 1];
extern SYNTAB_ROW mode3_neu[kMode3NeuRows + 1];
extern SYNTAB_ROW mode1_neu_qmr07[kMode1QmrRows + 1];
extern SYNTAB_ROW mode2_neu_qmr07[kMode2QmrRows + 1];
extern SYNTAB_ROW mode3_neu_qmr07[kMode3QmrRows + 1];

// The receiver's standard set, the 52817063 converter's set and its later (qmr07) set.
extern const SYNTAB_SET kStandard, kNeu, kNeuQmr07;
}  // namespace syntab
