// docs/scene.md describes the compiled-in scene: its table and its scene file give every default
// emitter with the values the program uses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scene/scene.h"

namespace {

// The page, found from the test program upwards (the build directory lies in the source tree).
std::string ScenePage() {
  // One byte of the zeroed array is left unread because readlink writes no terminator; the last
  // zero is what ends the string copied below.
  char exe[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return "";
  std::string dir = exe;
  while (!dir.empty()) {
    // Cuts the last path component before each look, the first time the program's own file name.
    // From /src/build/run the search tries /src/build, then /src, then the root, where dir is
    // empty and the loop ends. A path with no slash is erased whole, so the loop cannot go on
    // forever.
    dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    std::ifstream f(dir + "/docs/scene.md");
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    }
  }
  return "";
}

// Splits a table row at its bars and trims the blanks. The row must not be empty, as its first
// character is dropped as the opening bar; callers check for "| " first. "| a | b |" gives "a" and
// "b": nothing follows the closing bar, so getline adds no third cell. A blank cell stays as an
// empty string, which keeps the later columns at their index.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream ss(row.substr(1));
  std::string c;
  while (std::getline(ss, c, '|')) {
    const size_t a = c.find_first_not_of(' '), b = c.find_last_not_of(' ');
    out.push_back(a == std::string::npos ? "" : c.substr(a, b - a + 1));
  }
  return out;
}

// "97.3 MHz", "8.33 kHz", "0" in Hz.
double Hz(const std::string& s) {
  // strtod stops at the first character that is not part of the number, so end points at the unit:
  // "8.33 kHz" gives 8.33 and " kHz", hence 8330.
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  std::string unit = end;
  if (unit.find("MHz") != std::string::npos) v *= 1e6;
  else if (unit.find("kHz") != std::string::npos) v *= 1e3;
  return v;
}

TEST(SceneDocs, TheDefaultSceneFileIsTheCompiledInScene) {
  const std::string page = ScenePage();
  ASSERT_FALSE(page.empty()) << "docs/scene.md not found";
  const size_t intro = page.find("The same scene as a scene file");
  ASSERT_NE(intro, std::string::npos);
  // The opening fence and its newline are four characters, so the scene text starts at open + 4
  // and the search for the closing fence must start there too, or it would find the opening one
  // again.
  const size_t open = page.find("```\n", intro), close = page.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  scene::Scene documented;
  std::string err;
  ASSERT_TRUE(documented.Parse(page.substr(open + 4, close - open - 4), err)) << err;
  // Comparing the formatted scenes leaves spacing, comments and unit spelling in the page free to
  // differ.
  EXPECT_EQ(documented.Format(), scene::Scene::Default().Format());
}

TEST(SceneDocs, TheTableNamesEveryDefaultEmitter) {
  const std::string page = ScenePage();
  ASSERT_FALSE(page.empty()) << "docs/scene.md not found";
  std::stringstream ss(page.substr(page.find("| name | frequency")));
  std::string line;
  std::getline(ss, line);
  std::getline(ss, line);   // the rule under the head
  const scene::Scene defaults = scene::Scene::Default();
  const auto& emitters = defaults.Emitters();
  size_t n = 0;
  // The table ends at the first line that does not begin with a bar and a blank.
  while (std::getline(ss, line) && line.rfind("| ", 0) == 0) {
    const std::vector<std::string> c = Cells(line);
    ASSERT_GE(c.size(), 5u) << line;
    ASSERT_LT(n, emitters.size()) << line;
    // Rows are matched to emitters by position, so the page must list them in the scene's order.
    const scene::Emitter& e = emitters[n++];
    EXPECT_EQ(c[0], e.name);
    EXPECT_DOUBLE_EQ(Hz(c[1]), double(e.freqHz)) << line;
    EXPECT_EQ(std::strtod(c[2].c_str(), nullptr), e.leveldBuV) << line;
    // The tolerance leaves room for a rounded width in the page: 8.33 kHz reads as 8330 and would
    // still match 8333.
    EXPECT_NEAR(Hz(c[4]), double(e.bwHz), 5.0) << line;
    const std::string mod = c[3].substr(0, 2);
    EXPECT_EQ(mod, e.mod == scene::Mod::FM ? "FM" : e.mod == scene::Mod::AM ? "AM" : e.mod == scene::Mod::PM ? "PM" : "CW")
        << line;
  }
  // Too many rows stop the loop's bounds check; this catches too few.
  EXPECT_EQ(n, emitters.size());
}

