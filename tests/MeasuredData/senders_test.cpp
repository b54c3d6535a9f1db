// Blocks that arrive whole: audio collection, IF blocks, spectra, panorama scans and selective
// calls, and blocks too big for one datagram.
#include "dgfixture.h"

using namespace dgtest;

namespace {

class Senders : public Datagrams {
 protected:
  // Sends one block from the receiver's process. Bandwidth is the only parameter that callers vary
  // to force an early send; zero bytes with mode 0 switches audio off.
  void Audio(int16_t sMode, uint16_t usBytes, uint32_t ulBandwidth = 120000) {
    std::vector<char> b(usBytes, 2);
    Root([&] { m_pDc->setAudioDataMI(0, sMode, 2, 32000, 1, b.data(), usBytes, 98500000, ulBandwidth, 0); });
  }
};

TEST_F(Senders, AudioCollectsBeyond455BytesAndFollowsParameterChanges) {
  StartRoot();
  CHostSocket a, b;
  Register(a.m_usPort, dg::TAG_AUDIO, OPT);
  Register(b.m_usPort, dg::TAG_AUDIO, SWAP);
  // 400 bytes stay below the threshold of 455, so nothing may leave yet. The fifth block brings
  // the total to 500, which is 250 frames of 2 bytes.
  for (int i = 0; i < 4; ++i) Audio(3, 100);
  EXPECT_TRUE(a.Datagrams().empty());
  Audio(3, 100);  // 500 bytes of frames
  auto la = Decode(a.Datagrams());
  ASSERT_EQ(la.size(), 1u);
  EXPECT_EQ(Field(la[0], "items"), "250");
  EXPECT_EQ(Field(la[0], "mode"), "3");
  // A new bandwidth sends what was collected and starts anew; a frame-length change alone would not.
  Audio(3, 100);
  // The block collected before this call goes out with its own bandwidth of 120000; the new 100
  // bytes wait under 9000.
  Audio(3, 100, 9000);
  la = Decode(a.Datagrams());
  ASSERT_EQ(la.size(), 1u);
  EXPECT_EQ(Field(la[0], "items"), "50");
  EXPECT_EQ(Field(la[0], "bw"), "120000");
  // Audio off reaches every audio destination.
  Audio(0, 0);
  la = Decode(a.Datagrams());
  const auto lb = Decode(b.Datagrams());
  // Switching off first sends the 50 frames still waiting and then an empty datagram with mode 0,
  // so no collected audio is lost.
  ASSERT_EQ(la.size(), 2u);
  EXPECT_EQ(Field(la[0], "bw"), "9000");
  EXPECT_EQ(Field(la[1], "items"), "0");
  EXPECT_EQ(Field(la[1], "mode"), "0");
  // This socket was not read until now, so it holds the whole run: 250, 50, 50 and 0 frames.
  ASSERT_EQ(lb.size(), 4u);
  EXPECT_EQ(Field(lb[3], "items"), "0");
}

TEST_F(Senders, OneDatagramPerIFBlockAndBigBlocksSplitIntoWholeFrames) {
  StartRoot();
  CHostSocket a, b;
  Register(a.m_usPort, dg::TAG_IF, OPT);
  Register(b.m_usPort, dg::TAG_IF, OPT | SWAP);
  std::vector<char> block(65532);
  // A running byte pattern makes swapped or shifted samples visible in the decoded values.
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i);
  Root([&] {
    m_pDc->setIFDataMI(0, 1, 4, 1280000, 0, 0, 1000, 0, 0, block.data(), 400, 1, 1, 4);
    // An empty block still gives a datagram of its own, with 0 items.
    m_pDc->setIFDataMI(0, 1, 4, 1280000, 0, 0, 1100, 0, 0, nullptr, 0, 1, 1, 4);
    // 65532 bytes exceed the 65507 that a UDP datagram over IPv4 can hold, so this block must be
    // split between two 4-byte frames.
    m_pDc->setIFDataMI(0, 1, 4, 1280000, 0, 0, 2000, 0, 0, block.data(), 65532, 1, 1, 4);
  });
  const auto d = a.Datagrams();
  ASSERT_EQ(d.size(), 4u);
  for (const Bytes& x : d) EXPECT_LE(x.size(), 65507u);
  const auto l = Decode(d);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(Field(l[0], "items"), "100");
  EXPECT_EQ(Field(l[1], "items"), "0");
  const int first = std::stoi(Field(l[2], "items")), second = std::stoi(Field(l[3], "items"));
  EXPECT_EQ(first + second, 65532 / 4);
  EXPECT_EQ(Field(l[2], "count"), "2000");
  // The second part advances the sample count by the frames in the first, so a receiver can join
  // the parts without a gap.
  EXPECT_EQ(Field(l[3], "count"), std::to_string(2000 + first));
  // The reversed copy carries the same samples.
  const auto lb = Decode(b.Datagrams());
  ASSERT_EQ(lb.size(), 4u);
  EXPECT_EQ(Field(lb[3], "values"), Field(l[3], "values"));
  // Bytes 0, 1, 2, 3 read as 16-bit samples with the high byte first are 0x0001 = 1 and 0x0203 =
  // 515.
  EXPECT_EQ(Field(l[0], "values").substr(0, 15), "1,515,1029,1543");
  EXPECT_EQ(Field(lb[0], "values"), Field(l[0], "values"));
}

