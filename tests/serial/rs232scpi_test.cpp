#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Remote/rs232scpi.h"
#include "Remote/sessionrig.h"
#include "serial/sccuart.h"
#include "terminal.h"

namespace {

using namespace sessiontest;

using serialtest::Terminal;

class RS232SessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_EQ(serial::configure({}), "");
    StartRoot([this] { m_nSlot = StartRS232Session(m_pDc); });
    ASSERT_GT(m_nSlot, 0);
    term = std::make_unique<Terminal>(serial::path());
    ASSERT_GE(term->fd(), 0);
    ASSERT_TRUE(WaitFor([this] { return Link() != nullptr; }));
  }
  void TearDown() override {
    GiveBackTx();
    term.reset();
    if (m_RootPid != 0 && m_nSlot > 0) InRoot([this] { delete m_pDc->Clients().removeElement(m_nSlot); });
    ASSERT_TRUE(sim::RunInProcess([] { StopRS232Link(); }));
    SessionTest::TearDown();
    serial::reset();
  }
  CSocketScpiRemote* RS232Session() { return Session(m_nSlot); }
  CRS232* Link() {
    CSocketScpiRemote* s = RS232Session();
    return s != nullptr && s->getScpiIn() != nullptr ? s->getScpiIn()->getRS232() : nullptr;
  }

  // Takes every free message of the link's send pool, as 50 messages on their way would.
  void HoldTx() {
    ASSERT_TRUE(sim::RunInProcess([this] {
      while (Link()->FreeTxUnits() > 0) m_Held.push_back(Link()->TxAlloc());
    }, 20, "hold"));
  }
  bool GiveBackTx() {
    if (m_Held.empty()) return true;
    return sim::RunInProcess([this] {
      for (CRS232MessageTx* m : m_Held) delete m;
      m_Held.clear();
    }, 20, "give back");
  }

  int32_t m_nSlot = -1;
  std::unique_ptr<Terminal> term;
  std::vector<CRS232MessageTx*> m_Held;
};

TEST_F(RS232SessionTest, CommandsAndRepliesOverTheLine) {
  EXPECT_EQ(term->Query("*IDN?\n"), "KZ720,test\r\n");
  EXPECT_EQ(term->Query("FREQ 97.1 MHz\nFREQ?\n"), "97100000\r\n");
  EXPECT_EQ(Frequency(), 97100000u);
  // A long reply goes in messages of 1661 bytes, then the terminator.
  g_nLongAnswer = 2000;
  EXPECT_EQ(term->Query("SYST:VERS?\n"), std::string(2000, 'v') + "\r\n");
  // The serial session is no TCP session: its input channel has the link.
  Client tcp(m_nPort);
  EXPECT_EQ(tcp.Query("*IDN?\n"), "KZ720,test\r\n");
  EXPECT_EQ(FirstSession()->getScpiIn()->getRS232(), Link());
}

TEST_F(RS232SessionTest, AChunkStartingWithDollarIsDropped) {
  term->Write("$FREQ 1 MHz\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(term->Query("FREQ?\nSYST:ERR?\n", 2), std::to_string(Frequency()) + "\r\n0,\"No error\"\r\n");
  EXPECT_NE(Frequency(), 1000000u);
}

// Inside a block's data a chunk may begin with '$': it is a byte of the block, and what follows
// the block is a command again.
TEST_F(RS232SessionTest, ADollarInsideABlockIsData) {
  const auto journaled = [](const std::string& line) {
    std::lock_guard<std::mutex> l(g_Journal.mx);
    return std::find(g_Journal.lines.begin(), g_Journal.lines.end(), line) != g_Journal.lines.end();
  };
  term->Write("MMEM:DATA \"f\",#16ab");
  ASSERT_TRUE(WaitFor([&] { return journaled("block ab"); })) << "the block's first bytes never came";
  term->Write("$cde\n");
  EXPECT_EQ(term->Query("*IDN?\n"), "KZ720,test\r\n");
  EXPECT_TRUE(journaled("block $cde"));
}

