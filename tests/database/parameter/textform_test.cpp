// The parameter-set text: the printer and scanner of every value type, and printing and reading
// whole sets, including texts that are cut, lie about their record lengths or overrun a record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database/parameter/catalogue_values.h"
#include "database/parameter/parameter.h"
#include "database/parameter/textcodec.h"

namespace {

using kzcat::MemRecord;

// A text in a heap block of exactly its size (no terminator), so any read past it is reported.
class CExactText {
 public:
  explicit CExactText(const std::string& s) : m_nLen(s.size()), m_p(new char[s.empty() ? 1 : s.size()]) {
    if (!s.empty()) std::memcpy(m_p.get(), s.data(), s.size());
  }
  char* get() { return m_p.get(); }
  int32_t len() const { return static_cast<int32_t>(m_nLen); }

 private:
  size_t m_nLen;
  std::unique_ptr<char[]> m_p;
};

template <class T>
std::string PrintOne(const T& value, int32_t lIndex = 0, int32_t lRoom = 4096) {
  CPrintInterface printer;
  std::string buf(static_cast<size_t>(lRoom), '\x7f');
  const int32_t l = printer.Print(value, lIndex, buf.data(), lRoom);
  return buf.substr(0, static_cast<size_t>(l));
}

struct CScanOut {
  int32_t m_nStatus;
  int32_t m_nIndex;
  int32_t m_nConsumed;
};

template <class T>
CScanOut ScanOne(const std::string& text, T* pValue) {
  CScannerInterface scanner;
  CExactText t(text);
  CScanOut out{-1, -1, -1};
  char* end = scanner.Scan(pValue, &out.m_nIndex, t.get(), t.len(), &out.m_nStatus);
  out.m_nConsumed = static_cast<int32_t>(end - t.get());
  return out;
}

template <class T>
void ExpectRoundTrip(const T& value, const char* pszText) {
  const std::string text = PrintOne(value, 7);
  EXPECT_EQ(text, std::string(pszText, std::strlen(pszText)));
  T back{};
  const CScanOut r = ScanOne(text, &back);
  EXPECT_EQ(r.m_nStatus, 0) << text;
  EXPECT_EQ(r.m_nIndex, 7);
  EXPECT_EQ(r.m_nConsumed, static_cast<int32_t>(text.size()));
  EXPECT_TRUE(back == value) << text;
}

CMemPacked Channel(int16_t sStatus) {
  CMemPacked rec = MemRecord(145250000, 3, 12500, 10, 1, 1, 20, 1, 2, 0);
  rec.SetStatus(sStatus);
  return rec;
}

std::string PrintSet(CParameterBase& set, int32_t lRoom, int32_t* pResult) {
  CPrintInterface printer;
  std::string buf(static_cast<size_t>(lRoom), '\0');
  int32_t lWritten = -7;
  *pResult = set.printAllParams(&printer, buf.data(), lRoom, &lWritten);
  return lWritten < 0 ? std::string("<untouched>") : buf.substr(0, static_cast<size_t>(lWritten));
}

int32_t ScanSet(CParameterBase& set, const std::string& text, int32_t lFirst = 0, int32_t lLast = 5) {
  CScannerInterface scanner;
  CExactText t(text);
  return set.scanAllParams(&scanner, t.get(), t.len(), lFirst, lLast);
}

class TextSet : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Set.init(nullptr, false);
    m_Back.init(nullptr, false);
  }
  CParameter m_Set;
  CParameter m_Back;
};

// ---- printer and scanner, value by value -----------------------------------------------------

TEST(TextValues, ScalarsPrintAndReadBack) {
  ExpectRoundTrip(int32_t(-5), "7 -5");
  ExpectRoundTrip(uint32_t(4294967295u), "7 4294967295");
  ExpectRoundTrip(int16_t(-32768), "7 -32768");
  ExpectRoundTrip(uint16_t(65535), "7 65535");
  ExpectRoundTrip(int64_t(-2), "7 -1/4294967294");
  ExpectRoundTrip(uint64_t(0x100000002ull), "7 1/2");
  ExpectRoundTrip(double(-1.5), "7 -1.5000000000");
  ExpectRoundTrip(float(0.25f), "7 0.2500000000");
  ExpectRoundTrip(uint8_t(255), "7 255");
  ExpectRoundTrip(int8_t(100), "7 100");
  ExpectRoundTrip(true, "7 1");
}

TEST(TextValues, ScalarRangesAndMalformedItems) {
  struct Case {
    const char* text;
    int32_t status;
  } cases[] = {
      {"0 32768", 3}, {"0 -32769", 3}, {"0 x", 1}, {"0", 2}, {"0 ", 1}, {"x 5", 1}, {"0x5", 2}, {"", 1},
  };
  for (const Case& c : cases) {
    int16_t s = 99;
    EXPECT_EQ(ScanOne(c.text, &s).m_nStatus, c.status) << c.text;
    EXPECT_EQ(s, 99) << c.text;
  }
  uint16_t us = 0;
  EXPECT_EQ(ScanOne("0 65536", &us).m_nStatus, 3);
  float f = 0;
  EXPECT_EQ(ScanOne("0 -1.5", &f).m_nStatus, 0);
  EXPECT_EQ(f, -1.5f);
  EXPECT_EQ(ScanOne("0 1e39", &f).m_nStatus, 3);
  int8_t c = 0;
  EXPECT_EQ(ScanOne("0 -1", &c).m_nStatus, 3);  // taken as unsigned
  // strtol of a 32-bit long: clamped; strtoul: a sign negates.
  int32_t l = 0;
  EXPECT_EQ(ScanOne("0 99999999999", &l).m_nStatus, 0);
  EXPECT_EQ(l, INT32_MAX);
  uint32_t ul = 0;
  EXPECT_EQ(ScanOne("0 -1", &ul).m_nStatus, 0);
  EXPECT_EQ(ul, 0xFFFFFFFFu);
  // The index is taken even when the value fails.
  const CScanOut r = ScanOne("4 y", &l);
  EXPECT_EQ(r.m_nStatus, 1);
  EXPECT_EQ(r.m_nIndex, 4);
}

