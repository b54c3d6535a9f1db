// The faults --fault starts a board with: the weak test line takes frequencies as scene files
// write them.
#include <gtest/gtest.h>

#include <string>

#include "devices/faults/boardfaults.h"

namespace {

TEST(BoardFaults, WeakTestLineTakesTheFrequencyFormsOfSceneFiles) {
  // One frequency written as plain hertz, with a decimal or with a k, M or G suffix must give the
  // same number: 145.5M and 145500k both come to 145500000. The refused rows cover values too low
  // or too high, a reversed range, an unknown suffix, no value and a range without its end.
  const struct {
    const char* text;
    bool ok;
    // A single frequency gives lo equal to hi; the zeros of refused rows are never compared.
    uint64_t lo, hi;
  } cases[] = {
      {"weak-test-line=145500000", true, 145'500'000, 145'500'000},
      {"weak-test-line=145.5M", true, 145'500'000, 145'500'000},
      {"weak-test-line=145500k", true, 145'500'000, 145'500'000},
      {"weak-test-line=145.5MHz", true, 145'500'000, 145'500'000},
      {"weak-test-line=80M-204M", true, 80'000'000, 204'000'000},
      {"weak-test-line=3.6G", true, 3'600'000'000, 3'600'000'000},
      {"weak-test-line=19.9M", false, 0, 0},
      {"weak-test-line=3.7G", false, 0, 0},
      {"weak-test-line=204M-80M", false, 0, 0},
      {"weak-test-line=145.5X", false, 0, 0},
      {"weak-test-line=", false, 0, 0},
      {"weak-test-line=145M-", false, 0, 0},
  };
  for (const auto& c : cases) {
    devices::BoardFault f;
    std::string why;
    EXPECT_EQ(devices::ParseBoardFault(c.text, f, why), c.ok) << c.text << ": " << why;
    if (!c.ok) {
      // No refused text contains 145.5M itself, so echoing the input cannot satisfy this: the
      // reason has to show an accepted form.
      EXPECT_NE(why.find("145.5M"), std::string::npos) << c.text << ": " << why;
      continue;
    }
    EXPECT_EQ(f.kind, devices::BoardFault::kWeakTestLine) << c.text;
    EXPECT_EQ(f.loHz, c.lo) << c.text;
    EXPECT_EQ(f.hiHz, c.hi) << c.text;
  }
}

}  // namespace
