// The suppression list of the frequency scan: normalising, sorting and merging, the next and
// previous frequency outside every range, and the container keeping it in step with the elements.
#include <utility>

#include "memdc.h"

namespace {

using Pair = std::pair<uint32_t, uint32_t>;

// Reads by entry index, free entries included as 0,0, so the position of a range can be checked as
// well as its value.
std::vector<Pair> Entries(const SuppList& l, int n = SuppList::MAX_RANGES) {
  std::vector<Pair> v;
  for (int16_t i = 0; i < n; ++i) {
    uint32_t a = 0, b = 0;
    l.getFreqsAt(i, a, b);
    v.emplace_back(a, b);
  }
  return v;
}

// Ranges in use, in entry order, skipping the free ones.
std::vector<Pair> Used(const SuppList& l) {
  // A start of 0 marks a free entry: normalising copies a lone value into both halves, so a range
  // in use has a start above 0.
  std::vector<Pair> v;
  for (const Pair& p : Entries(l))
    if (p.first != 0) v.push_back(p);
  return v;
}

}  // namespace

TEST(SuppList, NormalisedPairs) {
  // A zero half takes the other value and a reversed pair is swapped: 5,0 becomes 5,5 and 9,3
  // becomes 3,9. The pair with 4000000000 would come out in the wrong order if compared as signed
  // 32-bit numbers.
  const struct {
    uint32_t a, b, start, stop;
  } cases[] = {
      {0, 0, 0, 0}, {5, 0, 5, 5}, {0, 5, 5, 5}, {9, 3, 3, 9}, {3, 9, 3, 9}, {7, 7, 7, 7}, {4000000000u, 1, 1, 4000000000u},
  };
  for (const auto& c : cases) {
    uint32_t a = c.a, b = c.b;
    SuppList::Normalise(a, b);
    EXPECT_EQ(Pair(a, b), Pair(c.start, c.stop)) << c.a << "," << c.b;
  }
}

TEST(SuppList, AddCountsRangesTakenAndFreed) {
  SuppList l;
  EXPECT_EQ(l.GetSigNoRoot(), 0xe0002u);
  EXPECT_EQ(l.getCount(), 0);
  EXPECT_EQ(l.getNextFreeIndex(), 0);
  const struct {
    int16_t i;
    uint32_t a, b;
    int32_t count;
    Pair entry;
  } steps[] = {
      {3, 100, 0, 1, {100, 100}},  {3, 100, 90, 1, {90, 100}},   // in use stays in use
      {0, 0, 50, 2, {50, 50}},     {3, 0, 0, 1, {0, 0}},         // freed
      {3, 0, 0, 1, {0, 0}},        {99, 7, 8, 2, {7, 8}},
      {100, 7, 8, 2, {0, 0}},      {-1, 7, 8, 2, {0, 0}},        // no such entry: nothing changes
  };
  // The steps share one list, so each expected count builds on the rows before it.
  for (const auto& s : steps) {
    EXPECT_EQ(l.add(s.i, s.a, s.b), s.count) << s.i;
    // Starts from 1,1 so that 0,0 for an index such as 100 shows the getter wrote the zeros
    // itself.
    uint32_t a = 1, b = 1;
    l.getFreqsAt(s.i, a, b);
    EXPECT_EQ(Pair(a, b), s.entry) << s.i;
  }
  // Entry 0 was taken by the third step and entry 3 freed, which leaves entry 1 as the lowest free
  // one.
  EXPECT_EQ(l.getNextFreeIndex(), 1);
  for (int16_t i = 0; i < 100; ++i) l.add(i, 1000 + i, 0);
  EXPECT_EQ(l.getCount(), 100);
  EXPECT_EQ(l.getNextFreeIndex(), -1);
}

// Ranges merge when they share at least one frequency: 10-20 and 20-30 join, while 30 and 31 are
// neighbours and stay apart. A merged range takes the larger stop, so 10-100 swallows 20-30 whole.
TEST(SuppList, SortMergesOverlapsAndCompacts) {
  struct Case {
    const char* what;
    std::vector<std::pair<int16_t, Pair>> in;
    std::vector<Pair> out;
  };
  const Case cases[] = {
      {"overlap merged, touching kept apart", {{0, {10, 20}}, {1, {15, 30}}, {2, {31, 40}}}, {{10, 30}, {31, 40}}},
      {"scattered entries", {{50, {500, 600}}, {3, {100, 200}}, {99, {50, 60}}}, {{50, 60}, {100, 200}, {500, 600}}},
      {"nested", {{5, {20, 30}}, {6, {10, 100}}}, {{10, 100}}},
      {"chain", {{0, {10, 20}}, {1, {20, 30}}, {2, {25, 50}}, {3, {49, 49}}}, {{10, 50}}},
      {"equal starts", {{7, {10, 15}}, {8, {10, 40}}}, {{10, 40}}},
      {"single frequencies", {{4, {9, 9}}, {2, {9, 9}}, {1, {8, 8}}}, {{8, 8}, {9, 9}}},
  };
  for (const Case& c : cases) {
    SuppList l;
    for (const auto& e : c.in) l.add(e.first, e.second.first, e.second.second);
    l.sort();
    EXPECT_EQ(l.getCount(), int32_t(c.out.size())) << c.what;
    const std::vector<Pair> all = Entries(l);
    // Walks the entire list, since merged ranges have to sit at the front and the entries behind
    // them have to be 0,0 again.
    for (size_t k = 0; k < all.size(); ++k)
      EXPECT_EQ(all[k], k < c.out.size() ? c.out[k] : Pair(0, 0)) << c.what << " entry " << k;
  }
}

