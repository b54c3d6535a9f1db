// libFuzzer target of the binary-protocol frame reader and routing (run by scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kernel/os.h"
#include "korvoframe_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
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
  return kzfuzz::KorvoFrameOne(pData, nSize);
}
