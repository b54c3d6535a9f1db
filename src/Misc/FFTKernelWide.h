// Double transform kernels on 256-bit registers with fused multiply-add, for processors that
// have them; FFTKernel.cpp chooses them at run time. Same tables, same results up to rounding.
#pragma once

#include "Misc/FFTKernel.h"

namespace fftwide {

// True when the processor runs these kernels (the build stays for the x86-64 baseline).
bool available();

// Smallest transform the complex kernel takes.
const int kMinPoints = 16;

// Forward transform of n >= kMinPoints points in place, natural order in and out.
void complexTransform(int n, cplx *x, const cplx *twiddles, const unsigned short *bitrevTable);

// The real transform's unpacking of bins k = 1 .. N/2 - 1 (and their partners N - k) of the
// N-point half-size spectrum z; u is the natural-order table of 2N points.
void unpack(int N, cplx *z, const cplx *u);

}  // namespace fftwide