TEST(TextValues, RoomEachPrinterNeeds) {
  CPrintInterface printer;
  char buf[128];
  EXPECT_EQ(printer.Print(int32_t(1), 0, buf, 20), 0);
  EXPECT_EQ(printer.Print(int32_t(1), 0, buf, 21), 3);
  EXPECT_EQ(printer.PrintInstNo(10, buf, 26), 0);
  EXPECT_EQ(printer.PrintInstNo(10, buf, 27), 10);
  EXPECT_STREQ(buf, "10L000000:");
  printer.SetInstNoLen(13, buf);
  EXPECT_STREQ(buf, "10L000013:");
  EXPECT_EQ(printer.PrintValid(1, buf, 21), 2);
  EXPECT_STREQ(buf, "1:");
  EXPECT_EQ(printer.PrintInstNoDelimiter(buf, 1), 0);
  EXPECT_EQ(printer.PrintInstNoDelimiter(buf, 2), 1);
  EXPECT_EQ(printer.PrintIndexDelimiter(buf, 2), 1);
  EXPECT_EQ(buf[0], ',');
  EXPECT_EQ(printer.PrintStructDelimiter(buf, 2), 1);
  EXPECT_EQ(buf[0], '/');
  EXPECT_EQ(PrintOne(CMemPacked(), 3, 50), "");
  EXPECT_EQ(PrintOne(CMemPacked(), 3, 51), "3 1");
  EXPECT_EQ(PrintOne(MEMFCT_S(1, 2, 3), 0, 68), "");
  EXPECT_EQ(PrintOne(TracUdp(), 0, 81), "");
  EXPECT_EQ(PrintOne(MORVANE_ADDR_TYPE()), "");
  EXPECT_EQ(PrintOne(CDBElementTable()), "");
}

TEST(TextValues, SensorFunctionSet) {
  EXPECT_EQ(PrintOne(SENSFUNC_TYPE(0, 0x80000000u), 0), "0 -2147483648");
  EXPECT_EQ(PrintOne(SENSFUNC_TYPE(1, 2), 0), "0 1/2");
  // The single number the printer writes for a high word 0 reads back as the low word alone.
  ExpectRoundTrip(SENSFUNC_TYPE(0, 0x80000000u), "7 -2147483648");
  ExpectRoundTrip(SENSFUNC_TYPE(0, 5), "7 5");
  ExpectRoundTrip(SENSFUNC_TYPE(0xFFFFFFFFu, 0xFFFFFFFFu), "7 4294967295/4294967295");
  SENSFUNC_TYPE f;
  const CScanOut r = ScanOne("0 1/", &f);  // the single number is read, the "/" left over
  EXPECT_EQ(r.m_nStatus, 0);
  EXPECT_EQ(r.m_nConsumed, 3);
  EXPECT_EQ(f, SENSFUNC_TYPE(0, 1));
}

TEST(TextValues, MemoryChannelRecord) {
  EXPECT_EQ(PrintOne(CMemPacked(), 3), "3 1");
  ExpectRoundTrip(Channel(3), "7 0/1/3/1/2/10/1/12500/0/145250000/3/1/20");
  ExpectRoundTrip(CMemPacked(), "7 1");
  CMemPacked big = MemRecord(0x100000005ull, 0, 150, 0, 0, 0, 0, 0, 0, 2);
  big.SetStatus(2);
  ExpectRoundTrip(big, "7 0/1/2/0/0/0/0/150/1/5/0/0/0");

  CMemPacked rec = Channel(0);
  CScanOut r = ScanOne("3 1", &rec);
  EXPECT_EQ(r.m_nStatus, 0);
  EXPECT_EQ(r.m_nIndex, 3);
  EXPECT_TRUE(rec == CMemPacked());
  r = ScanOne("3 0/1/3/0/0/0/0/0/0/98500000/0/0/0", &rec);
  EXPECT_EQ(r.m_nStatus, 0);
  EXPECT_EQ(rec.GetFreq(), 98500000u);
  EXPECT_EQ(rec.GetStatus(), 3);
  EXPECT_EQ(rec.IsStatusValid(), 1u);
  EXPECT_EQ(rec.IsEmpty(), 0u);
  // Without a valid status the record reads as occupied.
  ScanOne("3 0/0/1/0/0/0/7/0/0/98500000/0/0/0", &rec);
  EXPECT_EQ(rec.GetStatus(), 2);
  EXPECT_EQ(rec.IsStatusValid(), 0u);
  EXPECT_EQ(rec.GetAttManual(), 1u);
  EXPECT_EQ(ScanOne("3 0/1/3", &rec).m_nStatus, 1);  // too few fields
  EXPECT_EQ(ScanOne("3 0x", &rec).m_nStatus, 2);
  EXPECT_EQ(ScanOne("3 ", &rec).m_nStatus, 1);
}

