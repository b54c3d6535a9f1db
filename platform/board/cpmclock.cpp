/*
 * Derives the baud-rate clock from SCCR and converts bit times to time-base ticks.
 */
#include "board/cpmclock.h"

#include "board/board.h"
#include "kernel/os.h"

namespace board {

uint64_t brg_clock() {
  uint32_t sccr = immr().peek(kSCCR, 4);
  static constexpr uint64_t kDiv[4] = {4, 16, 64, 256};
  return 2 * cpm_clock() / kDiv[sccr & 3];
}

uint64_t bit_ticks(uint64_t bits, uint64_t hz) {
  if (hz == 0) hz = 1;
  // The 128-bit product cannot overflow; zero bits still take one tick.
  return uint64_t((unsigned __int128)bits * os::timebase_freq() / hz) + 1;
}

}  // namespace board
