// The self-test result table: row verdicts by range, the all-bad check and the error list.
#include <gtest/gtest.h>

#include <memory>

#include "DrvInterface/testresult.h"

namespace {

TEST(TestResult, EmptyTable) {
  auto r = std::make_unique<CTestResult>();
  // With no rows both all-checks hold, so a 1 from GetAllNotOk does not prove that something
  // failed. The range form of NotOk needs at least one row in range and gives 0 here.
  EXPECT_EQ(r->GetAllOk(), 1);
  EXPECT_EQ(r->GetAllNotOk(), 1);
  EXPECT_EQ(r->getNumFailed(), 0);
  EXPECT_EQ(r->GetFreqRangeOk(0, UINT64_MAX), 1);
  EXPECT_EQ(r->GetFreqRangeNotOk(0, UINT64_MAX), 0);
}

TEST(TestResult, RowsByRangeLimitsInclusiveFlagCounted) {
  auto r = std::make_unique<CTestResult>();
  r->AddTestResult(100, 10, 0, -5, 5, 5, 0);   // at the limit: passes
  r->AddTestResult(200, 20, 1, -5, 5, 0, 1);   // within, but flagged
  r->AddTestResult(300, 30, 2, -5, 5, 9, 0);   // fails
  EXPECT_EQ(r->GetAllOk(), 0);
  // Row 200 counts as failed for its flag although 0 lies within -5..5; row 300 fails because 9 is
  // above 5.
  EXPECT_EQ(r->getNumFailed(), 2);
  EXPECT_EQ(r->GetAllNotOk(), 0);
  // Row 200 is in this range too: the range checks go by the limits and pass over the flag that
  // getNumFailed counts.
  EXPECT_EQ(r->GetFreqRangeOk(100, 200), 1);
  EXPECT_EQ(r->GetFreqRangeOk(200, 300), 0);
  EXPECT_EQ(r->GetFreqRangeNotOk(300, 300), 1);
  EXPECT_EQ(r->GetFreqRangeNotOk(200, 300), 0);  // one failing, one passing
  EXPECT_EQ(r->GetFreqRangeNotOk(400, 500), 0);  // none in range
  EXPECT_EQ(r->GetBwRangeNotOk(25, 35), 1);
  EXPECT_EQ(r->GetFreqBwRangeOk(0, 1000, 5, 15), 1);
  EXPECT_EQ(r->GetFreqBwRangeNotOk(0, 1000, 25, 35), 1);
}

TEST(TestResult, TenErrorsAndAThousandRows) {
  auto r = std::make_unique<CTestResult>();
  // Codes 90 to 99 fill the list; the eleventh error, code 100, is dropped.
  for (int i = 0; i < 11; i++) r->AddError(MODULE_ERROR_TYPE{37, 90 + i, 0});
  EXPECT_EQ(r->GetErrorCount(), 10);
  EXPECT_EQ(r->GetFirstError().m_nCode, 90);
  for (int i = 1; i < 10; i++) EXPECT_EQ(r->GetNextError().m_nCode, 90 + i);
  // A type of 0 marks the end of the walk.
  MODULE_ERROR_TYPE none = r->GetNextError();
  EXPECT_EQ(none.m_nType, 0);
  for (int i = 0; i < 1001; i++) r->AddTestResult(uint64_t(i), 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(r->GetRowCount(), 1000);
}

}  // namespace