TEST(TextValues, MemoryFunction) {
  EXPECT_EQ(PrintOne(MEMFCT_S(4, 1, 2, 8, 9), 0), "0 4/2/1");
  EXPECT_EQ(PrintOne(MEMFCT_S(2, -4, 5, 8, 9), 0), "0 2/5/-4/9/8");
  ExpectRoundTrip(MEMFCT_S(4, 1, 2), "7 4/2/1");
  ExpectRoundTrip(MEMFCT_S(2, 3, -4, 8, 9), "7 2/-4/3/9/8");
  MEMFCT_S m;
  EXPECT_EQ(ScanOne("0 1/2/3/4", &m).m_nStatus, 1);
  EXPECT_EQ(ScanOne("0 1/2", &m).m_nStatus, 1);
}

TEST(TextValues, DatagramDestination) {
  TracUdp t;
  t.m_bOn = 1;
  t.m_bTagRequest = 1;
  t.m_nAddress = 0x7F000001u;
  t.m_nPort = 5555;
  t.m_nTags = 0x21;
  t.m_Flags = SENSFUNC_TYPE(0, 0x80000001u);
  t.m_bTcp = 1;
  t.m_nListIndex = 3;
  ExpectRoundTrip(t, "7 0/0/0/1/1/2130706433/5555/33/2147483649/1/3");
  t.m_Flags.m_nHigh = 6;
  ExpectRoundTrip(t, "7 0/0/0/1/1/2130706433/5555/33/2147483649/1/3/6");
  TracUdp back;
  EXPECT_EQ(ScanOne("0 1/0/0/0/0/1/2/3/4/1", &back).m_nStatus, 1);  // ten fields
  EXPECT_EQ(ScanOne("0 1/0/0/0/0/1/2/3", &back).m_nStatus, 1);      // eight
  EXPECT_EQ(ScanOne("0 5/0/0/0/0/1/70000/65539/4", &back).m_nStatus, 0);
  EXPECT_EQ(back.m_bDelete, 1);
  EXPECT_EQ(back.m_nPort, 70000 & 0xFFFF);
  EXPECT_EQ(back.m_nTags, 3u);  // the tag word keeps its low 16 bits
  EXPECT_EQ(back.m_bTcp, 0);
  EXPECT_EQ(back.m_nListIndex, 0);
}

TEST(TextValues, ModuleIdentity) {
  CModuleInfo info;
  info.m_nNumber1 = 4000000000u;
  info.m_nNumber2 = 2;
  info.m_nNumber3 = 255;
  info.m_nNumber4 = 65535;
  info.m_nNumber5 = 7;
  info.m_nNumber6 = 8;
  info.SetText("ABC");
  ExpectRoundTrip(info, "7 4000000000/2/255/65535/7/8/            ABC");
  info.SetText("ABCDEFGHIJKLMNOP");  // 15 characters kept, no terminator
  ExpectRoundTrip(info, "7 4000000000/2/255/65535/7/8/ABCDEFGHIJKLMNO");
  CModuleInfo back;
  EXPECT_EQ(ScanOne("0 1/2/3/4/5/6", &back).m_nStatus, 1);
  EXPECT_EQ(ScanOne("0 1/2/3/4/5/6/", &back).m_nStatus, 1);
  EXPECT_EQ(ScanOne("0 1/2/3/4/5/6/X;", &back).m_nConsumed, 15);
}

TEST(TextValues, TestPointNamesWithoutTheBytesAfterTheTerminator) {
  TestPoints tp;
  tp.Add("+5V", 1, 2, true, -5, 5);
  tp.Add("VCC", 3, 4, false, 0, 0);
  std::memset(tp.Entry(0)->m_szName + 4, 'Z', 8);  // left over behind the terminator
  const std::string text = PrintOne(tp, 1);
  const std::string name1("+5V\0\0\0\0\0\0\0\0\0", 12);
  const std::string name2("VCC\0\0\0\0\0\0\0\0\0", 12);
  EXPECT_EQ(text, "1 2/" + name1 + "/1/2/1/-5/5#" + name2 + "/3/4/0/0/0#");
  TestPoints back;
  const CScanOut r = ScanOne(text, &back);
  EXPECT_EQ(r.m_nStatus, 0);
  EXPECT_EQ(r.m_nConsumed, static_cast<int32_t>(text.size()));
  ASSERT_EQ(back.GetCount(), 2);
  EXPECT_STREQ(back.Entry(0)->m_szName, "+5V");
  EXPECT_EQ(back.Entry(0)->m_nLower, -5);
  EXPECT_EQ(back.Entry(1)->m_nAttr8, 4);
  EXPECT_EQ(PrintOne(back, 1), text);
}

TEST(TextValues, TestPointCountsAndShortNames) {
  TestPoints back;
  back.Add("OLD", 0, 0, false, 0, 0);
  // More than 40 entries, a negative count, or a name cut before its 12 bytes are refused.
  EXPECT_EQ(ScanOne("0 41/", &back).m_nStatus, 1);
  EXPECT_EQ(ScanOne("0 -1/", &back).m_nStatus, 1);
  EXPECT_EQ(back.GetCount(), 1);
  EXPECT_EQ(ScanOne("0 1/abc", &back).m_nStatus, 1);
  EXPECT_EQ(back.GetCount(), 0);
  EXPECT_EQ(ScanOne(std::string("0 1/abcdefghijk\0", 16), &back).m_nStatus, 1);  // no fields after it
  // The entries read before a fault count.
  const std::string one = std::string("0 2/ab") + std::string(10, '\0') + "/1/2/0/0/0#" + "cd";
  EXPECT_EQ(ScanOne(one, &back).m_nStatus, 1);
  EXPECT_EQ(back.GetCount(), 1);
  EXPECT_EQ(ScanOne(std::string("0 1/ab") + std::string(10, '\0') + "/1/2/0/0/0", &back).m_nStatus, 1);  // no "#"
}