TEST(SuppList, SortOfAFullList) {
  SuppList full;
  // Entry 99 runs from 9010 to 9015. Starts are 10 apart and ranges 5 wide, so nothing merges and
  // sorting exactly reverses the list.
  for (int16_t i = 0; i < 100; ++i) full.add(i, 10000 - 10 * i, 10005 - 10 * i);  // descending, apart
  full.sort();
  EXPECT_EQ(full.getCount(), 100);
  EXPECT_EQ(Entries(full)[0], Pair(10000 - 990, 10005 - 990));
  EXPECT_EQ(Entries(full)[99], Pair(10000, 10005));
  SuppList merged;
  // Neighbours share one frequency, 1000-1001 with 1001-1002, up to 1099-1100, so a hundred
  // entries collapse into 1000-1100.
  for (int16_t i = 0; i < 100; ++i) merged.add(i, 1000 + i, 1000 + i + 1);  // every one overlaps the next
  merged.sort();
  EXPECT_EQ(merged.getCount(), 1);
  EXPECT_EQ(Used(merged), std::vector<Pair>({{1000, 1100}}));
  SuppList empty;
  empty.sort();
  EXPECT_EQ(empty.getCount(), 0);
}

// A search steps once unless it is inclusive, then jumps clear of any range it lands in. From 95
// with step 10 it reaches 105, inside 100-130, and adds ((130 - 105) / 10 + 1) * 10 = 30 to get
// 135. Each jump is a whole number of steps, which keeps the result on the caller's grid. After a
// jump, ranges already passed over must be tested again. A result of 0 means no frequency was
// found.
TEST(SuppList, NextAndPreviousFrequencyOutsideEveryRange) {
  struct Case {
    std::vector<Pair> ranges;
    bool inclusive;
    uint32_t f, limit, step;
    bool next;
    uint32_t expected;
  };
  const std::vector<Pair> one = {{100, 130}};
  const std::vector<Pair> two = {{131, 150}, {100, 130}};  // not sorted: the scan restarts
  const Case cases[] = {
      {one, false, 95, 1000, 10, true, 135},      // 105 in the range: first grid point above it
      {one, true, 95, 1000, 10, true, 95},        // f itself
      {one, true, 100, 1000, 10, true, 140},      // 100 + (30 / 10 + 1) * 10
      {two, false, 95, 1000, 10, true, 155},      // 135 falls into the next range
      {two, false, 95, 150, 10, true, 0},         // beyond the limit
      {one, false, 995, 1000, 10, true, 0},       // the first step is beyond the limit
      {{}, false, 95, 1000, 10, true, 105},       // no ranges
      {one, false, 200, 0, 10, false, 190},
      {{{150, 195}}, false, 200, 0, 10, false, 140},  // 190 - ((190 - 150) / 10 + 1) * 10
      {{{150, 195}}, true, 150, 0, 10, false, 140},
      {{{150, 195}}, false, 200, 145, 10, false, 0},  // below the limit
      {{{150, 195}}, false, 200, 0, 200, false, 0},   // f <= step
      {{{5, 195}}, false, 200, 0, 10, false, 0},      // f <= d
      {{{140, 150}, {100, 139}}, false, 160, 0, 10, false, 90},
      {one, false, 95, 1000, 0, true, 0},             // no grid
      {one, false, 95, 1000, 0, false, 0},
      {{}, false, 4294967000u, 0xFFFFFFFFu, 1000, true, 0},        // a step past 2^32 is beyond any limit
      {{{4294960000u, 4294967295u}}, true, 4294960000u, 0xFFFFFFFFu, 10, true, 0},
  };
  for (const Case& c : cases) {
    SuppList l;
    for (size_t k = 0; k < c.ranges.size(); ++k) l.add(int16_t(k), c.ranges[k].first, c.ranges[k].second);
    EXPECT_EQ(l.getNextPrevFreq(c.inclusive, c.f, c.limit, c.step, c.next), c.expected)
        << c.f << (c.next ? " next" : " prev") << " step " << c.step;
  }
}

