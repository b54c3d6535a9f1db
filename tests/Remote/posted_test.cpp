// Notes for a session's output process: folded, they leave the status object as taking each
// note in turn would; posted to a process that is held back, they leave their sender free, fold
// into the newest set while nothing else came between and keep their order with what did.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Remote/posted.h"
#include "Remote/state.h"
#include "Scpi/fakes.h"
#include "support/sim.h"

namespace {

constexpr uint32_t kNotesNo = 0x7E0100;
constexpr uint32_t kPlainNo = 0x7E0101;

// Emulates the transport's service request: one "&SRQ" per rise of RQS, as the TCP and the
// serial channel send it.
class CSrqOut : public kztest::CFakeScpiOut {
 public:
  void SetStatusbyte(long stb) override {
    if ((stb & kStbRqs) && !(m_nStored & kStbRqs)) ++m_nSrq;
    m_nStored = stb;
  }
  void SetStatusbyteLeaveRsv(long stb) override { m_nStored = (m_nStored & kStbRqs) | (stb & ~long(kStbRqs)); }
  long m_nStored = 0;
  int m_nSrq = 0;
};

struct Note {
  bool error;
  int32_t type;  // register, or error type
  uint16_t set, clear;
  int16_t order;
  const char* text;
};

// One note as its own request did it before notes were folded.
void InTurn(CState& st, const Note& n) {
  if (n.error) {
    CSigWriteErrQueue sig(n.type, n.text);
    st.write_err_queue(n.type, sig.m_szText);
    return;
  }
  if (n.order == 0) {
    if (n.clear) st.setstatusbit(n.type, n.clear, 0);
    if (n.set) st.setstatusbit(n.type, n.set, 1);
  } else {
    if (n.set) st.setstatusbit(n.type, n.set, 1);
    if (n.clear) st.setstatusbit(n.type, n.clear, 0);
  }
}

bool Fill(CNotes& notes, const Note& n) {
  return n.error ? notes.Error(static_cast<uint32_t>(n.type), n.text) : notes.Bits(n.type, n.set, n.clear, n.order);
}

// Everything a client can read of the status object, read on a copy's behalf: every part of
// every register, the error queue read out, the service requests and the status byte.
std::string Seen(CVN460State& st, CSrqOut& out) {
  std::string s;
  for (REGISTER_TYPE t = 0; t <= st.GetOpFanout(); ++t) {
    const IECREG* r = st.GetRegisterAddress(t);
    s += std::to_string(t) + ":" + std::to_string(r->condition) + "," + std::to_string(r->event) + "," +
         std::to_string(r->summary) + " ";
  }
  s += "srq " + std::to_string(out.m_nSrq) + " stb " + std::to_string(out.m_nStored) + " ist " +
       std::to_string(out.lastIst) + " errors " + std::to_string(st.read_err_queue_count());
  for (int i = 0; i < CState::kQueueSize + 1; ++i) {
    char buf[95];
    unsigned short tooLong = 0;
    const long n = st.read_err_queue(buf, sizeof(buf), &tooLong);
    s += " [" + std::string(buf, static_cast<size_t>(n)) + "]";
  }
  return s;
}

// Notes are signal buffers: a kernel to take them from.
using NotesTest = sim::Sim;

struct Random {
  uint32_t seed;
  uint32_t operator()(uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  }
  uint16_t Bits() { return static_cast<uint16_t>(operator()(0x10000) & operator()(0x10000)); }
};

// Random starting states (conditions, filters, enables, a queue part full, wrapped or holding
// empty entries) and random runs of notes, runs of errors past the queue's size among them: the
// folded notes leave everything a client can read as the notes taken one by one do.
TEST_F(NotesTest, FoldedNotesLeaveTheStatusAsEachInTurn) {
  Random rnd{2026};
  const char* texts[] = {nullptr, "", "Level too low at 98 MHz",
                         "a text longer than the forty-five characters an entry holds"};
  for (int trial = 0; trial < 3000; ++trial) {
    CSrqOut outA, outB;
    CVN460State a, b;
    a.SetScpiOut(&outA);
    b.SetScpiOut(&outB);
    a.Init();
    b.Init();
    const REGISTER_TYPE gp[] = {a.GetSweeping(), a.GetTrace(), a.GetExtension(), a.GetExtFanout(), a.GetOpFanout()};
    // The same start for both.
    const uint32_t start = rnd.seed;
    for (CVN460State* st : {&a, &b}) {
      rnd.seed = start;
      const REGISTER_TYPE all[] = {REG_STB,      REG_ESR,  REG_PPR, REG_OPERATION, REG_QUESTIONABLE, REG_OPERATION_SUMMARY,
                                   REG_QUESTIONABLE_SUMMARY, gp[0], gp[1], gp[2], gp[3], gp[4]};
      for (REGISTER_TYPE t : all) {
        st->setstatusreg(t, WHAT_PTRANSITION, rnd.Bits());
        st->setstatusreg(t, WHAT_NTRANSITION, rnd.Bits());
        st->setstatusreg(t, WHAT_ENABLE, rnd.Bits());
        if (t > REG_PPR) st->setstatusbit(t, rnd.Bits(), 1);
      }
      for (uint32_t i = 0, n = rnd(30); i < n; ++i) st->write_err_queue(static_cast<E_TYPE>(rnd(8) == 0 ? 0 : rnd(60)), "x");
      for (uint32_t i = 0, n = rnd(10); i < n; ++i) {
        char buf[95];
        unsigned short tooLong = 0;
        st->read_err_queue(buf, sizeof(buf), &tooLong);
      }
    }
    // Notes never touch a bit that a register below drives.
    struct Target {
      REGISTER_TYPE type;
      uint16_t allowed;
    };
    const Target targets[] = {{REG_OPERATION, 0x1FF7 & ~0x0400}, {REG_QUESTIONABLE, 0xDFFF}, {gp[0], 0xFFFF},
                              {gp[1], 0xFFFF}, {gp[2], 0xFFF7}};
    std::vector<Note> notes;
    const uint32_t count = 1 + rnd(90);
    const bool errorRun = rnd(4) == 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (errorRun ? rnd(10) != 0 : rnd(3) == 0) {
        notes.push_back({true, static_cast<int32_t>(rnd(20) == 0 ? 0 : rnd(60)), 0, 0, 0, texts[rnd(4)]});
      } else {
        const Target& t = targets[rnd(5)];
        notes.push_back({false, t.type, static_cast<uint16_t>(rnd.Bits() & t.allowed),
                         static_cast<uint16_t>(rnd.Bits() & t.allowed), static_cast<int16_t>(rnd(2)), nullptr});
      }
    }
    for (const Note& n : notes) InTurn(a, n);
    std::vector<std::unique_ptr<CNotes>> sets;
    for (const Note& n : notes)
      if (sets.empty() || !Fill(*sets.back(), n)) {
        sets.push_back(std::make_unique<CNotes>(kNotesNo));
        ASSERT_TRUE(Fill(*sets.back(), n)) << "fresh notes refused a note";
      }
    for (const auto& s : sets) s->Apply(b);
    const std::string inTurn = Seen(a, outA), folded = Seen(b, outB);
    ASSERT_EQ(folded, inTurn) << "trial " << trial << ", " << notes.size() << " notes in " << sets.size() << " sets";
  }
}

