// What a data user sheds while starved: the count, and when the log tells of it.
#include <gtest/gtest.h>

#include "OSLayer/loadgauge.h"

namespace {

TEST(ShedCount, TellsAtOnceThenAtMostEveryIntervalWhatCameSince) {
  struct Step {
    uint64_t n, ms, told;
  };
  // The first shed is told at once; within the interval nothing is told and the count goes on;
  // the first after it tells what came since the last report; adding nothing tells nothing.
  const Step steps[] = {{1, 500, 1},     {3, 900, 0},      {2, 10400, 0}, {1, 10500, 6},
                        {0, 30000, 0},   {4, 30000, 4},    {1, 39999, 0}, {0, 40000, 1}};
  CShedCount c;
  uint64_t total = 0;
  for (const Step& s : steps) {
    total += s.n;
    EXPECT_EQ(c.Add(s.n, s.ms), s.told) << "at " << s.ms << " ms";
    EXPECT_EQ(c.Total(), total);
  }
}

TEST(ShedCount, AFirstShedAtTimeZeroStillStartsTheInterval) {
  CShedCount c;
  EXPECT_EQ(c.Add(1, 0), 1u);
  EXPECT_EQ(c.Add(1, 5), 0u);
  EXPECT_EQ(c.Add(1, CShedCount::kLogMs + 1), 2u);
}

}  // namespace
