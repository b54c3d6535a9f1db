// Notifications: receive-state changes, alarm and replay states, M/I and IF-panorama traces, and
// their throttles, as the peer receives them.
#include <cmath>
#include <cstring>

#include "Korvo/Remote/frontfixture.h"

using namespace fronttest;

namespace {
// Keeps the messages for one object in the order they arrived; the result is empty when there are
// none, so callers check the size or use at(0), which throws, before they read a message.
std::vector<Got> Of(const std::vector<Got>& all, uint32_t obj) {
  std::vector<Got> out;
  for (const Got& g : all)
    if (g.h.w[kHdObject] == obj) out.push_back(g);
  return out;
}
// Reads word i (not byte i) as a float. Word yields the 32 bits as an integer and memcpy carries
// the bit pattern over unchanged, where a cast would convert the number.
float Float(const std::vector<uint8_t>& d, size_t i) {
  const uint32_t u = Word(d, i);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
}  // namespace

TEST_F(FrontTest, ReceiveStateChangesFollowTheMatrix) {
  AsPeer([&] {
    // Sets where the notifications go: network address first, component second. The rest of the
    // test depends on it, because Collect sees just what reaches the peer.
    EXPECT_EQ(Err(Request(0x02830079, 2, 0, Words({kNaLocal, m_ulPeer}))), 0u);
    // All-zero matrix: nothing is sent, yet the last state follows.
    PublishHere([](CParameter& p) { p.setStateRxState(1); });
    EXPECT_TRUE(Collect().empty());
    // The matrix is a count followed by pairs of old and new state, here one pair, 1 to 2. It
    // matches the next change only because the state moved to 1 above although nothing was sent.
    EXPECT_EQ(Err(Request(0x02830078, 2, 0, Words({1, 1, 2}))), 0u);
    PublishHere([](CParameter& p) { p.setStateRxState(2); });
    // The change from 2 back to 1 is not in the matrix, so one message is expected for the two
    // calls. Its data words are the old state 1 and the new state 2.
    PublishHere([](CParameter& p) { p.setStateRxState(1); });
    const auto got = Collect();
    ASSERT_EQ(got.size(), 1u);
    const Got& n = got[0];
    EXPECT_EQ(n.h.w[kHdObject], 0x0283007Au);
    EXPECT_EQ(n.h.w[kHdService], 6u);
    EXPECT_EQ(n.h.w[kHdSrcCpt], kObj);
    EXPECT_EQ(n.h.w[kHdEnd], 0xFFFFFFFFu);
    EXPECT_EQ(Word(n.data, 0), 1u);
    EXPECT_EQ(Word(n.data, 1), 2u);
    // Switched off by the unset component.
    EXPECT_EQ(Err(Request(0x02830079, 2, 0, Words({kNaLocal, 0xFFFFFFF1}))), 0u);
    // This is the listed change 1 to 2 again, so the silence comes from the unset component and
    // not from the matrix.
    PublishHere([](CParameter& p) { p.setStateRxState(2); });
    EXPECT_TRUE(Collect().empty());
  });
}

TEST_F(FrontTest, AlarmsOnChangeAndAgainOnANewAddress) {
  AsPeer([&] {
    EXPECT_EQ(Err(Request(0x028300CE, 2, 0, Words({kNaLocal, m_ulPeer}))), 0u);
    // The new address gets every alarm state and the replay state once.
    auto got = Collect();
    // Six alarm objects and, last, the replay state 0x028300F2; 0x02830075 is the voltage alarm
    // used below. The loop looks each one up by object, so the test does not fix their order.
    const uint32_t objs[] = {0x02830075, 0x02830076, 0x02830077, 0x02830074, 0x028300E6, 0x028300F9, 0x028300F2};
    ASSERT_EQ(got.size(), 7u);
    for (const uint32_t o : objs) EXPECT_EQ(Of(got, o).size(), 1u) << std::hex << o;
    // Invocation ids run on from message to message: the seventh is the first plus 6.
    EXPECT_EQ(got[0].h.w[kHdInvoke] + 6, got[6].h.w[kHdInvoke]);
    PublishHere([](CParameter& p) { p.setStateVoltage(3); });
    // The same value a second time is no change, so the two calls give a single message.
    PublishHere([](CParameter& p) { p.setStateVoltage(3); });
    got = Collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.w[kHdObject], 0x02830075u);
    EXPECT_EQ(Word(got[0].data, 0), 3u);
    // The replay state goes out on every call.
    PublishHere([](CParameter& p) { p.setReplayState(1); });
    EXPECT_EQ(Of(Collect(), 0x028300F2).size(), 1u);
    // Setting the address again re-sends.
    EXPECT_EQ(Err(Request(0x028300CE, 2, 0, Words({kNaLocal, m_ulPeer}))), 0u);
    // The repeated message carries the stored voltage 3, with no new setStateVoltage call in
    // between.
    EXPECT_EQ(Word(Of(Collect(), 0x02830075).at(0).data, 0), 3u);
    // The unset network address suppresses alarms and replay state.
    EXPECT_EQ(Err(Request(0x028300CE, 2, 0, Words({0xFFFFFF00, m_ulPeer}))), 0u);
    // Both calls would send something at a valid address: 4 differs from the last voltage 3, and
    // the replay state goes out even when unchanged. Silence therefore shows that the network
    // address alone stops them.
    PublishHere([](CParameter& p) {
      p.setStateVoltage(4);
      p.setReplayState(0);
    });
    EXPECT_TRUE(Collect().empty());
  });
}

