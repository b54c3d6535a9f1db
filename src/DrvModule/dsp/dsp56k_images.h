// The IF DSP's boot loader and program images that the firmware carries, as DSP words (bits
// 0-23) in transfer order. Layout: word count N, load address, N words, 24-bit sum of all
// words before it. The third word names the image; the program's fourth and fifth words are
// its code version and generation date.
#pragma once

#include <cstdint>

// Boot loader of this receiver's IF section.
extern const uint32_t kz720ifb_tasking_size;   // 166
const uint32_t* kz720ifb_tasking();
extern const int32_t kz720ifb_tasking_genday, kz720ifb_tasking_genmonth, kz720ifb_tasking_genyear;

// Program of this receiver's IF section.
extern const uint32_t if_dsp_main_size;   // 191050
const uint32_t* if_dsp_main();
extern const int32_t if_dsp_main_genday, if_dsp_main_genmonth, if_dsp_main_genyear;

// The images of the earlier receiver family (one level word, two start-up words).
extern const uint32_t vn460ifb_size, vn460_main_size;
const uint32_t* vn460ifb();
const uint32_t* vn460_main();

namespace dspimage {
inline constexpr uint32_t kLoaderKZ720 = 0x4B4201;
inline constexpr uint32_t kLoaderEarlier = 0x564201;
inline constexpr uint32_t kProgramKZ720 = 0x4B5A72;
inline constexpr uint32_t kProgramEarlier = 0x564E46;
inline constexpr uint32_t kCodeVersion = 0x010400;
// What this receiver's boot loader echoes after it has run, and the bits compared.
inline constexpr uint32_t kHandshakeKZ720 = 0x00A5C3;
inline constexpr uint32_t kHandshakeMaskKZ720 = 0x00FFFF;
// Fills out[0..size) with an image of the given name; seed varies the filler.
void Build(uint32_t* out, uint32_t size, uint32_t id, uint32_t version, uint32_t date, uint32_t seed);
}  // namespace dspimage
