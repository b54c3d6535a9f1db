// The common commands 0x020F0001..9: their outcome in reply word 7, crosspoint routes.
#include "Korvo/Remote/frontfixture.h"

using namespace fronttest;

namespace {
constexpr uint32_t kCc = 0x020F0000;
// Writes a count word and then the five words of each route, so the count agrees with the data by
// construction: one route gives 4 + 20 = 24 bytes. In the five words an end is a group and a
// number, counted as group * 8 + number, so {1, 1, 0, 2, 1} is input 9 to output 2, and the last
// word asks for a loop line.
std::vector<uint8_t> Routes(std::initializer_list<std::array<uint32_t, 5>> routes) {
  std::vector<uint8_t> v(4 + 20 * routes.size());
  KOS_Put32(&v[0], uint32_t(routes.size()));
  size_t at = 4;
  for (const auto& r : routes)
    for (uint32_t w : r) {
      KOS_Put32(&v[at], w);
      at += 4;
    }
  return v;
}
}  // namespace

TEST_F(FrontTest, CommonCommandCodes) {
  Publish([](CParameter& p) {
    p.setSerialNumber("100.123/45");
    p.setConfSwVersion("V01.93 2026-03-14 build:00000", 0);
  });
  struct Case {
    uint32_t cmd, svc, group;
    std::vector<uint8_t> data;
    uint32_t code;
    size_t bytes;
  };
  // Service 0 reads and 2 sets. The rows tell the refusals apart: a command outside the range, a
  // service the command does not offer, a datagroup it does not have, and data that is too short
  // or out of range. The last row announces two routes, which take 1 + 2 * 5 = 11 words, but
  // carries 6.
  const Case cases[] = {
      {kCc + 0, 0, 0, {}, 0x020F0002, 0},   {kCc + 0x0A, 0, 0, {}, 0x020F0002, 0},
      {kCc + 1, 2, 0, {}, 0x020F0003, 0},   {kCc + 2, 0, 0, {}, 0x020F0001, 0},
      {kCc + 2, 0, 1, {}, 0, 88},           {kCc + 1, 0, 0, {}, 0, 168},
      {kCc + 3, 0, 0, {}, 0, 44},           {kCc + 6, 0, 0, {}, 0x020F0003, 0},
      {kCc + 7, 2, 0, {}, 0x020F0003, 0},   {kCc + 9, 0, 0, {}, 0, 24},
      {kCc + 9, 2, 0, Words({1, 1}), 0x020F0003, 0},
      {kCc + 4, 2, 0, Words({100}), 0x020F0006, 0},
      {kCc + 4, 2, 0, {}, 0x020F0006, 0},
      {kCc + 3, 2, 0, Words({2, 0x0A000001, 0xFFFFFF00, 0x0A0000FE}), 0x020F0006, 0},
      {kCc + 3, 2, 0, Words({1, 0x0A000001}), 0x020F0006, 0},
      {kCc + 8, 2, 0, Words({1}), 0x020F0006, 0},
      {kCc + 6, 2, 0, Words({2, 0, 3, 0, 5, 0}), 0x020F0006, 0},
  };
  for (const Case& c : cases) {
    const Got g = Ask(c.cmd, c.svc, c.group, c.data);
    EXPECT_EQ(Err(g), c.code) << std::hex << c.cmd << " " << c.svc;
    // The size is compared for refusals as well: they must come back without any data.
    EXPECT_EQ(g.data.size(), c.bytes) << std::hex << c.cmd;
  }
  // The 168 bytes are two 80-byte texts and two words, so word 41, at byte 164, is the last.
  const Got id = Ask(kCc + 1, 0, 0);
  EXPECT_EQ(Unpack(id.data, 0, 80), "Veltrona");
  EXPECT_EQ(Unpack(id.data, 80, 80), "KZ720");
  // Each part of "100.123/45" fills three decimal digits: 100 * 1000000 + 123 * 1000 + 45.
  EXPECT_EQ(Word(id.data, 41), 100123045u);
  const Got ver = Ask(kCc + 2, 0, 1);
  // The digits of "01.93" reappear as hexadecimal digits in the upper half of the word.
  EXPECT_EQ(Word(ver.data, 0), 0x01930000u);
  EXPECT_EQ(Unpack(ver.data, 4, 80), "VLT#KZ720#20260314");
  EXPECT_EQ(Word(ver.data, 21), 0u);
  // Nothing of the refusals was applied and the next request starts clean.
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getAntennaNo(); }), 0);
  EXPECT_EQ(Err(Ask(0x0283000C, 2, 0, Words({30}))), 0u);
  EXPECT_TRUE(korvotest::Logged(FaultLog(), kObj, 0x020F0006));
}

TEST_F(FrontTest, SerialNumberOfAnotherFormCountsUnreadPartsZero) {
  Publish([](CParameter& p) { p.setSerialNumber("100.x"); });
  // Only the leading 100 can be read here, and it keeps its place: 100 * 1000000.
  EXPECT_EQ(Word(Ask(kCc + 1, 0, 0).data, 41), 100000000u);
  Publish([](CParameter& p) { p.setSerialNumber("abc"); });
  EXPECT_EQ(Word(Ask(kCc + 1, 0, 0).data, 41), 0u);
}

