#include "board/siu.h"

#include "board/board.h"
#include "kernel/os.h"

namespace board {
namespace {

struct State {
  bool up = false;
  bool asserted = false;
  uint32_t raised = 0;
};

State& S() {
  static State s;
  return s;
}

void deliver() {
  Immr& r = immr();
  if (!(r.peek(kSIMR_H, 4) & kIrq5Bit) || !(r.peek(kSIPNR_H, 4) & kIrq5Bit)) return;
  ++S().raised;
  os::raise_vector(kIrq5Vector);
}

}  // namespace

void siu_attach(Immr& r) {
  State& s = S();
  s = State{};
  s.up = true;
  // SIPNR_H: pending bits clear by writing ones; a level-mode source that is still asserted
  // pends again at once.
  r.hook(kSIPNR_H, 4, nullptr, [&r](uint32_t, uint32_t v, int w) {
    uint32_t p = r.peek(kSIPNR_H, 4) & ~(w == 4 ? v : 0);
    if (S().asserted && !(r.peek(kSIEXR, 4) & kIrq5Bit)) p |= kIrq5Bit;
    r.poke(kSIPNR_H, p, 4);
  });
  // SIMR_H: unmasking a pending source raises it.
  r.hook(kSIMR_H, 4, nullptr, [&r](uint32_t, uint32_t v, int w) {
    uint32_t old = r.peek(kSIMR_H, 4);
    r.poke(kSIMR_H, v, 4);
    if ((v & ~old) & kIrq5Bit) deliver();
  });
}

void siu_reset() { S() = State{}; }

void irq5_set(bool asserted) {
  State& s = S();
  if (!s.up) { s.asserted = asserted; return; }
  bool edge = asserted && !s.asserted;
  s.asserted = asserted;
  Immr& r = immr();
  bool edgeMode = (r.peek(kSIEXR, 4) & kIrq5Bit) != 0;
  if ((edgeMode && edge) || (!edgeMode && asserted)) {
    r.poke(kSIPNR_H, r.peek(kSIPNR_H, 4) | kIrq5Bit, 4);
    deliver();
  }
}

uint32_t irq5_raised() { return S().raised; }

}  // namespace board

void bspIntCreateHandler(uint32_t vector, uint32_t level) {
  if (vector != board::kIrq5Vector) return;
  board::Immr& r = board::immr();
  r.write(board::kSIMR_H, r.peek(board::kSIMR_H, 4) | board::kIrq5Bit, 4);
}

void bspIntKillHandler(uint32_t vector, uint32_t level) {
  if (vector != board::kIrq5Vector) return;
  board::Immr& r = board::immr();
  r.write(board::kSIMR_H, r.peek(board::kSIMR_H, 4) & ~board::kIrq5Bit, 4);
}
