// libFuzzer target of the SCPI scanner and parser (run by scripts/fuzz).
#include <cstddef>
#include <cstdint>

#include "scpiparser_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  return kzfuzz::ScpiParserOne(pData, nSize);
}
