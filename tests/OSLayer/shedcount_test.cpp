// What a data user sheds while starved: the count, and when the log tells of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// A user that keeps its end lines, as the log would have them.
struct LinedUser {
  void End(uint64_t stretch, const char* why) {
    lines.push_back(std::string(why) + ": " + std::to_string(count.Total()) + " in all, " + std::to_string(stretch) +
                    " of them in this stretch");
  }
  std::vector<std::string> lines;
  CShedCount count{this, &CShedCount::Line<&LinedUser::End>};
};

TEST(ShedCount, TheStopEndsEachStretchUnderWayWithItsUsersLineOnce) {
  struct Case {
    const char* what;
    std::function<void(CShedCount&)> before;
    std::vector<std::string> told;
  };
  // Only a stretch still under way is ended, with the whole total: not one its user's stop or
  // the interval without shedding has ended already, nor a count that never shed.
  const Case cases[] = {
      {"under way", [](CShedCount& c) { c.Add(3, 500); c.Add(2, 600); },
       {"the receiver stops: 5 in all, 5 of them in this stretch"}},
      {"a second stretch under way",
       [](CShedCount& c) { c.Add(4, 500); c.Kept(10500); c.Add(1, 20000); c.Add(2, 31000); },
       {"the receiver stops: 7 in all, 3 of them in this stretch"}},
      {"ended by its user", [](CShedCount& c) { c.Add(3, 500); c.End(700); }, {}},
      {"ended without shedding", [](CShedCount& c) { c.Add(3, 500); c.Kept(10500); }, {}},
      {"never shed", [](CShedCount& c) { c.Add(0, 500); c.Kept(10500); }, {}},
  };
  std::vector<LinedUser> users(std::size(cases));
  for (size_t i = 0; i < users.size(); ++i) cases[i].before(users[i].count);
  // A user that is gone leaves no entry behind for the stop to reach.
  auto* gone = new LinedUser;
  gone->count.Add(1, 500);
  delete gone;
  // One without a line still ends quietly.
  CShedCount lineless;
  lineless.Add(1, 500);
  CShedCount::EndAll("the receiver stops");
  CShedCount::EndAll("the receiver stops");
  for (size_t i = 0; i < users.size(); ++i) EXPECT_EQ(users[i].lines, cases[i].told) << cases[i].what;
  EXPECT_EQ(lineless.End(1000), 0u) << "the stretch without a line is still under way";
}

}  // namespace
