/*
 * Supplies the divider tables for the three LO modes of three board sets. The short mode 0 tables
 * are written out as constants; the six long ones are filled by Lay when the static object kLayout
 * is constructed. Lay interpolates the row starts between anchors, searches the dividers that
 * bring the loop nearest to 600 MHz at the middle of each row, and then puts the fixed rows over
 * the result. Static objects in other files have no guaranteed order relative to kLayout, so their
 * constructors must not read the six long tables.
 */
#include "DrvModule/synthtables.h"

#include <cmath>
#include <cstdlib>

// The rows that the board documents are written out below; the rows between them follow the
// frequency plan: each row keeps the 600 MHz loop of the synthesizer within a few MHz of 600 MHz
// over its LO range (F = X * K / (w0 * ratio), X = LO - 4224 MHz in mode 2, LO / 4 in modes 0
// and 1), with the dividers that the boards support. They are laid out once, before any module
// comes up.

namespace syntab {

// N and M are equal in these rows and the cycle count is 2, so the average ratio is N itself: (14
// * (2 - 1) + 14) / 2 = 14. Starts must ascend, and the array has one element more than the row
// count for the terminator.
SYNTAB_ROW mode1[kMode1Rows + 1] = {
    {3700.0, 14.0, {2, 1, 7, 0, 0, 1, 2, 1, 0, 2, 14, 14, 2, 0, 0, 0}},
    {4600.0, 16.0, {2, 1, 7, 0, 0, 1, 2, 1, 0, 2, 16, 16, 2, 0, 0, 0}},
    {5632.0, 10.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 10, 10, 2, 0, 0, 0}},
    {6169.4, 10.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 10, 10, 2, 0, 0, 0}},
    {6229.0, 12.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 12, 12, 2, 0, 0, 0}},
    {7040.0, 13.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 13, 13, 2, 0, 0, 0}},
    {8042.0, 15.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 15, 15, 2, 0, 0, 0}},
    {8868.0, 16.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 16, 16, 2, 0, 0, 0}},
    {11264.0, 10.0, {8, 1, 7, 0, 0, 1, 2, 1, 0, 2, 10, 10, 2, 0, 0, 0}},
    {},
};
SYNTAB_ROW mode2[kMode2Rows + 1];
SYNTAB_ROW mode3[kMode3Rows + 1];

SYNTAB_ROW mode1_neu[kMode1NeuRows + 1] = {
    {3700.0, 14.0, {2, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 1, 0, 0, 0}},
    {4600.0, 8.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 1, 0, 0, 0}},
    {5632.0, 10.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 2, 0, 0, 0}},
    {7040.0, 13.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 2, 0, 0, 0}},
    {8868.0, 15.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 2, 0, 0, 0}},
    {},
};
SYNTAB_ROW mode2_neu[kMode2NeuRows + 1];
SYNTAB_ROW mode3_neu[kMode3NeuRows + 1];

// Equal to mode1_neu except for the row at 8038.6 MHz, which splits the range that begins at 7040
// MHz and carries LO2 tuning word 5.
SYNTAB_ROW mode1_neu_qmr07[kMode1QmrRows + 1] = {
    {3700.0, 14.0, {2, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 1, 0, 0, 0}},
    {4600.0, 8.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 1, 0, 0, 0}},
    {5632.0, 10.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 2, 0, 0, 0}},
    {7040.0, 13.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 2, 0, 0, 0}},
    {8038.6, 15.0, {4, 1, 7, 0, 0, 1, 2, 1, 5, 2, 0, 0, 2, 0, 0, 0}},
    {8868.0, 15.0, {4, 1, 7, 0, 0, 1, 2, 1, 0, 2, 0, 0, 2, 0, 0, 0}},
    {},
};
SYNTAB_ROW mode2_neu_qmr07[kMode2QmrRows + 1];
SYNTAB_ROW mode3_neu_qmr07[kMode3QmrRows + 1];

