// The full-set index of the memory channels, the partitions, the lowest and highest full-set
// frequency and the search for the next free channel.
#include <functional>
#include <memory>
#include <random>
#include <set>

#include "memdc.h"

namespace {

// Sets the flags directly, with no store and no partitions behind them, so the search tests depend
// on the flags and group bits alone.
std::unique_ptr<CMemChannelIndex> IndexWith(const std::set<int32_t>& full) {
  auto idx = std::make_unique<CMemChannelIndex>();
  for (int32_t i : full) idx->SetFullSet(i, true);
  return idx;
}

// Holds the start channel and the expected hit in both directions, where -1 stands for no hit.
struct SearchCase {
  int32_t from;
  int32_t next;
  int32_t prev;
};

}  // namespace

TEST(MemChannelIndex, NextAndPreviousWithTwoChannels) {
  const auto idx = IndexWith({5, 9000});
  // Neither search returns its start: from 5 the next is 9000 and there is no previous one. A
  // negative start means the search begins outside the range, so next finds the lowest channel and
  // previous the highest.
  const SearchCase cases[] = {
      {5, 9000, -1}, {9000, -1, 5}, {-1, 5, 9000}, {-7, 5, 9000}, {4, 5, -1},
      {6, 9000, 5},  {0, 5, -1},    {9999, -1, 9000}, {8999, 9000, 5}, {9001, -1, 9000},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(idx->getNextFullSetMem(c.from), c.next) << "next from " << c.from;
    EXPECT_EQ(idx->getPrevFullSetMem(c.from), c.prev) << "prev from " << c.from;
  }
}

TEST(MemChannelIndex, NextAndPreviousAcrossGroupEdges) {
  // A group word covers 32 channels. 31 and 32 lie on both sides of an edge, and 9984 is 312 * 32,
  // the first channel of the last group, which ends early at 9999.
  const auto idx = IndexWith({0, 31, 32, 63, 9984, 9999});
  // Starts beyond 9999 are allowed: next finds nothing and previous finds the highest flagged
  // channel.
  const SearchCase cases[] = {
      {-1, 0, 9999}, {0, 31, -1},     {31, 32, 0},       {32, 63, 31},     {63, 9984, 32},
      {64, 9984, 63}, {9984, 9999, 63}, {9999, -1, 9984}, {10000, -1, 9999}, {30000, -1, 9999},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(idx->getNextFullSetMem(c.from), c.next) << "next from " << c.from;
    EXPECT_EQ(idx->getPrevFullSetMem(c.from), c.prev) << "prev from " << c.from;
  }
  EXPECT_EQ(IndexWith({})->getNextFullSetMem(-1), -1);
  EXPECT_EQ(IndexWith({})->getPrevFullSetMem(-1), -1);
}

TEST(MemChannelIndex, SearchesAgreeWithAPlainWalkOverRandomSets) {
  std::mt19937 rng(7201);
  for (int round = 0; round < 6; ++round) {
    std::set<int32_t> full;
    // The rounds hold 1, 40, 160, 360, 640 and 1000 channels, from nearly empty groups to well
    // filled ones. A number drawn twice does not enlarge the set, hence the loop on its size.
    const int n = (round == 0) ? 1 : 40 * round * round;
    std::uniform_int_distribution<int32_t> ch(0, 9999);
    while (int(full.size()) < n) full.insert(ch(rng));
    const auto idx = IndexWith(full);
    for (int32_t i = -1; i <= 10000; ++i) {
      // upper_bound gives the first channel above i and so leaves out i itself, as the index does.
      const auto up = full.upper_bound(i);
      const int32_t next = up == full.end() ? -1 : *up;
      // The element before lower_bound is the largest one below i. A negative start is mapped to
      // 10000, behind the last channel, to get the search from the top.
      const auto lo = full.lower_bound(i < 0 ? 10000 : i);
      const int32_t prev = lo == full.begin() ? -1 : *std::prev(lo);
      ASSERT_EQ(idx->getNextFullSetMem(i), next) << "round " << round << " from " << i;
      ASSERT_EQ(idx->getPrevFullSetMem(i), prev) << "round " << round << " from " << i;
    }
  }
}