// The page's table of an emitter's ranges: each value is taken at its lowest and its highest, and
// refused with the page's reason just below and just above them.
TEST(SceneDocs, TheRangesOfAnEmittersNumbersAreTheOnesTheReaderTakes) {
  const std::string page = ScenePage();
  ASSERT_FALSE(page.empty()) << "docs/scene.md not found";
  const size_t at = page.find("| value | lowest | highest | refused as |");
  ASSERT_NE(at, std::string::npos) << "the table of ranges";
  std::stringstream ss(page.substr(at));
  std::string line;
  std::getline(ss, line);
  std::getline(ss, line);
  // The line of a scene file that gives `value` the number.
  auto lineWith = [](const std::string& key, const std::string& number) {
    // Frequency and level are given by position, the rest as key=number. The values not under test
    // stay at 100M and 20, so a refusal can only come from the number being tried.
    if (key == "frequency") return "emitter " + number + " 20";
    if (key == "level") return "emitter 100M " + number;
    return "emitter 100M 20 " + key + "=" + number;
  };
  size_t rows = 0;
  while (std::getline(ss, line) && line.rfind("| ", 0) == 0) {
    const std::vector<std::string> c = Cells(line);
    ASSERT_GE(c.size(), 4u) << line;
    std::string key = c[0];
    key.erase(std::remove(key.begin(), key.end(), '`'), key.end());
    // Drops the first and last character of the cell, the marks around the reason, so that the
    // bare words can be looked for in the error.
    const std::string why = c[3].substr(1, c[3].size() - 2);
    const bool isFrequency = key == "frequency" || key == "bw" || key == "dev" || key == "rate";
    // Just outside: one Hz for frequencies (whole Hz), a thousandth for the others.
    auto beyond = [&](const std::string& bound, int sign) {
      if (isFrequency) {
        uint64_t hz = 0;
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda has to
        // return a string.
        EXPECT_TRUE(scene::ParseFrequency(bound, hz)) << line;
        // The low side is -1 whatever the bound says, because hz is unsigned and cannot go below
        // zero. The high side is written in plain Hz: a bound of 10k becomes 10001.
        return sign < 0 ? "-1" : std::to_string(hz + 1);
      }
      std::ostringstream o;
      // The stream prints six significant digits, enough for 100.001; with a bound of 1000 or more
      // the added thousandth would be rounded away and the value would no longer lie outside.
      o << std::strtod(bound.c_str(), nullptr) + sign * 0.001;
      return o.str();
    };
    for (const std::string& taken : {c[1], c[2]}) {
      scene::Scene s;
      std::string err;
      EXPECT_TRUE(s.Parse(lineWith(key, taken) + "\n", err)) << lineWith(key, taken) << ": " << err;
    }
    for (const std::string& refused : {beyond(c[1], -1), beyond(c[2], +1)}) {
      scene::Scene s;
      std::string err;
      EXPECT_FALSE(s.Parse(lineWith(key, refused) + "\n", err)) << lineWith(key, refused) << " taken";
      // The error has to quote the refused number exactly as it stood in the line, after the
      // page's reason.
      EXPECT_NE(err.find(why + " '" + refused + "'"), std::string::npos) << lineWith(key, refused) << ": " << err;
    }
    ++rows;
  }
  EXPECT_EQ(rows, 7u) << "an emitter's numbers: frequency, level, bw, depth, dev, pmdev, rate";
}

}  // namespace
