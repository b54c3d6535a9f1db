// The communication processor's sixteen RISC timers: RCCR, RTER, RTMR, the timer parameter RAM
// and the SET TIMER command. Expiries set event bits and raise the RISC-timer interrupt.
#pragma once

#include <cstdint>

namespace board {

class Immr;

inline constexpr uint32_t kRCCR = 0x119C4;
inline constexpr uint32_t kRTER = 0x119D6;
inline constexpr uint32_t kRTMR = 0x119DA;
inline constexpr uint32_t kTimerPram = 0x8AE0;
inline constexpr uint32_t kSipnrTimerBit = 0x2000;
inline constexpr uint32_t kTimerVector = 3;

void risc_timers_attach(Immr& r);

// For tests: how often each timer has expired since the board came up, and how many periods of a
// restarting timer ended while the processor came late, each merged into the expiry before it.
uint32_t risc_timer_expiries(int timer);
uint64_t risc_timer_missed(int timer);
bool risc_timer_running(int timer);

}  // namespace board
