// External interrupt IRQ5 of the processor's interrupt controller (SIEXR, SIPNR_H, SIMR_H) and the
// board support's calls that route an interrupt source to its interrupt process.
#pragma once

#include <cstdint>

namespace board {

class Immr;

inline constexpr uint32_t kSIPNR_H = 0x10C08;
inline constexpr uint32_t kSIMR_H = 0x10C1C;
inline constexpr uint32_t kSIEXR = 0x10C24;
inline constexpr uint32_t kIrq5Bit = 0x400;
inline constexpr uint32_t kIrq5Vector = 23;
inline constexpr uint32_t kIrq4Bit = 0x800;
inline constexpr uint32_t kIrq4Vector = 22;

void siu_attach(Immr& r);
void siu_reset();

// Level of the IRQ5 pin as a device drives it: true = asserted (pin low). Edge mode (SIEXR) pends
// on the asserting edge, level mode while it is asserted.
void irq5_set(bool asserted);
uint32_t irq5_raised();  // interrupts delivered since the board came up
// The same for IRQ4.
void irq4_set(bool asserted);
uint32_t irq4_raised();

}  // namespace board

// Board support: route interrupt source `vector` at `level` to its interrupt process, or stop.
void bspIntCreateHandler(uint32_t vector, uint32_t level);
void bspIntKillHandler(uint32_t vector, uint32_t level);
