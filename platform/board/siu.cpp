/*
 * Turns the levels of the IRQ4 and IRQ5 pins into pending bits in SIPNR_H and raises a source's
 * vector once it is both pending and unmasked in SIMR_H. A pin change and an unmasking write each
 * lead to deliver, which checks both registers itself. The board support calls at the end only
 * change the mask.
 */
#include "board/siu.h"

#include "board/board.h"
#include "kernel/os.h"

namespace board {
namespace {

struct Line {
  uint32_t bit, vector;
  bool asserted = false;
  uint32_t raised = 0;
};

struct State {
  bool up = false;
  Line irq5{kIrq5Bit, kIrq5Vector};
  Line irq4{kIrq4Bit, kIrq4Vector};
};

State& S() {
  static State s;
  return s;
}

void deliver(Line& l) {
  Immr& r = immr();
  if (!(r.peek(kSIMR_H, 4) & l.bit) || !(r.peek(kSIPNR_H, 4) & l.bit)) return;
  ++l.raised;
  os::raise_vector(l.vector);
}

void set_line(Line& l, bool asserted) {
  if (!S().up) { l.asserted = asserted; return; }
  bool edge = asserted && !l.asserted;
  l.asserted = asserted;
  Immr& r = immr();
  bool edgeMode = (r.peek(kSIEXR, 4) & l.bit) != 0;
  // In level mode a repeated call with true pends and delivers again; in edge mode only the step
  // from false to true does.
  if ((edgeMode && edge) || (!edgeMode && asserted)) {
    r.poke(kSIPNR_H, r.peek(kSIPNR_H, 4) | l.bit, 4);
    deliver(l);
  }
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
    for (Line* l : {&S().irq5, &S().irq4})
      if (l->asserted && !(r.peek(kSIEXR, 4) & l->bit)) p |= l->bit;
    r.poke(kSIPNR_H, p, 4);
  });
  // SIMR_H: unmasking a pending source raises it.
  r.hook(kSIMR_H, 4, nullptr, [&r](uint32_t, uint32_t v, int w) {
    uint32_t old = r.peek(kSIMR_H, 4);
    // Stored before the loop, since deliver reads the mask from the register. Only newly set bits
    // count: 0x400 changed to 0xC00 delivers IRQ4 alone.
    r.poke(kSIMR_H, v, 4);
    for (Line* l : {&S().irq5, &S().irq4})
      if ((v & ~old) & l->bit) deliver(*l);
  });
}

void siu_reset() { S() = State{}; }

void irq5_set(bool asserted) { set_line(S().irq5, asserted); }
uint32_t irq5_raised() { return S().irq5.raised; }
void irq4_set(bool asserted) { set_line(S().irq4, asserted); }
uint32_t irq4_raised() { return S().irq4.raised; }

}  // namespace board

namespace {
uint32_t BitOf(uint32_t vector) {
  return vector == board::kIrq5Vector ? board::kIrq5Bit : vector == board::kIrq4Vector ? board::kIrq4Bit : 0;
}
}  // namespace

void bspIntCreateHandler(uint32_t vector, uint32_t level) {
  uint32_t bit = BitOf(vector);
  if (!bit) return;
  board::Immr& r = board::immr();
  // A write rather than a poke, so that the SIMR_H hook runs and delivers a source that is already
  // pending.
  r.write(board::kSIMR_H, r.peek(board::kSIMR_H, 4) | bit, 4);
}

void bspIntKillHandler(uint32_t vector, uint32_t level) {
  uint32_t bit = BitOf(vector);
  if (!bit) return;
  board::Immr& r = board::immr();
  r.write(board::kSIMR_H, r.peek(board::kSIMR_H, 4) & ~bit, 4);
}
