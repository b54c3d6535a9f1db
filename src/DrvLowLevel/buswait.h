// A bounded wait on a controller of the board. The controllers always complete what they were
// given; the deadline only keeps a caller from hanging on a device that never answers. A host
// may hold the processor past the deadline while the transfer completes, so a wait that passes
// its deadline looks at the hardware once more before it reports a time-out.
#pragma once

#include <cstdint>

#include "OSLayer/timeout.h"

// Waits while busy() holds, at most us microseconds; false when it still holds after them.
template <class Busy>
bool WaitWhileBusy(uint32_t us, Busy busy) {
  CTimeout t;
  t.SetTimeout(us);
  t.Start();
  while (busy())
    if (t.Expired()) return !busy();
  return true;
}