// The table names count from 1 and the modes from 0: mode1 serves mode 0, and mode3 serves mode 2.
const SYNTAB_SET kStandard{{mode1, mode2, mode3}, true};
const SYNTAB_SET kNeu{{mode1_neu, mode2_neu, mode3_neu}, false};
const SYNTAB_SET kNeuQmr07{{mode1_neu_qmr07, mode2_neu_qmr07, mode3_neu_qmr07}, false};

namespace {

// Pins the start of one row in MHz. The anchors of a table must have ascending, distinct indices,
// because Lay divides by their difference, and must run from row 0 to the last row, or starts
// outside them stay 0.
struct Anchor {
  uint32_t index;
  double start;
};

// A row taken over whole. Its start must equal the one its anchor gives, since the neighbouring
// rows were worked out with that start.
struct Fixed {
  uint32_t index;
  SYNTAB_ROW row;
};

struct Plan {
  SYNTAB_ROW* tab;
  uint32_t rows;
  bool modeLO2;          // X = LO - 4224 MHz (mode 2), else LO / 4
  bool sixteenths;       // ratios are whole sixteenths, YIG N and M not given (variant boards)
  const uint16_t* presc; // allowed prescaler ratios, 0-terminated
  uint16_t kMax;         // largest sweep divider
  double ratioMin, ratioMax;
  uint16_t w1, w2;       // sweep-divider select and field
  uint16_t classes;      // settling classes 0 .. classes - 1
  const Anchor* anchors;
  uint32_t nAnchors;
  const Fixed* fixed;
  uint32_t nFixed;
};

struct Ratio {
  double r;
  uint16_t n, m, f;
};

// Distinct ratios of the YIG divider, in ascending order.
int BuildRatios(Ratio* out, int cap, bool sixteenths, double lo, double hi) {
  int count = 0;
  auto add = [&](double r, uint16_t n, uint16_t m, uint16_t f) {
    // The list stays sorted and free of duplicates, so the first triple to give a ratio is the one
    // kept. Ratio 3.0 first comes from N 3, M 3, f 2; N 4, M 2, f 2 gives it again and is dropped.
    if (r < lo - 1e-9 || r > hi + 1e-9 || count >= cap) return;
    for (int i = 0; i < count; i++)
      if (std::fabs(out[i].r - r) < 1e-9) return;
    int i = count++;
    while (i > 0 && out[i - 1].r > r) {
      out[i] = out[i - 1];
      i--;
    }
    out[i] = Ratio{r, n, m, f};
  };
  if (sixteenths) {
    // Steps of 0.0625 from 3.0 to 15.0, the same sixteenths that SetYigDiv writes.
    for (int j = 48; j <= 240; j++) add(j / 16.0, 0, 0, 0);
  } else {
    for (uint16_t f = 2; f <= 13; f++)
      for (uint16_t n = 3; n <= 16; n++)
        for (uint16_t m = 2; m <= 16; m++) {
          // The divider runs f - 1 cycles at N and one at M: N 3, M 4, f 3 averages (3 * 2 + 4) /
          // 3. Rounding this to 3.3333 matches the four decimals of the fixed rows.
          double r = double(n * (f - 1) + m) / f;
          add(std::round(r * 10000.0) / 10000.0, n, m, f);
        }
  }
  return count;
}

void Lay(const Plan& p) {
  static Ratio ratios[2048];
  int nr = BuildRatios(ratios, 2048, p.sixteenths, p.ratioMin, p.ratioMax);

  // Starts: straight lines between the anchors, on a 10 kHz grid.
  for (uint32_t a = 0; a + 1 < p.nAnchors; a++) {
    const Anchor& x = p.anchors[a];
    const Anchor& y = p.anchors[a + 1];
    for (uint32_t i = x.index; i <= y.index; i++) {
      // For mode2_neu row 2 this gives 3702.15 + 4794.3 * 1 / 609 = 3710.022, stored as 3710.02. A
      // row shared by two segments gets its anchor's start from both.
      double s = x.start + (y.start - x.start) * double(i - x.index) / double(y.index - x.index);
      p.tab[i].m_lfStart = std::round(s * 100.0) / 100.0;
    }
  }
  for (uint32_t i = 0; i < p.rows; i++) {
    SYNTAB_ROW& row = p.tab[i];
    // The last row has no successor and is treated as 2 MHz wide, which serves just to find its
    // middle.
    double next = i + 1 < p.rows ? p.tab[i + 1].m_lfStart : row.m_lfStart + 2.0;
    double L = 0.5 * (row.m_lfStart + next);
    double X = p.modeLO2 ? L - 4224.0 : L / 4.0;
    double best = 1e30;
    Ratio br{};
    uint16_t bk = 1, bw0 = p.presc[0];
    for (const uint16_t* w0 = p.presc; *w0; w0++)
      for (uint16_t k = 1; k <= p.kMax; k++) {
        double want = X * k / (*w0 * 600.0);
        for (int j = 0; j < nr; j++) {
          // At the start of the last mode2 row, LO 12489.88 gives X = 3122.47; with K 5, prescaler
          // 8 and ratio 3.25, F is 3122.47 * 5 / 26 = 600.48 MHz.
          double F = X * k / (*w0 * ratios[j].r);
          double d = std::fabs(F - 600.0);
          // The small margin lets the earlier candidate win a tie, which means the lower prescaler
          // first, then the lower K.
          if (d < best - 1e-12) {
            best = d;
            br = ratios[j];
            bk = k;
            bw0 = *w0;
          }
          // Ratios ascend, so beyond this point F is already more than 4 percent under 600 MHz and
          // falls further. The shortcut depends on the order kept by BuildRatios.
          if (ratios[j].r > want * 1.05) break;
        }
      }
    row.m_lfRatio = br.r;
    uint16_t* w = row.w;
    w[0] = bw0;
    w[1] = p.w1;
    w[2] = p.w2;
    w[5] = bk;
    // The class follows from the row number and not from the frequency: with 5 classes, rows 0, 1
    // and 2 get 1, 4 and 2.
    w[6] = uint16_t((i * 3 + 1) % p.classes);
    w[9] = 2;
    w[10] = br.n;
    w[11] = br.m;
    // Boards with sixteenths have no N and M, and their cycle value is 0 in mode 2 or cycles
    // through 1 to 3, which fits the two bits SetYigDiv has for it.
    w[12] = p.sixteenths ? uint16_t(p.modeLO2 ? 0 : 1 + (i % 3)) : br.f;
    // The LO2 is tuned by a DRO word where the LO comes near 1.5 x 4224 MHz.
    if (p.modeLO2 && row.m_lfStart >= 6336.0 && row.m_lfStart < 6400.0) w[8] = 5;
  }
  // This must follow the search, which would otherwise overwrite the dividers of these rows.
  for (uint32_t f = 0; f < p.nFixed; f++) p.tab[p.fixed[f].index] = p.fixed[f].row;
  p.tab[p.rows] = SYNTAB_ROW{};
}

// The zero ends the search loop, and the first entry is also the starting value, so a list needs
// at least one ratio before it.
const uint16_t kPresc124_8[] = {1, 2, 4, 8, 0};
const uint16_t kPresc248[] = {2, 4, 8, 0};
const uint16_t kPresc124[] = {1, 2, 4, 0};

// Row 54 starts above 4727.9 MHz, so that 98.5 MHz stays on row 53.
const Anchor kMode3Anchors[] = {{0, 4627.0}, {1, 4628.38}, {2, 4629.99}, {53, 4724.85}, {54, 4728.21},
                                {1526, 8226.73}};
const Fixed kMode3Fixed[] = {
    {0, {4627.0, 3.3333, {1, 0, 1, 0, 0, 5, 0, 0, 0, 2, 3, 4, 3, 0, 0, 0}}},
    {1, {4628.38, 5.25, {1, 0, 1, 0, 0, 8, 3, 0, 0, 2, 5, 6, 4, 0, 0, 0}}},
    {2, {4629.99, 4.6667, {1, 0, 1, 0, 0, 7, 1, 0, 0, 2, 5, 4, 3, 0, 0, 0}}},
    {53, {4724.85, 4.125, {1, 0, 1, 0, 0, 5, 1, 0, 0, 2, 4, 5, 8, 0, 0, 0}}},
    {1526, {8226.73, 5.0, {8, 0, 2, 0, 0, 6, 0, 0, 0, 2, 5, 5, 2, 0, 0, 0}}},
};

const Anchor kMode2Anchors[] = {{0, 3700.0}, {1, 3707.08}, {2, 3719.79}, {563, 12479.32}, {564, 12489.88}};
const Fixed kMode2Fixed[] = {
    {0, {3700.0, 3.8333, {2, 0, 5, 0, 0, 5, 0, 0, 0, 2, 4, 3, 6, 0, 0, 0}}},
    {564, {12489.88, 3.25, {8, 0, 5, 0, 0, 5, 1, 0, 0, 2, 3, 4, 4, 0, 0, 0}}},
};

const Anchor kMode2NeuAnchors[] = {{0, 3700.0}, {1, 3702.15}, {610, 8496.45}};
const Fixed kMode2NeuFixed[] = {
    {0, {3700.0, 3.0625, {1, 0, 2, 0, 0, 2, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0}}},
    {1, {3702.15, 4.5625, {1, 0, 2, 0, 0, 3, 1, 0, 0, 2, 0, 0, 1, 0, 0, 0}}},
};
const Anchor kMode3NeuAnchors[] = {{0, 4623.4}, {913, 8327.1}};
// The same span as kMode3NeuAnchors over 928 rows instead of 914, so the steps are about 4.00 MHz
// instead of 4.06 MHz.
const Anchor kMode3QmrAnchors[] = {{0, 4623.4}, {927, 8327.1}};
const Fixed kMode3NeuFixed[] = {
    {0, {4623.4, 3.25, {1, 0, 1, 0, 0, 5, 2, 0, 0, 2, 0, 0, 0, 0, 0, 0}}},
};

struct Layout {
  Layout() {
    Lay({mode3, kMode3Rows, true, false, kPresc124_8, 11, 2.8333, 10.0, 0, 1, 5, kMode3Anchors, 6,
         kMode3Fixed, 5});
    Lay({mode2, kMode2Rows, false, false, kPresc248, 11, 2.875, 9.6667, 0, 5, 4, kMode2Anchors, 5,
         kMode2Fixed, 2});
    Lay({mode2_neu, kMode2NeuRows, false, true, kPresc124, 6, 3.0, 15.0, 0, 2, 5, kMode2NeuAnchors, 3,
         kMode2NeuFixed, 2});
    Lay({mode2_neu_qmr07, kMode2QmrRows, false, true, kPresc124, 6, 3.0, 15.0, 0, 2, 5, kMode2NeuAnchors,
         3, kMode2NeuFixed, 2});
    Lay({mode3_neu, kMode3NeuRows, true, true, kPresc124, 6, 3.0, 15.0, 0, 1, 5, kMode3NeuAnchors, 2,
         kMode3NeuFixed, 1});
    Lay({mode3_neu_qmr07, kMode3QmrRows, true, true, kPresc124, 6, 3.0, 15.0, 0, 1, 5, kMode3QmrAnchors,
         2, kMode3NeuFixed, 1});
  }
};
// Constructing this object is what fills the tables; nothing refers to it by name, yet without it
// the mode 1 and mode 2 tables stay zero.
const Layout kLayout;

}  // namespace
}  // namespace syntab
