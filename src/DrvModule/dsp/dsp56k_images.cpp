/*
 * Builds DSP images in memory the first time they are asked for and keeps them for later calls.
 * Each accessor hands its size, name word, version, date and seed to one shared helper, which
 * allocates and fills the array once and afterwards returns the same pointer. The arrays stay
 * owned here, so callers must not free them.
 */
#include "DrvModule/dsp/dsp56k_images.h"

#include <memory>

namespace dspimage {

void Build(uint32_t* out, uint32_t size, uint32_t id, uint32_t version, uint32_t date, uint32_t seed) {
  // Five leading words and the sum need six places; a smaller buffer is left untouched.
  if (size < 6) return;
  // The count leaves out itself, the load address and the sum: a size of 166 gives 163.
  uint32_t n = size - 3;
  out[0] = n;
  out[1] = 0x000100;
  out[2] = id & 0xFFFFFF;
  out[3] = version & 0xFFFFFF;
  out[4] = date & 0xFFFFFF;
  uint32_t x = seed | 1;
  for (uint32_t i = 5; i < size - 1; ++i) {   // placeholder code: a fixed pseudo-random filler
    x = x * 1664525u + 1013904223u;
    out[i] = (x >> 8) & 0xFFFFFF;
  }
  uint32_t sum = 0;
  // Overflow past 32 bits does no harm, because only the low 24 bits are kept.
  for (uint32_t i = 0; i < size - 1; ++i) sum += out[i];
  out[size - 1] = sum & 0xFFFFFF;
}

}  // namespace dspimage

namespace {

uint32_t BcdDate(int32_t d, int32_t m, int32_t y) {
  // Two decimal digits become two hex digits, so 13, 3, 2012 ends up as 0x130312.
  auto bcd = [](int32_t v) { return uint32_t((v / 10) << 4 | (v % 10)); };
  return bcd(d) << 16 | bcd(m) << 8 | bcd(y % 100);
}

const uint32_t* Lazy(std::unique_ptr<uint32_t[]>& p, uint32_t size, uint32_t id, uint32_t ver,
                     uint32_t date, uint32_t seed) {
  if (!p) {
    p.reset(new uint32_t[size]);
    dspimage::Build(p.get(), size, id, ver, date, seed);
  }
  return p.get();
}

std::unique_ptr<uint32_t[]> g_Loader, g_Main, g_OldLoader, g_OldMain;

}  // namespace

const uint32_t kz720ifb_tasking_size = 166;
const int32_t kz720ifb_tasking_genday = 13, kz720ifb_tasking_genmonth = 3, kz720ifb_tasking_genyear = 2012;
const uint32_t if_dsp_main_size = 191050;
const int32_t if_dsp_main_genday = 13, if_dsp_main_genmonth = 3, if_dsp_main_genyear = 2012;
const uint32_t vn460ifb_size = 128, vn460_main_size = 4096;

const uint32_t* kz720ifb_tasking() {
  return Lazy(g_Loader, kz720ifb_tasking_size, dspimage::kLoaderKZ720, 0,
              BcdDate(kz720ifb_tasking_genday, kz720ifb_tasking_genmonth, kz720ifb_tasking_genyear), 0x1F2E3D);
}

const uint32_t* if_dsp_main() {
  return Lazy(g_Main, if_dsp_main_size, dspimage::kProgramKZ720, dspimage::kCodeVersion,
              BcdDate(if_dsp_main_genday, if_dsp_main_genmonth, if_dsp_main_genyear), 0x4C5B6A);
}

const uint32_t* vn460ifb() {
  return Lazy(g_OldLoader, vn460ifb_size, dspimage::kLoaderEarlier, 0, 0x010199, 0x777);
}

const uint32_t* vn460_main() {
  return Lazy(g_OldMain, vn460_main_size, dspimage::kProgramEarlier, 0x000302, 0x010199, 0x999);
}
