// Objects of several values, records, lists, texts and the objects that commit at once.
#include "Korvo/Remote/frontfixture.h"

using namespace fronttest;

namespace {
// Bytes at the end that do not fill a word are dropped: 10 bytes give two words. Where that
// matters, a test checks the size of the data as well.
std::vector<uint32_t> AllWords(const Got& g) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i + 4 <= g.data.size(); i += 4) v.push_back(Word(g.data, i / 4));
  return v;
}
// Takes a list built at run time, so that a test can change or remove a word of a valid message
// and send it again.
std::vector<uint8_t> Words(const std::vector<uint32_t>& ws) {
  std::vector<uint8_t> v(ws.size() * 4);
  for (size_t i = 0; i < ws.size(); ++i) KOS_Put32(&v[4 * i], ws[i]);
  return v;
}
}  // namespace

TEST_F(FrontTest, ReceiverParametersAllOrNothing) {
  // Word 5 is -10 as a signed number; the comparison below expects its bit pattern back unchanged.
  const std::vector<uint32_t> good = {1, 145000000, 1, 15000, 1, 0xFFFFFFF6, 1, 1, 20, 1, 1, 40, 2, 55};
  EXPECT_EQ(Err(Ask(0x02830012, 2, 0, Words(good))), 0u);
  EXPECT_EQ(AllWords(Ask(0x02830012, 0, 0)), good);
  // An out-of-range bandwidth refuses the whole message: not even the values before it apply.
  std::vector<uint32_t> bad = {0, 99000000, 2, 20000000, 0, 10, 0, 0, 0, 0, 0, 50, 0, 20};
  EXPECT_EQ(Err(Ask(0x02830012, 2, 0, Words(bad))), kTooHigh);
  // Word 3 alone changes, from above its range to below it, so the other code can only come from
  // that word.
  bad[3] = 100;
  EXPECT_EQ(Err(Ask(0x02830012, 2, 0, Words(bad))), kTooLow);
  EXPECT_EQ(AllWords(Ask(0x02830012, 0, 0)), good);
  // Thirteen words are too few.
  bad.pop_back();
  EXPECT_EQ(Err(Ask(0x02830012, 2, 0, Words(bad))), kShort);
  // Asks the container itself: the 99000000 that stood ahead of the bad word in each refused
  // message never arrived there.
  EXPECT_EQ(Live([](CDataContainer& d) { return d.getFrequency(); }), 145000000u);
}

TEST_F(FrontTest, FrequencyRangesAndLan) {
  EXPECT_EQ(Err(Ask(0x02830024, 2, 0, Words({30000000, 40000000, 25000}))), 0u);
  EXPECT_EQ(AllWords(Ask(0x02830024, 0, 0)), (std::vector<uint32_t>{30000000, 40000000, 25000}));
  EXPECT_EQ(Err(Ask(0x02830035, 2, 0, Words({90000000, 95000000, 12500}))), 0u);
  EXPECT_EQ(AllWords(Ask(0x02830035, 0, 0)), (std::vector<uint32_t>{90000000, 95000000, 12500}));
  EXPECT_EQ(Err(Ask(0x02830024, 2, 0, Words({30000000, 40000000}))), kShort);
  // LAN settings (simulated): gateway, address, port, mask.
  EXPECT_EQ(Err(Ask(0x02830099, 2, 0, Words({0xC0A80101, 0xC0A8010A, 5025, 0xFFFFFF00}))), 0u);
  EXPECT_EQ(AllWords(Ask(0x02830099, 0, 0)), (std::vector<uint32_t>{0xC0A80101, 0xC0A8010A, 5025, 0xFFFFFF00}));
  EXPECT_EQ(Err(Ask(0x02830099, 2, 0, Words({0xC0A80101, 0x0A000001, 4000, 0xFFFF0000}))), kTooLow);
  // The refused message carried another address in word 1. Reading the old one back shows that the
  // values of one message are applied together or not at all.
  EXPECT_EQ(Word(Ask(0x02830099, 0, 0).data, 1), 0xC0A8010Au);
}