TEST(TextValues, CalibrationCoefficients) {
  kzt::Complexes6 c;
  CScanOut r = ScanOne("2 2/1.5/-2/0.25/0", &c);
  EXPECT_EQ(r.m_nStatus, 0);
  EXPECT_EQ(c.GetUsed(), 2);
  EXPECT_EQ(c[0].re, 1.5);
  EXPECT_EQ(c[0].im, -2.0);
  EXPECT_EQ(c[1].re, 0.25);
  kzt::Complexes6 d;
  EXPECT_EQ(ScanOne("2 7/1/0/1/0/1/0/1/0/1/0/1/0/1/0", &d).m_nStatus, 1);  // more than six
  EXPECT_EQ(ScanOne("2 -1", &d).m_nStatus, 1);
  EXPECT_EQ(ScanOne("2 2/1/0/1", &d).m_nStatus, 2);
  EXPECT_EQ(ScanOne("2 2/1/0/1/", &d).m_nStatus, 1);
  EXPECT_EQ(d.GetUsed(), 6);  // untouched by the failed reads
}

TEST(TextValues, RecordPrefixAndSeparators) {
  struct Case {
    const char* text;
    int32_t status, id, length, consumed;
  } cases[] = {
      {"10L000013:0", 0, 10, 12, 10}, {"10:0", 0, 10, 0, 3},       {"10L13:", 0, 10, 12, 6},
      {"10L000013", 2, 10, 13, 9},    {"10X:", 2, 10, 0, 2},         {"L5:", 1, 0, 0, 0},
      {"10", 2, 10, 0, 2},            {"10L:", 0, 10, -1, 4},        {"10L-5:", 0, 10, -6, 6},
  };
  CScannerInterface scanner;
  for (const Case& c : cases) {
    CExactText t(c.text);
    int32_t id = -1, status = -1, length = -99;
    char* end = scanner.ScanInstNo(t.get(), t.len(), &id, &status, &length);
    EXPECT_EQ(status, c.status) << c.text;
    if (c.status != 1) {
      EXPECT_EQ(id, c.id) << c.text;
    }
    EXPECT_EQ(length, c.length) << c.text;
    EXPECT_EQ(end - t.get(), c.consumed) << c.text;
  }
  CExactText t("ab;cd");
  int32_t s = -1;
  EXPECT_EQ(scanner.SearchNextInstNo(t.get(), t.len(), &s) - t.get(), 3);
  EXPECT_EQ(scanner.SearchNextInstNo(t.get(), 2, &s) - t.get(), 2);
  EXPECT_EQ(scanner.SearchNextInstNo(t.get(), 0, &s) - t.get(), 0);
  EXPECT_EQ(scanner.ScanInstNoDelimiter(t.get() + 2, 3, &s) - t.get(), 3);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(scanner.ScanIndexDelimiter(t.get(), 5, &s) - t.get(), 0);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(scanner.ScanStructDelimiter(t.get(), 0, &s) - t.get(), 0);
  EXPECT_EQ(s, 2);
  uint32_t v = 9;
  CExactText valid("1:");
  EXPECT_EQ(scanner.ScanValid(valid.get(), 1, &v, &s) - valid.get(), 1);  // the ":" lies past the room
  EXPECT_EQ(s, 2);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(scanner.ScanValid(valid.get(), 2, &v, &s) - valid.get(), 2);
  EXPECT_EQ(v, 1u);
}

// ---- whole sets ---------------------------------------------------------------------------------

TEST_F(TextSet, ExamplesPrintByteExact) {
  int32_t r = -1;
  EXPECT_EQ(PrintSet(m_Set, 1000, &r), "");
  EXPECT_EQ(r, 0);
  ASSERT_EQ(m_Set.setGeneric<uint32_t>(10, 98500000u), 0);
  ASSERT_EQ(m_Set.setGeneric<int16_t>(3, int16_t(2)), 0);
  EXPECT_EQ(PrintSet(m_Set, 1000, &r), "10L000013:0:0 98500000;3L000006:0:0 2");
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(m_Set.isEmpty());
  EXPECT_EQ(m_Set.getTransport(10)->IsChanged(0), false);

  ASSERT_EQ(m_Set.setGeneric<int16_t>(263, int16_t(12), 0, true), 0);
  ASSERT_EQ(m_Set.setGeneric<int16_t>(263, int16_t(30), 2, true), 0);
  EXPECT_EQ(PrintSet(m_Set, 1000, &r), "263L000012:0:0 12,2 30");

  // Switched off: validity 1.
  ASSERT_EQ(m_Set.setGeneric<int16_t>(5, int16_t(10), 0, false), 0);
  EXPECT_EQ(PrintSet(m_Set, 1000, &r), "5L000007:1:0 10");
}

