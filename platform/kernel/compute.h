// Long computations of a process, for tests of what the board does meanwhile.
#pragma once

#include <cstdint>

namespace os {

// A stretch of computation in the calling process without any kernel call (a long calculation,
// or a host that runs the process late): nothing due runs and no interrupt comes in meanwhile.
// Virtual time moves on by us at once; real time spins for us.
void compute_us(uint64_t us);

}  // namespace os
