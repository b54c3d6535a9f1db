// The transport test tasks when the message layer fails them: a failed send ends the run or the
// route query, a failed wait is reported and waited out, a failed report send costs only that
// report; afterwards the source and the counter run and count as before.
#include <iterator>

#include "../korvofixture.h"
#include "Korvo/BasicServices/mvtest.h"

namespace {

using namespace korvotest;

constexpr uint32_t kNobody = 0x777;           // a component nobody registered
constexpr uint32_t kFinal = 0x80000000u;

class FailingTestTasks : public KorvoSim {
 protected:
  void SetUp() override {
    KorvoSim::SetUp();
    ASSERT_TRUE(sim::RunInProcess([] { voidStartSourceCounter(); }));
  }
};

// The faults `cpt` logged with exactly this text (after the "file line#" the record starts with;
// a full record of 79 characters holds the text's beginning).
std::vector<Fault> Faults(const std::vector<Fault>& log, uint32_t cpt, const std::string& text) {
  std::vector<Fault> out;
  for (const Fault& f : log) {
    std::string rest = f.text.substr(f.text.find('#') + 1);
    if (f.cpt == cpt && (rest == text || (f.text.size() >= 79 && text.starts_with(rest)))) out.push_back(f);
  }
  return out;
}

void ExpectFault(const std::vector<Fault>& log, uint32_t cpt, const std::string& text, uint32_t code,
                 uint32_t severity) {
  std::vector<Fault> f = Faults(log, cpt, text);
  ASSERT_FALSE(f.empty()) << text;
  EXPECT_EQ(f[0].code, code) << text;
  EXPECT_EQ(f[0].severity, severity) << text;
}

// The next counter report to the peer: interval reports or the final one.
bool NextReport(Got& g, bool final) {
  while (Next(kPeer, g))
    if (g.h.w[kHdObject] == kMvReport && bool(g.h.w[kHdEnd] & kFinal) == final) return true;
  return false;
}

// A run of the source into the counter, reported to the peer: one clean interval of 100, then the
// stop and the final report. Shows both tasks serving.
void RunIsCountedAndReported() {
  Send(kPeer, kNaLocal, kCptCounter, kMvReport, kSvcNotify, 0, Words({kNaLocal, kPeer}));
  Send(kPeer, kNaLocal, kCptSource, 2, kSvcNotify, 0, Words({kNaLocal, kCptCounter, 16, 1, 1, 100, 0xFFFFFFFF}));
  Got g;
  ASSERT_TRUE(NextReport(g, false));
  ASSERT_EQ(g.data.size(), 24u);
  EXPECT_EQ(Word(g.data, 0), 100u);
  EXPECT_EQ(Word(g.data, 2), 0u) << "sequence errors";
  EXPECT_EQ(Word(g.data, 3), 0u) << "faulty and missing";
  Send(kPeer, kNaLocal, kCptSource, 1, kSvcNotify, 0);
  EXPECT_TRUE(NextReport(g, true));
}

// A test message straight to the counter.
void ToCounter(uint32_t obj, uint32_t seq, uint32_t len = 16) {
  typKOS_MSG_MEM_REF ref{};
  ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, len, 0, 0), 0u);
  Hdr h{{kNaLocal, kCptCounter, kNaLocal, kPeer, 0, 0, obj, 0, kSvcNotify, 0, seq}};
  ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, 0, 0, 0), 0u);
}

