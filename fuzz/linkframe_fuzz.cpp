// libFuzzer target of the link driver's stream and datagram readers (run by scripts/fuzz).
#include <cstddef>
#include <cstdint>

#include "linkframe_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) { return kzfuzz::LinkFrameOne(pData, nSize); }
