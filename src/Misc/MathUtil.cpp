// Look-up tables of the start hook init_mathutil. See MathUtil.h.
#include "Misc/MathUtil.h"

#include <cmath>
#include <cstring>

// Fills tables that replace logarithm, power and cosine calls by look-ups; init_mathutil has to
// run before they are read.
double log10_array[65536];
double log10tolin_array[11];
int32_t log10tolin_array_len;
float cos_tab[1024];
float cos_beta_tab[32];

void init_mathutil() {
  const double twoPi = 6.283185307179586;
  for (uint32_t k = 0; k < 65536; ++k) {
    // The index holds a float's exponent and top 8 mantissa bits: k = 0x7F00 gives 1.0 and log 0,
    // k = 0 minus infinity.
    const uint32_t bits = k << 15;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    log10_array[k] = std::log10((double)f);
  }
  log10tolin_array_len = 10;
  for (int k = 0; k <= log10tolin_array_len; ++k) log10tolin_array[k] = std::pow(10.0, k * (1.0 / 10.0));
  for (int k = 0; k < 1024; ++k) cos_tab[k] = (float)std::cos(k * twoPi * (1.0 / 1024.0));
  for (int k = 0; k < 32; ++k) cos_beta_tab[k] = (float)std::cos(k * (twoPi / 1024.0) * (1.0 / 32.0));
}