TEST_F(FrontTest, AFailedAlarmIsSentWithTheNextChange) {
  constexpr uint32_t kLate = 0x7777;
  // A local component that nobody has taken yet: the voltage alarm cannot be delivered.
  AsPeer([&] { EXPECT_EQ(Err(Request(0x028300CE, 2, 0, Words({kNaLocal, kLate}))), 0u); });
  // The send for this change fails because kLate is not registered, so 5 must not be remembered as
  // already reported.
  Publish([](CParameter& p) { p.setStateVoltage(5); });
  // Once the component is there, the same voltage still counts as a change.
  InClient([&] {
    exKOS_RegisterTask(kLate, os::current_process());
    // If the failed attempt had counted as sent, this equal value would be dropped as no change
    // and Next would time out.
    PublishHere([](CParameter& p) { p.setStateVoltage(5); });
    Got g;
    ASSERT_TRUE(korvotest::Next(kLate, g, 200000));
    EXPECT_EQ(g.h.w[kHdObject], 0x02830075u);
    EXPECT_EQ(Word(g.data, 0), 5u);
    // The alarm is delivered once; a second copy would turn up within this further wait.
    EXPECT_FALSE(korvotest::Next(kLate, g, 100000));
  }, "late");
}

TEST_F(FrontTest, ReceiveStateOverloadIsThrottled) {
  AsPeer([&] {
    EXPECT_EQ(Err(Request(0x02830079, 2, 0, Words({kNaLocal, 0x7778}))), 0u);
    // Two pairs, 0 to 1 and 1 to 0, so that each toggle in the loop below is a change to report.
    EXPECT_EQ(Err(Request(0x02830078, 2, 0, Words({2, 0, 1, 1, 0}))), 0u);
  });
  // Nobody releases: 20 notifications wait at a component without a reader (a process that
  // registered it and never reads).
  const os::Pid sink = sim::Spawn([] {
    exKOS_RegisterTask(0x7778, os::current_process());
    os::delay(1000000);
  }, 10, "sink");
  (void)sink;
  InClient([&] {
    os::delay(1500);   // past the first second of the throttles
    // i = 0 sets state 1, i = 1 sets state 0, and so on. Thirty changes exceed the 20 messages
    // that can wait, so several of them meet the overload within a short time.
    for (int i = 0; i < 30; ++i) PublishHere([&](CParameter& p) { p.setStateRxState(int16_t((i + 1) % 2)); });
  });
  const auto log = FaultLog();
  int overloads = 0;
  // The comparison adds 1 for each matching entry. Component and code are both tested, so other
  // faults in the log do not disturb the count.
  for (const auto& f : log) overloads += f.cpt == kObj && f.code == 0x0283503F;
  EXPECT_EQ(overloads, 1);
}

