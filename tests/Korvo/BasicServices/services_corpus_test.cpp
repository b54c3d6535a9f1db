// A short run of the basic services' fuzz target in the test suite: every seed of its corpus (real
// exchanges: extreme count thresholds, reports to every service, runtime BITE, stops) and random
// sequences, through the entry the fuzzer calls. The long run is scripts/fuzz.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../../../fuzz/services_entry.h"
#include "devices/mainboard/fpga.h"
#include "support/corpus.h"
#include "support/sim.h"

namespace servicescorpus {

class ServicesCorpus : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    fpga.Attach();
  }
  void TearDown() override {
    sim::Sim::TearDown();
    fpga.Detach();
  }
  devices::MainboardFpga fpga;
};

int Feed(const std::string& s) { return kzfuzz::ServicesOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST_F(ServicesCorpus, EverySeed) {
  const auto seeds = kztest::CorpusSeeds("services");
  ASSERT_GE(seeds.size(), 10u);
  for (const auto& p : seeds) {
    SCOPED_TRACE(p.filename().string());
    EXPECT_EQ(Feed(kztest::ReadFile(p)), 0);
  }
}

TEST_F(ServicesCorpus, RandomSequences) {
  std::mt19937 rng(54);
  for (int i = 0; i < 40; ++i) {
    std::string s(20 + rng() % 200, '\0');
    for (char& c : s) c = char(rng() % 3 ? rng() % 12 : rng());
    EXPECT_EQ(Feed(s), 0) << i;
  }
}

}  // namespace servicescorpus
