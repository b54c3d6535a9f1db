/*
 * Works out the pin levels of the four ports from the registers and from what the models drive.
 * Register writes and new input levels both end in update, which compares the result with the
 * levels last reported and calls the watchers whose pins changed. Attaching drops all watches and
 * sets every input to 1, so models register and drive their pins after it.
 */
#include "board/ports.h"

#include <array>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

struct Watch {
  int id;
  Port port;
  uint32_t mask;
  PinWatch fn;
};

struct State {
  std::array<uint32_t, 4> inputs{};  // levels models drive
  std::array<uint32_t, 4> pins{};    // last levels reported to watchers
  std::vector<Watch> watches;
  int nextId = 1;
  bool up = false;
};

State& S() {
  static State s;
  return s;
}

uint32_t reg(Port p, uint32_t r) { return kPortBase + kPortStride * uint32_t(p) + r; }

uint32_t compute(Port p) {
  Immr& r = immr();
  uint32_t dir = r.peek(reg(p, kPDIR), 4), par = r.peek(reg(p, kPPAR), 4);
  uint32_t dat = r.peek(reg(p, kPDAT), 4);
  uint32_t out = dir & ~par;  // general-purpose outputs
  // With PDIR 0x3 and PPAR 0x1 only bit 1 is an output and shows PDAT; bit 0 and the rest show the
  // model's level.
  return (dat & out) | (S().inputs[p] & ~out);
}

void update(Port p) {
  State& s = S();
  uint32_t now = compute(p), old = s.pins[p];
  if (now == old) return;
  // Stored before the calls: a watcher that sets inputs itself enters update again, which must
  // compare with the new levels.
  s.pins[p] = now;
  // A watcher may add or remove watches: look each one up again before calling it.
  std::vector<int> ids;
  for (auto& w : s.watches)
    if (w.port == p && ((now ^ old) & w.mask)) ids.push_back(w.id);
  for (int id : ids) {
    for (auto& w : s.watches) {
      if (w.id != id) continue;
      // A copy, because the watcher may remove its own entry while it runs.
      PinWatch fn = w.fn;
      fn(old, now);
      break;
    }
  }
}

}  // namespace

void ports_attach(Immr& r) {
  State& s = S();
  s.watches.clear();
  s.inputs.fill(0xFFFFFFFFu);
  s.up = true;
  for (int i = 0; i < 4; ++i) {
    Port p = Port(i);
    for (uint32_t rr : {kPDIR, kPPAR, kPSOR, kPODR}) {
      r.hook(reg(p, rr), 4, nullptr, [&r, p](uint32_t off, uint32_t v, int w) {
        r.poke(off, v, w);
        update(p);
      });
    }
    // PDAT reads back the pins: outputs as driven, inputs as the models drive them.
    r.hook(reg(p, kPDAT), 4,
           [&r, p](uint32_t off, uint32_t w) {
             uint32_t pins = compute(p);
             // A two-byte read at PDAT + 0 shifts by 16 and gets the upper half.
             uint32_t sh = 8 * (4 - (off - reg(p, kPDAT)) - w);
             return w == 4 ? pins : (pins >> sh) & (w == 2 ? 0xFFFFu : 0xFFu);
           },
           [&r, p](uint32_t off, uint32_t v, int w) {
             r.poke(off, v, w);
             update(p);
           });
    s.pins[p] = compute(p);
  }
}

void ports_reset() {
  State& s = S();
  s.watches.clear();
  s.up = false;
}

uint32_t port_pins(Port p) { return S().up ? compute(p) : 0xFFFFFFFFu; }

void port_set_inputs(Port p, uint32_t mask, uint32_t levels) {
  State& s = S();
  s.inputs[p] = (s.inputs[p] & ~mask) | (levels & mask);
  if (s.up) update(p);
}

int port_watch(Port p, uint32_t mask, PinWatch fn) {
  State& s = S();
  int id = s.nextId++;
  s.watches.push_back({id, p, mask, std::move(fn)});
  return id;
}

void port_unwatch(int id) {
  std::erase_if(S().watches, [id](const Watch& w) { return w.id == id; });
}

}  // namespace board