TEST_F(FrontTest, MITraceMessage) {
  AsPeer([&] {
    EXPECT_EQ(Err(Request(0x0283008A, 2, 0, Words({kNaLocal, m_ulPeer}))), 0u);
    CMITraces* pSig = CMITraces::Create(false);
    ASSERT_NE(pSig, nullptr);
    pSig->m_MTrace.SetSensorFunction(SENSFUNC_TYPE(0, 0x401));
    pSig->m_MTrace.SpecifyElement(6, 100);
    // Each row is written in two halves, channel and frequency to m_ITrace, level and a second
    // value to m_MTrace. Both must get the same number of rows, since the message joins them row
    // by row.
    for (int r = 0; r < 3; ++r) {
      pSig->m_ITrace.WriteUINT16(uint16_t(10 + r));
      pSig->m_ITrace.WriteUINT32(uint32_t(100000000 + r));
      pSig->m_MTrace.WriteINT16(int16_t(-5 - r));
      pSig->m_MTrace.WriteINT32(120000);
    }
    m_pFront->sendMITraces(pSig);
    const auto got = Collect();
    ASSERT_EQ(got.size(), 1u);
    const Got& m = got[0];
    EXPECT_EQ(m.h.w[kHdObject], 0x02830096u);
    // 104 bytes are 26 words: 11 words of head plus 3 rows of 5 words. Word 1 of the head repeats
    // the 26, and word 6 holds the 3 rows.
    ASSERT_EQ(m.data.size(), 104u);
    const uint32_t head[8] = {0xFB746572, 26, m.h.w[kHdInvoke], 0x4401, 5, 0, 3, 2};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Word(m.data, i), head[i]) << i;
    EXPECT_EQ(Word(m.data, 11), 100000000u);
    EXPECT_EQ(Word(m.data, 13), 10u);
    // The 16-bit level is widened to a whole word with its sign, so -5 arrives as 0xFFFFFFFB.
    EXPECT_EQ(Word(m.data, 14), static_cast<uint32_t>(-5));
    EXPECT_EQ(Word(m.data, 15), 120000u);
    // Row r starts at word 11 + 5 * r, so the third row starts at word 21 with frequency 100000000
    // + 2.
    EXPECT_EQ(Word(m.data, 11 + 2 * 5), 100000002u);
    // A pair without rows still goes out; a function above 0x400 adds no word.
    CMITraces* pEmpty = CMITraces::Create(false);
    pEmpty->m_MTrace.SetSensorFunction(SENSFUNC_TYPE(0, 0x10001));
    m_pFront->sendMITraces(pEmpty);
    const auto empty = Collect();
    ASSERT_EQ(empty.size(), 1u);
    // With no rows just the 11 head words remain, 44 bytes.
    EXPECT_EQ(empty[0].data.size(), 44u);
    EXPECT_EQ(Word(empty[0].data, 6), 0u);
    EXPECT_EQ(Word(empty[0].data, 7), 1u);
    EXPECT_EQ(Word(empty[0].data, 2), head[2] + 1);
  });
  // sendMITraces takes over the buffer it is given. Had the two pairs created above not gone back
  // to the pool, two fewer would be free here.
  EXPECT_EQ(CMITraces::Available(), CMITraces::kPoolSize - 1);   // the session's own buffer
}

