/*
 * Keeps the machine's 64-word array and, for each window access in an array mode, moves one word
 * between it and MDR. The mode and the address come from MCMR at every access, so the firmware can
 * switch modes between two accesses.
 */
#include "board/memctl.h"

#include <array>

#include "board/board.h"

namespace board {
namespace {

constexpr uint32_t kOpMask = 0x30000000, kOpWrite = 0x10000000, kOpRead = 0x20000000;
constexpr uint32_t kMadMask = 0x3F;

struct State {
  bool up = false;
  std::array<uint32_t, 64> array{};
  bool stuck = false;
  uint32_t loads = 0;
};

State& S() {
  static State s;
  return s;
}

}  // namespace

void memctl_attach(Immr& r) {
  State& s = S();
  s = State{};
  s.array.fill(0xFFFFFFFFu);
  s.up = true;
}

void memctl_reset() { S() = State{}; }

bool upmc_array_access() {
  State& s = S();
  if (!s.up) return false;
  Immr& r = immr();
  uint32_t mcmr = r.peek(kMCMR, 4);
  uint32_t op = mcmr & kOpMask;
  if (op != kOpWrite && op != kOpRead) return false;
  uint32_t mad = mcmr & kMadMask;
  if (op == kOpWrite) {
    s.array[mad] = r.peek(kMDR, 4);
    ++s.loads;
  } else {
    r.poke(kMDR, s.array[mad], 4);
  }
  // MAD wraps from 63 to 0, and the mask keeps that from spilling into the other MCMR bits.
  if (!s.stuck) r.poke(kMCMR, (mcmr & ~kMadMask) | ((mad + 1) & kMadMask), 4);
  return true;
}

uint32_t upmc_word(int i) { return S().array[size_t(i) & 63]; }
void upmc_set_stuck(bool stuck) { S().stuck = stuck; }
uint32_t upmc_loads() { return S().loads; }

}  // namespace board
