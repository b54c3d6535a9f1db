// docs/scene.md describes the compiled-in scene: its table and its scene file give every default
// emitter with the values the program uses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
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
  char exe[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return "";
  std::string dir = exe;
  while (!dir.empty()) {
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
  const size_t open = page.find("```\n", intro), close = page.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  scene::Scene documented;
  std::string err;
  ASSERT_TRUE(documented.Parse(page.substr(open + 4, close - open - 4), err)) << err;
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
  while (std::getline(ss, line) && line.rfind("| ", 0) == 0) {
    const std::vector<std::string> c = Cells(line);
    ASSERT_GE(c.size(), 5u) << line;
    ASSERT_LT(n, emitters.size()) << line;
    const scene::Emitter& e = emitters[n++];
    EXPECT_EQ(c[0], e.name);
    EXPECT_DOUBLE_EQ(Hz(c[1]), double(e.freqHz)) << line;
    EXPECT_EQ(std::strtod(c[2].c_str(), nullptr), e.leveldBuV) << line;
    EXPECT_NEAR(Hz(c[4]), double(e.bwHz), 5.0) << line;
    const std::string mod = c[3].substr(0, 2);
    EXPECT_EQ(mod, e.mod == scene::Mod::FM ? "FM" : e.mod == scene::Mod::AM ? "AM" : e.mod == scene::Mod::PM ? "PM" : "CW")
        << line;
  }
  EXPECT_EQ(n, emitters.size());
}

}  // namespace
