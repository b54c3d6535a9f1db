// Moving a memory-channel record into and out of a channel and from the receiver settings.
#include "memdc.h"

namespace {
// Every value field and the empty flag; status and bindings are looked at by the callers.
void ExpectSetting(const CMemPacked& got, const CMemPacked& want) {
  EXPECT_EQ(got.IsEmpty(), want.IsEmpty());
  EXPECT_EQ(got.GetFreq(), want.GetFreq());
  EXPECT_EQ(got.GetMod(), want.GetMod());
  EXPECT_EQ(got.GetBw(), want.GetBw());
  EXPECT_EQ(got.GetAtt(), want.GetAtt());
  EXPECT_EQ(got.GetAttManual(), want.GetAttManual());
  EXPECT_EQ(got.GetAfc(), want.GetAfc());
  EXPECT_EQ(got.GetThresVal(), want.GetThresVal());
  EXPECT_EQ(got.GetThresToggle(), want.GetThresToggle());
  EXPECT_EQ(got.GetAnt(), want.GetAnt());
}
}  // namespace

TEST_F(MemDcTest, StoreAndLoadRoundTripKeepsEveryFieldAndTheBindings) {
  const CMemPacked src(145250000, 3, 12500, 20, true, 1, -5, 1, 7);
  // The store changes the record's status-valid flag, so it runs on a copy and src stays untouched
  // for the comparison below.
  CMemPacked copy(src);
  copy.StoreToMem(1234, *m_pDc, &m_B);
  EXPECT_EQ(copy.IsStatusValid(), 0u);  // a plain store clears it again

  auto* dc = reinterpret_cast<CDataContainer*>(m_pDc.get());
  // Bound to the container beforehand; the load replaces the values and the status but has to
  // leave this binding alone.
  CMemPacked back(dc, nullptr);
  back.LoadFromMem(1234, *m_pDc);
  EXPECT_EQ(back.GetDataContainer(), dc);
  ExpectSetting(back, src);
  EXPECT_EQ(back.GetStatus(), 2);        // a free channel becomes occupied
  EXPECT_EQ(back.IsStatusValid(), 1u);   // the stored copy carried it
  // The store went through the container's setChannel and told the other clients.
  EXPECT_EQ(Calls(m_Rx, ID_MEM_CONTENTS), 1);
  // m_B was passed as the sender, and a sender is not told of its own change.
  EXPECT_EQ(Calls(m_B, ID_MEM_CONTENTS), 0);
}

// Bit 0 of the status is the selection and bit 1 means occupied. The store keeps bit 0 and derives
// bit 1 from the record: before 1 with a filled record gives 3, before 3 with an empty record
// gives 1.
TEST_F(MemDcTest, PlainStoreKeepsTheSelectionBitAndFollowsEmptiness) {
  const struct {
    int16_t before;
    bool empty;
    int16_t after;
  } cases[] = {
      {0, false, 2}, {1, false, 3}, {2, false, 2}, {3, false, 3},
      {0, true, 0},  {1, true, 1},  {2, true, 0},  {3, true, 1},
  };
  for (const auto& c : cases) {
    // Gtest runs SetUp once per test, so it is called again here to set the fixture up anew for
    // each case.
    SetUp();
    Put(40, 100000000, c.before);
    CMemPacked rec = c.empty ? CMemPacked() : Rec(200000000);
    rec.StoreToMem(40, *m_pDc, &m_B);
    EXPECT_EQ(Status(40), c.after) << c.before << (c.empty ? " empty" : " filled");
    EXPECT_EQ(m_pDc->getChannel(40, nullptr).IsEmpty(), c.empty ? 1u : 0u);
    // The full-set index lists channels that are occupied and selected at once, which is status 3
    // only.
    EXPECT_EQ(m_pDc->m_Mem.Index().IsFullSet(40), c.after == 3);
  }
}

TEST_F(MemDcTest, StatusSetExplicitlyIsStoredUnchanged) {
  Put(7, 100000000, 3);
  CMemPacked rec = Rec(150000000);
  // An explicit status overrides the derivation: a plain store of this filled record over status 3
  // would give 3, here 0 goes in as it is.
  rec.SetStatus(0);
  rec.StoreToMem(7, *m_pDc, &m_B);
  EXPECT_EQ(Status(7), 0);
  EXPECT_EQ(rec.IsStatusValid(), 1u);  // left set
  EXPECT_FALSE(m_pDc->m_Mem.Index().IsFullSet(7));
}

TEST_F(MemDcTest, ChannelsOutsideTheRangeReadEmptyAndStoreNothing) {
  // -1 and 10000 lie just outside the channels 0 to 9999, and 32767 is the largest int16_t.
  for (int16_t k : {int16_t(-1), int16_t(10000), int16_t(32767)}) {
    CMemPacked rec = Rec(100000000);
    rec.LoadFromMem(k, *m_pDc);
    EXPECT_EQ(rec.IsEmpty(), 1u) << k;
    EXPECT_EQ(rec.GetFreq(), 0u) << k;
    Rec(100000000).StoreToMem(k, *m_pDc, &m_B);
  }
  EXPECT_TRUE(m_Rx.m_Calls.empty());
  EXPECT_EQ(m_pDc->m_Mem.getNextFullSetMem(-1), -1);
}

TEST_F(MemDcTest, LoadFromRxTakesTheReceiverSettingsAndKeepsTheStatus) {
  m_pDc->setFrequency(433920000, nullptr);
  m_pDc->setDemodulation(1, nullptr);
  m_pDc->setBandwidthVal(15000, nullptr);
  m_pDc->setAtt(30, true, nullptr);
  m_pDc->setAfc(1, nullptr);
  m_pDc->setThreshold(-12, nullptr);
  m_pDc->setThresholdToggle(1, nullptr);
  m_pDc->setAntennaNo(4, nullptr);
  CMemPacked rec;
  // Sets the valid flag as well, so the load below is seen to clear the flag while the value 3
  // stays.
  rec.SetStatus(3);
  rec.LoadFromRx(*m_pDc);
  EXPECT_EQ(rec.IsStatusValid(), 0u);
  EXPECT_EQ(rec.GetStatus(), 3);
  ExpectSetting(rec, CMemPacked(433920000, 1, 15000, 30, true, 1, -12, 1, 4));
  m_pDc->setAtt(30, false, nullptr);
  rec.LoadFromRx(*m_pDc);
  EXPECT_EQ(rec.GetAttManual(), 0u);
}

// Without a container there is nothing to tune, so an empty and a filled record both get error 32.
TEST(MemPackedStore, AnUnboundRecordCannotTuneTheReceiver) {
  EXPECT_EQ(CMemPacked().StoreToRx(), CError(32, 0, 0));
  EXPECT_EQ(CMemPacked(100000000, 0, 150, 0, false, 0, 0, 0, 0).StoreToRx(), CError(32, 0, 0));
}