// Any number of errors and bit notes fold into one set when the errors are of real types.
TEST_F(NotesTest, OneSetHoldsAnyNumberOfNotes) {
  CNotes n(kNotesNo);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(n.Bits(REG_FIRST_GP + i % CNotes::kRegisters, 0x0001, 0x0001, static_cast<int16_t>(i % 2)));
    ASSERT_TRUE(n.Error(static_cast<uint32_t>(1 + i % 60), "text"));
  }
  ASSERT_FALSE(n.Bits(REG_FIRST_GP + CNotes::kRegisters, 1, 0, 0)) << "a register past the set's table";
  // Empty entries: the queue may not be full after twenty of them.
  CNotes zero(kNotesNo);
  for (int i = 0; i < CNotes::kErrors; ++i) ASSERT_TRUE(zero.Error(i == 5 ? 0 : 1, nullptr));
  EXPECT_FALSE(zero.Error(1, nullptr));
}

// Takes notes and plain signals in its process, which starts to take them only when let go.
class CHeldHandler : public CSignalHandler {
 public:
  CHeldHandler() {
    m_State.SetScpiOut(&m_Out);
    m_State.Init();
  }
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kNotesNo) {
      m_Posted.Taken();
      static_cast<CNotes*>(sig)->Apply(m_State);
      m_Seen.push_back("notes");
    } else if (sig->GetSigNoRoot() == kPlainNo) {
      m_Seen.push_back("plain");
    } else {
      return 0;
    }
    return CSignalHandler::Dispatcher(sig);
  }
  void Post(uint16_t set, uint16_t clear) {
    m_Posted.Post(*this, kNotesNo, [&](CNotes& n) { return n.Bits(m_State.GetExtension(), set, clear, 0); });
  }
  CPosted m_Posted;
  CSrqOut m_Out;
  CVN460State m_State;
  std::vector<std::string> m_Seen;
};

