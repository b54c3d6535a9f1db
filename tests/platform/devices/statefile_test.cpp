// Module EEPROM contents kept in state files: round trip, and files that are damaged, foreign or
// missing leave the part as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/statefile.h"

namespace {

namespace sf = devices::statefile;

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kzstateXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_Dir = tmpl;
  }
  void TearDown() override {
    for (int s = 0; s < 5; ++s) std::remove(sf::PathOf(m_Dir, s).c_str());
    ::rmdir(m_Dir.c_str());
  }
  std::vector<uint8_t> File(int slot) {
    std::ifstream f(sf::PathOf(m_Dir, slot), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  void Write(int slot, const std::vector<uint8_t>& b) {
    std::ofstream f(sf::PathOf(m_Dir, slot), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  std::string m_Dir;
};

TEST_F(StateFile, ContentsSurviveARestart) {
  devices::EepromBase a(2), b(2);
  for (uint32_t i = 0; i < a.Size(); ++i) a.Bytes()[i] = uint8_t(i * 7);
  ASSERT_TRUE(sf::Save(m_Dir, 4, a));
  EXPECT_EQ(::access((sf::PathOf(m_Dir, 4) + ".tmp").c_str(), F_OK), -1);  // renamed into place
  const std::vector<uint8_t> f = File(4);
  ASSERT_EQ(f.size(), sf::kHeader + a.Size());
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "KZ720ST1");
  EXPECT_EQ(f[8], 2);
  EXPECT_EQ(f[9], 4);
  EXPECT_EQ(sf::Load(m_Dir, 4, b), sf::Result::Loaded);
  EXPECT_EQ(b.Bytes(), a.Bytes());
  EXPECT_EQ(sf::Load(m_Dir, 3, b), sf::Result::Missing);
}

TEST_F(StateFile, DamagedOrForeignFilesLeaveThePartAlone) {
  devices::EepromBase a(2);
  a.Fill(0x5A);
  ASSERT_TRUE(sf::Save(m_Dir, 4, a));
  const std::vector<uint8_t> good = File(4);
  struct Case {
    const char* what;
    int slot;
    std::vector<uint8_t> bytes;
    sf::Result want;
  };
  std::vector<uint8_t> flipped = good, shorter = good, otherKind = good, magic = good;
  flipped[sf::kHeader + 10] ^= 1;
  shorter.resize(good.size() - 1);
  otherKind[8] = 5;
  magic[0] = 'X';
  const std::vector<Case> cases = {
      {"a bit flipped", 4, flipped, sf::Result::Damaged},
      {"cut short", 4, shorter, sf::Result::Damaged},
      {"header only", 4, std::vector<uint8_t>(good.begin(), good.begin() + 12), sf::Result::Damaged},
      {"another part's kind", 4, otherKind, sf::Result::Foreign},
      {"another slot's file", 2, good, sf::Result::Foreign},
      {"no state file", 4, magic, sf::Result::Foreign},
      {"empty", 4, {}, sf::Result::Foreign},
  };
  for (const Case& c : cases) {
    Write(c.slot, c.bytes);
    devices::EepromBase b(2);
    b.Fill(0x11);
    EXPECT_EQ(sf::Load(m_Dir, c.slot, b), c.want) << c.what;
    EXPECT_EQ(b.Bytes(), std::vector<uint8_t>(b.Size(), 0x11)) << c.what;
  }
}

TEST_F(StateFile, AFileLargerThanThePartIsRefused) {
  devices::EepromBase big(5), small(2);
  ASSERT_GT(big.Size(), small.Size());
  ASSERT_TRUE(sf::Save(m_Dir, 1, big));
  small.Fill(0x22);
  EXPECT_NE(sf::Load(m_Dir, 1, small), sf::Result::Loaded);
  EXPECT_EQ(small.Bytes(), std::vector<uint8_t>(small.Size(), 0x22));
}

}  // namespace
