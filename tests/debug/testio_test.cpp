// The debug terminal against the fake trace server over loopback.
#include "debug/testio.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "inet/inet.h"
#include "support/sim.h"
#include "traceserver.h"

using kztest::CTraceServer;
using kztest::HexOf;

namespace {

// Drives CTestIO from simulated processes and compares the lines a child server process prints
// with the messages the calls should send. A typical test starts a CTraceServer, points the
// terminal at it with Use, makes its calls inside Run and checks the results once Run is back;
// Stop then ends the server and hands over its whole log. Tests of failing connections let
// CCountingTestIO answer Connect instead. The datagram socket IDs and the server address are
// static in CTestIO, so the fixture resets them before and after a test. The callback tests also
// share globals, which they clear before OpenArg.
std::string Name(const char* psz) { return HexOf(psz); }

// Counts connection attempts; fails each with a given error number, or connects for real.
class CCountingTestIO : public CTestIO {
 public:
  using CTestIO::CTestIO;
  // With m_nError at 0 the base class connects for real, and m_LastError keeps the error of a
  // failure. Any other value skips the network: the caller gets -1 and that error, and m_LastError
  // stays untouched.
  long Connect(long s, uint32_t ulAddress, uint16_t usPort, int* pError) override {
    ++m_nAttempts;
    if (m_nError == 0) {
      const long r = CTestIO::Connect(s, ulAddress, usPort, pError);
      if (r < 0) m_LastError = *pError;
      return r;
    }
    *pError = m_nError;
    return -1;
  }
  int m_nError = 0;
  int m_nAttempts = 0;
  int m_LastError = 0;
};

class TestIO : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    Forget();
  }
  void TearDown() override {
    sim::RunInProcess([] {
      // The sockets must be closed before Forget, which overwrites the IDs kept here. An ID of -1
      // means none was made.
      for (long* p : {&CTestIO::m_nDatagramSocketID, &CTestIO::m_nRawDatagramSocketID})
        if (*p >= 0) inet::close(int(*p));
    });
    Forget();
    sim::Sim::TearDown();
  }
  // Statics outlive a test. With both IDs at -1 the next datagram call makes and announces a new
  // socket, and address 0 keeps terminals offline until a test sets one.
  static void Forget() {
    CTestIO::m_nDatagramSocketID = -1;
    CTestIO::m_nRawDatagramSocketID = -1;
    CTestIO::SetIPTraceServer(0);
  }
  // Points the terminal at the server: loopback, its ports' offset.
  void Use(const CTraceServer& server) {
    // Checked first because a server that never got ready has offset -1, which would otherwise be
    // taken as a real port shift.
    ASSERT_TRUE(server.Ready());
    // Changes a copy of the current settings, so everything except the port offset stays as it
    // was.
    inet::Config c = inet::config();
    c.portOffset = server.Offset();
    inet::configure(c);
    CTestIO::SetIPTraceServer(inet::kLoopback);
  }
  static void Run(const std::function<void()>& fn) { ASSERT_TRUE(sim::RunInProcess(fn)); }
};

TEST_F(TestIO, PrintfFramesTheTextBetweenOpenAndClose) {
  CTraceServer server;
  Use(server);
  CTestIO io("term");
  std::string bytes;
  Run([&] {
    io.Open(nullptr);
    long n = 0;
    char* p = io.Print(MSG_OUTPUT, n, "%s", "abc");
    // Copied by length, since the frame holds zero bytes that would end a C string early. The
    // buffer belongs to the caller, hence the delete[] below.
    if (p != nullptr) bytes.assign(p, size_t(n));
    delete[] p;
    io.Printf("abc");
    io.InPrintf("%d>", 7);
    io.Close();
  });
  // Five bytes precede the text: type 02 first, and 0300 last, which is the text length 3 with its
  // low byte first. Then come 61 62 63 for "abc".
  EXPECT_EQ(HexOf(bytes), "0200ff0300616263");
  EXPECT_EQ(io.GetSocketID(), -1);
  const auto& l = server.Stop();
  // Open and Close send the terminal's name as types 0 and 1, while Printf sends type 2 and
  // InPrintf type 3.
  EXPECT_EQ(l, (std::vector<std::string>{"tcp-open", "tcp 0 " + Name("term"), "tcp 2 616263", "tcp 3 373e",
                                         "tcp 1 " + Name("term"), "tcp-closed"}));
}

