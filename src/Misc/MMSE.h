// Least-squares (MMSE) design of a complex FIR equaliser.
#pragma once

#include <cstdint>

#include "Misc/FFTKernel.h"

// Status values of fir_mmse.
enum {
  MMSE_OK = 0,
  MMSE_PEAK_X = 1,        // px > nx
  MMSE_PEAK_Y = 2,        // py > N
  MMSE_TOO_MANY_TAPS = 3, // N < L
  MMSE_BAD_LENGTH = 4,    // nx > N, nx = 0 or N not a transform size
  MMSE_NO_MEMORY = 5,
  MMSE_SINGULAR = 6,      // the autocorrelation matrix cannot be inverted
};

// L taps g that turn the response x (nx samples, peak at px) into the closest approximation of
// the target y (N samples, peak at py). g is written only when the result is MMSE_OK.
int fir_mmse(const cplx *x, uint32_t nx, int32_t px, const cplx *y, uint32_t N, int32_t py, cplx *g,
             uint32_t L, int normalise);

// a mod b in 0 .. b-1 for b > 0.
int32_t izykum(int32_t a, int32_t b);
