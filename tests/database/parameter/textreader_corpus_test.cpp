// A short run of the text reader's fuzz target in the test suite: every seed of the corpus, and
// every cut of it, through the same entry the fuzzer calls (exact-size heap text, print and
// re-read check). The long run is scripts/fuzz.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../../fuzz/textreader_entry.h"
#include "support/corpus.h"

namespace {

std::vector<std::filesystem::path> Seeds() { return kztest::CorpusSeeds("textreader"); }

std::string Read(const std::filesystem::path& p) { return kztest::ReadFile(p); }

}  // namespace

TEST(TextReaderCorpus, EverySeedAndEveryCutOfIt) {
  const std::vector<std::filesystem::path> seeds = Seeds();
  ASSERT_GE(seeds.size(), 20u);
  for (const auto& p : seeds) {
    const std::string text = Read(p);
    SCOPED_TRACE(p.filename().string());
    for (size_t n = 0; n <= text.size(); ++n)
      EXPECT_EQ(kzfuzz::TextReaderOne(reinterpret_cast<const uint8_t*>(text.data()), n), 0);
  }
}

TEST(TextReaderCorpus, LargestTextAndBeyond) {
  // A text of the full 500000 bytes of records; one byte more is not read at all.
  std::string text;
  while (text.size() + 16 <= kzfuzz::TEXT_MAX) text += "263:0:0 12,2 30;";
  text.resize(kzfuzz::TEXT_MAX, ' ');
  EXPECT_EQ(kzfuzz::TextReaderOne(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
  text.push_back(' ');
  EXPECT_EQ(kzfuzz::TextReaderOne(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
}