TEST_F(TestIO, AnUnnamedTerminalIsCalledAfterItsClass) {
  CTestIO io;
  EXPECT_STREQ(io.GetInstance(), "CTestIO");
  // This name has 38 characters, of which the first 31 are kept.
  CTestIO longName("a-terminal-name-longer-than-thirty-one");
  EXPECT_EQ(std::string(longName.GetInstance()).size(), 31u);
}

TEST_F(TestIO, SwitchesAreSentOnceAndOnlyWhenTheSendWorked) {
  CTestIO offline;
  CTraceServer server;
  Use(server);
  CTestIO io("sw");
  Run([&] {
    // Not connected: nothing goes out, so nothing switches.
    offline.LogOn();
    offline.QuietOn();
    io.Open(nullptr);
    io.LogOn();
    // Logging is on already, so this call sends nothing; the second QuietOff below is dropped the
    // same way.
    io.LogOn();
    io.QuietOn();
    io.QuietOff();
    io.QuietOff();
    io.LogOff();
  });
  EXPECT_FALSE(offline.IsLogging());
  EXPECT_FALSE(offline.IsQuiet());
  EXPECT_FALSE(io.IsLogging());
  EXPECT_FALSE(io.IsQuiet());
  Run([&] {
    io.LogOn();
    io.Close();
  });
  // Close leaves the logging flag as it was, although the connection is gone.
  EXPECT_TRUE(io.IsLogging());
  const std::string n = Name("sw");
  // Nine switch calls on the two terminals while open or offline shrink to 4, 6, 7 and 5; the
  // later LogOn adds the second 4 before the closing 1.
  EXPECT_EQ(server.Stop(), (std::vector<std::string>{"tcp-open", "tcp 0 " + n, "tcp 4 " + n, "tcp 6 " + n,
                                                     "tcp 7 " + n, "tcp 5 " + n, "tcp 4 " + n, "tcp 1 " + n,
                                                     "tcp-closed"}));
}

TEST_F(TestIO, ScanfEditsTheLineWithBackspaceAndEndsAtCarriageReturn) {
  // Backspace at the start, an unknown type, "ab", backspace, "c", carriage return.
  CTraceServer server("08000008" "05000041" "08000061" "08000062" "08000008" "08000063" "0800000d");
  Use(server);
  CTestIO io("in");
  char word[16] = {};
  int r = -1;
  Run([&] {
    io.Open(nullptr);
    r = io.Scanf("%15s", word);
    io.Close();
  });
  EXPECT_EQ(r, 1);
  EXPECT_STREQ(word, "ac");
  std::vector<std::string> echoes;
  for (const std::string& l : server.Stop())
    if (l.rfind("tcp 8 ", 0) == 0) echoes.push_back(l.substr(6));
  // The backspace on an empty line and the unknown type echo nothing. The later backspace echoes
  // 08 20 08, which steps back, blanks the "b" and steps back again; the carriage return is echoed
  // with a line feed.
  EXPECT_EQ(echoes, (std::vector<std::string>{"61", "62", "08", "20", "08", "63", "0d", "0a"}));
}

TEST_F(TestIO, ACloseRequestDisconnectsAndGetchReturnsZero) {
  CTraceServer server("08000041" "01000000", true);
  Use(server);
  CTestIO io("cl");
  int a = -1, b = -1;
  Run([&] {
    io.Open(nullptr);
    a = io.Getch();
    b = io.Getch();
  });
  // The key sent ahead of the close request is still delivered; only the second Getch sees the
  // disconnect.
  EXPECT_EQ(a, 'A');
  EXPECT_EQ(b, 0);
  EXPECT_EQ(io.GetSocketID(), -1);
  // Gone without a closing message: the server asked for it.
  EXPECT_TRUE(server.WaitForLine("tcp-closed"));
  const auto& l = server.Stop();
  EXPECT_EQ(l.back(), "tcp-closed");
  EXPECT_EQ(std::count(l.begin(), l.end(), "tcp 1 " + Name("cl")), 0);
}

