// libFuzzer target of the basic services fed sequences of service messages (run by scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "board/board.h"
#include "devices/mainboard/fpga.h"
#include "fuzzboot.h"
#include "kernel/os.h"
#include "services_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static bool booted = [] {
    kzfuzz::BootKernelOnce();
    board::init();
    // Time stamps. Never destroyed: the kernel, shut down at exit, may still read it.
    static auto* fpga = new devices::MainboardFpga;
    fpga->Attach();
    return true;
  }();
  (void)booted;
  return kzfuzz::ServicesOne(pData, nSize);
}