// A send that finds no component: in a run (start form 0 handed to an unknown component) it ends
// the run; for the interface query after a routing table it ends the start; so does a routing
// query that finds the source's segment used up. The source goes on.
TEST_F(FailingTestTasks, FailedSendOrReservationEndsTheRunNotTheSource) {
  struct Case {
    const char* what;
    std::function<void()> start;
    const char* text;
    uint32_t code = kKosNoComponent;
  };
  const Case cases[] = {
      {"test message",
       [] { Send(kPeer, kNaLocal, kCptSource, 0, kSvcNotify, 0, Words({kNaLocal, kPeer, kNobody, 8, 1})); },
       "Fehler beim Versenden, Versenden abgebrochen."},
      {"interface query",
       [] {
         Send(kPeer, kNaLocal, kCptSource, 2, kSvcNotify, 0, Words({0x00010002, 5, 8, 0, 0, 10, 0}));
         os::delay(20);
         // the communication manager's table, whose only entry is a default route to an
         // interface that is not there
         Send(kCptComMan, kNaLocal, kCptSource, 0x02020007, 7, 0, Words({1, 0x00050006, kNobody, 0, 0}));
       },
       "Fehler beim Versenden, Versenden abgebrochen"},
      {"routing query without memory",
       [] {
         // every slot of the source's segment held, once the last run's messages are back
         os::delay(200);
         std::vector<typKOS_MSG_MEM_REF> held;
         for (typKOS_MSG_MEM_REF ref{}; exKOS_ReserveMessageMemory(&ref, 0, 1, 0) == 0;) held.push_back(ref);
         EXPECT_EQ(held.size(), 25u);
         Send(kPeer, kNaLocal, kCptSource, 2, kSvcNotify, 0, Words({0x00010002, 5, 8, 0, 0, 10, 0}));
         os::delay(5100);
         for (typKOS_MSG_MEM_REF& ref : held) exKOS_ReleaseMessageMemory(&ref);
       },
       "Fehler beim Anfordern von Nachrichtenspeicher, Versenden abgebrochen", kKosNoSlot},
  };
  AsPeer([&] {
    os::delay(10);   // the source's segment (the only one) made
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.start();
      os::delay(50);
      Got g;
      EXPECT_FALSE(Next(kPeer, g, 100'000)) << "nothing sent";
      ExpectFault(ReadLog(), kCptSource, c.text, c.code, 3);
      RunIsCountedAndReported();
    }
  });
}

// The message layer loses the tasks' components for a while (its table rebuilt without them):
// every wait fails. Each failure is reported and the task waits again; once registered again,
// both run as before.
TEST_F(FailingTestTasks, FailedWaitIsReportedAndWaitedOut) {
  AsPeer([&] {
    os::delay(10);   // both tasks up and waiting
    const uint32_t kept[] = {kCptComMan, kCptBiteMan, kCptDebugMan, kPeer};
    uint32_t pids[std::size(kept)];
    for (std::size_t i = 0; i < std::size(kept); ++i) ASSERT_NE(pids[i] = KOS_ComponentPid(kept[i]), 0u);
    const uint32_t source = KOS_ComponentPid(kCptSource), counter = KOS_ComponentPid(kCptCounter);
    // the source's segment is the only one; it is made anew with the table
    typKOS_MSG_MEM_REF probe{};
    ASSERT_EQ(exKOS_ReserveMessageMemory(&probe, 0, 2, 0), kKosBadSegment);
    ASSERT_EQ(exKOS_ReserveMessageMemory(&probe, 0, 1, 0), 0u);
    exKOS_ReleaseMessageMemory(&probe);
    KOS_ResetTables();
    for (std::size_t i = 0; i < std::size(kept); ++i) exKOS_RegisterTask(kept[i], pids[i]);
    ASSERT_EQ(exKOS_CreateMemorySegment(25), 1u);
    // wake both with a message they do not take, so that they wait again
    for (uint32_t pid : {source, counter}) {
      typKOS_MSG_MEM_REF ref{};
      ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, 0, 0, 0), 0u);
      *KOS_Header(ref.buffer) = Hdr{{kNaLocal, 0, kNaLocal, kPeer, 0, 0, 0x4711, 0, kSvcNotify, 0, 0xFFFFFFFF}};
      os::send(ref.buffer, pid);
    }
    os::delay(350);
    exKOS_RegisterTask(kCptSource, source);
    exKOS_RegisterTask(kCptCounter, counter);
    os::delay(200);
    std::vector<Fault> log = ReadLog();
    ExpectFault(log, kCptSource, "Ungueltige Nachricht erhalten.", kMvInvalid, 1);
    ExpectFault(log, kCptSource, "Fehler beim Nachrichtenempfang", kKosNoComponent, 3);
    ExpectFault(log, kCptCounter, "Wait for message", kKosNoComponent, 4);
    RunIsCountedAndReported();
    EXPECT_TRUE(Faults(ReadLog(), kCptSource, "Fehler beim Nachrichtenempfang").empty()) << "waits again";
  });
}

// A report that cannot be sent is reported and not numbered; counting goes on, and the next
// report reaches its destination as report 0.
TEST_F(FailingTestTasks, FailedReportSendCostsOnlyThatReport) {
  AsPeer([&] {
    const uint32_t obj = kMvTest + 0 + 4;   // interval 100, sequence checked
    Send(kPeer, kNaLocal, kCptCounter, kMvReport, kSvcNotify, 0, Words({kNaLocal, kNobody}));
    for (uint32_t seq = 0; seq < 100; ++seq) ToCounter(obj, seq);
    os::delay(20);
    std::vector<Fault> log = ReadLog();
    ExpectFault(log, kCptCounter, "Versenden des Reports", kKosNoComponent, 1);
    EXPECT_EQ(Faults(log, kCptCounter, "First Packet received from 0xFFFFFF10:0x00000200").size(), 1u);
    Send(kPeer, kNaLocal, kCptCounter, kMvReport, kSvcNotify, 0, Words({kNaLocal, kPeer}));
    for (uint32_t seq = 100; seq < 200; ++seq) ToCounter(obj, seq);
    Got g;
    ASSERT_TRUE(NextReport(g, false));
    EXPECT_EQ(g.h.w[kHdEnd], 0u) << "the lost report is not numbered";
    EXPECT_EQ(Word(g.data, 0), 100u);
    EXPECT_EQ(Word(g.data, 1), 100u * (44 + 16));
    EXPECT_EQ(Word(g.data, 2), 0u);
    EXPECT_EQ(Word(g.data, 3), 0u);
    ToCounter(obj, 200 | kFinal, 0);
    ASSERT_TRUE(NextReport(g, true));
    EXPECT_EQ(g.h.w[kHdEnd], 1u | kFinal);
    log = ReadLog();
    EXPECT_EQ(Faults(log, kCptCounter, "200 Packets, altogether 11 kB").size(), 1u) << "the run counts all 200";
    EXPECT_TRUE(Faults(log, kCptCounter, "Versenden des Reports").empty());
  });
}

}  // namespace