TEST_F(TestIO, ConnectionAttemptsDependOnTheError) {
  CTestIO::SetIPTraceServer(inet::kLoopback);
  struct Case {
    int nError, nAttempts;
  };
  // A reset or an unreachable host is retried up to 50 attempts, while a refusal or a timeout
  // gives up after the first.
  for (const Case& c : {Case{inet::kECONNRESET, 50}, Case{inet::kEHOSTUNREACH, 50}, Case{inet::kECONNREFUSED, 1},
                        Case{inet::kETIMEDOUT, 1}}) {
    SCOPED_TRACE(c.nError);
    CCountingTestIO io;
    io.m_nError = c.nError;
    uint64_t t0 = 0, t1 = 0;
    Run([&] {
      t0 = os::now_tb();
      io.Open(nullptr);
      t1 = os::now_tb();
    });
    EXPECT_EQ(io.m_nAttempts, c.nAttempts);
    EXPECT_EQ(io.GetSocketID(), -1);
    // 100 ms between attempts.
    EXPECT_GE(t1 - t0, os::ms_to_ticks(100) * uint64_t(c.nAttempts - 1));
  }
}

TEST_F(TestIO, ARealRefusalEndsAfterTheFirstAttempt) {
  long nFree = -1;
  uint16_t usPort = 0;
  // A port nobody listens on: bind one, keep it closed for listening.
  Run([&] {
    nFree = inet::socket(inet::kStream);
    inet::Addr a;
    // Port 0 lets the network stack pick a free port, which local_addr then reads back.
    inet::bind(int(nFree), inet::Addr{inet::kLoopback, 0});
    inet::local_addr(int(nFree), &a);
    usPort = a.port;
  });
  inet::Config c = inet::config();
  // The offset is added to PORT_TERMINAL, so this difference makes the terminal connect to exactly
  // usPort.
  c.portOffset = int(usPort) - CTestIO::PORT_TERMINAL;
  inet::configure(c);
  CTestIO::SetIPTraceServer(inet::kLoopback);
  CCountingTestIO io;
  Run([&] {
    io.Open(nullptr);
    // Closed only after Open, so that the port stays taken and no other socket can start listening
    // on it meanwhile.
    inet::close(int(nFree));
  });
  EXPECT_EQ(io.m_nAttempts, 1);
  EXPECT_EQ(io.m_LastError, inet::kECONNREFUSED);
  EXPECT_EQ(io.GetSocketID(), -1);
}

TEST_F(TestIO, AddressZeroConnectsNowhere) {
  CCountingTestIO io;
  long nText = 0, nRaw = 0;
  const std::string data(1000, 'x');
  Run([&] {
    io.Open(nullptr);
    nText = CTestIO::DGPrintf("x");
    nRaw = CTestIO::DGRaw(data.data(), long(data.size()));
  });
  EXPECT_EQ(io.m_nAttempts, 0);
  EXPECT_EQ(io.GetSocketID(), -1);
  // The two calls report failure differently: DGPrintf returns -1, DGRaw the number of bytes left
  // unsent, here all 1000.
  EXPECT_EQ(nText, -1);
  EXPECT_EQ(nRaw, 1000);
  EXPECT_EQ(CTestIO::m_nDatagramSocketID, -1);
  EXPECT_EQ(CTestIO::m_nRawDatagramSocketID, -1);
}

TEST_F(TestIO, DGPrintfAnnouncesItsSocketFirstAndSendsTheTerminator) {
  CTraceServer server;
  Use(server);
  long r1 = 0, r2 = 0;
  Run([&] {
    r1 = CTestIO::DGPrintf("v=%d", 42);
    r2 = CTestIO::DGPrintf("again");
  });
  // The result counts the terminating zero: "v=42" gives 4 + 1 = 5. The announcement sent before
  // it is not included.
  EXPECT_EQ(r1, 5);
  EXPECT_EQ(r2, 6);
  ASSERT_TRUE(server.WaitFor([](const auto& l) { return l.size() >= 3; }));
  const std::string created = "Created DGSocket " + std::to_string(CTestIO::m_nDatagramSocketID) + "\n";
  EXPECT_EQ(server.Stop(), (std::vector<std::string>{"text " + HexOf(created) + "00", "text " + HexOf("v=42") + "00",
                                                     "text " + HexOf("again") + "00"}));
}

