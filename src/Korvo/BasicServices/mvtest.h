// The transport test tasks: a source that streams numbered test messages of a chosen size to a
// component (possibly on another node), and a counter that counts them, checks their sequence
// numbers and data pattern, measures the rate and reports.
#pragma once

#include <cstdint>

inline constexpr uint32_t kCptSource = 60, kCptCounter = 61;
inline constexpr uint32_t kMvTest = 0x02FF0000, kMvReport = 0x02FF8000;
inline constexpr uint32_t kMvInvalid = 0x02FF0000, kMvBusy = 0x02FF0001, kMvNoRoute = 0x02FF0002,
                          kMvSequence = 0x02FF0003, kMvFaulty = 0x02FF0004;

void voidStartSourceCounter();
void voidSource();
void voidCounter();
// The test pattern word n: n in the low half, its one's complement in the high half.
inline uint32_t MV_PatternWord(uint32_t n) { return (~n & 0xFFFFu) << 16 | (n & 0xFFFFu); }
