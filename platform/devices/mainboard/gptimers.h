// The processor's four general-purpose timers as the sweep timer uses them: one timer, clocked
// internally and restarting at its reference, toggles its output; the board feeds that output
// to the TIN input of the other cascaded pair (timer 1 -> pair 3/4, timer 3 -> pair 1/2). The
// pair counts the pulses and, when it reaches its 32-bit reference with the reference interrupt
// enabled, sets the REF event of its upper timer and raises its interrupt (timer 2: SIPNR_L bit
// 0x8, vector 13; timer 4: bit 0x2, vector 15).
//
// Registers (IMMR offsets): TGCR1 0x10D80, TGCR2 0x10D84, TMR1..4 0x10D90/92/A0/A2, TRR 4 bytes
// above TMR, TCN 12 above, TER1..4 0x10DB0..B6 (written ones clear events).
#pragma once

#include <cstdint>

namespace board {
class Immr;
}

namespace devices {
namespace gptimers {

inline constexpr uint32_t kTGCR1 = 0x10D80, kTGCR2 = 0x10D84;
inline constexpr uint32_t kTMR[4] = {0x10D90, 0x10D92, 0x10DA0, 0x10DA2};
inline constexpr uint32_t kTER[4] = {0x10DB0, 0x10DB2, 0x10DB4, 0x10DB6};
inline constexpr uint32_t kIntBit[2] = {0x00000008, 0x00000002};   // upper timer of pair 1/2, 3/4
inline constexpr uint32_t kVector[2] = {13, 15};

// Hooks the timer registers of the board's register block (after board::init).
void Attach(board::Immr& r);
void Detach();

// For tests: interrupts raised per pair (0: timers 1/2, 1: timers 3/4), and whether a count runs.
uint32_t Fired(int pair);
bool Armed(int pair);
// Time base ticks from the start of the count to its end, of the last armed count.
uint64_t LastSpan(int pair);

}  // namespace gptimers
}  // namespace devices
