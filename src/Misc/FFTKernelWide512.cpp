// The wide kernels on 512-bit registers (four complex values each). See FFTKernelWideBody.h.
#include "Misc/FFTKernelWide.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstddef>

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
// The compiler's own 512-bit permutes start from an undefined register and trip this warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

struct V8 {
  using T = __m512d;
  static const int kC = 4;
  KZ_WIDE_COMMON_OPS(_mm512)
  static T swap(T v) { return _mm512_permute_pd(v, 0x55); }
  static T dupIm(T v) { return _mm512_permute_pd(v, 0xFF); }
  static T conj(T v) {
    const __m512i sign = _mm512_set_epi64(INT64_MIN, 0, INT64_MIN, 0, INT64_MIN, 0, INT64_MIN, 0);
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(v), sign));
  }
  static T blendIm(T a, T b) { return _mm512_mask_blend_pd(0xAA, a, b); }
  static T reverse(T v) { return _mm512_shuffle_f64x2(v, v, 0x1B); }
};

#include "Misc/FFTKernelWideBody.h"

}  // namespace

#pragma GCC diagnostic pop
#pragma GCC pop_options

namespace fftwide {

const Kernels *kernels512() {
  static const bool have = __builtin_cpu_supports("avx512f");
  return have ? &kernelsOf<V8> : nullptr;
}

}  // namespace fftwide

#else

namespace fftwide {
const Kernels *kernels512() { return nullptr; }
}  // namespace fftwide

#endif
