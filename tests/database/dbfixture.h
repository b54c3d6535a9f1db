// A few live elements built with the values of the receiver's catalogue, for the store tests.
#pragma once

#include "testcontainer.h"

namespace dbtest {

enum : long {
  ID_RECEIVER_MODE = kzid::ReceiverModeSelect,   // short, RWN, 0..6
  ID_AFC = kzid::Afc,             // short, RW, 0..1
  ID_ATT_SELECT = kzid::AttSelect,      // short, RW, 0..40, on/off
  ID_FREQUENCY = kzid::FreqReceiverVal,      // unsigned long, 20 MHz..3.6 GHz
  ID_MEM_FUNCTION = kzid::MemFunction,   // MEMFCT_S
  ID_MEM_CONTENTS = kzid::MemContents,   // CMemPacked x 10000
  ID_MEM_NO = kzid::MemNo,         // short
  ID_MSCAN_CYCLES = kzid::MScanCycleCount,   // CPar<short>
  ID_SW_VERSION = kzid::RxConfSwVersion,     // STRING<100> x 5
  ID_MEASURE_TIME = kzid::RxConfMeasureTime,  // long, on/off
  ID_SENSOR_FUNCTION = kzid::SensorFunction,
  ID_RDS_DATA = kzid::RDSData,      // CPar<long> x 6
  ID_CAL_FILTER = kzid::CalFilterData,    // CComplexes<6> x 24
  ID_DEVICE_NAME = kzid::DeviceName,   // STRING<100>
  ID_TEST_POINTS = kzid::TestPointData,   // TestPoints x 5
  ID_SENSOR_LOWER = kzid::SensorFunctionLowerLimit,
  ID_SENSOR_UPPER = kzid::SensorFunctionUpperLimit,
  ID_DB_TABLE = kzid::DBElementTable,      // CDBElementTable
  ID_INIT_READY = kzid::DatabaseInitReady,    // bool
  ID_ERROR_ADDRESS = kzid::ErrorStateAddress, // MORVANE_ADDR_TYPE
  ID_CROSSPOINT = kzid::CrosspointSwitch,    // X_Y_MATRIX_TYPE<11, 11>
  ID_TRACE_UDP = kzid::TraceUDP,     // TracUdp
  ID_HW_MODULE_INFO = kzid::HwModuleInfo,// CModuleInfo x 5
  ID_LAN_PORT = kzid::SetupRemoteLanPort,      // unsigned short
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
