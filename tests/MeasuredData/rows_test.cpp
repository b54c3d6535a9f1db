// Scan rows through the receiver's relays: row limits, rows carried across a send, squelch,
// scan kinds, empty columns, and one sequence counter per destination.
#include "dgfixture.h"

using namespace dgtest;

namespace {

// Row does not supply this column; a test that wants it calls setTraceOffset itself.
constexpr uint32_t OFFSET = 0x2;

class Rows : public Datagrams {};

// Both destinations get the same rows but have different limits, so each must fill and send its
// own datagram independently.
TEST_F(Rows, RowLimitSendsAtOnceAndTheRestWaitsForTheFlush) {
  StartRoot();
  Functions(LEVEL);
  CHostSocket plain, opt;
  Register(plain.m_usPort, dg::TAG_CW, LEVEL | CHAN | FREQ);
  Register(opt.m_usPort, dg::TAG_CW, LEVEL | CHAN | FREQ | OPT | SWAP);
  // 8 bytes a row: (1456 - 12) / 8 = 180 rows; with the 16-byte optional header 178.
  Root([&] {
    // 179 rows stay one short of the plain limit of 180. The other destination sends at its 178th
    // row and keeps one row waiting.
    for (int i = 0; i < 179; ++i) Row(int16_t(-i), int16_t(i), 98500000 + uint32_t(i));
  });
  auto p = plain.Datagrams(), o = opt.Datagrams();
  ASSERT_EQ(p.size(), 0u);
  ASSERT_EQ(o.size(), 1u);
  Root([&] {
    // This is the plain destination's 180th row and sends its datagram at once; the flush then
    // finds nothing left there and adds no empty one.
    Row(-500, 500, 1);
    m_pDc->flushTraceCache(&m_Rx);
  });
  auto p2 = plain.Datagrams(), o2 = opt.Datagrams();
  ASSERT_EQ(p2.size(), 1u);
  ASSERT_EQ(o2.size(), 1u);
  const auto lp = Decode(p2), lo = Decode({o[0], o2[0]});
  ASSERT_EQ(lp.size(), 1u);
  ASSERT_EQ(lo.size(), 2u);
  EXPECT_EQ(Field(lp[0], "items"), "180");
  // 16 + 4 + 8 bytes precede the rows, so the datagram is 28 + 1440 = 1468 bytes long.
  EXPECT_EQ(p2[0].size(), 16u + 4 + 8 + 180 * 8);
  EXPECT_EQ(Field(lo[0], "items"), "178");
  EXPECT_EQ(Field(lo[1], "items"), "2");
  EXPECT_LE(o[0].size(), 1472u);
  // The two rows are the one left over from the loop, i = 178, and the one added just before the
  // flush.
  ExpectFields(lo[1], {{"col0x1", "-178,-500"}, {"col0x10000", "178,500"}, {"col0x20000", "98500178,1"}});
  EXPECT_EQ(Field(lo[0], "freq"), "98500000");
  EXPECT_EQ(Field(lo[1], "seq"), "2");
}

TEST_F(Rows, AValueOfAnOpenRowIsCarriedIntoTheNextDatagram) {
  StartRoot();
  Functions(LEVEL);
  CHostSocket s;
  Register(s.m_usPort, dg::TAG_CW, LEVEL | CHAN | FREQ);
  Root([&] {
    Row(-1, 1, 100);
    m_pDc->setTraceLevel(-2, true, &m_Rx);  // the next row has begun
    // Only the level column has a second value here. The flush sends the one complete row and
    // keeps -2, which must later be paired with channel 2 and frequency 200 and not with a value
    // from another row.
    m_pDc->flushTraceCache(&m_Rx);
    m_pDc->setTraceChannelFreq(2, 200, true, &m_Rx);
    m_pDc->flushTraceCache(&m_Rx);
  });
  const auto l = Decode(s.Datagrams());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(Field(l[0], "items"), "1");
  EXPECT_EQ(Field(l[0], "col0x1"), "-1");
  ExpectFields(l[1], {{"items", "1"}, {"col0x1", "-2"}, {"col0x10000", "2"}, {"col0x20000", "200"}});
}

TEST_F(Rows, SquelchedDestinationsGetOnlyRowsAboveTheThreshold) {
  StartRoot();
  Functions(LEVEL);
  CHostSocket all, above;
  Register(all.m_usPort, dg::TAG_CW, LEVEL | FREQ);
  Register(above.m_usPort, dg::TAG_CW, LEVEL | FREQ | SQUELCH);
  Root([&] {
    // Even rows are marked as above the threshold and odd ones as below it, so the squelched
    // destination should get rows 0, 2 and 4.
    for (int i = 0; i < 6; ++i) Row(int16_t(i), 0, uint32_t(1000 + i), i % 2 == 0);
    m_pDc->flushTraceCache(&m_Rx);
  });
  const auto la = Decode(all.Datagrams()), lb = Decode(above.Datagrams());
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_EQ(Field(la[0], "col0x1"), "0,1,2,3,4,5");
  // The flags are 0x40000000 for squelch, 0x20000 for frequency and 0x1 for level, so the receiver
  // of the datagram can tell that rows were filtered.
  ExpectFields(lb[0], {{"col0x1", "0,2,4"}, {"col0x20000", "1000,1002,1004"}, {"flags", "0x40020001"}});
}

TEST_F(Rows, ScansGiveFrequencyAndMemoryScanRowsAndPanoramaScansNoRows) {
  StartRoot();
  Functions(LEVEL);
  CHostSocket s;
  Register(s.m_usPort, dg::TAG_CW | dg::TAG_FSCAN | dg::TAG_MSCAN, LEVEL | FREQ);
  Root([&] {
    // The scan mode is set while no scan runs, and state 2 then starts it. State 0 ends each scan
    // before the next mode is chosen.
    m_pDc->setXScanMode(2, &m_Rx);
    m_pDc->setStateRxState(2, &m_Rx);
    Row(-10, 0, 1);
    m_pDc->flushTraceCache(&m_Rx);
    m_pDc->setStateRxState(0, &m_Rx);
    m_pDc->setXScanMode(1, &m_Rx);
    m_pDc->setStateRxState(2, &m_Rx);
    Row(-11, 0, 2);
    m_pDc->flushTraceCache(&m_Rx);
    m_pDc->setStateRxState(0, &m_Rx);
    m_pDc->setXScanMode(3, &m_Rx);
    m_pDc->setStateRxState(2, &m_Rx);
    // In scan mode 3 neither the frequency change nor the row and flush after it may produce a
    // datagram.
    m_pDc->setFrequency(90000000, &m_Rx);
    Row(-12, 0, 3);
    m_pDc->flushTraceCache(&m_Rx);
  });
  const auto l = Decode(s.Datagrams());
  ASSERT_EQ(l.size(), 2u);
  // Mode 2 rows go out under tag 101 and mode 1 rows under tag 201, although one registration
  // covers both.
  EXPECT_EQ(Field(l[0], "tag"), "101");
  EXPECT_EQ(Field(l[0], "col0x1"), "-10");
  EXPECT_EQ(Field(l[1], "tag"), "201");
  EXPECT_EQ(Field(l[1], "col0x1"), "-11");
}

TEST_F(Rows, AFrequencyChangeSendsThePendingRowsAndStartsAnew) {
  StartRoot();
  Functions(LEVEL);
  CHostSocket s;
  Register(s.m_usPort, dg::TAG_CW, LEVEL | OPT);
  Root([&] {
    Row(-3, 0, 98500000);
    // The change itself sends the waiting row, still labelled with the old frequency. Without
    // that, both rows would share one header and one of them would carry the wrong frequency.
    m_pDc->setFrequency(100000000, &m_Rx);
    Row(-4, 0, 100000000);
    m_pDc->flushTraceCache(&m_Rx);
  });
  const auto l = Decode(s.Datagrams());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(Field(l[0], "freq"), "98500000");
  EXPECT_EQ(Field(l[1], "freq"), "100000000");
  EXPECT_EQ(Field(l[1], "col0x1"), "-4");
}

// A flagged column that got no values leaves the flags and the length of that datagram.
TEST_F(Rows, AColumnWithoutValuesIsLeftOutWithItsFlag) {
  StartRoot();
  Functions(LEVEL | OFFSET);
  CHostSocket s;
  Register(s.m_usPort, dg::TAG_CW, LEVEL | OFFSET | FREQ);
  Root([&] {
    Row(-6, 0, 5);
    Row(-7, 0, 6);
    // No offset has been set so far, so the column is dropped from this datagram only. The
    // registration keeps the flag, and the next datagram carries the column again.
    m_pDc->flushTraceCache(&m_Rx);
    m_pDc->setTraceOffset(-1000, true, &m_Rx);
    Row(-8, 0, 7);
    m_pDc->flushTraceCache(&m_Rx);
  });
  const auto d = s.Datagrams();
  const auto l = Decode(d);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(Field(l[0], "flags"), "0x20001");
  EXPECT_EQ(Field(l[0], "length"), "20");  // 8 + 2 rows of (2 + 4)
  EXPECT_EQ(Field(l[1], "flags"), "0x20003");
  EXPECT_EQ(Field(l[1], "col0x2"), "-1000");
}

// Flags that name no column: no rows are stored or sent, and nothing divides by a row of 0 bytes.
TEST_F(Rows, FlagsWithoutAColumnKeepNoRows) {
  StartRoot();
  Functions(LEVEL);
  CHostSocket s;
  Register(s.m_usPort, dg::TAG_CW, SWAP | OPT);
  Root([&] {
    ASSERT_NE(List()->scanAttribute(1), nullptr);
    // A row of 0 bytes gives a limit of 0, which has to mean that nothing is stored and not that
    // the limit is reached with every row.
    EXPECT_EQ(List()->scanAttribute(1)->getRowBytes(), 0u);
    EXPECT_EQ(List()->scanAttribute(1)->getItemLimit(), 0u);
    // Far more rows than any limit in these tests. After them neither the flush nor the
    // distributor's tick may send.
    for (int i = 0; i < 2000; ++i) Row(1, 1, 1);
    m_pDc->flushTraceCache(&m_Rx);
    Dist()->tick(false);
  });
  EXPECT_TRUE(s.Datagrams().empty());
}

TEST_F(Rows, OneSequenceCounterPerDestinationAdvancingWhileOutputIsOff) {
  StartRoot();
  Functions(LEVEL);
  CHostSocket s, other;
  Register(s.m_usPort, dg::TAG_CW | dg::TAG_IF | dg::TAG_AUDIO, LEVEL);
  Register(other.m_usPort, dg::TAG_IF, 0);
  char block[8] = {};
  auto ifBlock = [&] { m_pDc->setIFDataMI(0, 1, 4, 1000, 0, 0, 0, 0, 0, block, 8, 1, 1, 0); };
  Root([&] {
    Row(-1, 0, 1);
    m_pDc->flushTraceCache(&m_Rx);
    ifBlock();
    // An audio block without data is sent at once and not collected, so it takes number 3 right
    // after the row and the IF block.
    m_pDc->setAudioDataMI(0, 0, 2, 0, 0, nullptr, 0, 1, 1, 0);
  });
  // The watchdog's verdict comes as a signal; the counter runs on while nothing is sent.
  InClient([&] { m_pDc->DatagramOutputCtrl(0x7F000001u, false); });
  // This block is not sent but still uses up number 4, so the receiver sees a gap and can tell
  // that data is missing.
  Root([&] { ifBlock(); });
  InClient([&] { m_pDc->DatagramOutputCtrl(0x7F000001u, true); });
  Root([&] { ifBlock(); });
  const auto l = Decode(s.Datagrams());
  ASSERT_EQ(l.size(), 4u);
  // Tag and sequence number are joined into one string: "8011" is tag 801 with number 1, and
  // "9015" is tag 901 with number 5.
  EXPECT_EQ(Field(l[0], "tag") + Field(l[0], "seq"), "8011");
  EXPECT_EQ(Field(l[1], "tag") + Field(l[1], "seq"), "9012");
  EXPECT_EQ(Field(l[2], "tag") + Field(l[2], "seq"), "4013");
  EXPECT_EQ(Field(l[3], "tag") + Field(l[3], "seq"), "9015");
  // The other destination, on the same address, counts for itself.
  const auto lo = Decode(other.Datagrams());
  ASSERT_EQ(lo.size(), 2u);
  EXPECT_EQ(Field(lo[0], "seq"), "1");
  // Number 2 went to the block held back while output was off.
  EXPECT_EQ(Field(lo[1], "seq"), "3");
}

}  // namespace
