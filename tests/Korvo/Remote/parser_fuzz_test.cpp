// The fuzz entry of the protocol parser on its seed corpus and on random requests: no crash, no
// change set left behind by a common command, no request changed, replies within their size.
#include <gtest/gtest.h>

#include <random>

#include "../../../fuzz/korvoparser_entry.h"
#include "support/corpus.h"
#include "support/sim.h"

class ParserFuzz : public sim::Sim {};

TEST_F(ParserFuzz, CorpusAndRandomRequests) {
  // The trace pools of the rig's remote belong to this kernel.
  CMITraces::ResetPool();
  CIFPanTraceSignal::ResetPool();
  ASSERT_TRUE(sim::RunInProcess([] {
    auto* rig = new kzfuzz::CParserRig;
    const auto seeds = kztest::CorpusSeeds("korvoparser");
    EXPECT_GE(seeds.size(), 8u);
    for (const auto& p : seeds) {
      const std::string bytes = kztest::ReadFile(p);
      kzfuzz::KorvoParserOne(rig, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::mt19937 rng(720);
    std::vector<uint8_t> b;
    for (int i = 0; i < 3000; ++i) {
      b.resize(44 + rng() % 160);
      for (auto& x : b) x = uint8_t(rng());
      // Small counts now and then, so that lists and routes get past their length checks.
      if (b.size() >= 48 && (rng() & 1)) b[44] = b[45] = b[46] = 0;
      kzfuzz::KorvoParserOne(rig, b.data(), b.size());
    }
    delete rig;
  }, 20, "fuzz"));
}