TEST_F(TestIO, DGRawSendsTheLargestDatagramsThatArrive) {
  CTraceServer server;
  Use(server);
  std::string data(70000, '\0');
  // The values repeat only every 256 bytes, so the first eight bytes of a datagram show where it
  // was cut: byte 0 is 00, byte 65507 is 35 hex.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  long nLeft = -1;
  Run([&] { nLeft = CTestIO::DGRaw(data.data(), long(data.size())); });
  EXPECT_EQ(nLeft, 0);
  ASSERT_TRUE(server.WaitFor([](const auto& l) { return l.size() >= 4; }));
  // The raw socket is announced on the text socket, which announces itself first.
  const std::string text = "Created DGSocket " + std::to_string(CTestIO::m_nDatagramSocketID) + "\n";
  const std::string created = "Created Raw DGSocket " + std::to_string(CTestIO::m_nRawDatagramSocketID) + "\n";
  // Each port in order; the server may read the two ports in either order.
  std::vector<std::string> texts, raws;
  for (const std::string& l : server.Stop()) (l.rfind("raw ", 0) == 0 ? raws : texts).push_back(l);
  EXPECT_EQ(texts, (std::vector<std::string>{"text " + HexOf(text) + "00", "text " + HexOf(created) + "00"}));
  // 65507 bytes is the most a UDP datagram carries over IPv4 (65535 less 20 and 8 bytes of
  // headers), which leaves 70000 - 65507 = 4493 for the second.
  EXPECT_EQ(raws, (std::vector<std::string>{"raw 65507 " + HexOf(data.substr(0, 8)),
                                            "raw 4493 " + HexOf(data.substr(65507, 8))}));
}

TEST_F(TestIO, DGRawCountsAFailedSendAsNotSent) {
  CTestIO::SetIPTraceServer(inet::kLoopback);
  const std::string data(70000, 'r');
  long nLeft = 0;
  Run([&] {
    // A socket that is gone: every send fails.
    const int s = inet::socket(inet::kDgram);
    inet::close(s);
    // A non-negative ID makes DGRaw use this dead socket instead of creating one.
    CTestIO::m_nRawDatagramSocketID = s;
    nLeft = CTestIO::DGRaw(data.data(), long(data.size()));
    // Back to -1 so that TearDown does not close the same number again.
    CTestIO::m_nRawDatagramSocketID = -1;
  });
  EXPECT_EQ(nLeft, 70000);
}

TEST_F(TestIO, OverlongTextIsCutAt511Characters) {
  CTraceServer server;
  Use(server);
  CTestIO io("long");
  const std::string text(600, 'x');
  long nLength = 0;
  long nSent = 0;
  Run([&] {
    io.Open(nullptr);
    char* p = io.Print(MSG_OUTPUT, nLength, "%s", text.c_str());
    delete[] p;
    io.Printf("%s", text.c_str());
    nSent = CTestIO::DGPrintf("%s", text.c_str());
    io.Close();
  });
  // 5 header bytes and 511 characters; the datagram below counts 511 and its terminating zero,
  // 512.
  EXPECT_EQ(nLength, 516);
  EXPECT_EQ(nSent, 512);
  const auto& l = server.Stop();
  EXPECT_NE(std::find(l.begin(), l.end(), "tcp 2 " + HexOf(text.substr(0, 511))), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "text " + HexOf(text.substr(0, 511)) + "00"), l.end());
}

// The callback runs in the terminal's own process, named after it; Close ends that process.
std::atomic<os::Pid> g_CallbackPid{0};
// A plain string, so Callback writes it before it sets g_CallbackPid: a test that sees a nonzero
// pid may read the name.
std::string g_CallbackName;
void Callback(void* pArg) {
  g_CallbackName = os::process_name(os::current_process());
  static_cast<CTestIO*>(pArg)->Printf("from %s", "handler");
  g_CallbackPid = os::current_process();
}

