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

TEST(ShedCount, AStretchEndsWhenTheUserKeepsUpForTheIntervalOrStopsAndTellsItsCount) {
  enum Op { kAdd, kKept, kEnd };
  struct Step {
    Op op;
    uint64_t n, ms, told;
  };
  // Work done without shedding ends the stretch once nothing was shed for the interval; the end
  // tells the stretch's count (sheds the periodic line told included) and counts as the last line
  // told, so the next stretch's first shed waits for the interval too; a stop ends a stretch under
  // way at once, and nothing when none is.
  const Step steps[] = {{kAdd, 1, 500, 1},       {kKept, 0, 600, 0},      {kAdd, 3, 900, 0},
                        {kKept, 0, 10899, 0},    {kKept, 0, 10900, 4},    {kKept, 0, 10901, 0},
                        {kAdd, 2, 11000, 0},     {kAdd, 0, 20900, 2},     {kKept, 0, 20999, 0},
                        {kKept, 0, 21000, 2},    {kEnd, 0, 21500, 0},     {kAdd, 5, 30000, 0},
                        {kEnd, 0, 30001, 5},     {kEnd, 0, 30002, 0},     {kAdd, 1, 30003, 0},
                        {kKept, 0, 40002, 0},    {kKept, 0, 40003, 1}};
  CShedCount c;
  uint64_t total = 0;
  for (const Step& s : steps) {
    total += s.n;
    const uint64_t told = s.op == kAdd ? c.Add(s.n, s.ms) : s.op == kKept ? c.Kept(s.ms) : c.End(s.ms);
    EXPECT_EQ(told, s.told) << "step " << int(s.op) << " at " << s.ms << " ms";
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
