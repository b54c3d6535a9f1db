/*
 * Builds the element set that the store tests run against: Populate creates one descriptor for
 * each id listed in the header and installs it in the container. A descriptor carries its value
 * type and number of instances as template arguments, then access letters, an optional selection
 * list, the limits and the starting values. The limits follow the range rules of the value type,
 * so for types without a range they refuse nothing. Elements may name other elements as their
 * limits, which is why the limits are linked in one last step after the whole set is installed.
 */
#include "dbfixture.h"

namespace dbtest {

// The list is passed on as a bare pointer without a count, so the closing entry with the null name
// marks its end. Value 0 has two names, "CW" and "FFM", so a number does not lead back to a single
// name.
const SELECTION_TYPE kModeSelection[] = {{0, "CW"}, {0, "FFM"}, {1, "MSCan"}, {2, "FSCan"}, {3, "PSCan"},
                                         {4, "WBFFm"}, {5, "WBMScan"}, {6, "REPLay"}, {-1, nullptr}};

void Populate(CParaTable& dc) {
  const SENSFUNC_TYPE all(0xFFFFFFFFu, 0xFFFFFFFFu);
  dc.SetDescriptor(ID_RECEIVER_MODE, new ParaMinMaxDefRes<int16_t, 1>(ID_RECEIVER_MODE, "ReceiverModeSelect",
                                                                      "RWN", kModeSelection, 0, 6, 0, 0));
  dc.SetDescriptor(ID_AFC, new ParaMinMaxDefRes<int16_t, 1>(ID_AFC, "Afc", "RW", nullptr, 0, 1, 0, 0));
  dc.SetDescriptor(ID_ATT_SELECT,
                   new ParaMinMaxDefRes<int16_t, 1>(ID_ATT_SELECT, "AttSelect", "RW", nullptr, 0, 40, 0, 0, true));
  // The maximum is above 2147483647, the largest signed 32-bit number, so the element has to be
  // uint32_t and its literals unsigned.
  dc.SetDescriptor(ID_FREQUENCY, new ParaMinMaxDefRes<uint32_t, 1>(ID_FREQUENCY, "FreqReceiverVal", "RW", nullptr,
                                                                   20000000u, 3600000000u, 98500000u, 98500000u));
  // The last two fields have 0 as minimum and maximum. One field above its maximum is enough to be
  // above, so a record with 1 in either of them is out of range.
  dc.SetDescriptor(ID_MEM_FUNCTION, new ParaMinMaxDefRes<MEMFCT_S, 1>(ID_MEM_FUNCTION, "MemFunction", "RW", nullptr,
                                                                     MEMFCT_S(0, -4, -4, 0, 0),
                                                                     MEMFCT_S(4, 9999, 9999, 0, 0), MEMFCT_S(),
                                                                     MEMFCT_S()));
  // The 10000 instances are the memory channels 0 to 9999, the same span that the limits of MemNo
  // allow below. A change to one needs the other changed with it.
  dc.SetDescriptor(ID_MEM_CONTENTS,
                   new ParaMinMaxDefRes<CMemPacked, 10000>(ID_MEM_CONTENTS, "MemContents", "RW", nullptr,
                                                           LowerRecord(), UpperRecord(), CMemPacked(), CMemPacked()));
  dc.SetDescriptor(ID_MEM_NO, new ParaMinMaxDefRes<int16_t, 1>(ID_MEM_NO, "MemNo", "RW", nullptr, 0, 9999, 0, 0));
  // State 1 in the maximum is what lets the starting value (1, state 1) pass. With state 0 there,
  // that value would count as above the maximum. The minimum has state 0, so a value in state 2 is
  // below it.
  dc.SetDescriptor(ID_MSCAN_CYCLES, new ParaMinMaxDefRes<CPar<int16_t>, 1>(
                                        ID_MSCAN_CYCLES, "MScanCycleCount", "RW", nullptr, CPar<int16_t>(1, 0),
                                        CPar<int16_t>(1000, 1), CPar<int16_t>(1, 1), CPar<int16_t>(1, 1)));
  // An empty maximum is no bound for strings, so any version text passes.
  dc.SetDescriptor(ID_SW_VERSION, new ParaMinMaxDefRes<DB_STRING, 5>(ID_SW_VERSION, "RxConfSwVersion", "R", nullptr,
                                                                    DB_STRING(""), DB_STRING(""), DB_STRING(""),
                                                                    DB_STRING("")));
  // This range does bind: "KZ720" lies between "A" and "M" in byte order, while a name starting
  // with N or a lower case letter is above it.
  dc.SetDescriptor(ID_DEVICE_NAME, new ParaMinMaxDefRes<DB_STRING, 1>(ID_DEVICE_NAME, "DeviceName", "R", nullptr,
                                                                     DB_STRING("A"), DB_STRING("M"),
                                                                     DB_STRING("KZ720"), DB_STRING("KZ720")));
  dc.SetDescriptor(ID_MEASURE_TIME, new ParaMinMaxDefRes<int32_t, 1>(ID_MEASURE_TIME, "RxConfMeasureTime", "RW",
                                                                    nullptr, 500, 900000000, 500, 500, true));
  auto* sf = new ParaMinMaxDefRes<SENSFUNC_TYPE, 1>(ID_SENSOR_FUNCTION, "SensorFunction", "RW", nullptr,
                                                    SENSFUNC_TYPE(), all, SENSFUNC_TYPE(0, 1), SENSFUNC_TYPE(0, 1));
  // These calls name the limiting elements by id. Both are installed further down, so the link
  // cannot be resolved yet at this point.
  sf->setInstNoMin(ID_SENSOR_LOWER);
  sf->setInstNoMax(ID_SENSOR_UPPER);
  dc.SetDescriptor(ID_SENSOR_FUNCTION, sf);
  dc.SetDescriptor(ID_SENSOR_LOWER, new ParaMinMaxDefRes<SENSFUNC_TYPE, 1>(ID_SENSOR_LOWER, "SensorFunctionLowerLimit",
                                                                          "R", nullptr, SENSFUNC_TYPE(), all,
                                                                          SENSFUNC_TYPE(), SENSFUNC_TYPE()));
  // The upper limit starts with all 64 bits set and the lower one with none, so at the start the
  // linked limits are as wide as the fixed ones.
  dc.SetDescriptor(ID_SENSOR_UPPER, new ParaMinMaxDefRes<SENSFUNC_TYPE, 1>(ID_SENSOR_UPPER, "SensorFunctionUpperLimit",
                                                                          "R", nullptr, SENSFUNC_TYPE(), all, all, all));
  dc.SetDescriptor(ID_RDS_DATA, new ParaMinMaxDefRes<CPar<int32_t>, 6>(
                                    ID_RDS_DATA, "RDSData", "R", nullptr, CPar<int32_t>(0, 0),
                                    CPar<int32_t>(65535, 1), CPar<int32_t>(0, 1), CPar<int32_t>(0, 1)));
  dc.SetDescriptor(ID_CAL_FILTER, new ParaMinMaxDefRes<DB_COMPLEXES, 24>(ID_CAL_FILTER, "CalFilterData", "RW",
                                                                        nullptr, Coefficients(0, 0),
                                                                        Coefficients(10, 10), Coefficients(1, 0),
                                                                        Coefficients(1, 0)));
  dc.SetDescriptor(ID_TEST_POINTS, new ParaMinMaxDefRes<TestPoints, 5>(ID_TEST_POINTS, "TestPointData", "R", nullptr,
                                                                      TestPoints(), TestPoints(), TestPoints(),
                                                                      TestPoints()));
  dc.SetDescriptor(ID_DB_TABLE, new ParaMinMaxDefRes<CDBElementTable, 1>(ID_DB_TABLE, "DBElementTable", "RS", nullptr,
                                                                        CDBElementTable(), CDBElementTable(),
                                                                        CDBElementTable(), CDBElementTable()));
  dc.SetDescriptor(ID_INIT_READY,
                   new ParaMinMaxDefRes<bool, 1>(ID_INIT_READY, "DatabaseInitReady", "R", nullptr, false, true, false,
                                                 false));
  const MORVANE_ADDR_TYPE defAddr(4294967040u, 4294967281u);
  dc.SetDescriptor(ID_ERROR_ADDRESS, new ParaMinMaxDefRes<MORVANE_ADDR_TYPE, 1>(
                                         ID_ERROR_ADDRESS, "ErrorStateAddress", "RW", nullptr, MORVANE_ADDR_TYPE(0, 0),
                                         MORVANE_ADDR_TYPE(0xFFFFFFFFu, 0xFFFFFFFFu), defAddr, defAddr));
  DB_XY_MATRIX xy;
  xy.Set(6, 8, 1);
  xy.Set(8, 6, 1);
  dc.SetDescriptor(ID_CROSSPOINT, new ParaMinMaxDefRes<DB_XY_MATRIX, 1>(ID_CROSSPOINT, "CrosspointSwitch", "RW",
                                                                       nullptr, DB_XY_MATRIX(), DB_XY_MATRIX(), xy,
                                                                       xy));
  dc.SetDescriptor(ID_TRACE_UDP, new ParaMinMaxDefRes<TracUdp, 1>(ID_TRACE_UDP, "TraceUDP", "RW", nullptr, TracUdp(),
                                                                 TracUdp(), TracUdp(), TracUdp()));
  dc.SetDescriptor(ID_HW_MODULE_INFO, new ParaMinMaxDefRes<CModuleInfo, 5>(ID_HW_MODULE_INFO, "HwModuleInfo", "R",
                                                                          nullptr, CModuleInfo(), CModuleInfo(),
                                                                          CModuleInfo(), CModuleInfo()));
  // The maximum is the largest uint16_t, so a port can be refused only for being below 1024.
  dc.SetDescriptor(ID_LAN_PORT, new ParaMinMaxDefRes<uint16_t, 1>(ID_LAN_PORT, "SetupRemoteLanPort", "RW", nullptr,
                                                                 1024, 65535, 5555, 5555));
  // This has to stay behind the last SetDescriptor, because SensorFunction takes its limits from
  // two elements that must be in the container by then.
  dc.initDynParamLimits();
}

}  // namespace dbtest