class PostedTest : public sim::Sim {
 protected:
  // The handler's process, held until Release; it ranks above the senders, as an output
  // process ranks above the data container.
  void StartHeld() {
    m_pGate = os::create_sem(0);
    sim::Spawn([this] {
      CSignalHandler::RegisterHandler(&m_Handler, os::current_process());
      m_bRegistered = true;
      os::wait_sem(m_pGate);
      CSignalHandler::GenericMainloop();
    }, 5, "held");
    os::settle();
    ASSERT_TRUE(m_bRegistered) << "the held process never registered its handler";
  }
  void Release() { ASSERT_TRUE(sim::RunInProcess([this] { os::signal_sem(m_pGate); }, 20, "release")); }
  void TearDown() override {
    CSignalHandler::DeRegisterHandler(&m_Handler);
    sim::Sim::TearDown();
  }

  CHeldHandler m_Handler;
  os::Semaphore* m_pGate = nullptr;
  std::atomic<bool> m_bRegistered{false};
};

TEST_F(PostedTest, AHeldTakerHoldsBackNoSenderAndFoldsWhatComesInARow) {
  StartHeld();
  const REGISTER_TYPE ext = m_Handler.m_State.GetExtension();
  m_Handler.m_State.setstatusreg(ext, WHAT_NTRANSITION, 0x0002);
  // Far more than any count of requests: one set, and the sender never waits.
  ASSERT_TRUE(sim::RunInProcess([this] {
    for (int i = 0; i < 200000; ++i) m_Handler.Post(i % 2 ? 0x0001 : 0x0002, i % 2 ? 0x0002 : 0x0001);
  }, 11, "container", 1'000'000)) << "the sender waited for the held process";
  EXPECT_EQ(m_Handler.m_Posted.Outstanding(), 1u);
  // Something else in between: the notes after it are a set of their own, behind it.
  ASSERT_TRUE(sim::RunInProcess([this] {
    m_Handler.Send(new CSignal(kPlainNo), false, true);
    m_Handler.Post(0x0100, 0);
    m_Handler.Post(0x0200, 0x0001);
  }, 11, "container"));
  EXPECT_EQ(m_Handler.m_Posted.Outstanding(), 2u);
  EXPECT_TRUE(m_Handler.m_Seen.empty());
  Release();
  ASSERT_TRUE(os::run_until([&] { return m_Handler.m_Seen.size() == 3; }, 10'000'000))
      << "the held process took " << m_Handler.m_Seen.size() << " of 3 signals";
  EXPECT_EQ(m_Handler.m_Seen, (std::vector<std::string>{"notes", "plain", "notes"}));
  EXPECT_EQ(m_Handler.m_Posted.Outstanding(), 0u);
  // The first set ended with 0x0001 up and 0x0002 down, 0x0002 having fallen on the way (the
  // only edge the filters latch besides every rise).
  const IECREG* r = m_Handler.m_State.GetRegisterAddress(ext);
  EXPECT_EQ(r->condition, 0x0300);
  EXPECT_EQ(r->event, 0x0303);
  // Once taken, new notes are a new set again, taken at once.
  ASSERT_TRUE(sim::RunInProcess([this] { m_Handler.Post(0x0004, 0); }, 11, "again"));
  os::settle();
  EXPECT_EQ(m_Handler.m_Seen.back(), "notes");
  EXPECT_EQ(m_Handler.m_Posted.Outstanding(), 0u);
  EXPECT_EQ(r->condition, 0x0304);
}

}  // namespace