TEST_F(TextSet, FullBufferKeepsTheLastSeparator) {
  CModuleInfo info;
  info.m_nNumber1 = info.m_nNumber5 = 4294967295u;
  info.m_nNumber2 = info.m_nNumber3 = 255;
  info.m_nNumber4 = info.m_nNumber6 = 65535;
  info.SetText("ABCDEFGHIJKLMNO");
  const std::string body = "0:0 4294967295/255/255/65535/4294967295/65535/ABCDEFGHIJKLMNO";
  const std::string record = "240L0000" + std::to_string(body.size() + 1) + ":" + body;
  const int32_t lExact = static_cast<int32_t>(record.size());
  int32_t r = -1;
  // One byte left after the body: no room for the ";".
  ASSERT_EQ(m_Set.setGeneric<CModuleInfo>(240, info, 0, true), 0);
  EXPECT_EQ(PrintSet(m_Set, lExact + 1, &r), record);
  EXPECT_EQ(r, 0);
  // Two bytes: the ";" is written and, with less than two bytes left, counted.
  ASSERT_EQ(m_Set.setGeneric<CModuleInfo>(240, info, 0, true), 0);
  EXPECT_EQ(PrintSet(m_Set, lExact + 2, &r), record + ";");
  ASSERT_EQ(m_Set.setGeneric<CModuleInfo>(240, info, 0, true), 0);
  EXPECT_EQ(PrintSet(m_Set, lExact + 3, &r), record);
  ASSERT_EQ(m_Set.setGeneric<CModuleInfo>(240, info, 0, true), 0);
  EXPECT_EQ(PrintSet(m_Set, lExact, &r), "");
  EXPECT_EQ(r, 2);
}

TEST_F(TextSet, AssociationTableGoesFirstAndPrintsNothing) {
  ASSERT_EQ(m_Set.setGeneric<uint32_t>(10, 98500000u), 0);
  ASSERT_EQ(m_Set.setGeneric<int16_t>(3, int16_t(2)), 0);
  ASSERT_EQ(m_Set.setGeneric<CDBElementTable>(278, CDBElementTable()), 0);
  ASSERT_EQ(m_Set.setGeneric<int16_t>(12, int16_t(30)), 0);
  int32_t r = -1;
  EXPECT_EQ(PrintSet(m_Set, 1000, &r), "3L000006:0:0 2;10L000013:0:0 98500000;12L000007:0:0 30");
  EXPECT_TRUE(m_Set.isEmpty());
}

TEST_F(TextSet, PendingErrorPrintsNothing) {
  ASSERT_EQ(m_Set.setGeneric<uint32_t>(10, 98500000u), 0);
  ASSERT_EQ(m_Set.setGeneric<int16_t>(12, int16_t(101)), 1);
  int32_t r = -1;
  EXPECT_EQ(PrintSet(m_Set, 1000, &r), "<untouched>");
  EXPECT_EQ(r, 1);
  EXPECT_FALSE(m_Set.isEmpty());
}

// A buffer too short for the first record says so and loses nothing; a buffer that holds some
// records takes them whole and leaves the rest for the next print, so a reader that prints
// until the set is empty gets every record once and in order.
TEST_F(TextSet, ShortBufferPrintsWholeRecordsAndKeepsTheRest) {
  const std::string full = "10L000013:0:0 98500000;3L000006:0:0 2;250L000026:0:0 18/a long device name";
  auto fill = [&] {
    m_Set.empty();
    ASSERT_EQ(m_Set.setGeneric<uint32_t>(10, 98500000u), 0);
    ASSERT_EQ(m_Set.setGeneric<int16_t>(3, int16_t(2)), 0);
    ASSERT_EQ(m_Set.setGeneric<DB_STRING>(250, DB_STRING("a long device name"), 0, true), 0);
  };
  for (int32_t lRoom : {0, 20, 30}) {
    fill();
    int32_t r = -1;
    EXPECT_EQ(PrintSet(m_Set, lRoom, &r), "") << lRoom;
    EXPECT_EQ(r, 2) << lRoom;
    EXPECT_EQ(m_Set.getCarriedCount(), 3) << lRoom;
    EXPECT_TRUE(m_Set.getTransport(10)->IsChanged(0)) << lRoom;
    EXPECT_TRUE(m_Set.getTransport(250)->IsChanged(0)) << lRoom;
  }
  struct Case {
    int32_t m_lRoom;
    std::vector<std::string> m_Portions;
    bool m_bAllOut;  // false: a record no print of this room can hold stays, and says so with 2
  };
  const Case cases[] = {
      {40, {"10L000013:0:0 98500000", "3L000006:0:0 2"}, false},
      {52, {"10L000013:0:0 98500000", "3L000006:0:0 2", "250L000026:0:0 18/a long device name"}, true},
      {60, {"10L000013:0:0 98500000;3L000006:0:0 2", "250L000026:0:0 18/a long device name"}, true},
      {static_cast<int32_t>(full.size()) - 1,
       {"10L000013:0:0 98500000;3L000006:0:0 2", "250L000026:0:0 18/a long device name"}, true},
      {1000, {full}, true},
  };
  for (const Case& c : cases) {
    fill();
    std::vector<std::string> got;
    int32_t r = 0;
    for (int n = 0; n < 10 && !m_Set.isEmpty(); ++n) {
      const std::string portion = PrintSet(m_Set, c.m_lRoom, &r);
      if (r != 0) break;
      got.push_back(portion);
    }
    EXPECT_EQ(got, c.m_Portions) << c.m_lRoom;
    EXPECT_EQ(m_Set.isEmpty(), c.m_bAllOut) << c.m_lRoom;
    EXPECT_EQ(r, c.m_bAllOut ? 0 : 2) << c.m_lRoom;
    if (!c.m_bAllOut) {
      EXPECT_TRUE(m_Set.getTransport(250)->IsChanged(0));
    }
  }
  fill();
  int32_t r = -1;
  EXPECT_EQ(PrintSet(m_Set, 1000, &r), full);
  CPrintInterface printer;
  EXPECT_EQ(m_Set.printAllParams(nullptr, nullptr, 100, nullptr), 0);  // empty now
  ASSERT_EQ(m_Set.setGeneric<uint32_t>(10, 98500000u), 0);
  EXPECT_EQ(m_Set.printAllParams(&printer, nullptr, 100, nullptr), 2);
  EXPECT_FALSE(m_Set.isEmpty());
}

