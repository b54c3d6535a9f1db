// libFuzzer target of the parameter-set text reader (run by scripts/fuzz).
#include <cstddef>
#include <cstdint>

#include "textreader_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  return kzfuzz::TextReaderOne(pData, nSize);
}
