// Every value type an element of the parameter database can carry.
// The widths are the receiver's: short 16, long 32 bits; bool is a value type of its own.
#pragma once

#include <cstdint>

#include "database/datatypes/complexes.h"
#include "database/datatypes/cpar.h"
#include "database/datatypes/dbelementtable.h"
#include "database/datatypes/dbstring.h"
#include "database/datatypes/gpsdata.h"
#include "database/datatypes/memfct.h"
#include "database/datatypes/mempacked.h"
#include "database/datatypes/moduleinfo.h"
#include "database/datatypes/morvaneaddr.h"
#include "database/datatypes/sensfunc.h"
#include "database/datatypes/swversion.h"
#include "database/datatypes/testpoints.h"
#include "database/datatypes/tracudp.h"
#include "database/datatypes/xymatrix.h"

// The receiver's element texts and names.
using DB_STRING = STRING<100>;
// The crosspoint-switch matrix of the receiver.
using DB_XY_MATRIX = X_Y_MATRIX_TYPE<11, 11>;
// The calibration-filter coefficients.
using DB_COMPLEXES = CComplexes<6>;

// The 18 value types of the store, for explicit instantiations and type-wise tables:
// X(type, tag) with a tag usable in names.
#define KZ_DB_VALUE_TYPES(X)              \
  X(int16_t, Short)                       \
  X(uint16_t, UShort)                     \
  X(int32_t, Long)                        \
  X(uint32_t, ULong)                      \
  X(bool, Bool)                           \
  X(CPar<int16_t>, ParShort)              \
  X(CPar<int32_t>, ParLong)               \
  X(DB_STRING, String)                    \
  X(MEMFCT_S, MemFct)                     \
  X(MORVANE_ADDR_TYPE, MorvaneAddr)       \
  X(SENSFUNC_TYPE, SensFunc)              \
  X(CMemPacked, MemPacked)                \
  X(DB_COMPLEXES, Complexes)              \
  X(CModuleInfo, ModuleInfo)              \
  X(TestPoints, TestPoints)               \
  X(TracUdp, TracUdp)                     \
  X(DB_XY_MATRIX, XYMatrix)               \
  X(CDBElementTable, DBElementTable)