TEST(SuppList, PopulateAndByteSwapping) {
  SuppList a, b;
  a.add(2, 0x01020304, 0x01020305);
  a.add(5, 7, 0);
  b.add(9, 1, 1);
  // Replaces the target completely: the range at entry 9 of b is gone, and those of a keep their
  // positions 2 and 5.
  b.populate(a);
  EXPECT_EQ(b.getCount(), 2);
  EXPECT_EQ(Entries(b), Entries(a));
  b.performByteSwapping();
  EXPECT_EQ(Entries(b)[2], Pair(0x04030201, 0x05030201));
  EXPECT_EQ(Entries(b)[5], Pair(0x07000000, 0x07000000));
  EXPECT_EQ(Entries(b)[0], Pair(0, 0));
}

// ---- the container's list --------------------------------------------------------------------

TEST_F(MemDcTest, RangeSettersNormaliseIntoTheListAndKeepTheElementValue) {
  m_pDc->setFScanSuppFreqStart(100000000, 3, &m_B);
  EXPECT_EQ(Entries(m_pDc->m_Supp.List())[3], Pair(100000000, 100000000));
  EXPECT_EQ(m_pDc->getFScanSuppFreqRanges(), 1);
  // The stop is below the start. The list turns the pair round, whereas the two elements go on
  // returning the values as they were set.
  m_pDc->setFScanSuppFreqStop(90000000, 3, &m_B);
  EXPECT_EQ(Entries(m_pDc->m_Supp.List())[3], Pair(90000000, 100000000));
  EXPECT_EQ(m_pDc->getFScanSuppFreqStart(3, nullptr), 100000000u);
  EXPECT_EQ(m_pDc->getFScanSuppFreqStop(3, nullptr), 90000000u);
  EXPECT_EQ(m_pDc->getFScanSuppFreqRanges(), 1);
  EXPECT_EQ(Calls(m_Rx, ID_SUPP_START), 1);
  EXPECT_EQ(Calls(m_Rx, ID_SUPP_STOP), 1);
  // The range count is announced with both setters, even though the second one leaves it at 1.
  EXPECT_EQ(Calls(m_Rx, ID_SUPP_RANGES), 2);
  EXPECT_EQ(m_pDc->m_Supp.getNextFreq(false, 89999000, 3600000000u, 1000), 100001000u);
  EXPECT_EQ(m_pDc->m_Supp.getPrevFreq(false, 100001000, 20000000, 1000), 89999000u);
  SuppList copy;
  m_pDc->m_Supp.CopyTo(copy);
  EXPECT_EQ(Used(copy), std::vector<Pair>({{90000000, 100000000}}));
}

TEST_F(MemDcTest, RefusedRangeValueLeavesTheListAsTheElements) {
  m_pDc->setFScanSuppFreqStart(3600000001u, 4, &m_B);  // above the maximum
  EXPECT_EQ(m_pDc->getFScanSuppFreqStart(4, nullptr), 0u);
  // The element refuses the value and keeps 0, and the list has to follow what the element holds,
  // not what was asked for.
  EXPECT_EQ(m_pDc->m_Supp.List().getCount(), 0);
  EXPECT_TRUE(Used(m_pDc->m_Supp.List()).empty());
  m_pDc->setFScanSuppFreqStart(100000000, 100, &m_B);  // no such instance
  EXPECT_EQ(m_pDc->m_Supp.List().getCount(), 0);
}

TEST_F(MemDcTest, SortCommandRewritesTheElementsInOrder) {
  const Pair in[] = {{31, 40}, {15, 30}, {10, 20}};
  for (int16_t i = 0; i < 3; ++i) {
    m_pDc->setFScanSuppFreqStart(in[i].first, i, nullptr);
    m_pDc->setFScanSuppFreqStop(in[i].second, i, nullptr);
  }
  // 10-20 and 15-30 merge, so three ranges become two. The result is written back to the elements,
  // and entry 2 must be zeroed or it would remain as a stale range.
  m_pDc->setFScanSuppFct(1, &m_B);
  EXPECT_EQ(Used(m_pDc->m_Supp.List()), std::vector<Pair>({{10, 30}, {31, 40}}));
  EXPECT_EQ(m_pDc->getFScanSuppFreqRanges(), 2);
  const Pair want[] = {{10, 30}, {31, 40}, {0, 0}, {0, 0}};
  for (int16_t i = 0; i < 4; ++i)
    EXPECT_EQ(Pair(m_pDc->getFScanSuppFreqStart(i, nullptr), m_pDc->getFScanSuppFreqStop(i, nullptr)), want[i]) << i;
}