// A client's pending set of every channel, each with its longest text, read out through a
// buffer far smaller than the set: every print takes what fits, and the portions read back
// give every channel once, as it was.
TEST_F(TextSet, TenThousandLongChannelsReadOutInPortions) {
  auto channel = [](int32_t i) {
    CMemPacked rec = MemRecord(3600000000u - static_cast<uint32_t>(i) * 1000u, 9, 10000000 - i, 40, 1, 1, -30, 1,
                               99, 0);
    rec.SetStatus(static_cast<int16_t>(i % 4));
    return rec;
  };
  for (int32_t i = 0; i < 10000; ++i) ASSERT_EQ(m_Set.setChannel(channel(i), static_cast<int16_t>(i)), 0) << i;
  ASSERT_EQ(m_Set.setFrequency(98500000u), 0);  // a record behind the channels
  CParameter back;
  back.init(nullptr, false);
  int nPortions = 0;
  size_t nText = 0;
  for (int n = 0; n < 1000 && !m_Set.isEmpty(); ++n) {
    int32_t r = -1;
    const std::string portion = PrintSet(m_Set, 32768, &r);
    ASSERT_EQ(r, 0) << n;
    ASSERT_FALSE(portion.empty()) << n;
    ASSERT_LE(portion.size(), 32768u);
    ASSERT_EQ(ScanSet(back, portion), 0) << n;
    ++nPortions;
    nText += portion.size();
  }
  EXPECT_TRUE(m_Set.isEmpty());
  EXPECT_GT(nPortions, 10);
  EXPECT_GT(nText, 10000u * 40u);
  for (int32_t i = 0; i < 10000; ++i) {
    const CMemPacked* p = back.getChannel(static_cast<int16_t>(i));
    ASSERT_NE(p, nullptr) << i;
    EXPECT_TRUE(p->IsSame(channel(i))) << i;
  }
  ASSERT_NE(back.getFrequency(), nullptr);
  EXPECT_EQ(*back.getFrequency(), 98500000u);
}

// Each instance of a record starts from a clean value: coefficients beyond an instance's count
// are zero, whatever the instance read before it held.
TEST_F(TextSet, EveryInstanceReadStartsClean) {
  ASSERT_EQ(ScanSet(m_Set, "223:0:0 3/1/0/2/0/3/0.5,1 1/4/0,2 0"), 0);
  const DB_COMPLEXES* p0 = m_Set.getCalFilterData(0);
  const DB_COMPLEXES* p1 = m_Set.getCalFilterData(1);
  const DB_COMPLEXES* p2 = m_Set.getCalFilterData(2);
  ASSERT_TRUE(p0 != nullptr && p1 != nullptr && p2 != nullptr);
  EXPECT_EQ(p0->GetUsed(), 3);
  EXPECT_EQ((*p0)[2].im, 0.5);
  EXPECT_EQ(p1->GetUsed(), 1);
  EXPECT_EQ((*p1)[0].re, 4.0);
  EXPECT_EQ(p2->GetUsed(), 0);
  for (unsigned i = 1; i < 6; ++i) {
    EXPECT_EQ((*p1)[i].re, 0.0) << i;
    EXPECT_EQ((*p1)[i].im, 0.0) << i;
  }
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ((*p2)[i].re, 0.0) << i;
}

TEST_F(TextSet, ReaderExamples) {
  EXPECT_EQ(ScanSet(m_Set, "10L000013:0:0 98500000"), 0);
  ASSERT_NE(m_Set.getFrequency(), nullptr);
  EXPECT_EQ(*m_Set.getFrequency(), 98500000u);
  m_Set.init(nullptr, false);
  EXPECT_EQ(ScanSet(m_Set, "10:0:0 98500000"), 0);
  EXPECT_EQ(*m_Set.getFrequency(), 98500000u);
  m_Set.init(nullptr, false);
  EXPECT_EQ(ScanSet(m_Set, "999L000006:0:0 1;10L000013:0:0 98500000"), 0);
  EXPECT_EQ(*m_Set.getFrequency(), 98500000u);
  m_Set.init(nullptr, false);
  EXPECT_EQ(ScanSet(m_Set, "263:0:0 12,2 30;3:0:0 2;"), 0);
  EXPECT_EQ(*m_Set.getRtcTime(2), 30);
  EXPECT_EQ(m_Set.getRtcTime(1), nullptr);
  EXPECT_EQ(m_Set.getCarriedCount(), 2);
  EXPECT_EQ(ScanSet(m_Set, ""), 0);
}

// A carried element without a carried instance prints its validity only; that record reads back
// also when more records follow it.
TEST_F(TextSet, ValidityOnlyRecord) {
  m_Set.AppendOrOverwrite(6);
  ASSERT_EQ(m_Set.setGeneric<int16_t>(3, int16_t(2)), 0);
  int32_t r = -1;
  const std::string text = PrintSet(m_Set, 1000, &r);
  EXPECT_EQ(text, "6L000003:0:;3L000006:0:0 2");
  for (const std::string& t : {text, std::string("6:0:;3:0:0 2")}) {
    m_Back.init(nullptr, false);
    EXPECT_EQ(ScanSet(m_Back, t), 0) << t;
    EXPECT_FALSE(m_Back.isInstNoEmpty(6)) << t;
    ASSERT_NE(m_Back.getXScanMode(), nullptr) << t;
    EXPECT_EQ(PrintSet(m_Back, 1000, &r), text);
  }
}

