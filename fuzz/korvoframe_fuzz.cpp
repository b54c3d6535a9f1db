// libFuzzer target of the binary-protocol frame reader and routing (run by scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzzboot.h"
#include "kernel/os.h"
#include "korvoframe_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  kzfuzz::BootKernelOnce();
  return kzfuzz::KorvoFrameOne(pData, nSize);
}
