// The value-type tokens of the catalogue rows, mapped onto the store's value types.
#pragma once

#include <cstdint>

#include "database/datatypes/valuetypes.h"

namespace kzt {
using Short = int16_t;
using UShort = uint16_t;
using Long = int32_t;
using ULong = uint32_t;
using Bool32 = bool;
using CParShort = CPar<int16_t>;
using CParLong = CPar<int32_t>;
using String100 = DB_STRING;
using XYMatrix11 = DB_XY_MATRIX;
using Complexes6 = DB_COMPLEXES;
using ::CDBElementTable;
using ::CMemPacked;
using ::CModuleInfo;
using ::MEMFCT_S;
using ::MORVANE_ADDR_TYPE;
using ::SENSFUNC_TYPE;
using ::TestPoints;
using ::TracUdp;
}  // namespace kzt
