/*
 * Checks the helpers that turn values into reply text or bytes, on a bare action without a
 * session. Probe sets the format words that steer them, so one helper can be run under several
 * formats. The helpers write into the caller's buffer or change the value in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Scpi/chartables.h"
#include "Scpi/remoteactionvn460.h"

namespace {

struct Probe : CRemoteActionVN460 {
  void SetSreg(uint32_t f) { m_Format.m_ulStatusReg = f; }
  void SetOrder(uint32_t o) { m_Format.m_ulByteOrder = o; }
};

TEST(ReplyHelpersTest, KeywordsInShortAndLongForm) {
  Probe p;
  char text[32];
  p.enum2String(text, 0, scpi::disp_menu_paras, false);
  EXPECT_STREQ(text, "OFF");
  // The value 0 appears twice and the first entry wins; the empty text ends the table. The short
  // form keeps the capitals, so PAVerage gives PAV.
  const scpi::chartabelement table[] = {{"OFF", 0, 0}, {"DEFault", 0, 0}, {"PAVerage", 3, 0}, {"", 0, 0}};
  p.enum2String(text, 0, table, false);
  EXPECT_STREQ(text, "OFF");
  p.enum2String(text, 3, table, false);
  EXPECT_STREQ(text, "PAV");
  p.enum2String(text, 3, table, true);
  EXPECT_STREQ(text, "PAVerage");
  p.enum2String(text, 7, table, false);
  EXPECT_STREQ(text, "");
  p.enum2String(text, 7, table, true);
  EXPECT_STREQ(text, "?");
}

TEST(ReplyHelpersTest, StatusRegisterFormats) {
  Probe p;
  char text[32];
  struct Case {
    uint32_t format;
    short value;
    const char* want;
  } cases[] = {{0, 0xA5, "165"},
               {1, 0xA5, "#B0000000010100101"},
               {2, 0xA5, "#HA5"},
               {1, 5, "#B0000000000000101"},
               {2, 5, "#H05"},
               {2, 0x1234, "#H1234"},
               {0, -1, "-1"},
               {2, -1, "#HFFFF"},
               {3, 5, ""}};
  // Decimal is signed while hex shows the 16-bit pattern, so -1 gives -1 or #HFFFF. An unknown
  // format writes nothing and returns length 0.
  for (const Case& c : cases) {
    p.SetSreg(c.format);
    const int n = p.insertFormatted(text, c.value);
    EXPECT_EQ(std::string(text, n), c.want);
  }
}

TEST(ReplyHelpersTest, ByteOrder) {
  Probe p;
  short s = 0x1234;
  long l = 0x11223344;
  p.swapIfNeeded16(s);
  p.swapIfNeeded32(l);
  EXPECT_EQ(s, 0x1234);
  EXPECT_EQ(l, 0x11223344);
  p.SetOrder(0);
  p.swapIfNeeded16(s);
  p.swapIfNeeded32(l);
  EXPECT_EQ(s, 0x3412);
  EXPECT_EQ(l, 0x44332211);
}

TEST(ReplyHelpersTest, TextNormalisation) {
  char text[16] = "ant-1/a";
  // The size counts the terminating zero: seven characters are padded with blanks to nine, and the
  // slash becomes a blank.
  EXPECT_EQ(CRemoteActionVN460::checkAndCorrectString(text, 10, true), 0);
  EXPECT_STREQ(text, "ANT-1 A  ");
  char keep[16] = "a!+,-.:;?_~";
  EXPECT_EQ(CRemoteActionVN460::checkAndCorrectString(keep, 16, false), 0);
  EXPECT_STREQ(keep, "A!+,-.:;?_ ");
  // Ten characters leave no room for the terminating zero in a size of 10, so the call returns 1
  // and the text stays as it was.
  char full[16] = "0123456789";
  EXPECT_EQ(CRemoteActionVN460::checkAndCorrectString(full, 10, true), 1);
  EXPECT_STREQ(full, "0123456789");
}

}  // namespace
