// The memory-channel record: ordering used by the store's range test, equality, status rules.
#include <gtest/gtest.h>

#include "database/valuerules.h"

namespace {

// Pins down the rules of a memory-channel record that is either empty or filled. Range tests
// depend on its unusual ordering, in which one differing field can decide and empty records are a
// special case. The status holds a selection bit (1) and an occupancy bit (2); a store normally
// derives it from the old status and the record's emptiness, unless SetStatus has marked an
// explicit one as valid. Later tests show which parts equality and copying take along.
CMemPacked Rec(uint64_t f, int16_t mod = 1, int32_t bw = 1000, int16_t att = 5, bool attOn = true,
               int16_t afc = 0, int16_t thr = 10, int16_t sq = 0, int16_t ant = 1) {
  return CMemPacked(f, mod, bw, att, attOn, afc, thr, sq, ant);
}

TEST(MemPacked, ConstructorsGiveEmptyOrFilledRecords) {
  CMemPacked e;
  EXPECT_EQ(e.IsEmpty(), 1u);
  EXPECT_EQ(e.IsStatusValid(), 0u);
  EXPECT_EQ(e.GetStatus(), 0);
  EXPECT_EQ(e.GetFreq(), 0u);
  CMemPacked f = Rec(98500000);
  EXPECT_EQ(f.IsEmpty(), 0u);
  // A filled record starts with only the occupancy bit set.
  EXPECT_EQ(f.GetStatus(), 2);
  EXPECT_EQ(f.GetAttManual(), 1u);
  f.SetStatus(0);
  EXPECT_EQ(f.GetStatus(), 0);
  EXPECT_EQ(f.IsStatusValid(), 1u);
}

// This is no ordinary ordering, since a filled record is both less and greater than an empty one.
// It must not be used for sorting or as a key order.
TEST(MemPacked, OrderingAgainstTheEmptyRecord) {
  CMemPacked empty, filled = Rec(100);
  // filled against empty: <, <=, >, >= all true
  EXPECT_TRUE(filled < empty);
  EXPECT_TRUE(filled <= empty);
  EXPECT_TRUE(filled > empty);
  EXPECT_TRUE(filled >= empty);
  // empty against filled: all false
  EXPECT_FALSE(empty < filled);
  EXPECT_FALSE(empty <= filled);
  EXPECT_FALSE(empty > filled);
  EXPECT_FALSE(empty >= filled);
  // two empty records: only >=
  EXPECT_FALSE(empty < CMemPacked());
  EXPECT_FALSE(empty <= CMemPacked());
  EXPECT_FALSE(empty > CMemPacked());
  EXPECT_TRUE(empty >= CMemPacked());
}

struct RangeCase {
  CMemPacked v;
  long expected;
};

TEST(MemPacked, RangeTestPassesOnlyRecordsWithEveryFieldInside) {
  // The bounds hold for each field separately: a threshold of -31 is below -30 and gives -1,
  // although the other fields are inside. An empty value gives 0 because it is neither less than
  // the minimum nor greater than the maximum.
  const CMemPacked mn = Rec(20000000, 0, 150, 0, false, 0, -30, 0, 0);
  const CMemPacked mx = Rec(3600000000u, 9, 10000000, 40, true, 1, 130, 1, 3);
  const RangeCase cases[] = {
      {CMemPacked(), 0},                                          // empty always passes
      {Rec(98500000, 1, 120000, 10, true, 0, 10, 1, 2), 0},       // every field inside
      {Rec(98500000, 1, 120000, 10, true, 0, -31, 1, 2), -1},     // one field below is enough
      {Rec(19999999, 1, 120000, 10, true, 0, 10, 1, 2), -1},
      {Rec(98500000, 1, 120000, 41, true, 0, 10, 1, 2), 1},       // one field above
      {Rec(3600000001u, 1, 120000, 10, true, 0, 10, 1, 2), 1},
      {Rec(98500000, 1, 120000, 10, true, 0, 10, 1, 4), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckValueRange(c.v, mn, mx), c.expected) << c.v.GetFreq();
}

TEST(MemPacked, EqualityIgnoresBindingsAndStatusValid) {
  CMemPacked a = Rec(5), b = Rec(5);
  // The cast only supplies a non-null address to store; no container exists behind it.
  b.SetDataContainer(reinterpret_cast<CDataContainer*>(&b));
  b.SetStatus(2);   // same status, but status-valid now set
  EXPECT_TRUE(CValueRules<CMemPacked>::Same(a, b));
  b.SetStatus(3);
  EXPECT_FALSE(CValueRules<CMemPacked>::Same(a, b));
  // The attenuation flag alone makes the records differ.
  CMemPacked c = Rec(5, 1, 1000, 5, false);
  EXPECT_FALSE(CValueRules<CMemPacked>::Same(a, c));
}

TEST(MemPacked, AssignmentCopiesFieldsAndKeepsTheTargetsBindings) {
  CMemPacked src = Rec(7);
  src.SetStatus(3);
  CMemPacked dst;
  auto* dc = reinterpret_cast<CDataContainer*>(&dst);
  dst.SetDataContainer(dc);
  // A null binding in the source shows that assignment does not overwrite the target's own.
  src.SetDataContainer(nullptr);
  dst = src;
  EXPECT_EQ(dst.GetDataContainer(), dc);
  EXPECT_EQ(dst.GetFreq(), 7u);
  EXPECT_EQ(dst.GetStatus(), 3);
  // Assignment carries the valid mark along with the status, although equality ignores it.
  EXPECT_EQ(dst.IsStatusValid(), 1u);
  EXPECT_EQ(dst.IsEmpty(), 0u);
  CMemPacked copy(dst);   // a copy is free-standing
  EXPECT_EQ(copy.GetDataContainer(), nullptr);
}

TEST(MemPacked, PlainStoreKeepsTheSelectionBitAndSetsOccupancy) {
  struct Case {
    bool empty;
    int16_t stored, expected;
  } cases[] = {
      {false, 0, 2}, {false, 1, 3}, {false, 2, 2}, {false, 3, 3}, {true, 3, 1},
      {true, 2, 0},  {true, 0, 0},  {true, 1, 1},  {false, 7, 7}, {true, -1, -1},
  };
  // For 0 to 3 the result is the old bit 1 plus 2 if the record is filled: filled with 1 gives 3,
  // empty with 3 gives 1. Values outside that range, such as 7 and -1, pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(CMemPackedBase::StatusAfterStore(c.empty, c.stored), c.expected);
}

TEST(MemPacked, RecordForAChannelCarriesTheStatusToStore) {
  struct Case {
    bool filled;
    int16_t stored, expected;
  } cases[] = {{true, 1, 3}, {false, 3, 1}, {true, 2, 2}, {true, 0, 2}, {false, 2, 0}};
  for (const auto& c : cases) {
    CMemPacked rec = c.filled ? Rec(98500000) : CMemPacked();
    // The returned copy has its status marked valid so that it is taken as given. The record
    // itself keeps the new status but loses the mark, so its next store derives the status afresh.
    CMemPacked out = rec.PrepareStoreToMem(c.stored);
    EXPECT_EQ(out.GetStatus(), c.expected);
    EXPECT_EQ(out.IsStatusValid(), 1u);
    EXPECT_EQ(rec.GetStatus(), c.expected);
    EXPECT_EQ(rec.IsStatusValid(), 0u);   // cleared again after the store
  }
  // A status set explicitly is stored unchanged and the flag stays.
  CMemPacked rec = Rec(98500000);
  rec.SetStatus(0);
  // The stored status 3 would have given 3, but the explicit 0 wins.
  CMemPacked out = rec.PrepareStoreToMem(3);
  EXPECT_EQ(out.GetStatus(), 0);
  EXPECT_EQ(rec.IsStatusValid(), 1u);
  EXPECT_EQ(out.GetDataContainer(), nullptr);   // a free-standing copy
}

}  // namespace