TEST_F(TextSet, ReaderFaultsAndTheirErrors) {
  struct Case {
    const char* text;
    int32_t result;
    CError error;
    bool freqRead;  // the 98.5 MHz of a later record was taken
    // What the reader passed over that is no element it does not have.
    CError passedOver = CError();
  } cases[] = {
      // A bad value with a length is passed over; without a length it ends the reading.
      {"10L000009:0:0 100;12:0:0 30;10:0:0 98500000", 0, CError(), true, CError(35, 0, 0)},
      {"10:0:0 100;10:0:0 98500000", 1, CError(35, 0, 0), false},
      {"10:0:0 98500000,3:0:0 2", 1, CError(4, 0, 0), true},
      {"10L000013:0:0 98500000x3:0:0 2", 1, CError(4, 0, 0), true},
      // A record length not followed by ":" ends the reading; the error record stays clear.
      {"10L0000013x0:0 98500000;3:0:0 2", 2, CError(), false, CError(3, 0, 0)},
      // Lengths that lie: below zero, past the text, or a text cut inside a record.
      {"10L-5:0:0 98500000", 1, CError(3, 0, 0), false},
      {"10L0:0:0 98500000", 1, CError(3, 0, 0), false},
      {"10L000099:0:0 98500000", 1, CError(3, 0, 0), false},
      {"999L000099:0:0 1", 1, CError(3, 0, 0), false},
      {"999L-40:0:0 1;10:0:0 98500000", 1, CError(3, 0, 0), false},
      {"77L000099:0", 1, CError(3, 0, 0), false},
      {"10:0:0 98500000;10L0000", 1, CError(3, 0, 0), true},
      {"10:0:0 98500000;10", 1, CError(3, 0, 0), true},
      {"10:", 1, CError(3, 0, 0), false},
      {"10L000013:0:0 985", 1, CError(3, 0, 0), false},
      {"10L000013:0:0 98500000;12L000007:0:0", 1, CError(3, 0, 0), true},
      // More test points or coefficients than a record holds.
      {"268L000006:0:0 41/;10:0:0 98500000", 0, CError(), true, CError(35, 0, 0)},
      {"268:0:0 41/;10:0:0 98500000", 1, CError(35, 0, 0), false},
      {"223:0:0 7/1/0/1/0/1/0/1/0/1/0/1/0/1/0;10:0:0 98500000", 1, CError(35, 0, 0), false},
      // Garbage without a prefix is passed over up to the next ";".
      {"junk;10:0:0 98500000", 0, CError(), true, CError(3, 0, 0)},
      {"10x:0:0 1;10:0:0 98500000", 0, CError(), true, CError(3, 0, 0)},
      // Elements it does not have, empty records: nothing to tell.
      {"999L000006:0:0 1;10L000013:0:0 98500000", 0, CError(), true},
      {"999:0:0 1;18L000006:0:0 1;18:0:0 1;;10:0:0 98500000;", 0, CError(), true},
      // The first record passed over is the one told.
      {"10L000009:0:0 100;junk;10:0:0 98500000", 0, CError(), true, CError(35, 0, 0)},
      // A body of known length reads only whole: what the value's reader leaves is a bad value;
      // blanks around it are no fault.
      {"10L000016:0:0 88000000abc;10:0:0 98500000", 0, CError(), true, CError(35, 0, 0)},
      {"10L000015:0:0 88000000.9;10:0:0 98500000", 0, CError(), true, CError(35, 0, 0)},
      {"10L000015:0:0 88000000,5;10:0:0 98500000", 0, CError(), true, CError(35, 0, 0)},
      {"10L000015:0:0 88000000\t1;10:0:0 98500000", 0, CError(), true, CError(35, 0, 0)},
      {"10L000015:0:0 98500000 \t;", 0, CError(), true},
      // An element number that does not read is no element of another version.
      {"-10L000013:0:0 88000000;10:0:0 98500000", 0, CError(), true, CError(3, 0, 0)},
      {"4294967306L000013:0:0 88000000;10:0:0 98500000", 0, CError(), true, CError(3, 0, 0)},
      {"1234567890123456789012345678901234567890L000013:0:0 88000000;10:0:0 98500000", 0, CError(), true,
       CError(3, 0, 0)},
      {"-10:0:0 88000000;10:0:0 98500000", 0, CError(), true, CError(3, 0, 0)},
  };
  for (const Case& c : cases) {
    m_Set.init(nullptr, false);
    EXPECT_EQ(ScanSet(m_Set, c.text), c.result) << c.text;
    EXPECT_EQ(m_Set.getError(), c.error) << c.text;
    const uint32_t* pFreq = m_Set.getFrequency();
    EXPECT_EQ(pFreq != nullptr && *pFreq == 98500000u, c.freqRead) << c.text;
    EXPECT_EQ(m_Set.getScanPassedOver(), c.passedOver) << c.text;
  }
}

