// Double transform kernels on 256-bit registers with fused multiply-add, for processors that
// have them; FFTKernel.cpp chooses them at run time. Same tables, same results up to rounding.
#pragma once

#include "Misc/FFTKernel.h"

namespace fftwide {

// True when the processor runs these kernels (the build stays for the x86-64 baseline) and
// they are not switched off (dfft_baseline_only).
bool enabled();
void setBaselineOnly(bool on);

// Smallest transform the complex kernel takes.
const int kMinPoints = 16;

// Forward transform of n >= kMinPoints points in place, natural order in and out.
void complexTransform(int n, cplx *x, const cplx *twiddles, const unsigned short *bitrevTable);

// The real transform's unpacking of bins k = 1 .. N/2 - 1 (and their partners N - k) of the
// N-point half-size spectrum z; u is the natural-order table of 2N points.
void unpack(int N, cplx *z, const cplx *u);

// The correlator's packing for bins k = 1 .. K - 1 (and their partners N - k), K returned:
// a[k] <- (Qk + conj QN-k) - j (Qk - conj QN-k) W^k with Q = conjugate(a x ref), W^k = u[k]
// from the natural-order table of 2N points, and a[N - k] likewise (W^(N-k) = -conj W^k).
// The caller packs the rest.
int pack(int N, cplx *a, const cplx *ref, const cplx *u);

}  // namespace fftwide
