#include "board/risctimers.h"

#include <array>

#include "board/board.h"
#include "kernel/os.h"

namespace board {
namespace {

struct Timer {
  bool active = false;
  bool restart = false;
  uint32_t period = 0;  // RISC-timer ticks
  uint64_t start = 0;   // time base when the current run began
  uint64_t runs = 0;    // periods completed in this run
  os::EventId ev = 0;
  uint32_t expiries = 0;
  uint64_t missed = 0;  // periods that ended while the processor came late, merged into one expiry
};

std::array<Timer, 16> gTimers;

// Time-base ticks from the start of a run to the end of its n-th period. One RISC-timer tick is
// 1024 x (TIMEP + 1) CPM clocks.
uint64_t span(uint64_t n, uint32_t period) {
  Immr& r = immr();
  uint32_t timep = (r.peek(kRCCR, 4) >> 24) & 0x3F;
  unsigned __int128 clocks = (unsigned __int128)n * period * 1024u * (timep + 1);
  return uint64_t(clocks * os::timebase_freq() / cpm_clock());
}

// Periods of the current run complete at the time base tb.
uint64_t periods_by(const Timer& t, uint64_t tb) {
  if (tb <= t.start) return 0;
  Immr& r = immr();
  uint32_t timep = (r.peek(kRCCR, 4) >> 24) & 0x3F;
  unsigned __int128 per = (unsigned __int128)t.period * 1024u * (timep + 1) * os::timebase_freq();
  return uint64_t((unsigned __int128)(tb - t.start) * cpm_clock() / per);
}

void arm(int i);

void expire(int i) {
  Timer& t = gTimers[i];
  t.ev = 0;
  if (!t.active) return;
  Immr& r = immr();
  ++t.expiries;
  ++t.runs;
  if (r.peek(kRCCR, 4) & 0x80000000u) {
    uint16_t bit = uint16_t(1u << i);
    r.poke(kRTER, r.peek(kRTER, 2) | bit, 2);
    if (r.peek(kRTMR, 2) & bit) intc_raise_l(kSipnrTimerBit);
  }
  if (!t.restart) {
    t.active = false;
    return;
  }
  // A processor that came late finds one event for every period that ended meanwhile, as the
  // event bit does: the timer goes on from the period under way, not through each one missed.
  const uint64_t by = periods_by(t, os::now_tb());
  if (by > t.runs) {
    t.missed += by - t.runs;
    t.runs = by;
  }
  arm(i);
}

void arm(int i) {
  Timer& t = gTimers[i];
  t.ev = os::schedule_at(t.start + span(t.runs + 1, t.period), [i] { expire(i); });
}

void stop(int i) {
  Timer& t = gTimers[i];
  if (t.ev) os::cancel_event(t.ev);
  t.ev = 0;
  t.active = false;
}

void set_timer(Immr& r) {
  uint32_t cmd = r.peek(kTimerPram + 8, 4);
  int i = int((cmd >> 16) & 0x1F);
  if (i >= 16) return;
  stop(i);
  if (!(cmd & 0x80000000u)) return;
  Timer& t = gTimers[i];
  t.active = true;
  t.restart = (cmd & 0x40000000u) != 0;
  t.period = (cmd & 0xFFFF) + 1;
  t.start = os::now_tb();
  t.runs = 0;
  arm(i);
}

}  // namespace

void risc_timers_attach(Immr& r) {
  for (int i = 0; i < 16; ++i) {
    if (gTimers[i].ev) os::cancel_event(gTimers[i].ev);
    gTimers[i] = Timer{};
  }
  // RTER: event bits, cleared by writing ones.
  r.hook(kRTER, 2, nullptr, [&r](uint32_t, uint32_t v, int) {
    r.poke(kRTER, r.peek(kRTER, 2) & ~v, 2);
  });
  on_cpm_command(0x0A, 0x0F, [&r](uint32_t opcode, uint32_t) {
    if (opcode == 8) set_timer(r);
  });
  intc_map_l(kSipnrTimerBit, kTimerVector);
}

uint32_t risc_timer_expiries(int timer) { return gTimers[timer & 15].expiries; }
uint64_t risc_timer_missed(int timer) { return gTimers[timer & 15].missed; }
bool risc_timer_running(int timer) { return gTimers[timer & 15].active; }

}  // namespace board
