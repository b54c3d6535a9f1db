// Clocks the communication-processor models run on.
#pragma once

#include <cstdint>

namespace board {

// Baud-rate-generator clock in Hz: 2 x CPM clock / 4, 16, 64 or 256 by SCCR's DFBRG field.
uint64_t brg_clock();
// Time-base ticks that `bits` bit times take at `hz`.
uint64_t bit_ticks(uint64_t bits, uint64_t hz);

}  // namespace board