TEST_F(MemDcTest, AddCommandTakesTheFirstFreeRangeAroundTheReceiveFrequency) {
  m_pDc->setFScanSuppFreqStart(50000000, 0, nullptr);
  m_pDc->setFrequency(100000000, nullptr);
  // Half of 120001 in whole numbers is 60000, hence 100000000 minus and plus 60000.
  m_pDc->setBandwidthVal(120001, nullptr);
  m_pDc->setFScanSuppFct(0, &m_B);
  EXPECT_EQ(Pair(m_pDc->getFScanSuppFreqStart(1, nullptr), m_pDc->getFScanSuppFreqStop(1, nullptr)),
            Pair(99940000, 100060000));
  EXPECT_EQ(m_pDc->getFScanSuppFreqRanges(), 2);
  EXPECT_TRUE(m_pDc->m_Errors.empty());
}

TEST_F(MemDcTest, AddCommandOnAFullListReportsAndChangesNothing) {
  for (int16_t i = 0; i < 100; ++i) m_pDc->setFScanSuppFreqStart(30000000 + 1000 * uint32_t(i), i, nullptr);
  // Filling the list was announced to m_Rx, so those calls are dropped before checking that the
  // failed command announces nothing.
  Forget();
  m_pDc->setFScanSuppFct(0, &m_B);
  ASSERT_EQ(m_pDc->m_Errors.size(), 1u);
  EXPECT_EQ(m_pDc->m_Errors[0], CError(36, 20, 0));
  EXPECT_EQ(m_pDc->m_ErrorFrom, &m_B);
  EXPECT_EQ(m_pDc->m_ErrorTo, &m_B);
  EXPECT_TRUE(m_Rx.m_Calls.empty());
  EXPECT_EQ(m_pDc->getFScanSuppFreqRanges(), 100);
}

TEST_F(MemDcTest, ClearCommand) {
  m_pDc->setFScanSuppFct(2, &m_B);  // nothing to clear: nobody is told
  EXPECT_TRUE(m_Rx.m_Calls.empty());
  m_pDc->setFScanSuppFreqStart(100000000, 7, nullptr);
  m_pDc->setFScanSuppFreqStop(200000000, 8, nullptr);
  m_pDc->setFScanSuppFct(2, &m_B);
  EXPECT_EQ(m_pDc->getFScanSuppFreqRanges(), 0);
  EXPECT_TRUE(Used(m_pDc->m_Supp.List()).empty());
  EXPECT_EQ(m_pDc->getFScanSuppFreqStop(8, nullptr), 0u);
  m_pDc->setFScanSuppFct(3, &m_B);  // no such command
  EXPECT_TRUE(m_pDc->m_Errors.empty());
}

TEST_F(MemDcTest, InitBuildsTheListFromTheElements) {
  m_pDc->CSubDaCo::setFScanSuppFreqStart(70000000, 10, nullptr);  // stored behind the list's back
  m_pDc->CSubDaCo::setFScanSuppFreqStop(60000000, 10, nullptr);
  m_pDc->CSubDaCo::setFScanSuppFreqStop(80000000, 11, nullptr);
  CScanSuppression fresh(*m_pDc);
  // Init reads the elements, puts 70000000 and 60000000 into order and fills the lone stop of
  // entry 11 into both halves; the element with the range count then reads 2 as well.
  fresh.Init();
  EXPECT_EQ(Entries(fresh.List())[10], Pair(60000000, 70000000));
  EXPECT_EQ(Entries(fresh.List())[11], Pair(80000000, 80000000));
  EXPECT_EQ(fresh.List().getCount(), 2);
  EXPECT_EQ(m_pDc->getFScanSuppFreqRanges(), 2);
}

namespace {
// A client that looks at the container's list when it hears of a new range start.
class CListWatcher : public CFakeClient {
 public:
  explicit CListWatcher(const SuppList& l) : m_List(l) {}
  void setFScanSuppFreqStart(uint32_t v, int16_t i, CParameterInterface* from) override {
    uint32_t a = 0, b = 0;
    m_List.getFreqsAt(i, a, b);
    m_Seen = {a, b};
    CFakeClient::setFScanSuppFreqStart(v, i, from);
  }
  const SuppList& m_List;
  // Starts at a pair that is neither a free entry nor the expected range, so a call that never
  // came shows up.
  Pair m_Seen{1, 1};
};
}  // namespace

TEST_F(MemDcTest, ClientsHearOfARangeOnlyWhenTheListHoldsIt) {
  CListWatcher w(m_pDc->m_Supp.List());
  ASSERT_EQ(m_pDc->Clients().addElement(&w), 2);
  m_pDc->setFScanSuppFreqStart(150000000, 12, &m_B);
  // A client told before the list was updated would have read 0,0 here.
  EXPECT_EQ(w.m_Seen, Pair(150000000, 150000000));
}