TEST_F(FrontTest, CommonSetsCommit) {
  // The upper half of the word does not count: 0xFFFF0007 is taken as 7, where CommonCommandCodes
  // has 100 refused. The next command keeps all 32 bits.
  EXPECT_EQ(Err(Ask(kCc + 4, 2, 0, Words({0xFFFF0007}))), 0u);
  EXPECT_EQ(Word(Ask(kCc + 4, 0, 0).data, 0), 7u);
  EXPECT_EQ(Err(Ask(kCc + 5, 2, 0, Words({0xDEADBEEF}))), 0u);
  EXPECT_EQ(Word(Ask(kCc + 5, 0, 0).data, 0), 0xDEADBEEFu);
  // Word 0 is a flag: 5 is stored as on and reads back as 1.
  EXPECT_EQ(Err(Ask(kCc + 8, 2, 0, Words({5, 0}))), 0u);
  EXPECT_EQ(Word(Ask(kCc + 8, 0, 0).data, 0), 1u);
  EXPECT_EQ(Word(Ask(kCc + 8, 0, 0).data, 1), 0u);
  // Words 1 to 3 of the set return as words 8 to 10, the end of the 11-word reply.
  EXPECT_EQ(Err(Ask(kCc + 3, 2, 0, Words({1, 0xC0A8010A, 0xFFFFFF00, 0xC0A80101}))), 0u);
  const Got lan = Ask(kCc + 3, 0, 0);
  EXPECT_EQ(Word(lan.data, 8), 0xC0A8010Au);
  EXPECT_EQ(Word(lan.data, 9), 0xFFFFFF00u);
  EXPECT_EQ(Word(lan.data, 10), 0xC0A80101u);
  EXPECT_EQ(Word(lan.data, 0), 1u);
}

TEST_F(FrontTest, CrosspointRoutes) {
  // Reads the live container on each call, so a check sees the state after the latest request. The
  // steps of this test build on each other's routes and cannot be reordered.
  auto matrix = [&] { return Live([](CDataContainer& d) { return d.getCrosspointSwitch(); }); };
  // The all-zero route clears the whole matrix, which gives the test a known start.
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Routes({{0, 0, 0, 0, 0}}))), 0u);
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Routes({{0, 3, 0, 5, 0}}))), 0u);
  // The matrix is indexed from zero with the output first: input 3 to output 5 is Get(4, 2).
  EXPECT_NE(matrix().Get(4, 2), 0u);
  Got g = Ask(kCc + 7, 0, 0);
  ASSERT_EQ(g.data.size(), 40u);
  EXPECT_EQ(Word(g.data, 1), 1u);
  const uint32_t direct[8] = {0, 3, 0, 5, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Word(g.data, 2 + i), direct[i]);
  // Input 9 to output 2 over a loop line.
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Routes({{1, 1, 0, 2, 1}}))), 0u);
  // The signal takes two crosspoints: input 9 (column 8) goes out on row 9, and the loop line
  // brings it back on column 9, which feeds output 2 (row 1).
  EXPECT_NE(matrix().Get(1, 9), 0u);
  EXPECT_NE(matrix().Get(9, 8), 0u);
  g = Ask(kCc + 7, 0, 0);
  EXPECT_EQ(Word(g.data, 1), 2u);
  // The route made second is listed first, so the list does not follow the order of the requests.
  const uint32_t looped[8] = {1, 1, 0, 2, 1, 1, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Word(g.data, 2 + i), looped[i]);
  // Input 11, negative numbers and a route behind a bad one: refused, matrix unchanged.
  const auto before = matrix();
  // The first list asks for input 1 * 8 + 3 = 11. The last one puts a valid route before the bad
  // one, so it would change the matrix if routes were applied one at a time.
  for (const auto& bad : {Routes({{1, 3, 0, 1, 0}}), Routes({{0xFFFFFFFF, 0, 0, 1, 0}}),
                          Routes({{0, 1, 0xFFFFFFFF, 0xFFFFFFF9, 0}}), Routes({{0, 1, 0, 1, 0}, {0, 0x80000000, 0, 1, 0}})})
    EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, bad)), 0x020F0009u);
  EXPECT_TRUE(matrix().IsSame(before));
  // Both loop lines busy.
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Routes({{0, 1, 0, 3, 1}}))), 0u);
  // Input 9 still holds one loop line and input 1 has just taken the other, so this request fails
  // with a code of its own.
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Routes({{0, 2, 0, 4, 1}}))), 0x020F000Au);
  // Disconnecting input 9 frees its loop line.
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Routes({{1, 1, 0, 0, 0}}))), 0u);
  EXPECT_EQ(matrix().Get(1, 9), 0u);
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Routes({{0, 0, 0, 0, 0}}))), 0u);
  g = Ask(kCc + 7, 0, 0);
  // The reply keeps its 40 bytes with no route in it; the number of routes has to be read from
  // word 1.
  EXPECT_EQ(g.data.size(), 40u);
  EXPECT_EQ(Word(g.data, 1), 0u);
  EXPECT_EQ(Err(Ask(kCc + 6, 2, 0, Words({0}))), 0u);
}