TEST_F(RS232SessionTest, EscapedBytesBothWays) {
  Link()->SetByteEscaping(true);
  // The line feed that ends the command comes escaped; the reply's terminator is not escaped.
  term->Write(std::string("*IDN?") + '\x7D' + '\x2A');
  EXPECT_EQ(term->ReadLines(), "KZ720,test\r\n");
  Link()->SetByteEscaping(false);
  EXPECT_EQ(term->Query("*IDN?\n"), "KZ720,test\r\n");
}

TEST_F(RS232SessionTest, LineErrorsReachOnlyTheSerialSession) {
  Client tcp(m_nPort);
  EXPECT_EQ(tcp.Query("*IDN?\n"), "KZ720,test\r\n");
  serial::inject_line_error(kSccParityError);
  serial::inject_line_error(kSccFramingError);
  serial::inject_line_error(kSccOverrun);
  // The errors go to the session's output process; the query comes through its input process.
  ASSERT_TRUE(WaitFor([this] { return Link()->GetErrorCount() == 3; })) << "the line errors were not told";
  os::settle();
  EXPECT_EQ(term->Query("SYST:ERR?\nSYST:ERR?\nSYST:ERR?\nSYST:ERR?\n", 4),
            "-361,\"Parity error in program message\"\r\n"
            "-362,\"Framing error in program message\"\r\n"
            "-363,\"Input buffer overrun\"\r\n"
            "0,\"No error\"\r\n");
  EXPECT_EQ(tcp.Query("SYST:ERR?\n"), "0,\"No error\"\r\n");
}

TEST_F(RS232SessionTest, ATerminalThatStopsReadingHoldsUpNobodyElse) {
  g_nLongAnswer = 3000;
  std::string many;
  for (int i = 0; i < 60; ++i) many += "SYST:VERS?\n";
  term->Write(many);
  Client tcp(m_nPort);
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp.Query("FREQ?\n"), std::to_string(Frequency()) + "\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
  // Once the terminal reads again the line carries replies again: what is left of the 60 replies
  // comes (or was dropped), then the line answers the next query alone.
  ASSERT_TRUE(WaitFor([] { return serial::dropped_output_bytes() > 0; }, 20000));
  while (!term->Read(size_t(-1), 1000).empty()) {}
  // Every message is back in the pool but the output channel's own buffer.
  EXPECT_TRUE(WaitFor([this] { return Link()->FreeTxUnits() == CRS232::kPoolUnits - 1; }));
  EXPECT_EQ(term->Query("*IDN?\n"), "KZ720,test\r\n");
}