TEST_F(TextSet, RightsCheckAndPasses) {
  m_Set.init(nullptr, true);
  EXPECT_EQ(ScanSet(m_Set, "10:0:0 98500000;2:0:0 349;3:0:0 2"), -2);
  EXPECT_EQ(m_Set.getError(), CError(34, 112, 0));
  EXPECT_NE(m_Set.getFrequency(), nullptr);
  EXPECT_EQ(m_Set.getXScanMode(), nullptr);
  // RtcTime is never reset (pass 0): read with passes 1..5 it is tested but not carried.
  m_Set.init(nullptr, false);
  EXPECT_EQ(ScanSet(m_Set, "263:0:0 12;10:0:0 98500000", 1, 5), 0);
  EXPECT_EQ(m_Set.getRtcTime(0), nullptr);
  EXPECT_TRUE(m_Set.isRtcTime() == false);
  EXPECT_NE(m_Set.getFrequency(), nullptr);
  EXPECT_EQ(ScanSet(m_Set, "263:0:0 60", 1, 5), 1);  // still tested
  EXPECT_EQ(m_Set.getError(), CError(35, 0, 0));
}

TEST_F(TextSet, SystemResetInTheTextLoadsTheResetValues) {
  EXPECT_EQ(m_Set.scanAllParams(nullptr, nullptr, 0, 0, 5), 0);
  CScannerInterface scanner;
  CExactText t("72:0:0 1;10:0:0 100000000");
  EXPECT_EQ(m_Set.scanAllParams(&scanner, t.get(), t.len(), 0, 5), 0);
  ASSERT_NE(m_Set.getFrequency(), nullptr);
  EXPECT_EQ(*m_Set.getFrequency(), 98500000u);  // the reset value, not the one read
  EXPECT_NE(m_Set.getXScanMode(), nullptr);
}

// Every element with a slot, at its reset value with a few changed, printed, read back and
// printed again: the same text. Then the records are checked against the slots.
TEST_F(TextSet, FullSetRoundTrip) {
  int32_t nSlots = 0;
  for (int32_t nId = 0; nId < CreateTabLen; ++nId) {
    CTransport* p = m_Set.getTransport(nId);
    if (p == nullptr) continue;
    ++nSlots;
    p->Reset();
    m_Set.AppendOrOverwrite(nId);
  }
  EXPECT_EQ(nSlots, m_Set.getCarriedCount());
  ASSERT_EQ(m_Set.setGeneric<uint32_t>(10, 145250000u), 0);
  ASSERT_EQ(m_Set.setGeneric<CMemPacked>(20, Channel(3), 17, true), 0);
  ASSERT_EQ(m_Set.setGeneric<CMemPacked>(20, Channel(2), 9999, true), 0);
  ASSERT_EQ(m_Set.setGeneric<CMemPacked>(21, Channel(2)), 0);
  ASSERT_EQ(m_Set.setGeneric<DB_STRING>(250, DB_STRING("KZ;720,a/b"), 0, true), 0);
  ASSERT_EQ(m_Set.setGeneric<SENSFUNC_TYPE>(103, SENSFUNC_TYPE(3, 0x80000000u)), 0);
  ASSERT_EQ(m_Set.setGeneric<MEMFCT_S>(19, MEMFCT_S(2, -4, 5, 0, 0)), 0);
  ASSERT_EQ(m_Set.setGeneric<int16_t>(5, int16_t(10), 0, false), 0);

  constexpr int32_t ROOM = 500000;
  int32_t r = -1;
  const std::string text = PrintSet(m_Set, ROOM, &r);
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(m_Set.isEmpty());
  EXPECT_EQ(text.find("10L000014:0:0 145250000;"), text.find("10L"));
  EXPECT_NE(text.find(";20L"), std::string::npos);
  EXPECT_NE(text.find(",17 0/1/3/1/2/10/1/12500/0/145250000/3/1/20,18 1,"), std::string::npos);
  EXPECT_NE(text.find(",9999 0/1/2/1/2/10/1/12500/0/145250000/3/1/20;"), std::string::npos);
  EXPECT_NE(text.find(";250L000018:0:0 10/KZ;720,a/b;"), std::string::npos);
  EXPECT_NE(text.find(";103L000017:0:0 3/2147483648;"), std::string::npos);
  EXPECT_NE(text.find(";19L000015:0:0 2/5/-4/0/0;"), std::string::npos);
  EXPECT_NE(text.find(";5L000007:1:0 10;"), std::string::npos);
  // Types without a text form leave no record.
  for (const char* psz : {"278L", ";130L", ";206L", ";121L", ";129L", ";137L", ";138L", ";218L"})
    EXPECT_EQ(text.find(psz), std::string::npos) << psz;

  // Read with CParameterBase's own reader: the text carries RxConfSystemReset, whose reset step
  // would overwrite what was read.
  CScannerInterface scanner;
  CExactText t(text);
  ASSERT_EQ(m_Back.CParameterBase::scanAllParams(&scanner, t.get(), t.len(), 0, 5), 0);
  EXPECT_EQ(m_Back.getError(), CError());
  EXPECT_EQ(m_Back.getCarriedCount(), nSlots - 8);  // the association table, the matrix and six addresses
  EXPECT_EQ(*m_Back.getFrequency(), 145250000u);
  EXPECT_TRUE(*m_Back.getChannel(17) == Channel(3));
  EXPECT_TRUE(m_Back.getChannel(18)->IsEmpty() != 0);
  EXPECT_EQ(m_Back.getSensorFunction()->m_nHigh, 3u);
  bool bOn = true;
  EXPECT_EQ(*m_Back.getAtt(&bOn), 10);
  EXPECT_FALSE(bOn);
  EXPECT_EQ(PrintSet(m_Back, ROOM, &r), text);
  EXPECT_EQ(r, 0);
}

}  // namespace
