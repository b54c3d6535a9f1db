// A few live elements built with the values of the receiver's catalogue, for the store tests.
#pragma once

#include "testcontainer.h"

namespace dbtest {

enum : long {
  ID_RECEIVER_MODE = 3,   // short, RWN, 0..6
  ID_AFC = 4,             // short, RW, 0..1
  ID_ATT_SELECT = 5,      // short, RW, 0..40, on/off
  ID_FREQUENCY = 10,      // unsigned long, 20 MHz..3.6 GHz
  ID_MEM_FUNCTION = 19,   // MEMFCT_S
  ID_MEM_CONTENTS = 20,   // CMemPacked x 10000
  ID_MEM_NO = 22,         // short
  ID_MSCAN_CYCLES = 29,   // CPar<short>
  ID_SW_VERSION = 69,     // STRING<100> x 5
  ID_MEASURE_TIME = 102,  // long, on/off
  ID_SENSOR_FUNCTION = 103,
  ID_RDS_DATA = 236,      // CPar<long> x 6
  ID_CAL_FILTER = 223,    // CComplexes<6> x 24
  ID_DEVICE_NAME = 250,   // STRING<100>
  ID_TEST_POINTS = 268,   // TestPoints x 5
  ID_SENSOR_LOWER = 271,
  ID_SENSOR_UPPER = 272,
  ID_DB_TABLE = 278,      // CDBElementTable
  ID_INIT_READY = 281,    // bool
  ID_ERROR_ADDRESS = 206, // MORVANE_ADDR_TYPE
  ID_CROSSPOINT = 130,    // X_Y_MATRIX_TYPE<11, 11>
  ID_TRACE_UDP = 145,     // TracUdp
  ID_HW_MODULE_INFO = 240,// CModuleInfo x 5
  ID_LAN_PORT = 155,      // unsigned short
};

inline CMemPacked LowerRecord() { return CMemPacked(20000000, 0, 150, 0, false, 0, -30, 0, 0); }
inline CMemPacked UpperRecord() { return CMemPacked(3600000000u, 9, 10000000, 40, true, 1, 130, 1, 3); }
inline DB_COMPLEXES Coefficients(double v0, double rest) {
  DB_COMPLEXES c;
  c[0] = CComplex(v0, 0);
  for (unsigned i = 1; i < 6; ++i) c[i] = CComplex(rest, 0);
  return c;
}

extern const SELECTION_TYPE kModeSelection[];

// Installs the elements above into a container and links the limits.
void Populate(CParaTable& dc);

}  // namespace dbtest
