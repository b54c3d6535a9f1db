// Logarithm and cosine look-up tables, filled once by the start hook init_mathutil.
#pragma once

#include <cstdint>

extern double log10_array[65536];  // log10 of the float whose bits are k << 15
extern double log10tolin_array[11];  // 10^(k/10), 0 dB .. 10 dB
extern int32_t log10tolin_array_len;  // index of the last entry of log10tolin_array
extern float cos_tab[1024];  // cos(2*pi*k/1024)
extern float cos_beta_tab[32];  // cos(2*pi*k/32768)

void init_mathutil();
