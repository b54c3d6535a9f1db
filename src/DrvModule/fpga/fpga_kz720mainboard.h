// The mainboard FPGA's configuration bitstream that the firmware carries, in the order it is
// sent: the dummy word 0xFFFFFFFF, the sync word 0xAA995566, then the configuration frames.
// Bytes of each word most significant first. Beside it its length in words and build date.
#pragma once

#include <cstdint>

extern const uint32_t fpga_kz720mainboardLen;   // 304321 words
extern const int32_t fpga_kz720mainboardDay, fpga_kz720mainboardMonth, fpga_kz720mainboardYear;
const unsigned char* fpga_kz720mainboard();

namespace fpgaimage {
inline constexpr uint32_t kDummy = 0xFFFFFFFFu;
inline constexpr uint32_t kSync = 0xAA995566u;
// Fills out[0 .. 4 x words) with a bitstream of that many words.
void Build(unsigned char* out, uint32_t words, uint32_t seed);
}  // namespace fpgaimage
