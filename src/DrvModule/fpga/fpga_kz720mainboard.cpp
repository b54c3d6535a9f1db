/*
 * Builds a configuration image in memory on the first request and returns the same buffer on later
 * ones. The buffer stays owned here, so callers must not free it.
 */
#include "DrvModule/fpga/fpga_kz720mainboard.h"

#include <memory>

namespace fpgaimage {

void Build(unsigned char* out, uint32_t words, uint32_t seed) {
  uint32_t x = seed | 1;
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t w;
    if (i == 0) {
      w = kDummy;
    } else if (i == 1) {
      w = kSync;
    } else {   // placeholder frames: a fixed pseudo-random filler
      x = x * 1664525u + 1013904223u;
      w = x;
    }
    out[4 * i] = uint8_t(w >> 24);
    out[4 * i + 1] = uint8_t(w >> 16);
    out[4 * i + 2] = uint8_t(w >> 8);
    out[4 * i + 3] = uint8_t(w);
  }
}

}  // namespace fpgaimage

namespace {
std::unique_ptr<unsigned char[]> g_Image;
}

// Counts 32-bit words, not bytes: the buffer takes 1217284 bytes.
const uint32_t fpga_kz720mainboardLen = 304321;
const int32_t fpga_kz720mainboardDay = 29, fpga_kz720mainboardMonth = 9, fpga_kz720mainboardYear = 2006;

const unsigned char* fpga_kz720mainboard() {
  if (!g_Image) {
    g_Image.reset(new unsigned char[size_t(fpga_kz720mainboardLen) * 4]);
    // The fixed seed makes the content the same in every run.
    fpgaimage::Build(g_Image.get(), fpga_kz720mainboardLen, 0x2006929);
  }
  return g_Image.get();
}
