// Memory names and file names as the command actions take them from a client. Both are
// checked whole before anything reaches the data container or the file system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/parameter/error.h"

// Numbers a memory name may stand for besides a channel 0..9999.
enum : int16_t { MEMNAME_RX = -1, MEMNAME_CURRENT = -2, MEMNAME_NEXT = -3 };
enum : int32_t { kMemNameHighest = 9999, DD_MEMORY_EMPTY = 17, DD_MEMORY_INDEX_TOO_HIGH = 18 };

// CURR/CURRENT, NEXT, RX or MEM followed by 0..9999, in any case. Anything else is type 22;
// a channel number above 9999 is type 22 with code 18. The number is written only on success.
CError conv_mem_nr(const char* name, int16_t* number);

// A file name the file system can hold: 1 to 55 printable characters. Anything else is type 43
// (file name error), so that a name is never cut down into another file's name.
CError CheckFileName(const char* name);
