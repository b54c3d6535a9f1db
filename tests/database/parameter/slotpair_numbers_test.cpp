// Numbers and flags: the change-set slot's operations (slotpair.h) for each of their pairs.
#include "slotpair.h"

namespace {

using Pairs = ::testing::Types<
    CPair<int16_t, 1, 12>, CPair<int16_t, 2, 265>, CPair<int16_t, 3, 263>, CPair<int16_t, 4, 154>,
    CPair<int16_t, 5, 84>, CPair<int16_t, 6, 158>, CPair<int16_t, 8, 83>, CPair<uint16_t, 1, 155>,
    CPair<int32_t, 1, 8>, CPair<int32_t, 3, 110>, CPair<int32_t, 7, 77>, CPair<uint32_t, 1, 10>,
    CPair<uint32_t, 12, 258>, CPair<uint32_t, 32, 239>, CPair<uint32_t, 100, 47>, CPair<bool, 1, 91>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Numbers, SlotPair, Pairs);

}  // namespace
