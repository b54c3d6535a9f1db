// The unit's reports reach the data container's elements and every client, with no originating
// client; the unit's status word drives the warm-up and reference indicators through them.
#include <gtest/gtest.h>

#include <any>
#include <cstring>

#include "DrvModule/unit.h"
#include "Startup/unitreport.h"
#include "database/datatypes/testpoints.h"
#include "database/parameter/fakes.h"

namespace {

struct Reported : ::testing::Test {
  CTestContainer dc;
  CFakeClient rx, session;
  CUnitReport report{dc};
  void SetUp() override {
    dc.newReceiver(&rx);
    dc.Clients().addElement(&session);
  }
  // The client heard element id once, from nobody, with value v.
  void Heard(int32_t id, int16_t v, int32_t index = -1) {
    for (CFakeClient* c : {&rx, &session}) {
      ASSERT_EQ(c->Count(id), 1) << "element " << id;
      const CCall* call = c->Last(id);
      EXPECT_EQ(call->m_pFrom, nullptr);
      EXPECT_EQ(call->m_nIndex, index);
      if (index < 0) {
        EXPECT_EQ(std::any_cast<int16_t>(call->m_Value), v);
      }
    }
  }
};

TEST_F(Reported, StatesGoToTheirElements) {
  struct Row {
    void (CUnitReport::*set)(int16_t);
    int16_t (CSubDaCo::*get)();
    int32_t id;
  };
  const Row rows[] = {
      {&CUnitReport::setWarmingUp, &CSubDaCo::getWarmingUp, 277},
      {&CUnitReport::setRefSettling, &CSubDaCo::getRefSettling, 276},
      {&CUnitReport::setStateVoltage, &CSubDaCo::getStateVoltage, 117},
      {&CUnitReport::setStateTemp, &CSubDaCo::getStateTemp, 118},
      {&CUnitReport::setStateFreq, &CSubDaCo::getStateFreq, 119},
      {&CUnitReport::setStateICom, &CSubDaCo::getStateICom, 275},
  };
  for (const Row& r : rows) {
    EXPECT_EQ((dc.*r.get)(), 0) << r.id;
    (report.*r.set)(1);
    EXPECT_EQ((dc.*r.get)(), 1) << r.id;
    Heard(r.id, 1);
  }
  EXPECT_EQ(report.getWarmingUp(), 1);
  EXPECT_EQ(report.getRefSettling(), 1);
}

TEST_F(Reported, TestPointReadingsGoToTheModulesInstance) {
  TESTPOINT_RECORD_TYPE rec;
  rec.m_nCount = 2;
  std::memcpy(rec.m_aEntry[0].m_szName, "+5V", 4);
  rec.m_aEntry[0].m_nValue = -5;
  rec.m_aEntry[0].m_nRangeState = 2;
  rec.m_aEntry[0].m_nLimitsValid = 1;
  rec.m_aEntry[0].m_nLower = -40;
  rec.m_aEntry[0].m_nUpper = 60;
  // A name that fills its field without a terminator is cut, never read past.
  std::memcpy(rec.m_aEntry[1].m_szName, "TWELVECHARSX", 12);
  rec.m_aEntry[1].m_nValue = 1234;
  report.setTestPointData(rec, 3);

  Heard(268, 0, 3);
  CError err;
  const TestPoints got = dc.getTestPointData(3, &err);
  EXPECT_EQ(err, CError());
  TestPoints want;
  want.Add("+5V", uint16_t(int16_t(-5)), 2, true, -40, 60);
  want.Add("TWELVECHARS", 1234, 0, false, 0, 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(dc.getTestPointData(2, &err).GetCount(), 0);  // other modules untouched

  // A count beyond the record is bounded to it.
  rec.m_nCount = 500;
  report.setTestPointData(rec, 4);
  EXPECT_EQ(dc.getTestPointData(4, &err).GetCount(), TESTPOINT_RECORD_TYPE::kMax);
}

TEST_F(Reported, TheUnitsStatusWordSetsTheIndicators) {
  Unit.SetDataContainer(&report);
  Unit.SetStatus(0x01000000u);  // warming up, reference not settled
  EXPECT_EQ(dc.getWarmingUp(), 1);
  EXPECT_EQ(dc.getRefSettling(), 1);
  Unit.SetStatus(0x04000000u);  // warm, reference settled
  EXPECT_EQ(dc.getWarmingUp(), 0);
  EXPECT_EQ(dc.getRefSettling(), 0);
  // An unchanged state is not set again.
  Unit.SetStatus(0x04000000u);
  EXPECT_EQ(session.Count(277), 2);
  EXPECT_EQ(session.Count(276), 2);
  Unit.SetDataContainer(nullptr);
}

}  // namespace
