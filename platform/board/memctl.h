// The memory controller's user-programmable machine C: MCMR and MDR. In write-to-array mode an
// access to the machine's window stores MDR in the array at MAD and advances MAD; in
// read-from-array mode it loads MDR from the array.
#pragma once

#include <cstdint>

namespace board {

class Immr;

inline constexpr uint32_t kMCMR = 0x10178;
inline constexpr uint32_t kMDR = 0x10188;

void memctl_attach(Immr& r);
void memctl_reset();

// The local-bus window calls this before a normal access: true when the access went to the UPM
// array instead.
bool upmc_array_access();

// For tests.
uint32_t upmc_word(int i);
void upmc_set_stuck(bool stuck);  // MAD never advances
uint32_t upmc_loads();            // words stored in the array since the board came up

}  // namespace board
