// A short run of the frame reader's fuzz target in the test suite: every seed of the corpus and
// every cut of it, and random streams, through the entry the fuzzer calls. The long run is
// scripts/fuzz.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../../../fuzz/korvoframe_entry.h"
#include "support/corpus.h"
#include "support/sim.h"

namespace {

using FrameCorpus = sim::Sim;

int FeedStream(const std::string& s) { return kzfuzz::KorvoFrameOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST_F(FrameCorpus, EverySeedAndEveryCutOfIt) {
  ASSERT_TRUE(sim::RunInProcess([] {
    const auto seeds = kztest::CorpusSeeds("korvoframe");
    ASSERT_GE(seeds.size(), 10u);
    for (const auto& p : seeds) {
      const std::string bytes = kztest::ReadFile(p);
      SCOPED_TRACE(p.filename().string());
      for (size_t n = 0; n <= bytes.size(); ++n) EXPECT_EQ(FeedStream(bytes.substr(0, n)), 0);
    }
  }));
}

TEST_F(FrameCorpus, RandomStreamsWithPlausibleLengths) {
  ASSERT_TRUE(sim::RunInProcess([] {
    std::mt19937 rng(34);
    for (int i = 0; i < 300; ++i) {
      std::string s(1, char(rng() & 3));
      while (s.size() < 2000) {
        uint32_t len = 44 + rng() % 80;
        if (rng() % 8 == 0) len = rng();   // now and then anything
        for (int b = 3; b >= 0; --b) s.push_back(char(len >> (8 * b)));
        for (uint32_t k = 0; k < 44 + rng() % 80; ++k) s.push_back(char(rng() % 4 ? rng() : 0xFF));
      }
      EXPECT_EQ(FeedStream(s), 0);
    }
  }));
}

}  // namespace