TEST(MemChannelIndex, FlagsAndGroupBitsMoveTogether) {
  auto owner = std::make_unique<CMemChannelIndex>();
  CMemChannelIndex& idx = *owner;
  EXPECT_FALSE(idx.SetFullSet(33, true));
  EXPECT_TRUE(idx.SetFullSet(33, true));  // the former flag comes back
  EXPECT_TRUE(idx.IsFullSet(33));
  // Channel 33 is 1 * 32 + 1, which makes it bit 1 of group 1. Likewise 9999 is 312 * 32 + 15, bit
  // 15 of group 312.
  EXPECT_EQ(idx.GroupWord(1), 1u << 1);
  idx.SetFullSet(9999, true);
  EXPECT_EQ(idx.GroupWord(312), 1u << 15);
  EXPECT_TRUE(idx.SetFullSet(33, false));
  EXPECT_EQ(idx.GroupWord(1), 0u);
  // Channels outside 0..9999 are never flagged.
  EXPECT_FALSE(idx.SetFullSet(10000, true));
  EXPECT_FALSE(idx.SetFullSet(-1, true));
  EXPECT_FALSE(idx.IsFullSet(10000));
  EXPECT_EQ(CMemChannelIndex::memFullSetIndex2CompactIndex(9999), 312);
  // Clearing a range keeps the channels outside it, bit and flag.
  idx.SetFullSet(10, true);
  idx.SetFullSet(500, true);
  // Channel 500 shares the group of 480 to 511 with channels that are cleared here, so that word
  // must be masked and not simply zeroed. The search below reads the result back.
  idx.ClearFullSet(0, 499);
  EXPECT_FALSE(idx.IsFullSet(10));
  EXPECT_TRUE(idx.IsFullSet(500));
  EXPECT_EQ(idx.getNextFullSetMem(-1), 500);
  EXPECT_EQ(idx.GroupWord(0), 0u);
}

