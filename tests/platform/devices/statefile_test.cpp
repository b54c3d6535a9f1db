// Module EEPROM contents kept in state files: round trip, and files that are damaged, foreign or
// missing leave the part as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "devices/statefile.h"
#include "modimage/modimages.h"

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

// A file sound as a file may still hold module data cut in the middle of an update: such a file
// is damaged too, and the part keeps what it had.
TEST_F(StateFile, ModuleDataThatDoNotReadCleanlyAreDamaged) {
  const modimage::Image* im = modimage::Find("mainboard");
  ASSERT_NE(im, nullptr);
  devices::EepromBase image(int(im->eepromType));
  image.Load(im->data, im->length);
  ASSERT_EQ(sf::ChainFault(image.Bytes()), "");
  const std::vector<uint8_t> good = image.Bytes();
  auto put16 = [](std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
  };
  // The first block behind the identity, and where the chain ends.
  const size_t first = 44;
  size_t end = first;
  while (good[end] != 0xFF || good[end + 1] != 0xFF) end += size_t(good[end + 2] | good[end + 3] << 8);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* fault;   // what the reason names
  };
  const Case cases[] = {
      {"erased", [](auto& v) { std::fill(v.begin(), v.end(), 0xFF); }, "identity"},
      {"identity checksum", [](auto& v) { v[30] ^= 1; }, "identity"},
      {"block checksum", [&](auto& v) { v[first + 9] ^= 1; }, "checksum"},
      {"zero length", [&](auto& v) { put16(v, first + 2, 0); }, "malformed"},
      {"odd length", [&](auto& v) { put16(v, first + 2, 9); }, "malformed"},
      {"block beyond the part", [&](auto& v) { put16(v, end, 1); put16(v, end + 2, 0xFFF0); }, "beyond"},
      // A block written over the old marker before its own marker: what a stop between two
      // write cycles of an append leaves.
      {"half an append", [&](auto& v) { put16(v, end, 17999); put16(v, end + 2, 12); }, "checksum"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    EXPECT_NE(sf::ChainFault(bad).find(c.fault), std::string::npos) << c.what << ": " << sf::ChainFault(bad);
    devices::EepromBase file(image.Type()), part(image.Type());
    file.Load(bad.data(), uint32_t(bad.size()));
    ASSERT_TRUE(sf::Save(m_Dir, 4, file));
    part.Fill(0x11);
    EXPECT_EQ(sf::LoadModule(m_Dir, 4, part), sf::Result::BadChain) << c.what;
    EXPECT_EQ(part.Bytes(), std::vector<uint8_t>(part.Size(), 0x11)) << c.what;
  }
  // The untouched image loads.
  ASSERT_TRUE(sf::Save(m_Dir, 4, image));
  devices::EepromBase part(image.Type());
  EXPECT_EQ(sf::LoadModule(m_Dir, 4, part), sf::Result::Loaded);
  EXPECT_EQ(part.Bytes(), good);
  EXPECT_STRNE(sf::Describe(sf::Result::BadChain), sf::Describe(sf::Result::Damaged));
}

}  // namespace
