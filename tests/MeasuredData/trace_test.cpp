/*
 * Checks CTrace, a byte ring buffer over storage that the caller supplies, and the trace types
 * built on it. Storage is attached first, then shaped into elements; writes and reads move two
 * indices, and the fill level drives the empty, limit and full hooks. Moving with += takes
 * elements from one trace to another and may reshape the destination. The later tests cover the
 * column set of CMTrace, whose row widths depend on the global pSensFunc, and the in-place byte
 * swapping.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MeasuredData/sensfunc.h"
#include "MeasuredData/trace.h"

namespace {

// Records the hooks in the order the trace calls them.
template <typename Base>
class CHookLog : public Base {
 public:
  // A capital letter records that a state is entered, the small letter that it is left. The base
  // class versions are not called.
  void SetEmpty() override { log += "E"; }
  void ResetEmpty() override { log += "e"; }
  void SetLimitExceeded() override { log += "L"; }
  void ResetLimitExceeded() override { log += "l"; }
  void SetFull() override { log += "F"; }
  void ResetFull() override { log += "f"; }
  // Clearing the log here makes each expectation cover just the hooks since the previous call.
  std::string Take() {
    std::string s = log;
    log.clear();
    return s;
  }
  std::string log;
};

using CLogTrace = CHookLog<CTrace>;

class TraceTest : public ::testing::Test {
 protected:
  // The storage must be attached before the shape is set, because SpecifyElement refuses a shape
  // larger than the storage. Shaping logs an E, which is why tests call Take afterwards. The
  // vector belongs to the fixture and so outlives the trace in the test body.
  void Shape(CTrace& t, std::vector<uint8_t>& mem, uint32_t size, uint32_t count) {
    mem.assign(size * count, 0);
    t.SetDataPointer(mem.data(), uint32_t(mem.size()));
    ASSERT_TRUE(t.SpecifyElement(size, count));
  }
  std::vector<uint8_t> mem;
  std::vector<uint8_t> mem2;
};

TEST_F(TraceTest, NewTraceIsEmptyWithoutLimit) {
  CTrace t;
  EXPECT_TRUE(t.GetEmpty());
  EXPECT_FALSE(t.GetFull());
  EXPECT_FALSE(t.GetLimitExceeded());
  EXPECT_EQ(t.GetLimit(), -1);
  EXPECT_EQ(t.GetElementSize(), 1u);
  EXPECT_EQ(t.GetElementCount(), 1u);
  EXPECT_EQ(t.GetFilledLength(), 0u);
  // No storage: writes and reads do nothing.
  t.WriteUINT32(5);
  EXPECT_TRUE(t.GetEmpty());
  EXPECT_EQ(t.ReadUINT32(), 0u);
}

// What survives a reshape is the percentage, initially 50, and not the byte value. It is applied
// to the element count, rounded up to whole elements and then turned into bytes.
TEST_F(TraceTest, ReshapeKeepsLimitAsPercentage) {
  CLogTrace t;
  mem.assign(1000, 0);
  t.SetDataPointer(mem.data(), 1000);
  ASSERT_TRUE(t.SpecifyElement(2, 100));
  EXPECT_EQ(t.GetLimit(), 100);  // 50 elements of 2 bytes
  EXPECT_EQ(t.GetLimitPercent(), 50);
  EXPECT_EQ(t.Take(), "E");
  ASSERT_TRUE(t.SpecifyElement(1, 3));
  EXPECT_EQ(t.GetLimit(), 2);  // ceil(1.5)
  ASSERT_TRUE(t.SpecifyElement(1, 4));
  t.SetLimitPercent(25);
  ASSERT_TRUE(t.SpecifyElement(4, 10));
  EXPECT_EQ(t.GetLimit(), 12);  // ceil(2.5) rows of 4
  ASSERT_TRUE(t.SetElementCount(200));
  EXPECT_EQ(t.GetElementSize(), 4u);
  EXPECT_EQ(t.GetSize(), 800u);
}

TEST_F(TraceTest, ReshapeRefusesWhatTheStorageCannotHold) {
  CTrace t;
  mem.assign(100, 0);
  t.SetDataPointer(mem.data(), 100);
  ASSERT_TRUE(t.SpecifyElement(10, 10));
  EXPECT_FALSE(t.SpecifyElement(10, 11));
  EXPECT_FALSE(t.SpecifyElement(0, 10));
  EXPECT_FALSE(t.SpecifyElement(10, 0));
  // The product is 2 to the power of 32, which becomes 0 in 32 bits and would pass a plain
  // comparison with the capacity.
  EXPECT_FALSE(t.SpecifyElement(0x10000, 0x10000));  // the product wraps in 32 bits
  // A refused shape changes nothing: the 10 by 10 shape is still in force.
  EXPECT_EQ(t.GetSize(), 100u);
}

TEST_F(TraceTest, OneWriteOfTheWholeSizeMakesItFull) {
  CLogTrace t;
  Shape(t, mem, 4, 8);
  t.Take();
  t.IncWriteIndex(32);
  // Going from empty to full in one step reports the full state alone, without e or L, although
  // the empty and limit states have changed too.
  EXPECT_EQ(t.Take(), "F");
  EXPECT_TRUE(t.GetFull());
  EXPECT_TRUE(t.GetLimitExceeded());
  EXPECT_FALSE(t.GetEmpty());
  EXPECT_EQ(t.GetFilledLength(), 32u);
  EXPECT_EQ(t.GetFilledElements(), 8u);
}

TEST_F(TraceTest, HooksFollowTheFillState) {
  CLogTrace t;
  Shape(t, mem, 2, 4);  // limit 2 elements
  t.Take();
  // The limit is 4 bytes. The first write leaves the empty state, the second reaches the limit,
  // which already counts as exceeded, the third crosses nothing and the fourth fills the buffer.
  const char* afterWrite[] = {"e", "L", "", "F"};
  for (int i = 0; i < 4; ++i) {
    t.WriteUINT16(uint16_t(i));
    EXPECT_EQ(t.Take(), afterWrite[i]) << "write " << i;
  }
  // The fill drops from 8 to 6, 4, 2 and 0 bytes. At 4 the limit still holds, so it is the third
  // read that ends it.
  const char* afterRead[] = {"f", "", "l", "E"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.ReadUINT16(), i);
    EXPECT_EQ(t.Take(), afterRead[i]) << "read " << i;
  }
  EXPECT_TRUE(t.GetEmpty());
  EXPECT_FALSE(t.GetLimitExceeded());
}

TEST_F(TraceTest, ReadingTheLastElementOfAFullBufferOnlyEmpties) {
  CLogTrace t;
  Shape(t, mem, 4, 1);
  t.WriteUINT32(7);
  EXPECT_TRUE(t.GetFull());
  t.Take();
  EXPECT_EQ(t.ReadUINT32(), 7u);
  // One read takes the buffer from full to empty, and E stands for the end of the full and limit
  // states as well. A hook user must not wait for f or l here.
  EXPECT_EQ(t.Take(), "E");
  EXPECT_FALSE(t.GetFull());
  EXPECT_FALSE(t.GetLimitExceeded());
}

TEST_F(TraceTest, LimitChanges) {
  CLogTrace t;
  Shape(t, mem, 1, 10);
  t.Take();
  t.SetLimitPercent(0);
  EXPECT_EQ(t.GetLimit(), 0);
  // A fill of 0 meets a limit of 0, so the limit counts as exceeded even while the trace is empty.
  EXPECT_TRUE(t.GetLimitExceeded());
  EXPECT_EQ(t.Take(), "L");
  for (int i = 0; i < 3; ++i) t.WriteUINT8(1);
  EXPECT_EQ(t.Take(), "e");
  t.SetLimit(4);
  EXPECT_EQ(t.Take(), "l");
  // With three bytes filled, a limit of 4 is not reached but a limit of 3 is. Setting the same
  // limit again changes no state and calls no hook.
  t.SetLimit(3);
  EXPECT_EQ(t.Take(), "L");
  t.SetLimit(3);
  EXPECT_EQ(t.Take(), "");
  // A reshape with limit 0 reports the limit at once.
  t.SetLimitPercent(0);
  t.Take();
  ASSERT_TRUE(t.SpecifyElement(2, 5));
  EXPECT_EQ(t.Take(), "EL");
}

TEST_F(TraceTest, ValuesAreBigEndianAndWrapAtTheEnd) {
  CTrace t;
  Shape(t, mem, 6, 2);
  t.WriteUINT16(0x0102);
  t.WriteUINT32(0x03040506);
  EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.ReadUINT16(), 0x0102);
  EXPECT_EQ(t.ReadUINT32(), 0x03040506u);
  // Now at byte 6 of 12: an 8-byte value straddles the end.
  t.WriteUINT32(0);
  // Writing starts at byte 10 of 12, so 0x11 and 0x22 take the last two bytes and 0x33 continues
  // at byte 0.
  t.Write(uint64_t(0x1122334455667788ull));
  EXPECT_EQ(mem[10], 0x11);
  EXPECT_EQ(mem[0], 0x33);
  EXPECT_EQ(t.ReadINT32(), 0);
  uint64_t v = 0;
  t.Read(&v);
  EXPECT_EQ(v, 0x1122334455667788ull);
  t.WriteINT16(-2);
  t.WriteINT8(-3);
  t.WriteUINT8(0xFE);
  // This value starts at byte 10 as well, so a signed value is also split across the end.
  t.WriteINT32(-5);
  EXPECT_EQ(t.ReadINT16(), -2);
  EXPECT_EQ(t.ReadINT8(), -3);
  EXPECT_EQ(t.ReadUINT8(), 0xFE);
  EXPECT_EQ(t.ReadINT32(), -5);
  EXPECT_TRUE(t.GetEmpty());
}

TEST_F(TraceTest, ReadsStopAtTheWrittenData) {
  CLogTrace t;
  Shape(t, mem, 2, 4);
  t.WriteUINT16(9);
  t.Take();
  EXPECT_EQ(t.ReadUINT32(), 0x00090000u);  // the second half was never written
  EXPECT_EQ(t.Take(), "E");
  // The read consumed the two bytes that existed and did not pass the write index.
  EXPECT_EQ(t.GetReadIndex(), t.GetWriteIndex());
  t.IncReadIndex(4);
  EXPECT_EQ(t.Take(), "");
  EXPECT_EQ(t.GetFilledLength(), 0u);
  // An advance by zero leaves the indices equal, which must still mean empty and not full.
  t.IncWriteIndex(0);
  EXPECT_TRUE(t.GetEmpty());
  EXPECT_FALSE(t.GetFull());
}

TEST_F(TraceTest, ReadElementsWrapsAndAdvancesOnRequest) {
  CTrace t;
  Shape(t, mem, 1, 4);
  for (uint8_t b : {1, 2, 3}) t.WriteUINT8(b);
  t.ReadUINT8();
  t.ReadUINT8();
  for (uint8_t b : {4, 5}) t.WriteUINT8(b);  // 3 at the end, 4 and 5 at the start
  uint8_t out[3] = {};
  // The read index is 2, so the elements come from bytes 2, 3 and 0. Without the advance flag the
  // fill stays at three.
  t.ReadElements(out, 3, false);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(t.GetFilledLength(), 3u);
  t.ReadElements(out, 2, true);
  EXPECT_EQ(t.GetFilledLength(), 1u);
  EXPECT_EQ(t.ReadUINT8(), 5);
}

TEST_F(TraceTest, ClearEmptiesAndCallsSetEmpty) {
  CLogTrace t;
  Shape(t, mem, 1, 2);
  t.WriteUINT16(1);
  t.Take();
  t.ClearTraceBuffer();
  EXPECT_EQ(t.Take(), "E");
  EXPECT_TRUE(t.GetEmpty());
  EXPECT_FALSE(t.GetFull());
  EXPECT_FALSE(t.GetLimitExceeded());
  EXPECT_EQ(t.GetWriteIndex(), 0);
}

TEST_F(TraceTest, MovingTakesWholeElementsThatFit) {
  CLogTrace dst;
  CTrace src;
  Shape(dst, mem, 2, 4);
  Shape(src, mem2, 2, 8);
  // Put dst's write index near the end so the move wraps.
  dst.WriteUINT16(0xAAAA);
  dst.WriteUINT16(0xBBBB);
  dst.WriteUINT16(0xCCCC);
  dst.ReadUINT16();
  dst.ReadUINT16();
  for (uint16_t v = 1; v <= 5; ++v) src.WriteUINT16(v);
  src.WriteUINT8(0x77);  // half an element is not moved
  src.SetTraceControl(42);
  dst.Take();
  // The destination holds one element and has room for three, so three of the five whole source
  // elements move. Of the source's 11 bytes 6 go and 5 stay.
  dst += src;
  EXPECT_EQ(dst.GetFilledElements(), 4u);
  EXPECT_TRUE(dst.GetFull());
  EXPECT_EQ(dst.GetTraceControl(), 42);
  EXPECT_EQ(src.GetFilledLength(), 5u);  // two levels and the half element stay
  EXPECT_EQ(dst.ReadUINT16(), 0xCCCC);
  for (uint16_t v = 1; v <= 3; ++v) EXPECT_EQ(dst.ReadUINT16(), v);
  EXPECT_EQ(src.ReadUINT16(), 4);
}

TEST_F(TraceTest, MovingBetweenElementSizesEmptiesTheDestination) {
  CLogTrace dst;
  CTrace src;
  Shape(dst, mem, 2, 6);
  Shape(src, mem2, 3, 2);
  dst.WriteUINT16(0x1111);
  src.WriteUINT8(1);
  src.WriteUINT16(0x0203);
  dst.Take();
  dst += src;
  EXPECT_EQ(dst.GetElementSize(), 3u);
  EXPECT_EQ(dst.GetElementCount(), 4u);  // 12 bytes of storage hold 4 elements of 3
  // The reshape empties the destination, losing 0x1111, and the move then ends the empty state.
  // Three bytes stay below the new limit of two elements, 6 bytes, so no L follows.
  EXPECT_EQ(dst.Take(), "Ee");
  EXPECT_EQ(dst.GetFilledLength(), 3u);
  EXPECT_EQ(dst.ReadUINT8(), 1);
  EXPECT_EQ(dst.ReadUINT16(), 0x0203);
  EXPECT_TRUE(src.GetEmpty());
}

TEST_F(TraceTest, MovingIntoItselfChangesNothing) {
  CTrace t;
  Shape(t, mem, 1, 4);
  t.WriteUINT16(5);
  t += t;
  EXPECT_EQ(t.GetFilledLength(), 2u);
}

class MTraceTest : public TraceTest {
 protected:
  void SetUp() override {
    saved = pSensFunc;
    pSensFunc = &sf;
    SENSFUNC_TYPE rx;
    SensFunc::addFuncForRx(rx);
    sf.setSensorFunctionMask(rx);
  }
  // The fixture's SensFunc dies with the test, so the global must not keep pointing to it.
  void TearDown() override { pSensFunc = saved; }
  SensFunc sf;
  SensFunc* saved = nullptr;
};

TEST_F(MTraceTest, RowWidthAndSwappingFollowTheColumns) {
  CMTrace t;
  // Level (2), offset (4), FM (4), and CHANnel, which the device does not supply.
  t.SetSensorFunction(SENSFUNC_TYPE(0, 0x1 | 0x2 | 0x40 | 0x10000));
  // The widths add up to 2 + 4 + 4; a column outside the device mask counts as 0.
  EXPECT_EQ(t.GetRowWidth(), 10u);
  Shape(t, mem, 10, 3);
  // Start the rows at byte 20 so the second row wraps.
  t.IncWriteIndex(20);
  t.IncReadIndex(20);
  for (int r = 0; r < 2; ++r) {
    t.WriteINT16(int16_t(0x0102 + r));
    t.WriteINT32(0x03040506);
    t.WriteINT32(0x0708090A);
  }
  // Each value is reversed within its own column width, and the rows stay unread: the read index
  // remains at 20.
  t.PerformByteSwapping(2);
  EXPECT_EQ(t.GetReadIndex(), 20);
  EXPECT_EQ(t.ReadUINT16(), 0x0201);
  EXPECT_EQ(t.ReadUINT32(), 0x06050403u);
  EXPECT_EQ(t.ReadUINT32(), 0x0A090807u);
  EXPECT_EQ(t.ReadUINT16(), 0x0301);
  EXPECT_EQ(t.ReadUINT32(), 0x06050403u);
  EXPECT_EQ(t.ReadUINT32(), 0x0A090807u);
}

TEST_F(MTraceTest, MovingTakesTheColumnSetAlong) {
  CHookLog<CMTrace> dst;
  CMTrace src;
  Shape(dst, mem, 2, 4);
  Shape(src, mem2, 6, 2);
  src.SetSensorFunction(SENSFUNC_TYPE(0, 0x3));
  src.WriteINT16(1);
  src.WriteINT32(2);
  dst += src;
  EXPECT_EQ(dst.GetSensorFunction(), SENSFUNC_TYPE(0, 0x3));
  EXPECT_EQ(dst.GetElementSize(), 6u);
  EXPECT_EQ(dst.GetFilledElements(), 1u);
  // Through the base class the column set stays.
  CTrace& base = dst;
  src.SetSensorFunction(SENSFUNC_TYPE(0, 0x4));
  // The static type picks the operator: the CTrace version moves bytes but does not copy the
  // column set.
  base += src;
  EXPECT_EQ(dst.GetSensorFunction(), SENSFUNC_TYPE(0, 0x3));
}

TEST_F(MTraceTest, NewRowFlagsAreClear) {
  CMTrace t;
  t.m_lLevelPresent = t.m_lSparePresent = 1;
  t.ClearRowFlags();
  EXPECT_EQ(t.m_lLevelPresent + t.m_lOffsetPresent + t.m_lFStrengthPresent + t.m_lAMPresent +
                t.m_lFMPresent + t.m_lPMPresent + t.m_lBandwidthPresent + t.m_lSparePresent,
            0);
  EXPECT_TRUE(CMTrace().GetSensorFunction().IsEmpty());
}

TEST_F(TraceTest, ChannelAndLevelSwapping) {
  CITrace it;
  Shape(it, mem, CITrace::kRowBytes, 2);
  it.WriteUINT16(0x0102);
  it.WriteUINT32(0x03040506);
  it.WriteUINT16(0x0708);
  it.WriteUINT32(0x090A0B0C);
  it.PerformByteSwapping(2);
  // A row is a 2-byte and a 4-byte value, each reversed on its own. Both rows start at byte 0, so
  // the storage can be compared directly.
  EXPECT_EQ(mem, (std::vector<uint8_t>{2, 1, 6, 5, 4, 3, 8, 7, 0xC, 0xB, 0xA, 9}));
  CIFPanTrace pan;
  Shape(pan, mem2, 2, 3);
  for (int16_t v : {-1, 0x0102, 0x7F00}) pan.WriteINT16(v);
  pan.PerformByteSwapping(3);
  EXPECT_EQ(mem2, (std::vector<uint8_t>{0xFF, 0xFF, 2, 1, 0, 0x7F}));
}

}  // namespace
