// Radix-2 transform kernels of the signal-processing library: twiddle and bit-reversal tables, the
// complex and real double transforms and the fixed-point family on 32-bit integers.
// The kernels keep no state and allocate nothing; the caller owns every table and buffer.
#pragma once

#include <cstdint>

struct cplx {
  double re;
  double im;
};

struct kplx {
  int32_t re;
  int32_t im;
};

static_assert(sizeof(cplx) == 16, "cplx is two doubles");
static_assert(sizeof(kplx) == 8, "kplx is two 32-bit words");

// Tables. A bit-reversed twiddle table built for n points serves every m <= n point transform.
void dkreis(int n, cplx *table);
void dRoot(int n, cplx *table);
void kreis(int n, kplx *table);
void Root(int n, kplx *table);
void make_bitrevtable(int n, unsigned short *table);
int bitrev(int count, int x);

// Double transforms: forward, unscaled, in place, natural order in and out.
int dfft(int n, cplx *data, cplx *unused, const cplx *twiddles, const unsigned short *bitrevTable);
// n real samples in, bins 0 .. n/2 out; data must have room for n + 2 doubles.
int rdfft(int n, double *data, const cplx *unpack, const cplx *twiddles,
          const unsigned short *halfBitrevTable);

// Makes the double transforms use only the code path of the x86-64 baseline, not the wider
// registers with fused multiply-add chosen at run time; the results agree up to rounding (the
// tests compare both with the directly summed DFT).
void dfft_baseline_only(bool on);

// Fixed-point transforms: every stage halves, so the result is the DFT divided by n.
int fft(int n, kplx *data, kplx *unused, const kplx *twiddles, const unsigned short *bitrevTable);
int rfft(int n, int32_t *data, const kplx *unpack, const kplx *twiddles,
         const unsigned short *halfBitrevTable);

void cplxmul(const kplx *a, const kplx *b, kplx *out);
uint32_t cplxmag(const kplx *a);
void do_window_rsl(int n, const int16_t *weights, const int32_t *in, int32_t *out);
void do_window_rsl_kplx(int n, const int16_t *weights, const int32_t *in, kplx *out);
void rmaglog(int n, const kplx *in, int16_t *out);