TEST(MemChannelIndex, PartitionsOfAHundredChannels) {
  auto idx = std::make_unique<CMemChannelIndex>();
  // The two arguments become the starting lowest and highest frequency of the partitions, as the
  // reads for channel 4711 show.
  idx->InitPartitions(730196224u, 0);
  EXPECT_EQ(idx->getPartitionCount(), 100);
  EXPECT_EQ(idx->getChannelsPerPartition(), 100);
  const struct {
    int32_t ch, part, start;
  } cases[] = {{0, 0, 0}, {99, 0, 0}, {100, 1, 100}, {150, 1, 100}, {9999, 99, 9900}, {-1, -1, -1}, {10000, -1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(idx->getMemPartitionIndex(c.ch), c.part) << c.ch;
    EXPECT_EQ(idx->getMemPartitionStartIndex(c.ch), c.start) << c.ch;
  }
  EXPECT_EQ(idx->getSmallestFreqPartitioned(4711), 730196224u);
  EXPECT_EQ(idx->getHighestFreqPartitioned(4711), 0u);
  // The frequency comes first and the channel second. The channel just picks its partition: 4711
  // and 4700 both belong to the one that starts at 4700.
  idx->setSmallestFreqPartitioned(100000000, 4711);
  idx->setHighestFreqPartitioned(900000000, 150);
  idx->setSmallestFreqPartitioned(1, 10000);  // no partition: ignored
  EXPECT_EQ(idx->getSmallestFreqPartitioned(4700), 100000000u);
  EXPECT_EQ(idx->getSmallestFreqPartitioned(10000), 0u);
  // The argument is the starting value of the minimum, so it comes back when no partition lies
  // below it. The highest frequency works the same way upwards.
  EXPECT_EQ(idx->getSmallestFreqInAllPartitions(3600000000u), 100000000u);
  EXPECT_EQ(idx->getSmallestFreqInAllPartitions(50000000u), 50000000u);  // never above the start
  EXPECT_EQ(idx->getHighestFreqInAllPartitions(0), 900000000u);
  EXPECT_EQ(idx->getHighestFreqInAllPartitions(1000000000u), 1000000000u);
}

// ---- the index against the store ---------------------------------------------------------------

TEST_F(MemDcTest, InitStartsEveryPartitionWithoutChannels) {
  const CMemChannelIndex& idx = m_pDc->m_Mem.Index();
  EXPECT_EQ(idx.getPartitionCount(), 100);
  // An empty partition has its bounds crossed, the lowest at the top of the range and the highest
  // at the bottom, so the first channel stored replaces both.
  EXPECT_EQ(idx.getSmallestFreqPartitioned(0), 3600000000u);
  EXPECT_EQ(idx.getHighestFreqPartitioned(9999), 20000000u);
  EXPECT_EQ(idx.getNextFullSetMem(-1), -1);
}

// SmallestMemFreq starts at 730196224 Hz; a channel above it is still the lowest one.
TEST_F(MemDcTest, FirstChannelAboveTheDefaultBecomesBothBounds) {
  // A plain minimum against this starting value would keep 730196224 after a channel at 1 GHz is
  // stored. The bound has to come from the channels themselves.
  EXPECT_EQ(m_pDc->getSmallestMemFreq(), 730196224u);
  Put(300, 1000000000, 3);
  EXPECT_EQ(m_pDc->getSmallestMemFreq(), 1000000000u);
  EXPECT_EQ(m_pDc->getHighestMemFreq(), 1000000000u);
  Put(301, 2000000000, 3);
  EXPECT_EQ(m_pDc->getSmallestMemFreq(), 1000000000u);
  EXPECT_EQ(m_pDc->getHighestMemFreq(), 2000000000u);
  // A further channel inside the bounds tells nobody.
  Forget();
  Put(302, 1500000000, 3);
  EXPECT_EQ(Calls(m_Rx, ID_SMALLEST) + Calls(m_Rx, ID_HIGHEST), 0);
}

TEST_F(MemDcTest, OnlyStatusThreeEntersTheIndex) {
  Put(5, 100000000, 3);
  Put(9000, 200000000, 3);
  Put(7, 150000000, 2);
  Put(8, 150000000, 1);
  const CMemChannels& mem = m_pDc->m_Mem;
  EXPECT_EQ(mem.getNextFullSetMem(5), 9000);
  EXPECT_EQ(mem.getNextFullSetMem(9000), -1);
  EXPECT_EQ(mem.getPrevFullSetMem(9000), 5);
  EXPECT_EQ(mem.getPrevFullSetMem(-1), 9000);
  EXPECT_EQ(m_pDc->getSmallestMemFreq(), 100000000u);
  EXPECT_EQ(m_pDc->getHighestMemFreq(), 200000000u);
  // The bounds are told to every client, the container named as originator.
  ASSERT_GE(Calls(m_B, ID_SMALLEST), 1);
  EXPECT_EQ(m_B.m_Calls.back().m_pFrom, m_pDc.get());
  // Selecting the occupied channel 7 through the status call puts it in.
  m_pDc->m_Mem.setMemStatus(3, 7, &m_B);
  EXPECT_EQ(m_pDc->m_Mem.getMemStatus(7, nullptr), 3);
  EXPECT_EQ(mem.getNextFullSetMem(5), 7);
  CError err;
  m_pDc->m_Mem.getMemStatus(10000, &err);
  EXPECT_TRUE(err.IsError());
}

TEST_F(MemDcTest, FreeingTheFirstChannelOfAPartitionKeepsItsOtherChannels) {
  Put(100, 150000000, 3);
  Put(150, 200000000, 3);
  EXPECT_EQ(m_pDc->m_Mem.Index().getHighestFreqPartitioned(150), 200000000u);
  // Channels 100 and 150 share the partition 100 to 199. Freeing the one with the highest
  // frequency forces a new scan, which has to include channel 100, the first of the partition;
  // both bounds then fall on its 150 MHz.
  Put(150, 200000000, 0);
  const CMemChannelIndex& idx = m_pDc->m_Mem.Index();
  EXPECT_EQ(idx.getSmallestFreqPartitioned(100), 150000000u);
  EXPECT_EQ(idx.getHighestFreqPartitioned(100), 150000000u);
  EXPECT_EQ(m_pDc->getSmallestMemFreq(), 150000000u);
  EXPECT_EQ(m_pDc->getHighestMemFreq(), 150000000u);
}

TEST_F(MemDcTest, DeselectingAChannelInsideItsPartitionLeavesTheBoundsAlone) {
  Put(0, 100000000, 3);
  Put(1, 150000000, 3);
  Put(2, 200000000, 3);
  Forget();
  // 150 MHz lies strictly between the partition's bounds of 100 and 200 MHz, so taking the channel
  // out cannot move either bound and no client is told.
  Put(1, 150000000, 2);
  const CMemChannelIndex& idx = m_pDc->m_Mem.Index();
  EXPECT_FALSE(idx.IsFullSet(1));
  EXPECT_EQ(idx.getSmallestFreqPartitioned(0), 100000000u);
  EXPECT_EQ(idx.getHighestFreqPartitioned(0), 200000000u);
  EXPECT_EQ(Calls(m_Rx, ID_SMALLEST) + Calls(m_Rx, ID_HIGHEST), 0);
}

// Changing or deleting the channel that held a bound recomputes the bounds from the channels
// that remain, whatever the new frequency, and in every partition.
TEST_F(MemDcTest, BoundsFollowChangeAndDeleteOfTheChannelThatHeldThem) {
  struct Case {
    const char* what;
    std::function<void(MemDcTest&)> op;
    uint32_t smallest, highest;
  };
  // Each row starts from 100 MHz in channel 10, 300 in 20, 200 in 5000 and 500 in 9999. Channels
  // 10 and 20 share a partition, the other two have their own, so a new bound may come from the
  // same partition or from another.
  const Case cases[] = {
      {"nothing", [](MemDcTest&) {}, 100000000, 500000000},
      {"lowest freed", [](MemDcTest& t) { t.Put(10, 100000000, 1); }, 200000000, 500000000},
      {"lowest emptied by a plain store",
       [](MemDcTest& t) { CMemPacked().StoreToMem(10, *t.m_pDc, &t.m_B); }, 200000000, 500000000},
      {"lowest deselected", [](MemDcTest& t) { t.Put(10, 100000000, 2); }, 200000000, 500000000},
      {"lowest deselected at another frequency", [](MemDcTest& t) { t.Put(10, 250000000, 2); }, 200000000,
       500000000},
      {"lowest moved up", [](MemDcTest& t) { t.Put(10, 400000000, 3); }, 200000000, 500000000},
      {"highest moved down", [](MemDcTest& t) { t.Put(9999, 250000000, 3); }, 100000000, 300000000},
      {"highest deselected at another frequency", [](MemDcTest& t) { t.Put(9999, 250000000, 2); }, 100000000,
       300000000},
      {"partition bound deselected, then the overall one freed",
       [](MemDcTest& t) {
         // This lowers the highest frequency of the first partition from 300 to 100 MHz while the
         // overall one stays at 500. If the 300 were left behind, freeing 9999 would bring it up
         // in place of 200.
         t.Put(20, 300000000, 2);
         t.Put(9999, 500000000, 0);
       },
       100000000, 200000000},
      {"lowest moved down further", [](MemDcTest& t) { t.Put(10, 50000000, 3); }, 50000000, 500000000},
      {"refused store keeps the old channel",
       [](MemDcTest& t) { t.Put(10, 10, 3); }, 100000000, 500000000},
      {"everything freed",
       [](MemDcTest& t) {
         // With no channel left, the bounds return to the crossed values of an empty index. The
         // frequency passed with status 0 must not count.
         for (int16_t i : {10, 20, 5000, 9999}) t.Put(i, 1000000000, 0);
       },
       3600000000u, 20000000},
  };
  for (const Case& c : cases) {
    // The rows change the store, so each one gets a fresh container before its four channels are
    // put in.
    SetUp();
    Put(10, 100000000, 3);
    Put(20, 300000000, 3);
    Put(5000, 200000000, 3);
    Put(9999, 500000000, 3);
    c.op(*this);
    EXPECT_EQ(m_pDc->getSmallestMemFreq(), c.smallest) << c.what;
    EXPECT_EQ(m_pDc->getHighestMemFreq(), c.highest) << c.what;
  }
}

struct NextFreeCase {
  int16_t memNo;
  std::vector<int16_t> occupied;  // status 2 or 3
  int32_t expected;
};

TEST_F(MemDcTest, NextFreeChannelFromMemNoWithWrap) {
  // The search runs from MemNo up to 9999 and goes on at 0. With 9998, 9999, 0 and 1 taken, it
  // starts at 9998, wraps and ends at 2.
  const NextFreeCase cases[] = {
      {0, {}, 0},
      {0, {0, 1}, 2},
      {5, {}, 5},  // MemNo itself when free
      {5, {5, 6, 7}, 8},
      {9998, {9998, 9999}, 0},
      {9998, {9998, 9999, 0, 1}, 2},
  };
  for (const NextFreeCase& c : cases) {
    SetUp();
    // Odd channels get status 3 and even ones status 2, so the rows show that both count as
    // occupied.
    for (int16_t i : c.occupied) Put(i, 100000000, (i % 2) ? 3 : 2);
    m_pDc->setMemNo(c.memNo, nullptr);
    EXPECT_EQ(m_pDc->m_Mem.getNextFreeMemNo(), c.expected) << "from " << c.memNo;
  }
  // Status 1 counts as free.
  SetUp();
  Put(0, 100000000, 1);
  EXPECT_EQ(m_pDc->m_Mem.getNextFreeMemNo(), 0);
}

TEST_F(MemDcTest, StoreIntoNextFreeAndMemNoToNextFree) {
  Put(3, 100000000, 2);
  Put(4, 100000000, 3);
  m_pDc->setMemNo(3, nullptr);
  Forget();
  CMemPacked rec = Rec(123000000);
  // Status 2 makes channel 5 occupied once it is stored, which is why the later MemNo call moves
  // on to 6.
  rec.SetStatus(2);
  m_pDc->setChannelNextFree(rec, &m_B);
  EXPECT_EQ(m_pDc->getChannel(5, nullptr).GetFreq(), 123000000u);
  EXPECT_EQ(Status(5), 2);
  EXPECT_EQ(Calls(m_Rx, ID_MEM_CONTENTS), 1);
  // The client that stored the record is not told of its own change, while the receiver is.
  EXPECT_EQ(Calls(m_B, ID_MEM_CONTENTS), 0);
  m_pDc->setMemNoNextFree(0, &m_B);
  EXPECT_EQ(m_pDc->getMemNo(), 6);
  EXPECT_EQ(Calls(m_Rx, ID_MEMNO), 1);
}

TEST_F(MemDcTest, EveryChannelOccupiedStoresNothingAndTellsNobody) {
  for (int16_t i = 0; i < 10000; ++i) Put(i, 100000000 + uint64_t(i), 2);
  m_pDc->setMemNo(42, nullptr);
  // The stores and the new MemNo may have told the clients. Clearing the calls here makes the
  // empty lists below speak for the two refused calls alone.
  Forget();
  // A full store answers -2, unlike the searches for flagged channels, which answer -1 when
  // nothing is found.
  EXPECT_EQ(m_pDc->m_Mem.getNextFreeMemNo(), -2);
  m_pDc->setChannelNextFree(Rec(99000000), &m_B);
  m_pDc->setMemNoNextFree(0, &m_B);
  EXPECT_TRUE(m_Rx.m_Calls.empty());
  EXPECT_TRUE(m_B.m_Calls.empty());
  EXPECT_EQ(m_pDc->getMemNo(), 42);
}
