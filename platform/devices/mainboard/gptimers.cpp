/*
 * Models a cascaded timer pair, counting another timer's output pulses, as one scheduled event. A
 * write to either TGCR register re-evaluates both pairs: Evaluate arms, leaves or cancels the
 * event, and Fire sets the REF bit and raises the interrupt. Mode and reference registers are read
 * only at that moment, so they must be set before the TGCR write that starts the count.
 */
#include "devices/mainboard/gptimers.h"

#include "board/board.h"
#include "kernel/os.h"

namespace devices {
namespace gptimers {

namespace {

struct State {
  bool up = false;
  os::EventId ev[2] = {0, 0};
  uint32_t fired[2] = {0, 0};
  uint64_t span[2] = {0, 0};
};

State& S() {
  static State s;
  return s;
}

uint32_t Tgcr(int pair) { return board::immr().peek(pair == 0 ? kTGCR1 : kTGCR2, 1); }
uint32_t Tmr(int t) { return board::immr().peek(kTMR[t], 2); }

// Bus clocks of one output pulse of the tick timer t (it toggles at every reference match).
uint64_t PulseClocks(int t) {
  uint32_t tmr = Tmr(t);
  uint64_t trr = board::immr().peek(kTMR[t] + 4, 2);
  uint64_t pre = (tmr >> 8) + 1;
  uint64_t div = ((tmr >> 1) & 3) == 2 ? 16 : 1;
  // Two reference matches make one pulse: a reference of 999, prescaler byte 0 and divider 1 give
  // 2000 clocks.
  return 2 * (trr + 1) * pre * div;
}

bool TickRunning(int t) {
  uint32_t tgcr = Tgcr(t < 2 ? 0 : 1);
  uint32_t rst = (t % 2) == 0 ? 0x01 : 0x10;
  uint32_t iclk = (Tmr(t) >> 1) & 3;
  // internally clocked, restarting at its reference
  return (tgcr & rst) && (iclk == 1 || iclk == 2) && (Tmr(t) & 0x08);
}

bool CountRunning(int pair) {
  uint32_t tgcr = Tgcr(pair);
  uint32_t upper = Tmr(pair * 2 + 1);
  // Needs the pair cascaded, both halves out of reset, TIN as the clock and the upper timer's
  // reference interrupt enabled.
  return (tgcr & 0x80) && (tgcr & 0x11) == 0x11 && ((upper >> 1) & 3) == 3 && (upper & 0x10);
}

void Fire(int pair) {
  State& s = S();
  // Cleared first so that a later TGCR write can arm the pair again; Fire itself does not.
  s.ev[pair] = 0;
  board::Immr& r = board::immr();
  uint32_t ter = kTER[pair * 2 + 1];
  r.poke(ter, r.peek(ter, 2) | 0x0002, 2);
  ++s.fired[pair];
  board::intc_raise_l(kIntBit[pair]);
}

void Evaluate(int pair) {
  State& s = S();
  int tick = pair == 1 ? 0 : 2;   // timer 1 drives pair 3/4, timer 3 drives pair 1/2
  bool run = CountRunning(pair) && TickRunning(tick);
  if (!run) {
    if (s.ev[pair]) os::cancel_event(s.ev[pair]);
    s.ev[pair] = 0;
    return;
  }
  if (s.ev[pair]) return;   // counting already
  uint64_t n = board::immr().peek(kTMR[pair * 2] + 4, 4);
  if (n == 0) n = 1;
  uint64_t clocks = n * PulseClocks(tick);
  uint64_t bus = board::bus_clock();
  // Rounded up, so the event is not scheduled before the count is complete.
  uint64_t ticks = (clocks * os::timebase_freq() + bus - 1) / bus;
  s.span[pair] = ticks;
  s.ev[pair] = os::schedule_in(ticks, [pair] { Fire(pair); });
}

}  // namespace

void Attach(board::Immr& r) {
  Detach();
  State& s = S();
  s.up = true;
  for (int pair = 0; pair < 2; ++pair) {
    uint32_t off = pair == 0 ? kTGCR1 : kTGCR2;
    r.hook(off, 1, nullptr, [&r, off, pair](uint32_t, uint32_t v, int) {
      r.poke(off, v & 0xFF, 1);
      // Detach leaves this hook in place; with up false it only stores the byte.
      if (S().up) {
        Evaluate(0);
        Evaluate(1);
      }
      (void)pair;
    });
  }
  r.hook(kTER[0], 8, nullptr, [&r](uint32_t off, uint32_t v, int w) {
    // A 32-bit write covers two adjacent registers: 0x00020000 clears bit 0x0002 of the one at off
    // alone.
    if (w == 4) {
      r.poke(off, r.peek(off, 2) & ~(v >> 16), 2);
      r.poke(off + 2, r.peek(off + 2, 2) & ~(v & 0xFFFF), 2);
    } else {
      r.poke(off, r.peek(off, w) & ~v, w);
    }
  });
  board::intc_map_l(kIntBit[0], kVector[0]);
  board::intc_map_l(kIntBit[1], kVector[1]);
}

void Detach() {
  State& s = S();
  for (auto& e : s.ev) {
    if (e) os::cancel_event(e);
    e = 0;
  }
  s = State{};
}

uint32_t Fired(int pair) { return pair == 0 || pair == 1 ? S().fired[pair] : 0; }
bool Armed(int pair) { return (pair == 0 || pair == 1) && S().ev[pair] != 0; }
uint64_t LastSpan(int pair) { return pair == 0 || pair == 1 ? S().span[pair] : 0; }

}  // namespace gptimers
}  // namespace devices
