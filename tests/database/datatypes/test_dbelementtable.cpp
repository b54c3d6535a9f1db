// The element association table: merge by name, shared handles, refusal of peer ids out of bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "database/valuerules.h"

namespace {

// Exercises the table that translates element ids between this side and a peer. Construction walks
// the compiled-in rows and the peer's rows together by name, and each match links a local id with
// a peer id in both directions; ids without a match translate to themselves. Peer rows are checked
// first, and one bad row refuses them all. Copies are handles that share one counted association,
// freed with its last handle.
TEST(DBElementTable, CompiledInTableIsSortedAndComplete) {
  ASSERT_EQ(CDBElementTable::compiledInTableLength, 217u);
  // There is one slot per id from 0 to 281, but only 217 rows, so 65 ids have no name.
  bool seen[282] = {};
  for (uint32_t i = 0; i < CDBElementTable::compiledInTableLength; ++i) {
    const auto& row = CDBElementTable::compiledInTable[i];
    // This must stop the test, as the id is used as an index into seen right after.
    ASSERT_LT(row.m_nId, 282u);
    EXPECT_FALSE(seen[row.m_nId]) << row.m_pszName;
    seen[row.m_nId] = true;
    if (i > 0) {
      // Strictly ascending order is what the merge by name relies on, and it also rules out
      // duplicate names.
      EXPECT_LT(std::strcmp(CDBElementTable::compiledInTable[i - 1].m_pszName, row.m_pszName), 0);
    }
  }
  EXPECT_STREQ(CDBElementTable::compiledInTable[0].m_pszName, "Abort");
  EXPECT_STREQ(CDBElementTable::compiledInTable[216].m_pszName, "WarmingUpIndicator");
  EXPECT_FALSE(seen[0]);
  EXPECT_TRUE(seen[281]);
  EXPECT_TRUE(seen[18]);   // RxParameterSet, no storage but named
}

TEST(DBElementTable, DefaultIsTheIdentityOf282Ids) {
  CDBElementTable t;
  EXPECT_EQ(t.GetPeerLength(), 282u);
  for (uint32_t i = 0; i < 282; ++i) {
    EXPECT_EQ(t.LocalToPeer(i), i);
    EXPECT_EQ(t.PeerToLocal(i), i);
  }
  EXPECT_FALSE(t.IsRefused());
  EXPECT_EQ(t.GetRefCount(), 1u);
}

TEST(DBElementTable, OnePeerRowMapsBothWays) {
  const CDBElementTable::TableType peer[] = {{"MemNo", 7}};
  CDBElementTable t(peer, 1);
  EXPECT_EQ(t.LocalToPeer(22), 7u);
  EXPECT_EQ(t.PeerToLocal(7), 22u);
  // The length is the highest peer id plus one, here 7 + 1, and not the number of rows.
  EXPECT_EQ(t.GetPeerLength(), 8u);
  for (uint32_t i = 0; i < 282; ++i)
    if (i != 22) {
      EXPECT_EQ(t.LocalToPeer(i), i);
    }
  for (uint32_t j = 0; j < 7; ++j) EXPECT_EQ(t.PeerToLocal(j), j);
  EXPECT_EQ(t.PeerToLocal(5000), 5000u);   // beyond the peer's ids: itself
}

TEST(DBElementTable, MergeMeetsOnlyNamesInOrder) {
  // Sorted rows with unknown names between them.
  const CDBElementTable::TableType sorted[] = {
      {"Afc", 100}, {"Bogus", 101}, {"FreqReceiverVal", 102}, {"ZZZ", 103}};
  // Bogus and ZZZ match no local name and are skipped without disturbing the matches around them.
  CDBElementTable a(sorted, 4);
  EXPECT_EQ(a.LocalToPeer(4), 100u);
  EXPECT_EQ(a.LocalToPeer(10), 102u);
  EXPECT_EQ(a.PeerToLocal(100), 4u);
  EXPECT_EQ(a.PeerToLocal(101), 101u);
  EXPECT_EQ(a.PeerToLocal(103), 103u);
  // Not sorted: FreqReceiverVal is passed before Afc is reached.
  const CDBElementTable::TableType unsorted[] = {{"FreqReceiverVal", 50}, {"Afc", 51}};
  CDBElementTable b(unsorted, 2);
  // The first row still matches; only the row that comes too late is lost, and its ids fall back
  // to themselves.
  EXPECT_EQ(b.LocalToPeer(10), 50u);
  EXPECT_EQ(b.LocalToPeer(4), 4u);
  EXPECT_EQ(b.PeerToLocal(51), 51u);
}

TEST(DBElementTable, PeerIdsOutOfBoundsRefuseTheTable) {
  // The length for id 0xFFFFFFFF would wrap to 0 in 32 bits. The Afc row is valid by itself but
  // must not be applied either.
  const CDBElementTable::TableType bad[] = {{"Afc", 3}, {"MemNo", 0xFFFFFFFFu}};
  EXPECT_FALSE(CDBElementTable::CheckPeerRows(bad, 2));
  CDBElementTable t(bad, 2);
  EXPECT_TRUE(t.IsRefused());
  EXPECT_EQ(t.GetPeerLength(), 282u);
  EXPECT_EQ(t.LocalToPeer(4), 4u);   // nothing associated
  EXPECT_EQ(t.PeerToLocal(0xFFFFFFFFu), 0xFFFFFFFFu);

  // The bound is inclusive: MAX_PEER_ID is accepted and one more is refused.
  const CDBElementTable::TableType edge[] = {{"MemNo", CDBElementTable::MAX_PEER_ID}};
  CDBElementTable e(edge, 1);
  EXPECT_FALSE(e.IsRefused());
  EXPECT_EQ(e.GetPeerLength(), uint32_t(CDBElementTable::MAX_PEER_ID) + 1);
  EXPECT_EQ(e.PeerToLocal(CDBElementTable::MAX_PEER_ID), 22u);
  const CDBElementTable::TableType over[] = {{"MemNo", CDBElementTable::MAX_PEER_ID + 1}};
  EXPECT_TRUE(CDBElementTable(over, 1).IsRefused());

  const CDBElementTable::TableType noName[] = {{nullptr, 1}};
  EXPECT_TRUE(CDBElementTable(noName, 1).IsRefused());
  // Null rows are refused when the length promises three of them, but accepted with length 0.
  EXPECT_TRUE(CDBElementTable(nullptr, 3).IsRefused());
  CDBElementTable none(nullptr, 0);
  EXPECT_FALSE(none.IsRefused());
  EXPECT_EQ(none.GetPeerLength(), 1u);
}

TEST(DBElementTable, HandlesShareAndCountReferences) {
  CDBElementTable a;
  EXPECT_EQ(a.GetRefCount(), 1u);
  // Releasing the old association before taking the new one would free it here, as this is its
  // only handle.
  a = a;   // self-assignment keeps the count
  EXPECT_EQ(a.GetRefCount(), 1u);
  {
    CDBElementTable b(a);
    EXPECT_EQ(a.GetRefCount(), 2u);
    EXPECT_TRUE(CValueRules<CDBElementTable>::Same(a, b));
    CDBElementTable c;
    // Same asks whether two handles share one association. Both map every id to itself, yet they
    // differ.
    EXPECT_FALSE(CValueRules<CDBElementTable>::Same(a, c));
    CValueRules<CDBElementTable>::Store(c, a);   // c's own association is freed (ASan checks)
    EXPECT_EQ(a.GetRefCount(), 3u);
    c = b;   // same association already
    EXPECT_EQ(a.GetRefCount(), 3u);
  }
  EXPECT_EQ(a.GetRefCount(), 1u);
  const CDBElementTable::TableType peer[] = {{"MemNo", 7}};
  // The temporary and a share the new association until the statement ends, then the count drops
  // back to 1.
  a = CDBElementTable(peer, 1);   // the last handle of the identity: freed
  EXPECT_EQ(a.GetRefCount(), 1u);
  EXPECT_EQ(a.LocalToPeer(22), 7u);
}

}  // namespace
