// A short run of the SCPI parser's fuzz target in the test suite: every seed of the corpus, every
// cut of it and every chunk size, through the same entry the fuzzer calls (whole and chunked
// parses must agree). The long run is scripts/fuzz.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/scpiparser_entry.h"
#include "support/corpus.h"
#include "support/sim.h"

namespace {

std::vector<std::filesystem::path> Seeds() { return kztest::CorpusSeeds("scpiparser"); }

std::string Read(const std::filesystem::path& p) { return kztest::ReadFile(p); }

class ScpiParserCorpus : public sim::Sim {};

TEST_F(ScpiParserCorpus, EverySeedEveryCutEveryChunkSize) {
  const std::vector<std::filesystem::path> seeds = Seeds();
  ASSERT_GE(seeds.size(), 20u);
  for (const auto& p : seeds) {
    std::string text = Read(p);
    SCOPED_TRACE(p.filename().string());
    ASSERT_FALSE(text.empty());
    for (size_t n = 1; n <= text.size(); ++n)
      EXPECT_EQ(kzfuzz::ScpiParserOne(reinterpret_cast<const uint8_t*>(text.data()), n), 0);
    for (int chunk = 0; chunk < 128; ++chunk) {
      text[0] = static_cast<char>(chunk);
      EXPECT_EQ(kzfuzz::ScpiParserOne(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
    }
  }
  EXPECT_EQ(os::live_buffers(), 0u);
}

}  // namespace