TEST_F(Senders, SpectraOnlyWithTheLevelFlagAndBigOnesSplit) {
  StartRoot();
  CHostSocket with, without;
  Register(with.m_usPort, dg::TAG_IFPAN | dg::TAG_VDPAN, 0);
  Register(without.m_usPort, dg::TAG_IFPAN, 0);
  // Registering a spectrum tag switches the level flag on by itself, so it has to be taken away
  // explicitly to get a destination without it.
  Apply({Request(without.m_usPort, false, false, 0, LEVEL)});
  // 40000 levels of 2 bytes are 80000 bytes, more than one datagram can hold, so the second
  // spectrum arrives in two parts.
  std::vector<int16_t> levels(40000);
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = int16_t(i);
  Root([&] {
    m_pDc->setTraceIFPan(5, levels.data(), 1000, 2, &m_Rx);
    m_pDc->setTraceVideoPan(40000, levels.data(), 1000, &m_Rx);
  });
  EXPECT_TRUE(without.Datagrams().empty());
  const auto d = with.Datagrams();
  // One datagram for the five IF levels and two for the split video spectrum.
  ASSERT_EQ(d.size(), 3u);
  const auto l = Decode(d);
  EXPECT_EQ(Field(l[0], "values"), "0,1,2,3,4");
  EXPECT_EQ(Field(l[1], "tag"), "1101");
  EXPECT_EQ(std::stoi(Field(l[1], "items")) + std::stoi(Field(l[2], "items")), 40000);
  EXPECT_LE(d[1].size(), 65507u);
}

TEST_F(Senders, PanoramaScanColumnsAndTheSquelchedSet) {
  StartRoot();
  CHostSocket all, above, none;
  Register(all.m_usPort, dg::TAG_PSCAN, LEVEL | CHAN | FREQ | dg::F_FREQ_HIGH);
  Register(above.m_usPort, dg::TAG_PSCAN, LEVEL | SQUELCH | SWAP);
  Register(none.m_usPort, dg::TAG_PSCAN, SWAP);
  int16_t lev[3] = {-10, 20, -30}, ch[3] = {1, 2, 3}, lev2[1] = {20}, ch2[1] = {2};
  uint32_t f[3] = {100, 200, 300}, f2[1] = {200};
  // The caller passes two sets, all three points and then the one above the threshold. Each
  // destination is served from one of them according to its squelch flag.
  Root([&] { m_pDc->setTraceLevelChannelFreq(3, lev, nullptr, ch, f, 1, lev2, nullptr, ch2, f2, &m_Rx); });
  const auto la = Decode(all.Datagrams()), lb = Decode(above.Datagrams());
  // SWAP alone names no column, so this destination gets no datagram at all.
  EXPECT_TRUE(none.Datagrams().empty());
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  ExpectFields(la[0], {{"col0x1", "-10,20,-30"}, {"col0x10000", "1,2,3"}, {"col0x20000", "100,200,300"},
                       {"col0x200000", "0,0,0"}});
  // 0x60000001 combines squelch 0x40000000, swapped byte order 0x20000000 and level 0x1.
  ExpectFields(lb[0], {{"items", "1"}, {"col0x1", "20"}, {"flags", "0x60000001"}});
}

TEST_F(Senders, SelectiveCalls) {
  StartRoot();
  CHostSocket a, b;
  Register(a.m_usPort, dg::TAG_SELCALL, OPT);
  Register(b.m_usPort, dg::TAG_SELCALL, SWAP);
  int32_t digits[5] = {1, 2, 3, 4, 15};
  Root([&] {
    m_pDc->setSelcallData(2, "ZVEI1 long name", 5, digits);
    // A negative digit count is treated as zero: the call is still reported, with no digits, and
    // the array is not read.
    m_pDc->setSelcallData(2, "ZVEI1", -3, digits);
  });
  const auto la = Decode(a.Datagrams()), lb = Decode(b.Datagrams());
  ASSERT_EQ(la.size(), 2u);
  EXPECT_EQ(Field(la[0], "values"), "1,2,3,4,15");
  EXPECT_EQ(Field(la[0], "modename"), "ZVEI1");  // the first 10 bytes: "ZVEI1 long"
  EXPECT_EQ(Field(la[1], "items"), "0");
  ASSERT_EQ(lb.size(), 2u);
  EXPECT_EQ(Field(lb[0], "values"), "1,2,3,4,15");
}

}  // namespace
