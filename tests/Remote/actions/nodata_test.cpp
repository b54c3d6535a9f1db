/*
 * Sends two common queries and one frequency setting with its query through a session and compares
 * the answers and errors.
 */
#include <gtest/gtest.h>

#include "actionrig.h"

using namespace acttest;

namespace {

class NoData : public ActionTest {};

TEST_F(NoData, SmokeCommonQueries) {
  CSession& s = NewSession();
  RunTable(s, {
                  {"", "*OPC?\n", "1", {}},
                  {"", "FREQ 100 MHZ;FREQ?\n", "100000000", {}},
                  {"", "*IDN?\n", "VELTRONA,KZ720,,-4218.3305.00", {}},
              });
}

}  // namespace
