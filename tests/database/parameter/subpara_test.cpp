// The change-set accessors: set, get and is per element, with the set's rights check, save
// filter, range and index tests and its first-error record.
#include <gtest/gtest.h>

#include <vector>

#include "database/parameter/catalogue.h"
#include "database/parameter/catalogue_values.h"
#include "fakes.h"

namespace {

// Drives one change set through its typed accessors and checks the result codes, the error record
// and the list of carried elements. A setter returns 0 when the call is accepted, -1 or 1 when a
// value or index is too low or too high, and -2 when rights or an earlier error block it. Since
// the first error blocks later sets, tests call init again between refusals. Carried turns the set
// into a list of ids in carrying order, which several tests compare whole.
std::vector<int32_t> Carried(const CParameter& set) {
  std::vector<int32_t> ids;
  for (int32_t k = 0; k < set.getCarriedCount(); ++k) ids.push_back(set.getCarriedId(k));
  return ids;
}

class ChangeSet : public ::testing::Test {
 protected:
  // The second argument turns the rights check on; tests that play the receiver call init again
  // with false. Each init also drops the carried elements and the error.
  void SetUp() override { m_Set.init(&m_Client, true); }
  CFakeClient m_Client;
  CParameter m_Set;
};

TEST_F(ChangeSet, FreshSetCarriesNothing) {
  EXPECT_TRUE(m_Set.isEmpty());
  EXPECT_EQ(m_Set.getFrequency(), nullptr);
  EXPECT_FALSE(m_Set.isFrequency());
  EXPECT_EQ(m_Set.getChannel(0), nullptr);
  // A slot must exist exactly for the ids the catalogue knows, so gaps in the numbering have to
  // give null.
  for (int32_t nId = 0; nId < CreateTabLen; ++nId) EXPECT_EQ(m_Set.getTransport(nId) != nullptr, kzcat::FindElement(nId) != nullptr);
  EXPECT_EQ(m_Set.getTransport(20)->GetFrom(), &m_Client);
}

TEST_F(ChangeSet, LimitsAndFirstError) {
  EXPECT_EQ(m_Set.setFrequency(3600000000u), 0);
  EXPECT_EQ(*m_Set.getFrequency(), 3600000000u);
  EXPECT_EQ(m_Set.setFrequency(20000000u), 0);  // replaces, one entry
  EXPECT_EQ(Carried(m_Set), std::vector<int32_t>{10});
  EXPECT_EQ(m_Set.setBFOFrequency(-8000), 0);
  EXPECT_EQ(m_Set.setThreshold(-31), -1);
  EXPECT_EQ(m_Set.getError(), CError(35, 2, 0));
  EXPECT_EQ(m_Set.setVolume(20), -2);  // blocked by the first error
  // Too high as well, but the pending error is looked at before the range, so the result is -2;
  // after init the same value gives 1.
  EXPECT_EQ(m_Set.setFrequency(3600000001u), -2);
  EXPECT_EQ(m_Set.getError(), CError(35, 2, 0));
  m_Set.init(&m_Client, true);
  EXPECT_EQ(m_Set.getError(), CError());
  EXPECT_TRUE(m_Set.isEmpty());
  EXPECT_EQ(m_Set.setFrequency(3600000001u), 1);
  EXPECT_EQ(m_Set.getError(), CError(35, 3, 0));
}

TEST_F(ChangeSet, RightsCheckAndSaveFilter) {
  EXPECT_EQ(m_Set.setDeviceName(DB_STRING("X")), -2);  // "R"
  EXPECT_EQ(m_Set.getError(), CError(34, 112, 0));
  m_Set.init(&m_Client, true);
  EXPECT_EQ(m_Set.setDBElementTable(CDBElementTable()), -2);  // "RS"
  m_Set.init(&m_Client, true);
  EXPECT_EQ(m_Set.setXScanMode(1), 0);        // "RWN"
  EXPECT_EQ(m_Set.setNtpQueryServer(1), 0);   // "RWS"
  EXPECT_EQ(m_Set.setSignalActive(1), -2);
  m_Set.init(&m_Client, false);                // the receiver's own sets write everything
  EXPECT_EQ(m_Set.setSignalActive(1), 0);
  m_Set.init(&m_Client, true);
  m_Set.SetOnlySave(true);
  // The save filter drops the element silently: the setter reports success although nothing is
  // carried.
  EXPECT_EQ(m_Set.setFrequency(100000000), 0);
  EXPECT_FALSE(m_Set.isFrequency());
  EXPECT_EQ(m_Set.setRtcTimeZone(2, 1), 0);
  EXPECT_TRUE(m_Set.isRtcTimeZone());
  EXPECT_EQ(m_Set.setDBElementTable(CDBElementTable()), -2);  // saved, but not writable
}

TEST_F(ChangeSet, IndexedElements) {
  EXPECT_EQ(m_Set.setRtcTime(59, 2), 0);
  EXPECT_NE(m_Set.getRtcTime(2), nullptr);
  EXPECT_EQ(m_Set.getRtcTime(1), nullptr);
  // Index 3 lies past the three instances, 0 to 2, and gives null just like an instance that is
  // not carried.
  EXPECT_EQ(m_Set.getRtcTime(3), nullptr);
  EXPECT_TRUE(m_Set.isRtcTime());
  EXPECT_EQ(m_Set.setClients(5, 12), -2);  // read-only first
  m_Set.init(&m_Client, false);
  EXPECT_EQ(m_Set.setClients(5, 12), 1);
  EXPECT_EQ(m_Set.getError(), CError(35, 3, 0));
  m_Set.init(&m_Client, false);
  EXPECT_EQ(m_Set.setClients(5, -1), -1);
  EXPECT_EQ(m_Set.getError(), CError(35, 2, 0));
  m_Set.init(&m_Client, true);
  // Both arguments are wrong, and the sign shows which was tested first: -60 is too low and gives
  // -1, while index 7 would be too high and give 1.
  EXPECT_EQ(m_Set.setRtcTimeZone(-60, 7), -1);  // the value is tested before the index
  m_Set.init(&m_Client, true);
  EXPECT_EQ(m_Set.setChannel(kzcat::MemRecord(3600000000u, 0, 150, 0, 0, 0, 0, 0, 0, 2), 9999), 0);
  EXPECT_EQ(m_Set.setChannel(kzcat::MemRecord(100000000u, 0, 100, 0, 0, 0, 0, 0, 0, 2), 1), -1);
  m_Set.init(&m_Client, true);
  // The index is one past the last channel, 9999, which was accepted above.
  EXPECT_EQ(m_Set.setChannel(kzcat::EmptyRecord(), 10000), 1);
}

TEST_F(ChangeSet, OnOffElements) {
  EXPECT_EQ(m_Set.setAtt(10, false), 0);
  bool bOn = true;
  ASSERT_NE(m_Set.getAtt(&bOn), nullptr);
  EXPECT_FALSE(bOn);
  EXPECT_EQ(*m_Set.getAtt(&bOn), 10);
  CParameter other;
  other.init(&m_Client, true);
  bOn = true;
  EXPECT_EQ(other.getAtt(&bOn), nullptr);
  EXPECT_TRUE(bOn);  // untouched when not carried
  // A refused value still changes the validity.
  EXPECT_EQ(other.setGlobalMeasureTime(499, true), -1);
  // Validity 0 means switched on; switching off stores 1.
  EXPECT_EQ(other.getTransport(102)->GetValid(), 0u);
  EXPECT_FALSE(other.isGlobalMeasureTime());
}

TEST_F(ChangeSet, DeleteInstancesAndElements) {
  m_Set.setFScanSuppFreqStart(100, 3);
  m_Set.setVolume(5);
  // Instance 3 is the only one carried, so removing it takes the whole element off the list.
  m_Set.Delete(47, 3, -1);
  EXPECT_FALSE(m_Set.isFScanSuppFreqStart());
  EXPECT_EQ(Carried(m_Set), std::vector<int32_t>{12});
  m_Set.Delete(12);
  EXPECT_TRUE(m_Set.isEmpty());
  m_Set.Delete(12);  // not carried: nothing happens
}

TEST_F(ChangeSet, SystemResetCarriesEveryResetElementInPassOrder) {
  m_Set.init(&m_Client, false);
  m_Set.setFrequency(433000000);
  m_Set.setMemNo(17);
  EXPECT_EQ(m_Set.setSystemReset(1), 0);
  const std::vector<int32_t> ids = Carried(m_Set);
  ASSERT_EQ(ids.size(), 89u + 1u);  // the 89 reset elements (two of them carried before), the reset itself
  EXPECT_EQ(ids[0], 10);
  EXPECT_EQ(ids[1], 22);
  EXPECT_EQ(ids[2], 3);
  EXPECT_EQ(ids[3], 278);
  // Leaves out the first four ids and the last two, which have places of their own. With 90 ids, k
  // runs from 4 to 86, and the last pair compared is 86 and 87.
  for (size_t k = 4; k + 3 < ids.size(); ++k) EXPECT_LT(ids[k], ids[k + 1]) << k;
  EXPECT_EQ(ids[ids.size() - 2], 232);
  EXPECT_EQ(ids.back(), 72);
  EXPECT_EQ(*m_Set.getFrequency(), 98500000u);  // reset values overwrite what was carried
  EXPECT_EQ(*m_Set.getMemNo(), 0);
  bool bOn = true;
  ASSERT_NE(m_Set.getAtt(&bOn), nullptr);
  EXPECT_FALSE(bOn);  // off again
  EXPECT_FALSE(m_Set.isBandwidthVal());  // pass 0 elements are left alone
  EXPECT_EQ(m_Set.getWBMScanCycleCount()->m_nState, 1);
}

TEST_F(ChangeSet, CalibrationDataReset) {
  m_Set.init(&m_Client, false);
  m_Set.setVolume(3);
  m_Set.resetCalFilterData();
  // The second call must not list the element again.
  m_Set.resetCalFilterData();
  EXPECT_EQ(Carried(m_Set), (std::vector<int32_t>{12, 223}));
  for (int16_t i = 0; i < 24; ++i) ASSERT_NE(m_Set.getCalFilterData(i), nullptr);
  EXPECT_EQ((*m_Set.getCalFilterData(23))[0].re, 1.0);
}

TEST_F(ChangeSet, CopyFromTheLiveStoreAndFromAnotherSet) {
  CTestContainer dc;
  m_Set.SetOnlySave(true);
  m_Set.copyGeneric(10, dc.getPara(10));
  EXPECT_FALSE(m_Set.isFrequency());
  m_Set.copyGeneric(274, dc.getPara(274));
  EXPECT_TRUE(m_Set.isNtpQueryServer());
  m_Set.SetOnlySave(false);
  m_Set.copyGeneric(47, dc.getPara(47));
  EXPECT_NE(m_Set.getFScanSuppFreqStart(99), nullptr);

  CParameter other;
  other.init(&m_Client, true);
  other.setAtt(7, false);
  other.setFScanSuppFreqStop(5, 4);
  m_Set.init(&m_Client, true);
  m_Set.setVolume(1);
  m_Set.copyParameter(&other);
  // Elements already carried keep their place, and those of the other set follow in that set's
  // order.
  EXPECT_EQ(Carried(m_Set), (std::vector<int32_t>{12, 5, 48}));
  bool bOn = true;
  EXPECT_EQ(*m_Set.getAtt(&bOn), 7);
  EXPECT_FALSE(bOn);
  EXPECT_EQ(*m_Set.getFScanSuppFreqStop(4), 5u);
  EXPECT_EQ(m_Set.getFScanSuppFreqStop(3), nullptr);
}

}  // namespace
