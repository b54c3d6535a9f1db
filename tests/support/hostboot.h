// The kernel stand-in and the IP stack started quietly, every port the program binds picked by
// the host, so that tests and benchmarks run side by side.
#pragma once

#include "inet/inet.h"
#include "kernel/os.h"

namespace kztest {

// bKeepBuffers: buffers still in use at shutdown stay, as at power-off (a whole system's objects
// that live to its end own memory of their own). bFastStart: in real time, a bring-up runs through
// the board's waits until os::start_complete(), as kz720's does. nHostCpu: the host core the
// processes are kept on (kz720 --cpu), -1 for none. bQuiet: no log lines (a test that reads them
// says so).
inline void BootKernel(bool bVirtualTime, bool bKeepBuffers = false, bool bFastStart = false, int nHostCpu = -1,
                       bool bQuiet = true) {
  inet::Config ic;
  ic.ephemeralPorts = true;
  ic.quiet = true;
  inet::configure(ic);
  os::Config c;
  c.virtualTime = bVirtualTime;
  c.quiet = bQuiet;
  c.keepBuffersAtShutdown = bKeepBuffers;
  c.fastStart = bFastStart;
  c.hostCpu = nHostCpu;
  os::boot(c);
}

}  // namespace kztest
