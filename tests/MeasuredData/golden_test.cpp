// The bytes a client receives, for every header layout: datagram header, generic and
// trace-attribute headers and each optional header, with and without OPTional, and with SWAP.
#include "dgfixture.h"

using namespace dgtest;

namespace {

// Writes the low bytes of v as two hex digits each, at a fixed width with leading zeros. k is the
// byte's place counted from the least significant one: H(0x0102, 2) gives 0102, and with swap
// 0201. Tests that loop over s pass it as swap, so index 0 is the plain order and index 1 the
// reversed one.
std::string H(uint64_t v, int bytes, bool swap = false) {
  std::string s;
  char t[4];
  for (int i = 0; i < bytes; ++i) {
    const int k = swap ? i : bytes - 1 - i;
    std::snprintf(t, sizeof t, "%02x", unsigned(v >> (8 * k)) & 0xFF);
    s += t;
  }
  return s;
}

// The text of m_Rx.m_ullTime as the base fixture sets it; the two must be changed together.
const std::string kTime = "0102030405060708";
// The time is reversed as one 8-byte value, not as two 32-bit words.
const std::string kTimeSwapped = "0807060504030201";

// Gives each test three receivers on ports of their own. One call into the container then reaches
// all three, and the same event can be compared in each layout.
class Golden_ : public Datagrams {
 protected:
  // Three destinations of one kind: with OPTional, with OPTional and SWAP, with neither.
  void ThreeSinks(uint32_t ulTags, uint32_t ulFlags) {
    Register(m_Opt.m_usPort, ulTags, ulFlags | OPT);
    Register(m_Swap.m_usPort, ulTags, ulFlags | OPT | SWAP);
    // When ulFlags is 0, as for audio and IF, Register sends no flag request at all and this
    // destination is known by its tags alone.
    Register(m_Plain.m_usPort, ulTags, ulFlags);
  }
  CHostSocket m_Opt, m_Swap, m_Plain;
};

TEST_F(Golden_, FixedFrequencyRows) {
  StartRoot();
  Functions(LEVEL);
  // Each sink also asks for channel and frequency, so a row brings three values: level, channel,
  // frequency.
  ThreeSinks(dg::TAG_CW, LEVEL | CHAN | FREQ);
  Root([&] {
    Row(-5, 3, 98500000);
    // Rows wait in the trace cache, and Datagrams() takes only what has already arrived, so the
    // flush must come before the sockets are read.
    m_pDc->flushTraceCache(&m_Rx);
  });
  const auto a = m_Opt.Datagrams(), b = m_Swap.Datagrams(), c = m_Plain.Datagrams();
  // The sizes are asserted, not just expected, because the lines below index into the vectors.
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  // The length 0x34 is the whole datagram: 16 bytes of datagram header, 4 of tag and length, 8 of
  // attributes, 16 optional and 8 of data make 52. The length after the tag, 0x20, counts what
  // follows it: 8 + 16 + 8 = 32. Level -5 is fffb and 98500000 is 05defda0.
  EXPECT_EQ(Hex(a[0]), Golden("000d4a60 0051 0002 0001 0000 00000034 | 0321 0020 | 0001 00 10 80030001 |"
                              "05defda0 00000000" + kTime + "| fffb | 0003 | 05defda0"));
  // Only the optional header and the data are reversed, value by value. The headers in front keep
  // their order and differ just in the flag word, where SWAP turns 8003 into a003.
  EXPECT_EQ(Hex(b[0]), Golden("000d4a60 0051 0002 0001 0000 00000034 | 0321 0020 | 0001 00 10 a0030001 |"
                              "a0fdde05 00000000" + kTimeSwapped + "| fbff | 0300 | a0fdde05"));
  // Without the optional header its length byte is 00, the top flag bit is clear, and both lengths
  // shrink by 16: 0x34 to 0x24 and 0x20 to 0x10.
  EXPECT_EQ(Hex(c[0]), Golden("000d4a60 0051 0002 0001 0000 00000024 | 0321 0010 | 0001 00 00 00030001 |"
                              "fffb | 0003 | 05defda0"));
}

TEST_F(Golden_, ScanRowsOfBothScans) {
  StartRoot();
  Functions(LEVEL);
  // One registration covers both scans; with LEVEL as the only value, a row carries 2 bytes of
  // data.
  Register(m_Opt.m_usPort, dg::TAG_FSCAN | dg::TAG_MSCAN, LEVEL | OPT);
  Register(m_Swap.m_usPort, dg::TAG_FSCAN | dg::TAG_MSCAN, LEVEL | OPT | SWAP);
  std::string fscan[2], mscan[2];
  Root([&] {
    bool on = false, cyclesInf = false, dwellInf = false;
    // The expected optional headers are built from the container's own settings, once per byte
    // order, so the test does not depend on their default values.
    for (int s = 0; s < 2; ++s) {
      int16_t cycles = m_pDc->getFScanCycleCount(&cyclesInf);
      const int16_t nosig = m_pDc->getFScanTNosig(&on);
      int16_t dwell = m_pDc->getFScanTDwell(&dwellInf);
      // An endless cycle count or dwell time is sent as -1, that is ffff, whatever number the
      // getter returned.
      if (cyclesInf) cycles = -1;
      if (dwellInf) dwell = -1;
      // Five 2-byte fields, three frequencies of 4 bytes, ten zero bytes and the 8-byte time make
      // 40, the 0x28 in the header. It must be put together before the memory-scan getters below
      // overwrite cycles, dwell and on.
      fscan[s] = H(uint16_t(cycles), 2, s) + H(uint16_t(nosig), 2, s) + H(uint16_t(dwell), 2, s) +
                 H(uint16_t(m_pDc->getFScanDirection()), 2, s) + H(on ? 1 : 0, 2, s) +
                 H(m_pDc->getFScanFreqStart(), 4, s) + H(m_pDc->getFScanFreqStop(), 4, s) +
                 H(m_pDc->getFScanFreqStep(), 4, s) + std::string(20, '0') + (s ? kTimeSwapped : kTime);
      cycles = m_pDc->getMScanCycleCount(&cyclesInf);
      const int16_t mnosig = m_pDc->getMScanTNosig(&on);
      dwell = m_pDc->getMScanTDwell(&dwellInf);
      if (cyclesInf) cycles = -1;
      if (dwellInf) dwell = -1;
      // This layout has no frequencies and six zero bytes: 10 + 6 + 8 = 24, the 0x18 in the
      // header.
      mscan[s] = H(uint16_t(cycles), 2, s) + H(uint16_t(mnosig), 2, s) + H(uint16_t(dwell), 2, s) +
                 H(uint16_t(m_pDc->getMScanDirection()), 2, s) + H(on ? 1 : 0, 2, s) + std::string(12, '0') +
                 (s ? kTimeSwapped : kTime);
    }
    // The scan mode decides the tag of the rows that follow: mode 2 gives 0065 and mode 1 gives
    // 00c9. Each row is flushed before the mode changes, so each datagram belongs to one scan.
    m_pDc->setXScanMode(2, &m_Rx);
    m_pDc->setStateRxState(2, &m_Rx);
    Row(-7, 1, 100000000);
    m_pDc->flushTraceCache(&m_Rx);
    m_pDc->setStateRxState(0, &m_Rx);
    m_pDc->setXScanMode(1, &m_Rx);
    m_pDc->setStateRxState(2, &m_Rx);
    Row(-8, 2, 100000000);
    m_pDc->flushTraceCache(&m_Rx);
  });
  const auto a = m_Opt.Datagrams(), b = m_Swap.Datagrams();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(Hex(a[0]), Golden("000d4a60 0051 0002 0001 0000 00000046 | 0065 0032 | 0001 00 28 80000001 |") +
                           fscan[0] + "fff9");
  EXPECT_EQ(Hex(b[0]), Golden("000d4a60 0051 0002 0001 0000 00000046 | 0065 0032 | 0001 00 28 a0000001 |") +
                           fscan[1] + "f9ff");
  // The second datagram carries number 0002, although its tag differs from the first: the count
  // runs on across tags.
  EXPECT_EQ(Hex(a[1]), Golden("000d4a60 0051 0002 0002 0000 00000036 | 00c9 0022 | 0001 00 18 80000001 |") +
                           mscan[0] + "fff8");
  EXPECT_EQ(Hex(b[1]), Golden("000d4a60 0051 0002 0002 0000 00000036 | 00c9 0022 | 0001 00 18 a0000001 |") +
                           mscan[1] + "f8ff");
}

TEST_F(Golden_, AudioFramesAndTheEndOfAudio) {
  StartRoot();
  ThreeSinks(dg::TAG_AUDIO, 0);
  char frames[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Root([&] {
    // Two frames of 4 bytes each, the 8 bytes in frames. The 0002 in the attribute header is this
    // frame count.
    m_pDc->setAudioDataMI(0, 1, 4, 32000, 2, frames, 8, 98500000, 120000, 1);
    m_pDc->setAudioDataMI(0, 0, 4, 32000, 2, nullptr, 0, 98500000, 120000, 1);
  });
  const auto a = m_Opt.Datagrams(), b = m_Swap.Datagrams(), c = m_Plain.Datagrams();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(c.size(), 2u);
  // The demodulation name is ASCII text, AM, filled with zeros to 8 bytes. As text it stays the
  // same under SWAP, while the number in front of it is reversed.
  const std::string name = "414d000000000000", pad = std::string(20, '0');
  EXPECT_EQ(Hex(a[0]), Golden("000d4a60 0051 0002 0001 0000 0000004c | 0191 0038 | 0002 00 28 80000000 |"
                              "0001 0004 05defda0 0001d4c0 0001" + name + pad + kTime + "| 01020304 05060708"));
  // Audio data is reversed in units of 4 bytes here, so 01020304 becomes 04030201.
  EXPECT_EQ(Hex(b[0]), Golden("000d4a60 0051 0002 0001 0000 0000004c | 0191 0038 | 0002 00 28 a0000000 |"
                              "0100 0400 a0fdde05 c0d40100 0100" + name + pad + kTimeSwapped +
                              "| 04030201 08070605"));
  EXPECT_EQ(Hex(c[0]), Golden("000d4a60 0051 0002 0001 0000 00000024 | 0191 0010 | 0002 00 00 00000000 |"
                              "01020304 05060708"));
  // Audio off: a datagram without frames, mode 0.
  EXPECT_EQ(Hex(a[1]), Golden("000d4a60 0051 0002 0002 0000 00000044 | 0191 0030 | 0000 00 28 80000000 |"
                              "0000 0004 05defda0 0001d4c0 0001" + name + pad + kTime));
  // The plain destination is told of the end as well: 16 + 4 + 8 = 28 bytes of headers, 0x1c, and
  // nothing after them.
  EXPECT_EQ(Hex(c[1]), Golden("000d4a60 0051 0002 0002 0000 0000001c | 0191 0008 | 0000 00 00 00000000"));
}

TEST_F(Golden_, IFAndVideoSamples) {
  StartRoot();
  ThreeSinks(dg::TAG_IF | dg::TAG_VIDEO, 0);
  char samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string video[2];
  Root([&] {
    // The time in this optional header is the one passed here, 0x0a0b0c0d0e0f1011, and not m_Rx's.
    // The level -300 appears as fed4.
    m_pDc->setIFDataMI(0, 1, 4, 1280000, 10, 0x8001, 0x1122, 0x0a0b0c0d0e0f1011ull, -300, samples, 8, 98500000,
                       120000, 4);
    // Read in the same root call as setVideoData and before it, so that expectation and datagram
    // rest on the same container settings. The last field, 32767, stands where IF data has its
    // level.
    for (int s = 0; s < 2; ++s)
      video[s] = H(2, 2, s) + H(8, 2, s) + H(640000, 4, s) + H(m_pDc->getFrequency(), 4, s) +
                 H(uint32_t(m_pDc->getBandwidthVal()), 4, s) + H(uint16_t(m_pDc->getDemodulation()), 2, s) +
                 H(3, 2, s) + H(7, 2, s) + H(32767, 2, s);
    m_pDc->setVideoData(2, 8, 640000, 3, 7, 5, 6, samples, 8);
  });
  const auto a = m_Opt.Datagrams(), b = m_Swap.Datagrams(), c = m_Plain.Datagrams();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(Hex(a[0]), Golden("000d4a60 0051 0002 0001 0000 0000005c | 0385 0048 | 0002 00 38 80000000 |"
                              "0001 0004 00138800 05defda0 0001d4c0 0004 000a 8001 fed4 4951000000000000"
                              "0000000000001122 0000000000000000 0a0b0c0d0e0f1011 | 0102 0304 0506 0708"));
  // IF samples are reversed in pairs, 0102 to 0201, unlike the 4-byte units of audio and video.
  EXPECT_EQ(Hex(b[0]), Golden("000d4a60 0051 0002 0001 0000 0000005c | 0385 0048 | 0002 00 38 a0000000 |"
                              "0100 0400 00881300 a0fdde05 c0d40100 0400 0a00 0180 d4fe 4951000000000000"
                              "2211000000000000 0000000000000000 11100f0e0d0c0b0a | 0201 0403 0605 0807"));
  EXPECT_EQ(Hex(c[0]), Golden("000d4a60 0051 0002 0001 0000 00000024 | 0385 0010 | 0002 00 00 00000000 |"
                              "0102030405060708"));
  // Video: frequency, bandwidth and demodulation from the container, no level; 32-bit words.
  const std::string fm = "464d000000000000";
  // 80 hex digits are 40 bytes: the 28 bytes of headers and the first 12 bytes of the optional
  // header.
  EXPECT_EQ(Hex(a[1]).substr(0, 80), Golden("000d4a60 0051 0002 0002 0000 0000005c | 03e9 0048 | 0001 00 38 80000000 |") +
                                         Golden(video[0]).substr(0, 24));
  // Digit 56 is byte 28, where the optional header starts. The 5 and 6 passed to setVideoData come
  // back as 8-byte fields.
  EXPECT_EQ(Hex(a[1]).substr(56), Golden(video[0] + fm + "0000000000000005 0000000000000000 0000000000000006"
                                         "| 01020304 05060708"));
  EXPECT_EQ(Hex(b[1]).substr(56),
            Golden(video[1] + fm +
                   "0500000000000000 0000000000000000 0600000000000000 | 04030201 08070605"));
}

TEST_F(Golden_, SpectraPanoramaScanAndSelectiveCall) {
  StartRoot();
  ThreeSinks(dg::TAG_IFPAN | dg::TAG_VDPAN | dg::TAG_PSCAN | dg::TAG_SELCALL, LEVEL | CHAN | FREQ);
  // 0x0304 has two different bytes, so a missing swap shows; -1 looks the same in both orders.
  int16_t levels[3] = {-1, 2, 0x0304};
  int16_t chans[2] = {7, 8};
  uint32_t freqs[2] = {85000000, 85100000};
  int32_t digits[2] = {1, 10};
  std::string measure, pscan, selcall;
  Root([&] {
    bool on = false;
    const int32_t mt = m_pDc->getGlobalMeasureTime(&on);
    // A measuring time that is switched off is sent as 0, not as the stored number.
    measure = H(on ? uint32_t(mt) : 0u, 4);
    pscan = H(m_pDc->getPScanFreqStart(), 4) + H(m_pDc->getPScanFreqStop(), 4) +
            H(uint32_t(m_pDc->getPScanStepVal()), 4) + std::string(24, '0') + kTime;
    // The text holds a blank, so it has to pass through Golden before it is compared. The fields
    // add up to 48 bytes, the 0x30 in the header.
    selcall = H(m_pDc->getFrequency(), 4) + H(uint32_t(m_pDc->getBandwidthVal()), 4) +
              H(uint16_t(m_pDc->getDemodulation()), 2) + "464d000000000000" + "0003" + "4343495200000000 0000" +
              std::string(20, '0') + kTime;
    // These calls hand over complete data and need no flushTraceCache. Their order fixes the
    // numbers 0001 to 0004 and the index of each datagram below.
    m_pDc->setTraceIFPan(3, levels, 1000000, 1, &m_Rx);
    m_pDc->setTraceVideoPan(2, levels, 500000, &m_Rx);
    m_pDc->setTraceLevelChannelFreq(2, levels, nullptr, chans, freqs, 1, levels, nullptr, chans, freqs, &m_Rx);
    m_pDc->setSelcallData(3, "CCIR", 2, digits);
  });
  const auto a = m_Opt.Datagrams(), c = m_Plain.Datagrams(), b = m_Swap.Datagrams();
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(c.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  // CHAN and FREQ were registered too, but a spectrum has levels only, so the flag word ends in
  // 0001 without the 0003 in front that the panorama scan shows.
  EXPECT_EQ(Hex(a[0]), Golden("000d4a60 0051 0002 0001 0000 0000004a | 01f5 0036 | 0003 00 28 80000001 |"
                              "05defda0 000f4240 0000 0003" + measure + "00000000 00000001 05defda0 00000000" +
                              kTime + "| ffff 0002 0304"));
  EXPECT_EQ(Hex(a[1]), Golden("000d4a60 0051 0002 0002 0000 00000048 | 044d 0034 | 0002 00 28 80000001 |"
                              "05defda0 0007a120 0000 0000" + measure + "00000000 00000000 05defda0 00000000" +
                              kTime + "| ffff 0002"));
  // Values are grouped by kind and not by row: both levels, both channels, then both frequencies.
  // The two rows are those of the first group passed; the second group's single row does not
  // appear.
  EXPECT_EQ(Hex(a[2]), Golden("000d4a60 0051 0002 0003 0000 0000004c | 04b1 0038 | 0002 00 20 80030001 |" + pscan +
                              "| ffff 0002 | 0007 0008 | 0510ff40 051285e0"));
  EXPECT_EQ(Hex(a[3]), Golden("000d4a60 0051 0002 0004 0000 00000054 | 0515 0040 | 0002 00 30 80000000 |" + selcall +
                              "| 00000001 0000000a"));
  // Without OPTional: no optional header, the same data.
  EXPECT_EQ(Hex(c[0]), Golden("000d4a60 0051 0002 0001 0000 00000022 | 01f5 000e | 0003 00 00 00000001 | ffff 0002 0304"));
  EXPECT_EQ(Hex(c[1]), Golden("000d4a60 0051 0002 0002 0000 00000020 | 044d 000c | 0002 00 00 00000001 | ffff 0002"));
  EXPECT_EQ(Hex(c[2]), Golden("000d4a60 0051 0002 0003 0000 0000002c | 04b1 0018 | 0002 00 00 00030001 |"
                              "ffff 0002 | 0007 0008 | 0510ff40 051285e0"));
  EXPECT_EQ(Hex(c[3]), Golden("000d4a60 0051 0002 0004 0000 00000024 | 0515 0010 | 0002 00 00 00000000 |"
                              "00000001 0000000a"));
  // SWAP: data and optional fields reversed, the headers not.
  EXPECT_EQ(Hex(b[0]).substr(0, 56), Golden("000d4a60 0051 0002 0001 0000 0000004a | 01f5 0036 | 0003 00 28 a0000001"));
  // Digit 136 is byte 68, after 28 bytes of headers and 40 of optional header, where the levels
  // begin.
  EXPECT_EQ(Hex(b[0]).substr(136), Golden("ffff 0200 0403"));
  // The last 32 digits are the 16 data bytes, 2 * (2 + 2 + 4). Each value is reversed by its own
  // width.
  EXPECT_EQ(Hex(b[2]).substr(Hex(b[2]).size() - 32), Golden("ffff 0200 | 0700 0800 | 40ff1005 e0851205"));
  EXPECT_EQ(Hex(b[3]).substr(Hex(b[3]).size() - 16), Golden("01000000 0a000000"));
}

}  // namespace
