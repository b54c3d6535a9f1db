// libFuzzer target of the binary-protocol parser: dispatch, handlers and common commands (run by
// scripts/fuzz).
#include <cstddef>
#include <cstdint>

#include "kernel/os.h"
#include "korvoparser_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static bool booted = [] {
    os::Config c;
    c.virtualTime = true;
    c.quiet = true;
    os::boot(c);
    return true;
  }();
  (void)booted;
  static kzfuzz::CParserRig* rig = new kzfuzz::CParserRig;
  return kzfuzz::KorvoParserOne(rig, pData, nSize);
}
