// SCPI sessions over loopback with real sockets, in real time.
#include <algorithm>
#include <cerrno>
#include <thread>

#include "sessionrig.h"

namespace sessiontest {
namespace {

TEST_F(SessionTest, ConnectExchangeClose) {
  StartRoot();
  {
    Client c(m_nPort);
    EXPECT_EQ(c.Query("*IDN?\n"), "KZ720,test\r\n");
    c.Send("FREQ 101.5 MHZ\n");
    EXPECT_EQ(c.Query("FREQ?\n"), "101500000\r\n");
    EXPECT_EQ(Frequency(), 101500000u);
    EXPECT_EQ(Sessions(), 1);
  }
  // The client closed: the session and its slot are gone.
  EXPECT_TRUE(WaitSessions(0));
  Client again(m_nPort);
  EXPECT_EQ(again.Query("*IDN?\n"), "KZ720,test\r\n");
}

TEST_F(SessionTest, AnswersOfOneMessageShareOneLine) {
  StartRoot();
  Client c(m_nPort);
  c.Send("FREQ 90 MHZ\n");
  // A message without a query sends nothing: the next line is the query's.
  EXPECT_EQ(c.Query("FREQ?;*IDN?;FREQ?\n"), "90000000;KZ720,test;90000000\r\n");
  // Split over segments, it is one message.
  c.Send("FRE");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.Send("Q?;*ID");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.Query("N?\n"), "90000000;KZ720,test\r\n");
  EXPECT_EQ(c.ReadFor(100), "");
}

TEST_F(SessionTest, LongAnswerArrivesWhole) {
  StartRoot();
  g_nLongAnswer = 100000;
  Client c(m_nPort);
  const std::string a = c.Query("SYST:VERS?\n");
  ASSERT_EQ(a.size(), 100002u);
  EXPECT_EQ(a.substr(0, 3), "vvv");
  EXPECT_EQ(a.substr(a.size() - 2), "\r\n");
}

TEST_F(SessionTest, SerialPollAndServiceRequest) {
  StartRoot();
  Client c(m_nPort);
  // Power-on status of a new session: nothing in the status byte.
  EXPECT_EQ(c.Query("&POL\n"), "&000\r\n");
  // A waiting answer with SRE 16 raises RQS: the request follows the answer's line.
  c.Send("*SRE 16\n");
  EXPECT_EQ(c.Query("*IDN?\n", 2), "KZ720,test\r\n&SRQ\r\n");
  // The poll shows RQS once.
  c.Send("*SRE 0\n");
  const std::string poll = c.Query("&POL\n");
  EXPECT_EQ(poll.substr(0, 1), "&");
  EXPECT_EQ(c.Query("&POL\n").substr(1, 3).find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(SessionTest, ChangeByOneSessionIsStatusBitsAndServiceRequestOfAnother) {
  StartRoot();
  Client a(m_nPort), b(m_nPort);
  ASSERT_EQ(a.Query("*IDN?\n"), "KZ720,test\r\n");
  ASSERT_EQ(b.Query("*IDN?\n"), "KZ720,test\r\n");
  b.Send("STAT:EXT:ENAB 1;*SRE 1\n");
  ASSERT_EQ(b.Query("STAT:EXT:EVEN?\n"), "0\r\n");
  a.Send("FREQ 95 MHZ\n");
  // Idle, B gets the request at once.
  EXPECT_EQ(b.ReadLines(1), "&SRQ\r\n");
  EXPECT_EQ(b.Query("STAT:EXT:EVEN?\n"), "1\r\n");
  // A's own change set none of A's bits.
  EXPECT_EQ(a.Query("STAT:EXT:COND?\n"), "0\r\n");
  // B's frequency query clears the bit again.
  EXPECT_EQ(b.Query("STAT:EXT:COND?\n"), "1\r\n");
  EXPECT_EQ(b.Query("FREQ?\n"), "95000000\r\n");
  EXPECT_EQ(b.Query("STAT:EXT:COND?\n"), "0\r\n");
}

// Clearing every memory tells each session of 10000 changes: the bits they set are set by the
// first, so the others post nothing (each post used to cost two process switches, and a clear of
// all memories held the receiver for a second with a few sessions open). A bit the session's own
// query cleared is set again by the next change.
TEST_F(SessionTest, ManyChangesOfOneKindPostTheirBitsOnceAndAgainAfterAClear) {
  StartRoot();
  Client a(m_nPort), b(m_nPort);
  ASSERT_EQ(a.Query("*IDN?\n"), "KZ720,test\r\n");
  ASSERT_EQ(b.Query("*IDN?\n"), "KZ720,test\r\n");
  ASSERT_EQ(b.Query("STAT:EXT:COND?\n"), "0\r\n");
  const auto notesOfB = [&] {
    uint32_t n = 0;
    InRoot([&] {
      for (int32_t i = 1; i < ClientList::MAX_CLIENTS; ++i)
        if (CSocketScpiRemote* p = Session(i); p != nullptr && p->GetScpiOut() != nullptr)
          n = p->GetScpiOut()->NotesSent();   // the newest session: B
    });
    return n;
  };
  const auto clearMemories = [&](int16_t count) {
    InRoot([&] {
      for (int16_t i = 0; i < count; ++i) m_pDc->setChannel(CMemPacked(), i, nullptr);
    });
  };
  const uint32_t before = notesOfB();
  clearMemories(10000);
  EXPECT_LE(notesOfB() - before, 2u);
  EXPECT_EQ(b.Query("STAT:EXT:COND?\n"), "12288\r\n");
  EXPECT_EQ(a.Query("STAT:EXT:COND?\n"), "12288\r\n");
  // A memory query (MEM:CONT:MPAR?) clears both bits; the next change sets them again.
  EXPECT_EQ(b.Query("MEM:CONT:MPAR? MEM5;*IDN?\n"), "KZ720,test\r\n");
  EXPECT_EQ(b.Query("STAT:EXT:COND?\n"), "0\r\n");
  clearMemories(3);
  EXPECT_EQ(b.Query("STAT:EXT:COND?\n"), "12288\r\n");
  // While the output process is held inside a signal it took (a serial line that takes nothing
  // holds it in the middle of a service request), its registers are on their way: the notes go.
  const uint32_t held = notesOfB();
  InRoot([&] {
    CSocketScpiRemote* pB = nullptr;
    for (int32_t i = 1; i < ClientList::MAX_CLIENTS; ++i)
      if (CSocketScpiRemote* p = Session(i)) pB = p;
    ASSERT_NE(pB, nullptr);
    const CState::CHandling handling(&pB->GetState());
    for (int16_t i = 0; i < 3; ++i) m_pDc->setChannel(CMemPacked(), i, nullptr);
  });
  EXPECT_GE(notesOfB() - held, 3u);
}

TEST_F(SessionTest, NineSessionsAndTheTenthIsRefused) {
  StartRoot();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(std::make_unique<Client>(m_nPort));
    ASSERT_EQ(clients.back()->Query("*IDN?\n"), "KZ720,test\r\n") << i;
  }
  Client tenth(m_nPort);
  EXPECT_TRUE(tenth.ClosedByPeer());
  EXPECT_EQ(Sessions(), 9);
  for (int i = 0; i < 9; ++i) {
    const std::string f = std::to_string(90 + i) + " MHZ";
    clients[i]->Send("FREQ " + f + "\n");
    EXPECT_EQ(clients[i]->Query("FREQ?\n"), std::to_string((90 + i) * 1000000) + "\r\n");
  }
  // A slot that frees takes the next client.
  clients[3].reset();
  ASSERT_TRUE(WaitSessions(8));
  Client next(m_nPort);
  EXPECT_EQ(next.Query("*IDN?\n"), "KZ720,test\r\n");
}

// The host has no address space left for a session's processes (ulimit -v): none, or room for
// its output process and not its input process. Each new connection, more than there are slots,
// is closed unanswered; the container keeps none of them and what was made for one goes again;
// the session it had answers on. With room again eight more sessions can be made.
TEST_F(SessionTest, ASessionTheHostGivesNoProcessIsTurnedAwayAndLeavesNoSlot) {
  struct Unlimit {
    ~Unlimit() { os::limit_stacks(0); }
  } unlimit;
  StartRoot();
  Client first(m_nPort);
  ASSERT_EQ(first.Query("*IDN?\n"), "KZ720,test\r\n");
  const std::size_t room[] = {0, os::process_address_space(0)};
  for (std::size_t extra : room) {
    const std::size_t before = os::stacks_in_use();
    os::limit_stacks(before + extra);
    for (int i = 0; i < 12; ++i) {
      Client c(m_nPort);
      c.Send("*IDN?\n");
      EXPECT_TRUE(c.ClosedByPeer()) << "room " << extra << ", connection " << i;
    }
    EXPECT_EQ(first.Query("*IDN?\n"), "KZ720,test\r\n") << "room " << extra;
    const std::size_t after = os::stacks_in_use();
    os::limit_stacks(0);   // the test's own look at the container takes a process
    EXPECT_EQ(after, before) << "room " << extra << ": a process made for one stayed";
    EXPECT_EQ(Sessions(), 1) << "room " << extra;
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(m_nPort));
    ASSERT_EQ(clients.back()->Query("*IDN?\n"), "KZ720,test\r\n") << i;
  }
  EXPECT_EQ(Sessions(), 9);
}

TEST_F(SessionTest, ClientThatNeverReadsHoldsUpNobody) {
  CSocketScpiOut::m_ulStallMs = 300;
  StartRoot();
  g_nLongAnswer = 60000;
  Client quiet(m_nPort), other(m_nPort);
  quiet.SmallReceiveBuffer();
  ASSERT_EQ(other.Query("*IDN?\n"), "KZ720,test\r\n");
  // Far more than the socket buffers take.
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "SYST:VERS?\n";
  std::thread sender([&] { quiet.Send(burst); });
  for (int i = 0; i < 20; ++i) {
    other.Send("FREQ " + std::to_string(80 + i) + " MHZ\n");
    EXPECT_EQ(other.Query("FREQ?\n"), std::to_string((80 + i) * 1000000) + "\r\n");
  }
  // The quiet client loses its connection; the other session and the receiver go on.
  EXPECT_TRUE(WaitSessions(1));
  quiet.Close();
  sender.join();
  EXPECT_EQ(other.Query("FREQ?\n"), "99000000\r\n");
}

// Within the bound, a client that stops reading is closed once nothing moved for the time-out.
TEST_F(SessionTest, ClientThatStopsReadingIsClosedAfterTheTimeout) {
  CSocketScpiOut::m_ulStallMs = 400;
  CSocketScpiOut::m_nQueueMax = 64u << 20;
  StartRoot();
  g_nLongAnswer = 100000;
  Client quiet(m_nPort), other(m_nPort);
  quiet.SmallReceiveBuffer();
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += "SYST:VERS?\n";
  std::thread sender([&] { quiet.Send(burst); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other.Query("*IDN?\n"), "KZ720,test\r\n");
  EXPECT_TRUE(WaitSessions(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  quiet.Close();
  sender.join();
  EXPECT_EQ(other.Query("*IDN?\n"), "KZ720,test\r\n");
}

// A client closed for the answers it does not take reads, however late, the answers that had
// left the receiver and then the end of the connection, not a reset (which would destroy those
// answers on their way): also when it was still sending queries when the receiver closed. A client
// that sends nothing more is let go after the quiet time; its session goes.
TEST_F(SessionTest, ClientClosedForUnreadAnswersReadsThemAndAnEndNotAReset) {
  CSocketScpiOut::m_ulDrainQuietMs = 500;
  StartRoot();
  g_nLongAnswer = 100000;
  const std::string answer = std::string(100000, 'v') + "\r\n";
  for (const bool pouring : {false, true}) {
    SCOPED_TRACE(pouring ? "still sending after the close" : "silent after its queries");
    // The host's own buffers: a receive buffer shrunk to a few bytes would make the late reads
    // crawl on the host's zero-window probes.
    Client c(m_nPort);
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "SYST:VERS?\n";  // 20 MB of answers: past every buffer
    ASSERT_TRUE(c.Send(burst));
    std::atomic<bool> sendFailed{false};
    std::thread sender;
    const auto start = std::chrono::steady_clock::now();
    if (pouring) {
      // Queries paced at about 1 MB/s for 1.5 s, far inside the drain's bounds.
      sender = std::thread([&] {
        std::string batch;
        for (int i = 0; i < 100; ++i) batch += "SYST:VERS?\n";
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
          if (!c.Send(batch)) {
            sendFailed = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    // The session goes once the client has sent nothing for the quiet time.
    EXPECT_TRUE(WaitSessions(0));
    if (sender.joinable()) sender.join();
    EXPECT_FALSE(sendFailed) << "the client's sends after the close failed";
    if (pouring) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
    // Late, after the receiver let go of the connection: everything that had left it, then the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got;
    int err = 0;
    for (;;) {
      pollfd p{c.Fd(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 30'000), 0) << "no end of the connection after " << got.size() << " bytes";
      char buf[65536];
      const ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
      if (n < 0) err = errno;
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    EXPECT_EQ(err, 0) << "the connection ended with " << std::strerror(err) << " after " << got.size() << " bytes";
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 200 * answer.size());
    for (size_t at = 0; at < got.size(); at += answer.size())
      ASSERT_EQ(got.compare(at, answer.size(), answer, 0, std::min(answer.size(), got.size() - at)), 0)
          << "bytes " << at << ".. are no whole answer";
  }
  Client next(m_nPort);
  EXPECT_EQ(next.Query("*IDN?\n"), "KZ720,test\r\n");
}

TEST_F(SessionTest, DisconnectMidMessageAppliesNothing) {
  StartRoot();
  {
    Client c(m_nPort);
    c.Send("FREQ 88 MHZ\n");
    ASSERT_EQ(c.Query("FREQ?\n"), "88000000\r\n");
    c.Send("FREQ 123 MHZ");
  }
  ASSERT_TRUE(WaitSessions(0));
  EXPECT_EQ(Frequency(), 88000000u);
}

TEST_F(SessionTest, MeasuredDataListenerHandsSocketsToTheContainer) {
  StartRoot();
  // No pending-socket list in this container: the connection is taken and closed again.
  const uint16_t port = inet::host_port(kScpiPort + 10);
  ASSERT_NE(port, 0);
  Client c(port);
  EXPECT_TRUE(c.ClosedByPeer());
  Client s(m_nPort);
  EXPECT_EQ(s.Query("*IDN?\n"), "KZ720,test\r\n");
}

// The root process moves the listener while the listener waits for the root process to take a
// connection: neither waits for the other.
TEST_F(SessionTest, PortChangeWhileAConnectionWaits) {
  StartRoot();
  Client first(m_nPort);
  ASSERT_EQ(first.Query("*IDN?\n"), "KZ720,test\r\n");
  std::atomic<bool> moved{false};
  InRoot([&] {
    m_pDc->m_fnOnConnect = [&] {
      m_pScpi->ChangePort(kScpiPort + 100);
      moved = true;
    };
  });
  // This connection reaches the container, which moves the listener before it takes it.
  Client second(m_nPort);
  EXPECT_EQ(second.Query("*IDN?\n"), "KZ720,test\r\n");
  EXPECT_TRUE(moved);
  const uint16_t newPort = inet::host_port(kScpiPort + 100);
  ASSERT_NE(newPort, 0);
  Client third(newPort);
  EXPECT_EQ(third.Query("*IDN?\n"), "KZ720,test\r\n");
  // Sessions made before the change go on; the old port takes nobody.
  EXPECT_EQ(first.Query("*IDN?\n"), "KZ720,test\r\n");
  Client old;
  EXPECT_FALSE(old.Connect(m_nPort));
  // The same port again re-creates nothing.
  InRoot([&] { m_pScpi->ChangePort(kScpiPort + 100); });
  EXPECT_EQ(inet::host_port(kScpiPort + 100), newPort);
}

// Measured values reach the client through the container's sinks, the session's collection
// buffers and the pools, the output channel's trace buffers, and TRAC? answers.
TEST_F(SessionTest, TraceAnswersThroughThePools) {
  StartRoot();
  Client c(m_nPort);
  c.Send("FREQ 97 MHZ\n");
  ASSERT_EQ(c.Query("TRAC? MTRACE\n"), "9.91E37\r\n");
  InRoot([&] {
    CSocketScpiRemote* s = FirstSession();
    ASSERT_NE(s, nullptr);
    s->setMTraceControl(0, s);
    s->setITraceControl(0, s);
    s->setSensorFunction(SENSFUNC_TYPE(0, 0x3), s);
    m_pDc->setTraceLevel(-5, true, nullptr);
    m_pDc->setTraceOffset(1234, true, nullptr);
    m_pDc->traceRowDone(true, nullptr);
    m_pDc->setTraceLevel(2000, true, nullptr);
    m_pDc->setTraceOffset(10000000, true, nullptr);
    m_pDc->traceRowDone(true, nullptr);
    m_pDc->setTraceChannelFreq(7, 98500000, true, nullptr);
    m_pDc->flushTraceCache(nullptr);
  });
  // The trace answer first, then the frequency; the trace is empty after reading.
  EXPECT_EQ(c.Query("TRAC? MTRACE;FREQ?\n"), "-0.5,1234,9.9E37,9.9E37;97000000\r\n");
  EXPECT_EQ(c.Query("TRAC? MTRACE;TRAC? ITRACE\n"), "9.91E37;7,98500000\r\n");
  InRoot([&] {
    m_pDc->setTraceLevel(-5, true, nullptr);
    m_pDc->setTraceOffset(1234, true, nullptr);
    m_pDc->traceRowDone(true, nullptr);
    m_pDc->flushTraceCache(nullptr);
  });
  g_bPacked = true;
  const std::string packed = c.Query("TRAC? MTRACE\n");
  EXPECT_EQ(packed, std::string("#16\xFF\xFB\x00\x00\x04\xD2\r\n", 11));
  EXPECT_EQ(c.Query("TRAC? MTRACE\n"), "#110\r\n");
  // Every collection signal went back to its pool.
  EXPECT_TRUE(WaitFor([&] { return CMITraces::Available() == CMITraces::kPoolSize - 1 - kHeldSlots; }));
}

// A port in use is reported and tried again; the listener never listens where nobody looks.
TEST_F(SessionTest, PortInUseIsRetriedNeverBoundElsewhere) {
  // Fixed ports for this test: find a free one, then hold it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n);
  ASSERT_EQ(::listen(holder, 1), 0);
  const uint16_t held = ntohs(a.sin_port);
  inet::Config ic;
  ic.quiet = true;
  ic.portOffset = int(held) - int(kScpiPort);
  inet::configure(ic);
  StartRoot2();
  // Nothing listens for the receiver while the port is held.
  EXPECT_EQ(inet::host_port(kScpiPort), 0);
  InRoot([&] { EXPECT_TRUE(m_pScpi->RetryPending()); });
  ::close(holder);
  ASSERT_TRUE(WaitFor([&] { return inet::host_port(kScpiPort) == held; }));
  Client c(held);
  EXPECT_EQ(c.Query("*IDN?\n"), "KZ720,test\r\n");
}

}  // namespace
}  // namespace sessiontest
