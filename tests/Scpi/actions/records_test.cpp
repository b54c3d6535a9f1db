/*
 * Exercises the stored-record and block helpers directly, with no session or receiver behind them.
 * A filled MemSet is written as text and as packed bytes in either byte order, and the swapped
 * bytes are then loaded into a fresh record. Dates, times, zones, block prefixes and equalizer
 * tables are checked at the edges of what they accept. The packed and equalizer tests call
 * setBwConverters first, because bandwidths are looked up through shared converters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Scpi/action_records.h"
#include "Scpi/scpierror.h"
#include "RxLayer/bwconv.h"

namespace {

MemSet SampleRecord() {
  MemSet m;
  m.init();
  m.setFrequency(100000000);
  // Held in tenths: 205 is 20.5, which the text form rounds to 21 while the packed form keeps 205,
  // or 0x00CD.
  m.setThreshold(205);
  m.setDemod(0);
  std::strcpy(m.m_szDemod, "FM");
  m.m_ulBandwidth = 15000;
  m.setByte(MemSet::OFS_ANTENNA, 3);
  m.setAttOn(0);
  m.setAttAuto(1);
  m.setByte(MemSet::OFS_SQUELCH, 1);
  m.setByte(MemSet::OFS_AFC, 0);
  m.setByte(MemSet::OFS_ACTIVE, 1);
  return m;
}

TEST(MemSetTest, TextForm) {
  MemSet m = SampleRecord();
  char out[64];
  const int n = m.storeInBuffer(out);
  EXPECT_EQ(std::string(out, n), "100000000,21,FM,15000,#14(@3),0,1,1,0,1");
  m.setByte(MemSet::OFS_ANTENNA, 12);
  m.setByte(MemSet::OFS_ACTIVE, 0);
  EXPECT_EQ(std::string(out, m.storeInBuffer(out)), "100000000,21,FM,15000,#15(@12),0,1,1,0,0");
}

TEST(MemSetTest, PackedFormBothByteOrders) {
  setBwConverters();
  CError e;
  const long bw = pBwConvIF->ConvBwVal2Bw(15000, e);
  ASSERT_FALSE(e.IsError());
  MemSet m = SampleRecord();
  m.m_bAscii = 0;
  char out[64];
  int n = m.storeInBuffer(out);
  // Frequency takes bytes 0 to 3, threshold 4 and 5, demodulation 6 and 7, the bandwidth
  // enumeration 8 and 9, then come six single bytes. 100000000 is 0x05F5E100; swapping reverses
  // the bytes inside the wide fields and leaves the fields in place.
  const unsigned char want[] = {0x05, 0xF5, 0xE1, 0x00, 0x00, 0xCD, 0x00, 0x00, 0x00, uint8_t(bw), 3, 0, 1, 1, 0, 1};
  ASSERT_EQ(n, 20);
  EXPECT_EQ(std::string(out, 4), "#216");
  EXPECT_EQ(0, std::memcmp(out + 4, want, 16));
  m.m_bSwap = 1;
  n = m.storeInBuffer(out);
  const unsigned char swapped[] = {0x00, 0xE1, 0xF5, 0x05, 0xCD, 0x00, 0x00, 0x00, uint8_t(bw), 0x00, 3, 0, 1, 1, 0, 1};
  EXPECT_EQ(0, std::memcmp(out + 4, swapped, 16));
  // Storing twice swaps nothing twice: the record keeps its own order.
  n = m.storeInBuffer(out);
  EXPECT_EQ(0, std::memcmp(out + 4, swapped, 16));

  // Loading the swapped bytes back gives the same record.
  MemSet back;
  back.init();
  back.m_bSwap = 1;
  EXPECT_EQ(back.loadFromBuffer(out + 4), 0);
  EXPECT_EQ(back.getFrequency(), 100000000u);
  EXPECT_EQ(back.getThreshold(), 205);
  EXPECT_EQ(back.m_ulBandwidth, 15000u);
  EXPECT_EQ(back.m_nFlags, 0xFFFF);
  // A bandwidth enumeration without a value gives -2.
  unsigned char bad[16] = {};
  // Swapping is still on, so byte 8 is the low half of the bandwidth word, which reads 0x007F.
  bad[8] = 0x7F;
  EXPECT_EQ(back.loadFromBuffer(reinterpret_cast<char*>(bad)), -2);
}

TEST(MemSetTest, ThresholdRoundingAndFlags) {
  // Halves round upwards, not away from zero: -2.5 becomes -2 and 2.5 becomes 3.
  EXPECT_EQ(MemSet::getThrval_dbuV(-25), -2);
  EXPECT_EQ(MemSet::getThrval_dbuV(25), 3);
  EXPECT_EQ(MemSet::getThrval_dbuV(24), 2);
  MemSet m;
  m.init();
  // The flag word has bits 0 to 15; a larger number must be ignored, not wrapped onto a lower bit.
  m.setFlag(40);
  m.setFlag(16);
  EXPECT_EQ(m.m_nFlags, 0);
  m.setFlag(15);
  EXPECT_EQ(m.m_nFlags, 0x8000);
}

TEST(DateTimeTest, Checks) {
  struct Case {
    int y, m, d;
    bool ok;
  } cases[] = {{2000, 2, 29, true},   {2004, 2, 29, true},  {1900, 2, 29, false}, {2100, 2, 29, false},
               {1899, 12, 31, false}, {2023, 4, 31, false}, {2023, 13, 1, false}, {2023, 12, 31, true},
               {2023, 1, 0, false}};
  for (const Case& c : cases) {
    CDate d;
    d.setDate(0, c.y);
    d.setDate(1, c.m);
    d.setDate(2, c.d);
    d.setDate(3, 99);  // ignored
    EXPECT_EQ(!d.checkDate().IsError(), c.ok) << c.y << "-" << c.m << "-" << c.d;
    if (!c.ok) { EXPECT_EQ(d.checkDate().m_nType, E_DATA_OUT_OF_RANGE); }
  }
  CTime t;
  t.setTime(0, 23);
  t.setTime(1, 59);
  t.setTime(2, 59);
  EXPECT_FALSE(t.checkTime().IsError());
  t.setTime(0, 24);
  EXPECT_TRUE(t.checkTime().IsError());
  CTimeZone z;
  z.setTimeZone(0, -12);
  z.setTimeZone(1, -59);
  EXPECT_FALSE(z.checkTimeZone().IsError());
  z.setTimeZone(0, 13);
  z.setTimeZone(1, 0);
  EXPECT_TRUE(z.checkTimeZone().IsError());
}

TEST(BinPreFixTest, Prefixes) {
  // Room for the longest prefix: # and 9, nine digits and the terminating zero. A ten-digit length
  // has no one-digit count, so it yields nothing.
  char out[12];
  EXPECT_EQ(BinPreFix::addPreFix(out, 400), 5);
  EXPECT_STREQ(out, "#3400");
  EXPECT_EQ(BinPreFix::addPreFix(out, 0), 3);
  EXPECT_STREQ(out, "#10");
  EXPECT_EQ(BinPreFix::addPreFix(out, 999999999), 11);
  EXPECT_STREQ(out, "#9999999999");
  EXPECT_EQ(BinPreFix::addPreFix(out, 1000000000), 0);
  BinPreFix p;
  EXPECT_STREQ(p.getPreFixBuffer(16), "#216");
  EXPECT_STREQ(p.getPreFixBuffer(1000000000), "");
}

TEST(EqualizersTest, ReadWholeRecordsOnly) {
  setBwConverters();
  CEqualizers eq;
  // Builds 104 bytes: bandwidth in hertz and count, both big-endian, then 96 zero bytes of values.
  auto record = [](uint32_t hz, uint32_t count) {
    std::string r(104, '\0');
    for (int i = 0; i < 4; ++i) {
      r[i] = char(hz >> (24 - 8 * i));
      r[4 + i] = char(count >> (24 - 8 * i));
    }
    return r;
  };
  std::string two = record(15000, 6) + record(30000, 6);
  ASSERT_TRUE(eq.Append(two.data(), uint32_t(two.size())));
  EXPECT_FALSE(eq.Read(nullptr).IsError());
  eq.Reset();
  // One whole record and 96 bytes of the next: a partial tail makes the read fail.
  ASSERT_TRUE(eq.Append(two.data(), 200));
  EXPECT_EQ(eq.Read(nullptr).m_nType, E_INVALID_BLOCK);
  eq.Reset();
  std::string badCount = record(15000, 5);
  eq.Append(badCount.data(), 104);
  EXPECT_EQ(eq.Read(nullptr).m_nType, E_INVALID_BLOCK);
  eq.Reset();
  std::string badBw = record(15001, 6);
  eq.Append(badBw.data(), 104);
  EXPECT_TRUE(eq.Read(nullptr).IsError());
  // The buffer never takes more than its capacity.
  eq.Reset();
  std::string big(CEqualizers::kCapacity + 1, 'x');
  EXPECT_FALSE(eq.Append(big.data(), uint32_t(big.size())));
  EXPECT_EQ(eq.Used(), 0u);
}

}  // namespace
