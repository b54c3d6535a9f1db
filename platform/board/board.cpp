/*
 * Bus accesses to the register block go through Immr, which passes hooked registers to their hooks
 * and the rest to backing memory; peek and poke bypass the hooks. After init, a CPCR write with
 * FLG set runs the handler registered for its page and sub-block, and intc_raise_l turns a source
 * bit into a vector. All of this shares one static State, of which reset keeps only the
 * configuration.
 */
#include "board/board.h"

#include <map>
#include <memory>
#include <mutex>

#include "board/risctimers.h"
#include "kernel/os.h"

namespace board {
namespace {

struct State {
  Config cfg;
  std::unique_ptr<Immr> immr;
  std::unique_ptr<hw::Memory> bootWord;
  std::map<uint32_t, CpmCommand> cpm;  // key: page << 8 | sub-block
  std::map<uint32_t, uint32_t> vectors;
};

State& S() {
  static State s;
  return s;
}

void setup_intc(Immr& r) {
  // SIPNR_L: pending bits, cleared by writing ones.
  r.hook(kSIPNR_L, 4, nullptr, [&r](uint32_t off, uint32_t v, int w) {
    r.poke(kSIPNR_L, r.peek(kSIPNR_L, 4) & ~v, 4);
  });
  // SIMR_L: enabling a source that is already pending raises it.
  r.hook(kSIMR_L, 4, nullptr, [&r](uint32_t off, uint32_t v, int w) {
    uint32_t old = r.peek(kSIMR_L, 4);
    r.poke(kSIMR_L, v, 4);
    // Only bits going from masked to enabled count, so rewriting the same mask raises nothing
    // again: old 0x1, new 0x3, pending 0x3 gives 0x2.
    uint32_t newly = v & ~old & r.peek(kSIPNR_L, 4);
    for (auto& e : S().vectors)
      if (newly & e.first) os::raise_vector(e.second);
  });
}

void setup_cpm(Immr& r) {
  r.hook(kCPCR, 4, nullptr, [&r](uint32_t off, uint32_t v, int w) {
    if (w != 4 || !(v & kCPCR_FLG)) {
      r.poke(kCPCR, v & ~kCPCR_FLG, 4);
      return;
    }
    r.poke(kCPCR, v, 4);
    uint32_t page = v >> 26, sbc = (v >> 21) & 0x1F, opcode = v & 0xF;
    auto it = S().cpm.find(page << 8 | sbc);
    if (it != S().cpm.end()) it->second(opcode, v);
    // Read CPCR again, since the handler may have changed it; FLG clears even when no handler is
    // registered.
    r.poke(kCPCR, r.peek(kCPCR, 4) & ~kCPCR_FLG, 4);
  });
}

}  // namespace

Immr::Immr() : m_mem(kImmrSize) {}

const Immr::Hook* Immr::find(uint32_t off) const {
  for (auto& h : m_hooks)
    if (off >= h.off && off - h.off < h.len) return &h;
  return nullptr;
}

uint32_t Immr::read(uint32_t off, int width) {
  const Hook* h = find(off);
  if (h && h->rd) return h->rd(off, width);
  return m_mem.read(off, width);
}

void Immr::write(uint32_t off, uint32_t value, int width) {
  const Hook* h = find(off);
  // The hook replaces the memory write, so it has to poke whatever value should remain readable.
  if (h && h->wr) {
    h->wr(off, value, width);
    return;
  }
  m_mem.write(off, value, width);
}

void Immr::hook(uint32_t off, uint32_t len, ReadHook rd, WriteHook wr) {
  m_hooks.push_back({off, len, std::move(rd), std::move(wr)});
}

void init(const Config& cfg) {
  reset();
  State& s = S();
  s.cfg = cfg;
  s.immr = std::make_unique<Immr>();
  Immr& r = *s.immr;
  r.poke(kSCMR, cfg.scmr, 4);
  r.poke(kSCCR, cfg.sccr, 4);
  r.poke(kIMMR, (kImmrBase & 0xFFFF0000u) | (cfg.immr & 0xFFFF), 4);
  setup_intc(r);
  setup_cpm(r);
  hw::map(kImmrBase, kImmrSize, &r);
  s.bootWord = std::make_unique<hw::Memory>(4);
  s.bootWord->write(0, cfg.busClock, 4);
  hw::map(0, 4, s.bootWord.get());
  risc_timers_attach(r);
}

void reset() {
  State& s = S();
  // Regions leave the bus before they are freed, because it was given raw pointers to them.
  hw::unmap_all();
  s.cpm.clear();
  s.vectors.clear();
  s.immr.reset();
  s.bootWord.reset();
}

const Config& config() { return S().cfg; }
uint32_t bus_clock() { return S().cfg.busClock; }

uint64_t cpm_clock() {
  uint32_t scmr = S().immr ? S().immr->peek(kSCMR, 4) : S().cfg.scmr;
  // With the default SCMR 0x1002 this is 66 MHz x 3 = 198 MHz, halved below to 99 MHz.
  uint64_t c = uint64_t(S().cfg.busClock) * ((scmr & 0xFFF) + 1);
  return (scmr & 0x1000) ? c / 2 : c;
}

Immr& immr() { return *S().immr; }

void on_cpm_command(uint32_t page, uint32_t subBlock, CpmCommand fn) {
  S().cpm[page << 8 | subBlock] = std::move(fn);
}

void intc_map_l(uint32_t bit, uint32_t vector) { S().vectors[bit] = vector; }

void intc_raise_l(uint32_t bit) {
  Immr& r = immr();
  // Record the source even while it is masked; the SIMR_L hook finds it here later.
  r.poke(kSIPNR_L, r.peek(kSIPNR_L, 4) | bit, 4);
  if (!(r.peek(kSIMR_L, 4) & bit)) return;
  auto it = S().vectors.find(bit);
  if (it != S().vectors.end()) os::raise_vector(it->second);
}

}  // namespace board