TEST_F(FrontTest, MemoryChannels) {
  // Word 0 is the channel number. The get below sends it as its only data word and receives the
  // same twelve words.
  const std::vector<uint32_t> rec = {7, 1, 0, 145500000, 1, 15000, 1, 20, 3, 0, 1, 10};
  EXPECT_EQ(Err(Ask(0x02830014, 2, 0, Words(rec))), 0u);
  const auto stored = Live([](CDataContainer& d) {
    CError e;
    return d.getChannel(7, &e);
  });
  EXPECT_EQ(stored.GetStatus(), 2);
  EXPECT_FALSE(stored.IsEmpty());
  EXPECT_TRUE(stored.IsStatusValid());
  const Got g = Ask(0x02830014, 0, 0, Words({7}));
  EXPECT_EQ(Err(g), 0u);
  EXPECT_EQ(AllWords(g), rec);
  // Channel 10000 does not exist: the reply keeps its size, zeros behind word 0.
  const Got none = Ask(0x02830014, 0, 0, Words({10000}));
  EXPECT_EQ(Err(none), kRange);
  ASSERT_EQ(none.data.size(), 48u);
  EXPECT_EQ(Word(none.data, 0), 10000u);
  for (size_t i = 1; i < 12; ++i) EXPECT_EQ(Word(none.data, i), 0u);
  std::vector<uint32_t> r2 = rec;
  r2[0] = 10000;
  // A set names the missing channel with a different code than the get above: kTooHigh here,
  // kRange there.
  EXPECT_EQ(Err(Ask(0x02830014, 2, 0, Words(r2))), kTooHigh);
  EXPECT_EQ(Err(Ask(0x02830014, 2, 0, Words({7, 1, 0}))), kShort);
}

// Every get that needs an index word is refused without one, like a short set, with no data words
// a client could take for values; with the index it answers.
TEST_F(FrontTest, IndexedGetsWithoutTheirIndexAreRefused) {
  for (uint32_t row : {0x14u, 0x44u, 0x45u, 0x54u, 0x55u, 0x58u, 0x6Cu, 0x6Eu, 0xF0u}) {
    const Got bare = Ask(0x02830000 + row, 0, 0);
    EXPECT_EQ(Err(bare), kShort) << std::hex << row;
    EXPECT_TRUE(bare.data.empty()) << std::hex << row;
    const Got indexed = Ask(0x02830000 + row, 0, 0, Words({0}));
    // Index 0 need not be valid for each of these objects. It is enough that the refusal is no
    // longer the one for missing data and that the reply has its data words.
    EXPECT_NE(Err(indexed), kShort) << std::hex << row;
    EXPECT_FALSE(indexed.data.empty()) << std::hex << row;
  }
}

