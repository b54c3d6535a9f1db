// The transport test source and counter in virtual time: a run with pattern and sequence counted
// and reported, sequence errors and faulty packets, and failures that end a run but not a task.
#include "../korvofixture.h"
#include "Korvo/BasicServices/mvtest.h"

namespace {

using namespace korvotest;

class TestTasks : public KorvoSim {
 protected:
  void SetUp() override {
    KorvoSim::SetUp();
    ASSERT_TRUE(sim::RunInProcess([] { voidStartSourceCounter(); }));
  }
};

bool HasText(const std::vector<Fault>& log, uint32_t cpt, const std::string& part) {
  for (const Fault& f : log)
    if (f.cpt == cpt && f.text.find(part) != std::string::npos) return true;
  return false;
}

// The counter's reports to the peer until the final one.
std::vector<Got> Reports(int32_t us = 2'000'000) {
  std::vector<Got> out;
  Got g;
  while (Next(kPeer, g, us)) {
    if (g.h.w[kHdObject] != kMvReport) continue;
    out.push_back(g);
    if (g.h.w[kHdEnd] & 0x80000000u) break;
  }
  return out;
}

TEST_F(TestTasks, RunWithPatternAndSequenceIsCountedAndReported) {
  AsPeer([&] {
    Send(kPeer, kNaLocal, kCptCounter, kMvReport, kSvcNotify, 0, Words({kNaLocal, kPeer}));
    // start form 2 to the counter: 64 bytes, pattern, sequence, interval 100, no pause
    Send(kPeer, kNaLocal, kCptSource, 2, kSvcNotify, 0, Words({kNaLocal, kCptCounter, 64, 1, 1, 100, 0xFFFFFFFF}));
    Got g;
    int intervals = 0;
    while (intervals < 2 && Next(kPeer, g)) {
      if (g.h.w[kHdObject] != kMvReport) continue;
      ASSERT_EQ(g.data.size(), 24u);
      EXPECT_EQ(g.h.w[kHdEnd], uint32_t(intervals)) << "report number";
      EXPECT_EQ(Word(g.data, 0), 100u);
      EXPECT_EQ(Word(g.data, 1), 100u * (44 + 64));
      EXPECT_EQ(Word(g.data, 2), 0u);
      EXPECT_EQ(Word(g.data, 3), 0u);
      ++intervals;
    }
    ASSERT_EQ(intervals, 2);
    Send(kPeer, kNaLocal, kCptSource, 1, kSvcNotify, 0);
    std::vector<Got> rest = Reports();
    ASSERT_FALSE(rest.empty());
    const Got& fin = rest.back();
    EXPECT_TRUE(fin.h.w[kHdEnd] & 0x80000000u);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(HasText(log, kCptCounter, "First Packet received from 0xFFFFFF10:0x0000003C"));
    EXPECT_TRUE(HasText(log, kCptCounter, "100 Packets, rate "));
    EXPECT_TRUE(HasText(log, kCptCounter, "Packets, altogether "));
    EXPECT_FALSE(Logged(log, kCptCounter, kMvSequence));
    EXPECT_FALSE(Logged(log, kCptCounter, kMvFaulty));
  });
}

// Messages straight to the counter: a jump of 10 is 10 missing, a jump of 11 or a repeat is a
// sequence error, a broken pattern a faulty packet; the final message reports the run.
TEST_F(TestTasks, SequenceErrorsAndFaultyPackets) {
  AsPeer([&] {
    Send(kPeer, kNaLocal, kCptCounter, kMvReport, kSvcNotify, 0, Words({kNaLocal, kPeer}));
    const uint32_t obj = kMvTest + 0 + 4 + 8;
    uint32_t word = 0;
    auto msg = [&](uint32_t seq, bool broken = false) {
      std::vector<uint8_t> d(16);
      for (uint32_t i = 0; i < 4; ++i) KOS_Put32(&d[4 * i], MV_PatternWord(word++));
      if (broken) d[9] ^= 1;
      typKOS_MSG_MEM_REF ref{};
      ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, 16, 0, 0), 0u);
      std::memcpy(ref.data, d.data(), 16);
      Hdr h{{kNaLocal, kCptCounter, kNaLocal, kPeer, 0, 0, obj, 0, kSvcNotify, 0, seq}};
      ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, 0, 0, 0), 0u);
    };
    msg(0);
    msg(1);
    msg(13);          // jump of 11
    msg(13);          // repeat
    msg(14, true);    // broken pattern
    msg(25);          // jump of 10: ten missing
    Hdr fin{{kNaLocal, kCptCounter, kNaLocal, kPeer, 0, 0, obj, 0, kSvcNotify, 0, 26u | 0x80000000u}};
    typKOS_MSG_MEM_REF ref{};
    ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, 0, 0, 0), 0u);
    ASSERT_EQ(exKOS_SendMessageIntern(&ref, &fin, 0, 0, 0), 0u);
    std::vector<Got> reps = Reports();
    ASSERT_EQ(reps.size(), 1u);
    const Got& r = reps[0];
    EXPECT_EQ(Word(r.data, 0), 6u);
    EXPECT_EQ(Word(r.data, 1), 6u * (44 + 16));
    EXPECT_EQ(Word(r.data, 2), 2u) << "jump of 11 and the repeat";
    EXPECT_EQ(Word(r.data, 3), 1u + 10u) << "faulty plus missing";
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(HasText(log, kCptCounter, "Sequence error, expected: 2, received: 13"));
    EXPECT_TRUE(HasText(log, kCptCounter, "Faulty Packet 0x0000000E"));
    EXPECT_TRUE(HasText(log, kCptCounter, "6 Packets, altogether 0 kB"));
  });
}