TEST_F(FrontTest, IFPanoramaTraceMessage) {
  AsPeer([&] {
    EXPECT_EQ(Err(Request(0x028300DA, 2, 0, Words({kNaLocal, m_ulPeer}))), 0u);
    CIFPanTraceSignal* pSig = CIFPanTraceSignal::Create(false);
    ASSERT_NE(pSig, nullptr);
    pSig->m_IFPanTrace.m_ullCenterFrequency = 98500000;
    pSig->m_IFPanTrace.m_ulSpan = 256000;
    pSig->m_IFPanTrace.m_usMode = 1;
    // The values are in tenths: -300 arrives as -30.0 and 125 as 12.5.
    for (int16_t v : {-300, 125, 0}) pSig->m_IFPanTrace.WriteINT16(v);
    m_pFront->sendIFPanTrace(pSig);
    auto got = Collect();
    ASSERT_EQ(got.size(), 1u);
    const Got& m = got[0];
    EXPECT_EQ(m.h.w[kHdObject], 0x028300DBu);
    // 76 bytes are 19 words: 16 words of head and one float for each of the 3 values.
    ASSERT_EQ(m.data.size(), 76u);
    EXPECT_EQ(Word(m.data, 1), 19u);
    EXPECT_EQ(Word(m.data, 3), 19u);
    EXPECT_EQ(Word(m.data, 4), 10u);
    EXPECT_EQ(Word(m.data, 8), 98500000u);
    EXPECT_EQ(Word(m.data, 10), 256000u);
    EXPECT_EQ(Word(m.data, 11), 3u);
    // The word is 321 plus the mode: 322 for mode 1 here, 321 for mode 0 below.
    EXPECT_EQ(Word(m.data, 12), 322u);
    EXPECT_EQ(Float(m.data, 13), -107.0f);
    // Index of the last value, one less than the count in word 11. For the empty trace below, 0 -
    // 1 wraps to 0xFFFFFFFF.
    EXPECT_EQ(Word(m.data, 15), 2u);
    EXPECT_EQ(Float(m.data, 16), -30.0f);
    EXPECT_EQ(Float(m.data, 17), 12.5f);
    m_pFront->sendIFPanTrace(CIFPanTraceSignal::Create(false));
    got = Collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.size(), 64u);
    EXPECT_EQ(Word(got[0].data, 11), 0u);
    EXPECT_EQ(Word(got[0].data, 15), 0xFFFFFFFFu);
    EXPECT_EQ(Word(got[0].data, 12), 320u + 1);   // mode 0
  });
}

// Measured rows of the container's relays become one M/I trace at the report address.
TEST_F(FrontTest, ScanRowsReachTheScanAddress) {
  AsPeer([&] {
    EXPECT_EQ(Err(Request(0x0283008A, 2, 0, Words({kNaLocal, m_ulPeer}))), 0u);
    EXPECT_EQ(Err(Request(0x02830067, 2, 0, Words({0x1}))), 0u);
    EXPECT_EQ(Err(Request(0x028300AB, 2, 0, Words({0}))), 0u);
    InRoot([&] {
      for (int r = 0; r < 4; ++r) {
        m_pDc->setTraceLevel(int16_t(100 + r), false, &m_Rx);
        m_pDc->traceRowDone(false, &m_Rx);
        m_pDc->setTraceChannelFreq(int16_t(r), uint32_t(90000000 + 25000 * r), false, &m_Rx);
      }
      // Rows are held in a cache, so the flush is needed for all four to be on their way before
      // the peer collects.
      m_pDc->flushTraceCache(&m_Rx);
    });
    const auto got = Of(Collect(300000), 0x02830096);
    uint32_t rows = 0;
    // Word 6 is the row count of a message. Summing it lets the test pass however the four rows
    // are divided among messages.
    for (const Got& g : got) rows += Word(g.data, 6);
    EXPECT_EQ(rows, 4u);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Word(got[0].data, 7), 1u);
    EXPECT_EQ(Word(got[0].data, 11), 90000000u);
    EXPECT_EQ(Word(got[0].data, 14), 100u);
  });
}
