// libFuzzer target of the basic services fed sequences of service messages (run by scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "board/board.h"
#include "devices/mainboard/fpga.h"
#include "kernel/os.h"
#include "services_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static bool booted = [] {
    os::Config c;
    c.virtualTime = true;
    c.quiet = true;
    os::boot(c);
    board::init();
    static devices::MainboardFpga fpga;   // time stamps
    fpga.Attach();
    std::atexit([] { os::shutdown(); });
    return true;
  }();
  (void)booted;
  return kzfuzz::ServicesOne(pData, nSize);
}
