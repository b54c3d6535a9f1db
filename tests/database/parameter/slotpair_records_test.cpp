// Values with a unit, texts, records and tables: the change-set slot's operations (slotpair.h)
// for each of their pairs.
#include "slotpair.h"

namespace {

using Pairs = ::testing::Types<
    CPair<CPar<int16_t>, 1, 29>, CPair<CPar<int32_t>, 6, 236>, CPair<DB_STRING, 1, 250>, CPair<DB_STRING, 5, 68>,
    CPair<MEMFCT_S, 1, 19>, CPair<CMemPacked, 1, 21>, CPair<CMemPacked, 10000, 20>,
    CPair<MORVANE_ADDR_TYPE, 1, 206>, CPair<SENSFUNC_TYPE, 1, 271>, CPair<TracUdp, 1, 145>,
    CPair<DB_XY_MATRIX, 1, 130>, CPair<CModuleInfo, 5, 240>, CPair<TestPoints, 5, 268>,
    CPair<DB_COMPLEXES, 24, 223>, CPair<CDBElementTable, 1, 278>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Records, SlotPair, Pairs);

}  // namespace