// While the serial session's output waits for a free message (all 50 out), what the data
// container tells that session (another client's change, an error for every client, a new
// measurement start) waits in the session's queue: neither the container nor another session
// waits for it. Once messages come back the serial session gets on, with nothing lost.
TEST_F(RS232SessionTest, AHeldSerialOutputHoldsBackNobodyElse) {
  Client tcp(m_nPort);
  ASSERT_EQ(tcp.Query("*IDN?\n"), "KZ720,test\r\n");
  HoldTx();
  // The reply's text leaves in the message the output already had; the terminator waits.
  term->Write("*IDN?\n*IDN?\n");
  ASSERT_EQ(term->Read(10), "KZ720,test");
  const REGISTER_TYPE ext = RS232Session()->GetState().GetExtension();
  InRoot([&] { RS232Session()->GetState().setstatusbit(ext, 0xFFFF, 0); });
  // A lost turn would wait for ever: the bounds only end a test that fails anyway.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(tcp.Send("FREQ 95 MHz\nFREQ?\n"));
  EXPECT_EQ(tcp.ReadLines(1, 10'000), "95000000\r\n") << "the other session waited for the serial line";
  ASSERT_TRUE(sim::RunInProcess([&] {
    delete m_Runner.SendWaitForReply(new CRunSignal([&] {
      m_pDc->setError(CError(57, 50, 98500000), nullptr, nullptr);
      RS232Session()->setInitiate(0, nullptr);
    }));
  }, 25, "container", 10'000'000)) << "the container waited for the serial line";
  EXPECT_EQ(tcp.Query("FREQ?\n"), "95000000\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(term->Read(1, 200).empty()) << "the serial line was not held back";
  EXPECT_GT(RS232Session()->GetState().PostedOutstanding(), 0u);

  // The messages come back: both replies complete, then what the container told.
  ASSERT_TRUE(GiveBackTx());
  EXPECT_EQ(term->ReadLines(2), "\r\nKZ720,test\r\n");
  ASSERT_TRUE(WaitFor([&] {
    uint16_t v = 0;
    InRoot([&] { v = RS232Session()->GetState().readstatusreg(ext, WHAT_CONDITION); });
    return (v & 0x0001) != 0;
  })) << "the frequency change never reached the serial session's registers";
  EXPECT_EQ(RS232Session()->GetState().PostedOutstanding(), 0u);
  const std::string err = term->Query("SYST:ERR?\n");
  EXPECT_NE(err.find("Level too low at 98 MHz"), std::string::npos) << err;
  EXPECT_EQ(term->Query("*IDN?\n"), "KZ720,test\r\n");
}

// Far more notifications than any count reach a serial session whose output waits for a free
// message: the container never waits for it, they fold into one set of notes, and once messages
// come back the session answers what it would have, had it taken each one in turn.
TEST_F(RS232SessionTest, AHeldSerialOutputFoldsWhatItIsTold) {
  HoldTx();
  term->Write("*IDN?\n");
  ASSERT_EQ(term->Read(10), "KZ720,test");
  const REGISTER_TYPE ext = RS232Session()->GetState().GetExtension();
  InRoot([&] { RS232Session()->GetState().setstatusbit(ext, 0xFFFF, 0); });
  constexpr int kTold = 20000;
  ASSERT_TRUE(sim::RunInProcess([&] {
    delete m_Runner.SendWaitForReply(new CRunSignal([&] {
      for (int i = 0; i < kTold; ++i) {
        RS232Session()->setSignalActive(static_cast<int16_t>(i % 2), nullptr);
        RS232Session()->setError(CError(57, 50, static_cast<uint32_t>(i % 4000) * 1000000u), nullptr, nullptr);
      }
    }));
  }, 25, "container", 10'000'000)) << "the container waited for the serial line";
  EXPECT_EQ(RS232Session()->GetState().PostedOutstanding(), 1u);
  Client tcp(m_nPort);
  EXPECT_EQ(tcp.Query("*IDN?\n"), "KZ720,test\r\n");

  ASSERT_TRUE(GiveBackTx());
  EXPECT_EQ(term->ReadLines(1), "\r\n");
  // The bit went up and down 10,000 times and ends up; the filters latch the rises only.
  EXPECT_EQ(term->Query("STAT:EXT:COND?\n"), "16\r\n");
  EXPECT_EQ(term->Query("STAT:EXT:EVEN?\n"), "16\r\n");
  // The queue kept the first nineteen errors and shows the overflow as the newest.
  std::string errors;
  for (int i = 0; i < CState::kQueueSize + 1; ++i) errors += term->Query("SYST:ERR?\n");
  std::string want;
  for (int i = 0; i < CState::kQueueSize - 1; ++i)
    want += "1,\"Device dependent error;Level too low at " + std::to_string(i) + " MHz\"\r\n";
  want += "-350,\"Queue overflow\"\r\n0,\"No error\"\r\n";
  EXPECT_EQ(errors, want);
  EXPECT_EQ(RS232Session()->GetState().PostedOutstanding(), 0u);
}

// Another client's *RST resets the register answer format only behind what the session queued
// before it: a register query that waits behind a held answer is answered in its own format.
TEST_F(RS232SessionTest, AResetByAnotherClientWaitsForTheQueriesBeforeIt) {
  const REGISTER_TYPE ext = RS232Session()->GetState().GetExtension();
  InRoot([&] { RS232Session()->GetState().setstatusbit(ext, 0xFFFF, 0); });
  ASSERT_TRUE(sim::RunInProcess([this] { RS232Session()->GetState().SetRegQuery(SREG_HEX); }, 24, "format"));
  EXPECT_EQ(term->Query("STAT:EXT:COND?\n"), "#H0000\r\n");
  HoldTx();
  auto asked = [] {
    std::lock_guard<std::mutex> l(g_Journal.mx);
    return std::count(g_Journal.lines.begin(), g_Journal.lines.end(), "query 47");
  };
  const auto before = asked();
  term->Write("*IDN?\nSTAT:EXT:COND?\n");
  ASSERT_EQ(term->Read(10), "KZ720,test");
  ASSERT_TRUE(WaitFor([&] { return asked() > before; })) << "the register query never reached its action";
  // As the container tells every session of a reset that another client commits.
  InRoot([&] { RS232Session()->setSystemReset(1, nullptr); });
  term->Write("STAT:EXT:COND?\n");
  ASSERT_TRUE(GiveBackTx());
  EXPECT_EQ(term->ReadLines(3), "\r\n#H0000\r\n0\r\n");
}

// A client that asks for the changes others made again and again and takes no answer holds back
// its own requests once eight texts wait for its output, never the container.
TEST_F(RS232SessionTest, UntakenChangeTextsHoldBackTheAskerOnly) {
  ASSERT_TRUE(sim::RunInProcess([this] { RS232Session()->enableRemoteParameter(true); }, 24, "enable"));
  HoldTx();
  term->Write("*IDN?\n");
  ASSERT_EQ(term->Read(10), "KZ720,test");
  std::atomic<int> asked{0};
  sim::Spawn([&] {
    for (int i = 0; i < 9; ++i) {
      RS232Session()->transferRemoteParameter();
      ++asked;
    }
  }, 24, "asker");
  ASSERT_TRUE(WaitFor([&] { return asked == 7; })) << "the asker waited before eight texts were out";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(asked, 7) << "the asker went on with eight texts waiting";
  ASSERT_TRUE(sim::RunInProcess([&] {
    delete m_Runner.SendWaitForReply(new CRunSignal([&] { RS232Session()->setSignalActive(1, nullptr); }));
  }, 25, "container", 10'000'000)) << "the container waited for the serial line";
  Client tcp(m_nPort);
  EXPECT_EQ(tcp.Query("*IDN?\n"), "KZ720,test\r\n");
  ASSERT_TRUE(GiveBackTx());
  EXPECT_TRUE(WaitFor([&] { return asked == 9; })) << "the asker was never let go";
}

// The text of the changes others made leaves the container for the serial session's output
// without waiting for it; it is the first part of the session's next answer.
TEST_F(RS232SessionTest, PendingParametersLeaveForAHeldSerialOutput) {
  ASSERT_TRUE(sim::RunInProcess([this] { RS232Session()->enableRemoteParameter(true); }, 24, "enable"));
  HoldTx();
  term->Write("*IDN?\n");
  ASSERT_EQ(term->Read(10), "KZ720,test");
  ASSERT_TRUE(sim::RunInProcess([this] { RS232Session()->transferRemoteParameter(); }, 24, "transfer", 10'000'000))
      << "the transfer waited for the serial line";
  Client tcp(m_nPort);
  EXPECT_EQ(tcp.Query("*IDN?\n"), "KZ720,test\r\n");
  ASSERT_TRUE(GiveBackTx());
  EXPECT_EQ(term->ReadLines(1), "\r\n");
  // An answer ends with the reply to *IDN?: read up to there (a quiet spell on a loaded machine
  // is no end), or for at most 30 s.
  const std::string tail = ";KZ720,test\r\n";
  auto answer = [&] {
    std::string s;
    while (s.size() < tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0) {
      const std::string more = term->Read(1);
      if (more.empty()) break;
      s += more;
    }
    return s;
  };
  term->Write("*IDN?\n");
  const std::string all = answer();
  ASSERT_GT(all.size(), 20u);
  EXPECT_EQ(all[0], '#');
  EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
  // What was printed left the set: the next transfer says only what changed since.
  ASSERT_TRUE(sim::RunInProcess([this] { RS232Session()->transferRemoteParameter(); }, 24, "transfer"));
  term->Write("*IDN?\n");
  const std::string changed = answer();
  ASSERT_GT(changed.size(), tail.size());
  EXPECT_EQ(changed[0], '#');
  EXPECT_LT(changed.size(), all.size());
}

}  // namespace