TEST_F(FrontTest, SpecialStatesAndOnFlags) {
  EXPECT_EQ(Err(Ask(0x0283001D, 2, 0, Words({5, 1}))), 0u);
  // With the state word at 1 the value reads as 0, although 5 was sent; with the state at 0 the 5
  // comes back.
  EXPECT_EQ(AllWords(Ask(0x0283001D, 0, 0)), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(Err(Ask(0x0283001D, 2, 0, Words({5, 0}))), 0u);
  EXPECT_EQ(AllWords(Ask(0x0283001D, 0, 0)), (std::vector<uint32_t>{5, 0}));
  EXPECT_EQ(Err(Ask(0x02830032, 2, 0, Words({9, 1}))), 0u);
  // Word 0 is not returned as sent here: 9 comes back as 1.
  EXPECT_EQ(AllWords(Ask(0x02830032, 0, 0)), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(Err(Ask(0x02830005, 2, 0, Words({20, 1}))), 0u);
  // Unlike 0x0283001D, this object and the next keep their value beside a flag of 1.
  EXPECT_EQ(AllWords(Ask(0x02830005, 0, 0)), (std::vector<uint32_t>{20, 1}));
  EXPECT_EQ(Err(Ask(0x02830066, 2, 0, Words({1000, 1}))), 0u);
  EXPECT_EQ(AllWords(Ask(0x02830066, 0, 0)), (std::vector<uint32_t>{1000, 1}));
  EXPECT_EQ(Err(Ask(0x0283001D, 2, 0, Words({5}))), kShort);
  EXPECT_EQ(Err(Ask(0x0283001D, 0, 1)), kWrongGroup);
}

TEST_F(FrontTest, SuppressionLists) {
  // A set sends the number of entries and then the entries, and may be shorter than the full list.
  EXPECT_EQ(Err(Ask(0x0283002F, 2, 0, Words({3, 100000000, 200000000, 300000000}))), 0u);
  EXPECT_EQ(Err(Ask(0x02830030, 2, 0, Words({3, 110000000, 210000000, 310000000}))), 0u);
  EXPECT_EQ(Live([](CDataContainer& d) {
              CError e;
              return d.getFScanSuppFreqStart(2, &e);
            }),
            300000000u);
  const Got g = Ask(0x0283002F, 0, 0);
  // A get returns the full list whatever was set: a count of 100 and 100 entries make 101 words,
  // or 404 bytes. Unused entries read 0, so word 0 does not tell how many were set.
  ASSERT_EQ(g.data.size(), 404u);
  EXPECT_EQ(Word(g.data, 0), 100u);
  EXPECT_EQ(Word(g.data, 1), 100000000u);
  EXPECT_EQ(Word(g.data, 3), 300000000u);
  EXPECT_EQ(Word(g.data, 4), 0u);
  // Fewer words than the count needs, or a count that would wrap: refused, list unchanged.
  EXPECT_EQ(Err(Ask(0x0283002F, 2, 0, Words({3, 1, 2}))), kSuppShort);
  // In 32 bits 0x40000001 * 4 wraps to 4, exactly the size of the one entry sent. A length check
  // done in 32 bits would accept this message and then read far beyond it.
  EXPECT_EQ(Err(Ask(0x0283002F, 2, 0, Words({0x40000001, 1}))), kSuppShort);
  EXPECT_EQ(Err(Ask(0x0283002F, 2, 0, {})), kSuppShort);
  EXPECT_EQ(Word(Ask(0x02830030, 0, 0).data, 2), 210000000u);
  // 101 entries: the 101st is refused and nothing is applied.
  std::vector<uint32_t> many(102, 5000000);
  many[0] = 101;
  EXPECT_EQ(Err(Ask(0x02830030, 2, 0, Words(many))), kTooHigh);
  EXPECT_EQ(Word(Ask(0x02830030, 0, 0).data, 1), 110000000u);
}

TEST_F(FrontTest, TransitionMatrix) {
  // Two words follow for each item counted in word 0, so a count of 2 needs five words in all. The
  // reply grows and shrinks with the count, unlike the suppression lists: an empty matrix is the
  // single word 0.
  EXPECT_EQ(Err(Ask(0x02830078, 2, 0, Words({2, 1, 2, 2, 1}))), 0u);
  EXPECT_EQ(AllWords(Ask(0x02830078, 0, 0)), (std::vector<uint32_t>{2, 1, 2, 2, 1}));
  EXPECT_EQ(Err(Ask(0x02830078, 2, 0, Words({1, 0, 5}))), kRange);
  // Announces two items but brings the words of one.
  EXPECT_EQ(Err(Ask(0x02830078, 2, 0, Words({2, 0, 1}))), kShort);
  EXPECT_EQ(AllWords(Ask(0x02830078, 0, 0)), (std::vector<uint32_t>{2, 1, 2, 2, 1}));
  EXPECT_EQ(Err(Ask(0x02830078, 2, 0, Words({0}))), 0u);
  EXPECT_EQ(AllWords(Ask(0x02830078, 0, 0)), (std::vector<uint32_t>{0}));
}

TEST_F(FrontTest, MarkersReplaceValuesNotOnDisplay) {
  // A display state of 2 lets the stored value through. The level has state 1 and instance 0 of
  // the deviation has none set, so both answer with a marker, and the marker differs from object
  // to object.
  Publish([](CParameter& p) {
    p.setLevel(455);
    p.setLevelValDisplay(1);
    p.setTuning(-1200);
    p.setTuningValDisplay(2);
    p.setConfFreqDev(75000, 1);
    p.setConfFreqDevDisplay(2, 1);
  });
  EXPECT_EQ(Word(Ask(0x0283006A, 0, 0).data, 0), 1999u);
  EXPECT_EQ(Word(Ask(0x02830068, 0, 0).data, 0), static_cast<uint32_t>(-1200));
  EXPECT_EQ(AllWords(Ask(0x0283006E, 0, 0, Words({1}))), (std::vector<uint32_t>{1, 75000}));
  EXPECT_EQ(AllWords(Ask(0x0283006E, 0, 0, Words({0}))), (std::vector<uint32_t>{0, 0x7FFFFFFE}));
  EXPECT_EQ(Err(Ask(0x0283006E, 0, 0, Words({3}))), kRange);
  // Only the display state changes, and the 455 stored at the start appears: the marker is put in
  // when the value is read and does not overwrite it.
  Publish([](CParameter& p) { p.setLevelValDisplay(2); });
  EXPECT_EQ(Word(Ask(0x0283006A, 0, 0).data, 0), 455u);
}

TEST_F(FrontTest, ModuleTextsAndRds) {
  Publish([](CParameter& p) {
    p.setModuleText("IF module", 2);
    p.setConfSwVersion("V01.93 2026-03-14 build:00000", 1);
    p.setSerialNumber("100.123/45");
    p.setModuleStatus(1, 2);
    p.setRDSProgramname("RADIO 1");
    p.setRDSRadiotext("Hello there");
    p.setRDSData(kzt::CParLong(4660, 0), 0);
    p.setRDSStatistics(77, 31);
  });
  // The low half of the index word selects the module, here 2, while the reply repeats the whole
  // word.
  Got g = Ask(0x02830044, 0, 0, Words({0x00050002}));
  EXPECT_EQ(Word(g.data, 0), 0x00050002u);
  EXPECT_EQ(Unpack(g.data, 4, 20), "IF module");
  g = Ask(0x02830045, 0, 0, Words({1}));
  // The index word and a text field of 320 bytes, which keeps its size however short the text is.
  ASSERT_EQ(g.data.size(), 324u);
  EXPECT_EQ(Unpack(g.data, 4, 320), "V01.93 2026-03-14 build:00000");
  EXPECT_EQ(Unpack(Ask(0x02830049, 0, 0).data, 0, 320), "100.123/45");
  EXPECT_EQ(AllWords(Ask(0x02830054, 0, 0, Words({2}))), (std::vector<uint32_t>{2, 1}));
  g = Ask(0x02830044, 0, 0, Words({9}));
  EXPECT_EQ(Err(g), kRange);
  // A refused index still gets a reply of the usual layout, with an empty text behind the index
  // word.
  EXPECT_EQ(Unpack(g.data, 4, 20), "");
  EXPECT_EQ(Err(Ask(0x028300F0, 0, 0, Words({5}))), kRange);
  g = Ask(0x02830058, 0, 0, Words({7}));
  ASSERT_EQ(g.data.size(), 1468u);
  EXPECT_EQ(Err(g), kRange);
  EXPECT_EQ(Word(g.data, 6), 0u);
  EXPECT_EQ(Unpack(Ask(0x028300ED, 0, 0).data, 0, 12), "RADIO 1");
  EXPECT_EQ(Unpack(Ask(0x028300EE, 0, 0).data, 0, 68), "Hello there");
  const auto rds = AllWords(Ask(0x028300EC, 0, 0));
  // A count of 6 and then two words for each instance, the state before the value. The setter
  // above takes them the other way round, value first.
  ASSERT_EQ(rds.size(), 13u);
  EXPECT_EQ(rds[0], 6u);
  EXPECT_EQ(rds[1], 0u);
  EXPECT_EQ(rds[2], 4660u);
  EXPECT_EQ(rds[3], 1u);   // instance 1 still special
  const auto stats = AllWords(Ask(0x028300EF, 0, 0));
  ASSERT_EQ(stats.size(), 33u);
  EXPECT_EQ(stats[0], 32u);
  // Index 31 lands in word 32 because the count takes word 0.
  EXPECT_EQ(stats[32], 77u);
}

TEST_F(FrontTest, ReportAddressesAndTraceSettings) {
  EXPECT_EQ(Err(Ask(0x028300DA, 2, 0, Words({kNaLocal, 0x300}))), 0u);
  EXPECT_EQ(AllWords(Ask(0x028300DA, 0, 0)), (std::vector<uint32_t>{kNaLocal, 0x300}));
  EXPECT_EQ(Err(Ask(0x028300AB, 2, 0, Words({1}))), 0u);
  EXPECT_EQ(Word(Ask(0x028300AB, 0, 0).data, 0), 1u);
  // The setting must also reach the front object's own trace control, not just the value that a
  // get returns.
  EXPECT_EQ(m_pFront->getITraceControl(), 1);
  EXPECT_EQ(Err(Ask(0x02830067, 2, 0, Words({0x401}))), 0u);
  EXPECT_EQ(Word(Ask(0x02830067, 0, 0).data, 0), 0x401u);
}

TEST_F(FrontTest, CalculatedValuesCommitFirst) {
  // Drops what was recorded before, so that the counts below belong to this test's requests alone.
  m_Rx.Clear();
  const Got g = Ask(0x02830064, 0, 0);
  EXPECT_EQ(Err(g), 0u);
  EXPECT_EQ(g.data.size(), 4u);
  EXPECT_EQ(m_Rx.Count(kzid::CalcAntIf2GainVal), 1);
  // The datagroup is looked at after the calculation ran.
  EXPECT_EQ(Err(Ask(0x028300D4, 0, 1)), kWrongGroup);
  // The count rises even though the request was refused: a get with the wrong datagroup still
  // costs a calculation.
  EXPECT_EQ(m_Rx.Count(kzid::CalcAntIf2GainVal), 2);
}

TEST_F(FrontTest, ShortTestAnswersWithTheDeliveredResult) {
  const Got g = Ask(0x02830055, 0, 0, Words({1}));
  EXPECT_EQ(Err(g), 0u);
  // The recording receiver runs no test: no result arrived.
  EXPECT_EQ(AllWords(g), (std::vector<uint32_t>{1, 0xFFFFFFFF}));
  EXPECT_EQ(Err(Ask(0x02830055, 0, 0, Words({2}))), kTooHigh);
}

TEST_F(FrontTest, LongTestConfirmsAtOnceThenNotifies) {
  AsPeer([&] {
    korvotest::Send(m_ulPeer, kNaLocal, kObj, 0x02830056, 2, 0, Words({1}), 4242);
    const std::vector<Got> got = Collect();
    // Exactly two messages, in this order: the confirmation (service 9), then the notification
    // (service 6), which comes from the neighbouring object 0x02830057. Both carry the invoke
    // number 4242 of the request, by which a client can match them.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].h.w[kHdService], 9u);
    EXPECT_EQ(got[0].h.w[kHdGroup], 0u);
    EXPECT_EQ(got[0].h.w[kHdInvoke], 4242u);
    EXPECT_EQ(got[1].h.w[kHdObject], 0x02830057u);
    EXPECT_EQ(got[1].h.w[kHdService], 6u);
    EXPECT_EQ(got[1].h.w[kHdInvoke], 4242u);
    ASSERT_EQ(got[1].data.size(), 4u);
    // Datagroup 1: no confirmation and no answer at all.
    korvotest::Send(m_ulPeer, kNaLocal, kObj, 0x02830056, 2, 1, Words({1}), 4243);
    EXPECT_TRUE(Collect().empty());
  });
  // With no reply to look at, the fault log is where the refusal of the wrong datagroup can be
  // seen.
  EXPECT_TRUE(korvotest::Logged(FaultLog(), kObj, kWrongGroup));
}
