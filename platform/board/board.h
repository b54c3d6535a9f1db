// The simulated processor board: clocks, the internal-register block at 0xF0000000 with its
// communication-processor command register and interrupt controller. Device models hook
// registers and CPM commands here.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "board/hw.h"

namespace board {

inline constexpr uint32_t kImmrBase = 0xF0000000u;
inline constexpr uint32_t kImmrSize = 0x20000u;

// Offsets in the internal-register block.
inline constexpr uint32_t kSCCR = 0x10C80;
inline constexpr uint32_t kSCMR = 0x10C88;
inline constexpr uint32_t kSIPNR_L = 0x10C0C;
inline constexpr uint32_t kSIMR_L = 0x10C20;
inline constexpr uint32_t kIMMR = 0x101A8;
inline constexpr uint32_t kCPCR = 0x119C0;
inline constexpr uint32_t kCPCR_FLG = 0x10000;

struct Config {
  uint32_t busClock = 66'000'000;  // Hz; stands for the boot word at address 0
  uint32_t scmr = 0x00001002;      // PLLMF 2, PLLDF set: CPM clock = bus x 3 / 2
  uint32_t sccr = 0x00000001;      // DFBRG 1: baud-rate generator divides by 16
  uint32_t immr = 0x00000A12;      // part and mask number of the processor
};

// Sets up the board (maps the internal-register block and the boot word). Call after os::boot.
void init(const Config& cfg = {});
// Takes every model off the bus.
void reset();
const Config& config();
uint32_t bus_clock();
// CPM clock in Hz from SCMR, as the hardware derives it.
uint64_t cpm_clock();

// The internal-register block: backed memory with hooks on single registers.
class Immr : public hw::Region {
 public:
  using ReadHook = std::function<uint32_t(uint32_t off, int width)>;
  using WriteHook = std::function<void(uint32_t off, uint32_t value, int width)>;
  Immr();
  uint32_t read(uint32_t off, int width) override;
  void write(uint32_t off, uint32_t value, int width) override;
  // Hooks a register of `len` bytes at `off`; accesses inside it go to the hooks.
  void hook(uint32_t off, uint32_t len, ReadHook rd, WriteHook wr);
  // Plain backed storage, for models and for hooks that keep their value in memory.
  uint32_t peek(uint32_t off, int width) { return m_mem.read(off, width); }
  void poke(uint32_t off, uint32_t v, int width) { m_mem.write(off, v, width); }
  uint8_t* bytes() { return m_mem.bytes(); }

 private:
  struct Hook { uint32_t off, len; ReadHook rd; WriteHook wr; };
  const Hook* find(uint32_t off) const;
  hw::Memory m_mem;
  std::vector<Hook> m_hooks;
};

Immr& immr();

// CPM commands: a model registers for a (page, sub-block) pair; the handler runs synchronously
// when CPCR is written with FLG set, and FLG clears when it returns.
using CpmCommand = std::function<void(uint32_t opcode, uint32_t cpcr)>;
void on_cpm_command(uint32_t page, uint32_t subBlock, CpmCommand fn);

// Interrupt controller (low word): a source bit sets its pending bit in SIPNR_L and, while the
// bit is enabled in SIMR_L, raises the interrupt process installed on its vector.
void intc_map_l(uint32_t bit, uint32_t vector);
void intc_raise_l(uint32_t bit);

}  // namespace board
