// Common commands, status registers, the error queue and the FORMat settings, as a client
// exchanges them.
#include <gtest/gtest.h>

#include "actionrig.h"
#include "tables.h"

using namespace acttest;

namespace {

class Common : public ActionTest {};

TEST_F(Common, CommonCommandsAndQueries) {
  CSession& s = NewSession();
  RunTable(s, CommonTable());
}

TEST_F(Common, StatusRegistersAndErrorQueue) {
  CSession& s = NewSession();
  RunTable(s, StatusTable());
  EXPECT_EQ(s.Send("STAT:EXT:DATA?\n"), "");
  EXPECT_EQ(s.m_Action.m_nTransfers, 1);
}

TEST_F(Common, FormatSettingsAnswerTheirDefaults) {
  CSession& s = NewSession();
  RunTable(s, FormatTable());
}

TEST_F(Common, HeaderSuffixesOnlyWhereTheCommandTakesThem) {
  CSession& s = NewSession();
  RunTable(s, SuffixTable());
}

}  // namespace
