#include "devices/synth/gptimers.h"

#include "board/board.h"
#include "kernel/os.h"

namespace devices {

namespace {
// Pair p (0: timers 1/2, 1: timers 3/4) and the tick timer that feeds it.
struct Wiring {
  uint32_t pairTgcr;  // TGCR of the pair
  int lower, upper;   // timer indexes 0..3
  int tick;           // tick timer index
  uint32_t tickTgcr;
  uint8_t tickRst;    // reset bit of the tick timer in its TGCR
  uint32_t simr, vector;
};
const Wiring kWiring[2] = {
    {GpTimers::kTGCR1, 0, 1, 2, GpTimers::kTGCR2, 0x01, GpTimers::kSimrTimer2, GpTimers::kVectorTimer2},
    {GpTimers::kTGCR2, 2, 3, 0, GpTimers::kTGCR1, 0x01, GpTimers::kSimrTimer4, GpTimers::kVectorTimer4},
};
uint32_t rd(uint32_t off, int w) { return board::immr().peek(off, w); }
}  // namespace

void GpTimers::Attach() {
  board::Immr& r = board::immr();
  for (uint32_t tgcr : {kTGCR1, kTGCR2})
    r.hook(tgcr, 1, nullptr, [this, &r](uint32_t off, uint32_t v, int) {
      r.poke(off, v & 0xFF, 1);
      Evaluate();
    });
  for (int i = 0; i < 4; i++)
    r.hook(kTER[i], 2, nullptr, [&r](uint32_t off, uint32_t v, int) {
      // Events clear where a one is written.
      r.poke(off, r.peek(off, 2) & ~v, 2);
    });
  board::intc_map_l(kSimrTimer2, kVectorTimer2);
  board::intc_map_l(kSimrTimer4, kVectorTimer4);
  m_bAttached = true;
}

void GpTimers::Detach() {
  for (uint64_t& e : m_aEvent)
    if (e) {
      os::cancel_event(e);
      e = 0;
    }
  m_bAttached = false;
}

void GpTimers::Evaluate() {
  for (int p = 0; p < 2; p++) {
    const Wiring& w = kWiring[p];
    uint32_t pairCtl = rd(w.pairTgcr, 1), tickCtl = rd(w.tickTgcr, 1);
    // The tick timer of the pair 3/4 wiring sits in the lower half of TGCR1, that of 1/2 in TGCR2.
    bool tickRun = (tickCtl & w.tickRst) && (rd(kTMR[w.tick], 2) & 0x0006) == 0x0002;
    bool pairRun = (pairCtl & 0x80) && (pairCtl & 0x11) == 0x11 && (rd(kTMR[w.upper], 2) & 0x0010);
    if (!(tickRun && pairRun)) {
      if (m_aEvent[p]) {
        os::cancel_event(m_aEvent[p]);
        m_aEvent[p] = 0;
      }
      continue;
    }
    if (m_aEvent[p]) continue;
    uint64_t ref = rd(kTRR[w.tick], 2);
    uint64_t count = (uint64_t(rd(kTRR[w.lower], 2)) << 16) | rd(kTRR[w.upper], 2);
    // One pulse per two restarts of the tick timer; the time base runs at bus clock / 4.
    uint64_t periodTb = (2 * (ref + 1) + 3) / 4;
    m_nLastCount = count;
    m_nLastPeriod = periodTb;
    if (m_bStuck) continue;
    m_aEvent[p] = os::schedule_in(count * periodTb, [this, p] { Fire(p); });
  }
}

void GpTimers::Fire(int p) {
  const Wiring& w = kWiring[p];
  m_aEvent[p] = 0;
  board::Immr& r = board::immr();
  r.poke(kTER[w.upper], r.peek(kTER[w.upper], 2) | 0x0002, 2);
  m_nFired++;
  board::intc_raise_l(w.simr);
}

}  // namespace devices