TEST_F(TestIO, TheCallbackRunsInTheTerminalsProcessUntilClose) {
  CTraceServer server;
  Use(server);
  g_CallbackPid = 0;
  CTestIO io("cbterm");
  os::Pid caller = 0;
  bool bAliveBefore = false, bAliveAfter = true;
  Run([&] {
    caller = os::current_process();
    io.OpenArg(&Callback, &io);
    // Waits at most 100 * 10 ms = 1 s for the callback's last step, so a callback that never runs
    // fails the test instead of hanging it.
    for (int i = 0; i < 100 && g_CallbackPid == 0; ++i) os::delay(10);
    bAliveBefore = os::process_alive(g_CallbackPid);
    io.Close();
    os::delay(10);
    bAliveAfter = os::process_alive(g_CallbackPid);
  });
  ASSERT_NE(g_CallbackPid.load(), 0u);
  EXPECT_NE(g_CallbackPid.load(), caller);
  EXPECT_EQ(g_CallbackName, "cbterm");
  EXPECT_TRUE(bAliveBefore);
  EXPECT_FALSE(bAliveAfter);
  EXPECT_TRUE(server.WaitForLine("tcp 2 " + HexOf("from handler")));
}

void CloseFromInside(void* pArg) {
  // Stored before Close, because nothing after Close runs in this process.
  g_CallbackPid = os::current_process();
  static_cast<CTestIO*>(pArg)->Close();
  g_CallbackPid = 1;  // never reached: Close ended this process
}

TEST_F(TestIO, CloseFromTheCallbackEndsItsOwnProcess) {
  CTraceServer server;
  Use(server);
  g_CallbackPid = 0;
  CTestIO io("self");
  os::Pid pid = 0;
  bool bAliveAtHalf = false, bGone = false;
  Run([&] {
    io.OpenArg(&CloseFromInside, &io);
    for (int i = 0; i < 500 && g_CallbackPid == 0; ++i) os::delay(10);
    pid = g_CallbackPid;
    // It waits a second for the server before it goes.
    os::delay(500);
    bAliveAtHalf = os::process_alive(pid);
    for (int i = 0; i < 300 && !bGone; ++i) {
      os::delay(10);
      bGone = !os::process_alive(pid);
    }
  });
  // 0 would mean the callback never started, 1 that Close returned to it.
  ASSERT_GT(pid, 1u);
  EXPECT_EQ(g_CallbackPid.load(), pid);
  EXPECT_TRUE(bAliveAtHalf);
  EXPECT_TRUE(bGone);
  EXPECT_EQ(io.GetSocketID(), -1);
  EXPECT_TRUE(server.WaitForLine("tcp 1 " + HexOf("self")));
}

TEST_F(TestIO, AFailedOpenEndsTheHandlerProcess) {
  CTestIO::SetIPTraceServer(inet::kLoopback);
  g_CallbackPid = 0;
  CCountingTestIO io("nope");
  io.m_nError = inet::kECONNREFUSED;
  Run([&] {
    io.OpenArg(&Callback, &io);
    // Gives the new process time to fail its Open; a pid still at 0 afterwards shows that the
    // callback was not called.
    os::delay(100);
  });
  EXPECT_EQ(g_CallbackPid.load(), 0u);
  EXPECT_EQ(io.GetSocketID(), -1);
}

// Real time: text datagrams from several processes at once share one socket, announced once.
class TestIORealTime : public TestIO {
 protected:
  // Boots the simulation itself in place of the base SetUp, so Forget has to be repeated here.
  void SetUp() override {
    sim::Boot(false);
    Forget();
  }
};

TEST_F(TestIORealTime, DatagramsFromSeveralProcessesShareOneSocket) {
  CTraceServer server;
  Use(server);
  std::vector<os::Pid> pids;
  for (int k = 0; k < 4; ++k)
    pids.push_back(sim::Spawn([k] {
      for (int i = 0; i < 20; ++i) {
        CTestIO::DGPrintf("p%d-%d", k, i);
        os::delay(1);
      }
    }, 15 + k, "dg"));
  for (os::Pid p : pids) ASSERT_TRUE(os::join(p, 10'000'000));
  // 4 processes times 20 texts, plus one announcement, make 81 lines.
  ASSERT_TRUE(server.WaitFor([](const auto& l) { return l.size() >= 81; }));
  const auto& l = server.Stop();
  int nCreated = 0;
  for (const std::string& s : l)
    if (s.rfind("text " + HexOf("Created DGSocket"), 0) == 0) ++nCreated;
  EXPECT_EQ(nCreated, 1);
  EXPECT_EQ(l.size(), 81u);
}

}  // namespace
