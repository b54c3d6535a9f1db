// The kernel stand-in and the IP stack started quietly, every port the program binds picked by
// the host, so that tests and benchmarks run side by side.
#pragma once

#include "inet/inet.h"
#include "kernel/os.h"

namespace kztest {

inline void BootKernel(bool bVirtualTime) {
  inet::Config ic;
  ic.ephemeralPorts = true;
  ic.quiet = true;
  inet::configure(ic);
  os::Config c;
  c.virtualTime = bVirtualTime;
  c.quiet = true;
  os::boot(c);
}

}  // namespace kztest
