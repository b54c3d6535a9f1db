// The seed files of a fuzz target's corpus (fuzz/corpus/NAME), sorted, and a file's bytes.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kztest {

inline std::vector<std::filesystem::path> CorpusSeeds(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(KZ_CORPUS_DIR) / name;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kztest