// Without the sequence bit a message is counted without its bytes; the report shows microseconds.
TEST_F(TestTasks, UnfetchedMessagesReportElapsedTime) {
  AsPeer([&] {
    for (uint32_t i = 0; i < 100; ++i) {
      Send(kPeer, kNaLocal, kCptCounter, kMvTest, kSvcNotify, 0, Words({1, 2, 3}));
      os::delay(1);
    }
    os::delay(10);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(HasText(log, kCptCounter, "First Packet received"));
    EXPECT_FALSE(HasText(log, kCptCounter, "First Packet received from"));
    bool us = false;
    for (const Fault& f : log)
      us |= f.cpt == kCptCounter && f.text.find("100 Packets, ") != std::string::npos &&
            f.text.size() > 3 && f.text.substr(f.text.size() - 3) == " us";
    EXPECT_TRUE(us);
  });
}

// A failed reservation ends the run, not the source; a stop while idle and a start without a
// route are refused; the next run goes.
TEST_F(TestTasks, FailuresEndTheRunNotTheSource) {
  AsPeer([&] {
    Send(kPeer, kNaLocal, kCptSource, 0, kSvcNotify, 0, Words({kNaLocal, kPeer, kPeer, 70000, 0}));
    Send(kPeer, kNaLocal, kCptSource, 1, kSvcNotify, 0);
    os::delay(100);
    // start form 0 straight to the peer, then the stop at the first interval poll
    // (its pattern: the words of every message are 0, 1, 2, ...)
    Send(kPeer, kNaLocal, kCptSource, 0, kSvcNotify, 0, Words({kNaLocal, kPeer, kPeer, 12, 1}));
    Got g;
    ASSERT_TRUE(Next(kPeer, g));
    EXPECT_EQ(g.h.w[kHdObject], 0u);
    EXPECT_EQ(g.h.w[kHdSrcCpt], kCptSource);
    EXPECT_EQ(g.h.w[kHdEnd], 0xFFFFFFFFu);
    EXPECT_EQ(g.data, Words({0, 1, 2}));
    Send(kPeer, kNaLocal, kCptSource, 1, kSvcNotify, 0);
    uint32_t n = 1, other = 0;
    while (Next(kPeer, g, 500'000)) {
      if (g.h.w[kHdSrcCpt] != kCptSource) continue;
      EXPECT_EQ(g.h.w[kHdInvoke], n) << "message number";
      other += g.data != Words({0, 1, 2});
      ++n;
    }
    EXPECT_EQ(n, 10000u) << "stopped at the first poll";
    EXPECT_EQ(other, 0u) << "every message starts again at 0";
    // a start toward another node that no route reaches
    Send(kPeer, kNaLocal, kCptSource, 2, kSvcNotify, 0, Words({0x00010002, 5, 8, 0, 0, 10, 0}));
    os::delay(2500);
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(HasText(log, kCptSource, "Fehler beim Anfordern von Nachrichtenspeicher"));
    EXPECT_TRUE(HasText(log, kCptSource, "Ungueltige Nachricht erhalten."));
    EXPECT_TRUE(Logged(log, kCptSource, kMvNoRoute));
  });
}

// What is sent to the source while a run with a pause lasts is taken as it comes and refused, so
// that no sender (the session's reader) waits on its full queue; the stop still ends the run at
// the end of an interval.
TEST_F(TestTasks, RunTakesWhatItIsSentAsItComes) {
  AsPeer([&] {
    Send(kPeer, kNaLocal, kCptSource, 2, kSvcNotify, 0, Words({kNaLocal, kPeer, 16, 0, 1, 100, 1000}));
    Got g;
    ASSERT_TRUE(Next(kPeer, g));
    for (uint32_t i = 0; i < 300; ++i) Send(kPeer, kNaLocal, kCptSource, 0x1234, kSvcNotify, 0);
    os::delay(20);
    EXPECT_EQ(KOS_QueuedMessages(kCptSource), 0u) << "300 messages taken within 20 ms (one per interval: 30 s)";
    Send(kPeer, kNaLocal, kCptSource, 1, kSvcNotify, 0);
    bool ended = false;
    while (!ended && Next(kPeer, g, 2'000'000)) {
      if (g.h.w[kHdSrcCpt] != kCptSource || !(g.h.w[kHdEnd] & 0x80000000u)) continue;
      ended = true;
      EXPECT_EQ((g.h.w[kHdEnd] & 0x7FFFFFFFu) % 100, 0u) << "the run ends at an interval's end";
    }
    EXPECT_TRUE(ended) << "no final message after the stop";
    EXPECT_TRUE(Logged(ReadLog(), kCptSource, kMvInvalid));
  });
}

}  // namespace
