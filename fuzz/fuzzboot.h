// The kernel a fuzz target runs its inputs in: booted once, in virtual time, quiet.
#pragma once

#include <cstdlib>

#include "kernel/os.h"

namespace kzfuzz {

// Boots the kernel on the first call; later calls do nothing.
inline void BootKernelOnce() {
  static bool booted = [] {
    os::Config c;
    c.virtualTime = true;
    c.quiet = true;
    os::boot(c);
    // libFuzzer ends with exit(): the kernel's threads end before its state is destroyed.
    std::atexit([] { os::shutdown(); });
    return true;
  }();
  (void)booted;
}

}  // namespace kzfuzz
