// Replay of recorded IF data on the default board: the replay's states under start, stop, connect
// and disconnect (with a source of the test's own), the DMA's start after the fourth buffer, the
// order of the bytes at the replay input, the replay indicator and its error when the DMA runs
// dry; the test frames; the TCP source on port 5566 in real time, fed by a loopback client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "Korvo/BasicServices/tsl.h"
#include "OSLayer/loadgauge.h"
#include "Replay/replay.h"
#include "Replay/sourcecontrol.h"
#include "WebServer/websi.h"
#include "board/board.h"
#include "board/idma.h"
#include "inet/inet.h"
#include "rxfixture.h"
#include "support/hostboot.h"
#include "support/waitfor.h"

namespace {

using rxtest::RxTest;

constexpr size_t kBuf = 10080;   // a 10000-byte buffer rounded to the transfer size
constexpr SIGNAL_ROOT_TYPE kSigFakeConnect = 0x2bf000, kSigFakeDisconnect = 0x2bf001, kSigFakeRelease = 0x2bf002;

// A source of the test's own: it fills each empty buffer with the next bytes of a counting
// pattern and passes it on at once (auto) or when released (one, or all when auto).
class CFakeSource : public CSignalHandler {
 public:
  long Dispatcher(CSignal* sig) override {
    switch (sig->GetSigNoRoot()) {
      case kSigReplayBuffer: {
        auto* b = static_cast<CDmaTxBuffer*>(sig);
        ++received;
        for (uint32_t i = 0; i < b->m_ulSize; ++i) b->m_pData[i] = uint8_t(next++);
        held.push_back(b);
        if (autoPass) Release(held.size());
        return 1;
      }
      case kSigReplayCleanUp:
        ++cleanups;
        Drop();
        return CSignalHandler::Dispatcher(sig);
      case kSigFakeConnect: {
        CSignalHandler* c = replay->Connect(this);
        accepted = c != nullptr;
        if (c != nullptr) ctrl = c;
        return CSignalHandler::Dispatcher(sig);
      }
      case kSigFakeDisconnect:
        // As the real sources do: detach, then drop what is held here.
        replay->Disconnect(this);
        ctrl = nullptr;
        Drop();
        return CSignalHandler::Dispatcher(sig);
      case kSigFakeRelease:
        Release(autoPass ? held.size() : 1);
        return CSignalHandler::Dispatcher(sig);
      default:
        return 0;
    }
  }
  void Drop() {
    for (CDmaTxBuffer* b : held) delete b;
    held.clear();
    while (RemoveSignal(kSigReplayBuffer) != 0) {
    }
  }
  void Release(size_t n) {
    while (n-- > 0 && !held.empty()) {
      CDmaTxBuffer* b = held.front();
      held.erase(held.begin());
      ++passed;
      if (ctrl != nullptr) ctrl->Send(b);
      else delete b;
    }
  }
  CReplay* replay = nullptr;
  CSignalHandler* ctrl = nullptr;
  std::vector<CDmaTxBuffer*> held;
  std::atomic<bool> autoPass{false};
  std::atomic<bool> accepted{false};
  std::atomic<int> received{0}, cleanups{0}, passed{0};
  uint32_t next = 0;
};

class ReplayTest : public RxTest {
 protected:
  void SetUp() override {
    Boot();
    WithBoard();
    m_Board.streams.replayInput.Keep(64u << 20);
    StartWithSessionA();
    os::start_complete();
    m_pReplay = RootValue<CReplay*>([&] { return m_Rx2.GetReplay(); });
    ASSERT_NE(m_pReplay, nullptr);
    m_Fake.replay = m_pReplay;
    InClient([&] {
      CSignalHandler::CreateGenericProcess(1024, 17, &m_Fake, "FakeSource");
      m_Fake.StartProcess();
    });
    ASSERT_EQ(Commit([](CParameter& p) { p.setXScanMode(6); }), CError());
  }
  // The kernel and the container, as the receiver's fixture makes them.
  virtual void Boot() { RxTest::SetUp(); }
  void TearDown() override {
    InClient([&] {
      CSignalHandler::DeRegisterHandler(&m_Fake);
      m_Fake.KillProcess();
    });
    for (CDmaTxBuffer* b : m_Fake.held) b->m_pSem = nullptr, delete b;
    m_Fake.held.clear();
    RxTest::TearDown();
  }
  void Ask(SIGNAL_ROOT_TYPE root) {
    InClient([&] { delete m_Fake.SendWaitForReply(new CSignal(root)); });
    Wait(5);
  }
  void Initiate() {
    ASSERT_EQ(Commit([](CParameter& p) { p.setInitiate(0); }), CError());
    Wait(5);
  }
  void Abort() {
    ASSERT_EQ(Commit([](CParameter& p) { p.setAbort(0); }), CError());
    Wait(5);
  }
  int32_t State() { return RootValue<int32_t>([&] { return m_pReplay->GetState(); }); }
  template <class T>
  T InClientValue(const std::function<T()>& fn) {
    T v{};
    InClient([&] { v = fn(); });
    return v;
  }
  void ExpectEveryPassedByte(const char* what);
  int16_t Indicator() { return RootValue<int16_t>([&] { return m_pDc->getReplayState(); }); }
  CReplay* m_pReplay = nullptr;
  CFakeSource m_Fake;
};

TEST_F(ReplayTest, StateTable) {
  struct Step {
    const char* what;
    std::function<void()> act;
    int32_t state;
    bool attached;   // the source holds a buffer control; for a connect also its answer
  };
  const Step steps[] = {
      {"start without a source", [&] { Initiate(); }, 2, false},
      {"stop", [&] { Abort(); }, 0, false},
      {"stop when idle", [&] { Abort(); }, 0, false},
      {"connect", [&] { Ask(kSigFakeConnect); }, 1, true},
      {"second connect refused", [&] { Ask(kSigFakeConnect); }, 1, false},
      {"disconnect", [&] { Ask(kSigFakeDisconnect); }, 0, false},
      {"disconnect when idle", [&] { Ask(kSigFakeDisconnect); }, 0, false},
      {"connect again", [&] { Ask(kSigFakeConnect); }, 1, true},
      {"start primes", [&] { Initiate(); }, 3, true},
      {"start while priming", [&] { Initiate(); }, 3, true},
      {"connect while priming refused", [&] { Ask(kSigFakeConnect); }, 3, false},
      {"stop while priming", [&] { Abort(); }, 1, true},
      {"disconnect", [&] { Ask(kSigFakeDisconnect); }, 0, false},
      {"start", [&] { Initiate(); }, 2, false},
      {"connect while started primes", [&] { Ask(kSigFakeConnect); }, 3, true},
      {"disconnect while priming", [&] { Ask(kSigFakeDisconnect); }, 2, false},
      {"stop", [&] { Abort(); }, 0, false},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(State(), s.state) << s.what;
    if (std::strstr(s.what, "connect") == s.what || std::strstr(s.what, "second connect") == s.what ||
        std::strstr(s.what, "connect while") == s.what)
      EXPECT_EQ(m_Fake.accepted.load(), s.attached) << s.what;
    else
      EXPECT_EQ(m_Fake.ctrl != nullptr, s.attached) << s.what;
  }
  // Each priming handed ten buffers to the source; the stop while priming cleaned it up.
  EXPECT_EQ(m_Fake.received.load(), 20);
  EXPECT_EQ(m_Fake.cleanups.load(), 1);
  EXPECT_EQ(RootValue<int>([&] { return m_pReplay->FreeUnits(); }), CReplay::kUnits);
}

TEST_F(ReplayTest, DmaStartsAfterTheFourthBufferAndKeepsTheOrder) {
  Ask(kSigFakeConnect);
  Initiate();
  ASSERT_EQ(m_Fake.received.load(), 10);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(board::idma_running(3)) << i;
    Ask(kSigFakeRelease);
    if (i == 1) { EXPECT_EQ(Indicator(), 0); }
  }
  EXPECT_TRUE(board::idma_running(3));
  EXPECT_EQ(State(), 4);
  m_Fake.autoPass = true;
  Ask(kSigFakeRelease);
  Wait(300);
  // The replay input took whole buffers of the pattern, in order, nothing lost or repeated.
  const std::vector<uint8_t> got = m_Board.streams.replayInput.Stream();
  ASSERT_GT(got.size(), 20u * 10080u);
  EXPECT_EQ(got.size() % 10080u, 0u);
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != uint8_t(i)) FAIL() << "byte " << i;
  // Every transmitted buffer brought one more: more buffers circulate than were primed.
  EXPECT_GT(m_Fake.received.load(), 10 + int(got.size() / 10080));
}

// The replay input took every buffer the source passed on, in order, and nothing else.
void ReplayTest::ExpectEveryPassedByte(const char* what) {
  const size_t want = size_t(m_Fake.passed.load()) * kBuf;
  for (int i = 0; i < 100 && m_Board.streams.replayInput.Stream().size() < want; ++i) Wait(50);
  const std::vector<uint8_t> got = m_Board.streams.replayInput.Stream();
  ASSERT_EQ(got.size(), want) << what;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != uint8_t(i)) FAIL() << what << ": byte " << i;
  EXPECT_EQ(RootValue<uint32_t>([&] { return m_pReplay->Dropped(); }), 0u) << what;
}

TEST_F(ReplayTest, RunningDryKeepsWhatTheSourceHoldsAndPrimesAgainFromIt) {
  Ask(kSigFakeConnect);
  Initiate();
  for (int i = 0; i < 6; ++i) Ask(kSigFakeRelease);
  ASSERT_EQ(State(), 4);
  Wait(500);   // the six are long gone
  EXPECT_EQ(Indicator(), 1);
  EXPECT_EQ(State(), 3);
  EXPECT_TRUE(RootValue<bool>([&] { return m_pA->m_Errors.empty(); }));
  // The source was not told to clean up: the buffers it filled are still its own.
  EXPECT_EQ(m_Fake.cleanups.load(), 0);
  EXPECT_EQ(InClientValue<size_t>([&] { return m_Fake.held.size(); }), size_t(m_Fake.received.load() - 6));
  ExpectEveryPassedByte("before running dry");
  // The DMA starts again with the fourth buffer, and what the source held follows in order.
  for (int i = 1; i <= 3; ++i) Ask(kSigFakeRelease);
  EXPECT_FALSE(board::idma_running(3));
  EXPECT_EQ(Indicator(), 0);
  Ask(kSigFakeRelease);
  EXPECT_TRUE(board::idma_running(3));
  m_Fake.autoPass = true;
  Ask(kSigFakeRelease);
  Wait(300);
  m_Fake.autoPass = false;
  Wait(500);
  EXPECT_EQ(State(), 3);
  EXPECT_GT(m_Fake.passed.load(), 30);
  ExpectEveryPassedByte("after priming again");
}

// The buffer control cannot keep up (its process is held) while the source goes on filling: the
// DMA runs dry with many filled buffers on their way. They all reach the replay input.
TEST_F(ReplayTest, RunningDryWhileTheBufferControlHoldsFilledBuffersLosesNone) {
  Ask(kSigFakeConnect);
  Initiate();
  m_Fake.autoPass = true;
  Ask(kSigFakeRelease);
  Wait(300);
  ASSERT_EQ(State(), 4);
  const uint32_t ctrl = m_pReplay->BufferCtrl().GetPid();
  InClient([&] { os::stop(ctrl); });
  Wait(300);   // the DMA takes the four it has, then runs dry; the source fills on
  EXPECT_FALSE(board::idma_running(3));
  const int passedWhileHeld = m_Fake.passed.load();
  m_Fake.autoPass = false;
  InClient([&] { os::start(ctrl); });
  Wait(1000);
  EXPECT_GT(m_Fake.passed.load(), 10);
  EXPECT_GE(m_Fake.passed.load(), passedWhileHeld);
  EXPECT_GE(board::idma_stats(3).outOfBuffers, 2u);   // dry while held, and at the end
  ExpectEveryPassedByte("after the buffer control caught up");
}

// The DMA runs dry while the recording's last buffers are on their way (the replay's process is
// held): they go out at once, without waiting for a fourth that never comes.
TEST_F(ReplayTest, RunningDryWithTheLastBuffersOnTheirWayStartsAgainAtOnce) {
  Ask(kSigFakeConnect);
  Initiate();
  for (int i = 0; i < 4; ++i) Ask(kSigFakeRelease);
  ASSERT_EQ(State(), 4);
  const uint32_t replay = m_pReplay->GetPid();
  InClient([&] { os::stop(replay); });
  Ask(kSigFakeRelease);
  Ask(kSigFakeRelease);
  Wait(200);   // the four are sent meanwhile and the DMA runs dry
  EXPECT_FALSE(board::idma_running(3));
  InClient([&] { os::start(replay); });
  Wait(200);
  EXPECT_EQ(m_Fake.passed.load(), 6);
  ExpectEveryPassedByte("the last two");
  EXPECT_EQ(State(), 3);
}

// ABORt drops what is on its way, as it always did, but counts it: every buffer the source
// passed on either reached the replay input or is counted dropped.
TEST_F(ReplayTest, AStopCountsTheFilledBuffersItDrops) {
  Ask(kSigFakeConnect);
  Initiate();
  InClient([&] { m_Fake.Release(m_Fake.held.size()); });   // ten at once: four on the DMA
  Wait(15);
  ASSERT_EQ(State(), 4);
  Abort();
  EXPECT_EQ(State(), 1);
  const uint32_t dropped = RootValue<uint32_t>([&] { return m_pReplay->Dropped(); });
  EXPECT_GE(dropped, 5u);
  EXPECT_EQ(RootValue<uint64_t>([&] { return m_pReplay->DroppedBytes(); }), uint64_t(dropped) * kBuf);
  const size_t took = m_Board.streams.replayInput.Stream().size();
  EXPECT_EQ(took % kBuf, 0u);
  EXPECT_EQ(took / kBuf + dropped, size_t(m_Fake.passed.load()));
  Wait(100);
  EXPECT_EQ(m_Board.streams.replayInput.Stream().size(), took);
  // Nothing is left over: every buffer has given its unit back.
  EXPECT_EQ(RootValue<int>([&] { return m_pReplay->FreeUnits(); }), CReplay::kUnits);
}

TEST_F(ReplayTest, RunningDryWithManyBuffersIsAnError) {
  Ask(kSigFakeConnect);
  Initiate();
  m_Fake.autoPass = true;
  Ask(kSigFakeRelease);
  Wait(2500);   // about 250 buffers through: as many more circulate
  ASSERT_LT(RootValue<int>([&] { return m_pReplay->FreeUnits(); }), CReplay::kFewBuffersFree);
  // The source holds back: the DMA drains what the buffer control still had, then runs dry.
  m_Fake.autoPass = false;
  Wait(4000);
  const auto errs = RootValue<std::vector<CError>>([&] { return m_pA->m_Errors; });
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs.front(), CError(64, 110, 0));
}

TEST(ReplayFrames, GoldenBytes) {
  std::vector<uint8_t> f(CReplay::kFrames * CReplay::kFrameBytes);
  CReplay::BuildDummyFrames(f.data());
  auto be32 = [&](size_t at) {
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
  };
  const uint32_t head[20] = {0xFB746572, 280, 0, 2, 14, 0, 4, 64, 0, 0, 0, 0, 0, 98500000, 0, 200000, 76800000, 1, 240, 0};
  for (int w = 0; w < 20; ++w) EXPECT_EQ(be32(4 * w), head[w]) << w;
  for (int b = 0; b < 4; ++b) {
    const size_t blk = 80 + 260 * b;
    EXPECT_EQ(be32(blk), 0xFFFF0000u);
    EXPECT_EQ(be32(blk + 4 + 4 * 0), 0x00007FFFu);    // sin 0, cos 1
    EXPECT_EQ(be32(blk + 4 + 4 * 16), 0x7FFF0000u);   // sin 1, cos 0
    EXPECT_EQ(be32(blk + 4 + 4 * 32), 0x00008001u);   // sin 0, cos -1
  }
  for (int k = 1; k < CReplay::kFrames; ++k)
    EXPECT_EQ(std::memcmp(f.data(), f.data() + k * CReplay::kFrameBytes, CReplay::kFrameBytes), 0) << k;
}

}  // namespace

namespace {

// The TCP source on port 5566, in real time, fed by loopback clients.
class ReplayLanTest : public ReplayTest {
 protected:
  bool RealTime() const override { return true; }
  // In real time the bring-up would wait seconds for the board; a fast start runs through those
  // waits as kz720 does, and ends once the receiver has started.
  void Boot() override {
    kztest::BootKernel(false, false, true);
    board::init();
    Websi::ClearCGIs();
    m_pDc = std::make_unique<CDataContainer>();
    m_pDc->SetFactory(&m_Env);
    m_pDc->SetRemoteFactory(&m_Factory);
    setBwConverters();
  }
  int Connect() {
    const uint16_t port = inet::host_port(CSourceControlLan::kPort);
    EXPECT_NE(port, 0);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }
  void SendAll(int s, const std::vector<uint8_t>& v) {
    size_t off = 0;
    while (off < v.size()) {
      const ssize_t n = ::send(s, v.data() + off, v.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
  }
  // Waits (real time) until the replay input holds n bytes; what it holds.
  size_t WaitInput(size_t n) {
    kztest::WaitFor([&] { return m_Board.streams.replayInput.Stream().size() >= n; });
    return m_Board.streams.replayInput.Stream().size();
  }
  std::vector<uint8_t> Pattern(size_t from, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t((from + i) * 7 + ((from + i) >> 8));
    return v;
  }
};

TEST_F(ReplayLanTest, BytesInOrderSecondClientClosedPartialBufferDropped) {
  Initiate();
  // A client that is gone before it was served (its end comes after the next one's request)
  // does not turn the next one away.
  ::close(Connect());
  const int a = Connect();
  ::usleep(100000);
  SendAll(a, Pattern(0, 4 * kBuf));
  ASSERT_EQ(WaitInput(4 * kBuf), 4 * kBuf);
  EXPECT_EQ(m_Board.streams.replayInput.Stream(), Pattern(0, 4 * kBuf));

  // A second client is closed at once; the first goes on.
  const int b = Connect();
  char c = 0;
  timeval tv{30, 0};
  ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(b, &c, 1, 0), 0) << "the second client was not closed";
  ::close(b);
  SendAll(a, Pattern(4 * kBuf, 4 * kBuf));
  ASSERT_EQ(WaitInput(8 * kBuf), 8 * kBuf);
  EXPECT_EQ(m_Board.streams.replayInput.Stream(), Pattern(0, 8 * kBuf));

  // Leaving in the middle of a buffer drops that buffer.
  SendAll(a, Pattern(8 * kBuf, 5000));
  ::close(a);
  EXPECT_TRUE(kztest::WaitFor([&] { return !RootValue<bool>([&] { return m_Rx2.GetReplaySourceLan()->Attached(); }); }))
      << "the source stays attached to a client that left";
  EXPECT_EQ(m_Board.streams.replayInput.Stream().size(), 8 * kBuf);

  // ABORt stops the replay; the source stays attached to nothing.
  Abort();
  EXPECT_EQ(State(), 0);
}

// A recorder that sends while no replay runs and leaves: its bytes wait unread, and so would its
// end; the next recorder is served all the same, and its bytes, not the last one's, are replayed.
TEST_F(ReplayLanTest, ARecorderThatLeftUnreadBytesWhileNoReplayRanGivesWayToTheNext) {
  auto attached = [&] { return RootValue<bool>([&] { return m_Rx2.GetReplaySourceLan()->Attached(); }); };
  const int a = Connect();
  ASSERT_TRUE(kztest::WaitFor(attached)) << "the first recorder was never served";
  SendAll(a, Pattern(0, 2 * kBuf));
  ::shutdown(a, SHUT_WR);   // gone as far as the receiver can tell; its close shows here
  const int b = Connect();
  char c = 0;
  timeval tv{30, 0};
  ::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Let go with its bytes unread: a reset, not a plain end.
  const ssize_t r = ::recv(a, &c, 1, 0);
  EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << "the recorder that left is still held";
  ::close(a);
  Initiate();
  SendAll(b, Pattern(1000000, 4 * kBuf));
  ASSERT_EQ(WaitInput(4 * kBuf), 4 * kBuf) << "the next recorder was turned away";
  EXPECT_EQ(m_Board.streams.replayInput.Stream(), Pattern(1000000, 4 * kBuf));
  ::close(b);
  Abort();
}

// A processor so busy that the processes below the replay get none of it (a data user's work
// above the source that leaves it a turn now and then, the ranks below the data users no more
// than moments): the TCP source holds back between the recorder's bytes, counted, and loses none
// of them.
TEST_F(ReplayLanTest, WhileTheRanksBelowGetNoProcessorTheSourceHoldsBackAndLosesNothing) {
  Initiate();
  const int a = Connect();
  ::usleep(100000);
  SendAll(a, Pattern(0, 4 * kBuf));
  ASSERT_EQ(WaitInput(4 * kBuf), 4 * kBuf);
  auto heldBack = [&] { return RootValue<uint32_t>([&] { return m_Rx2.GetReplaySourceLan()->HeldBack(); }); };
  // (Before the hog a loaded host may already have made the source hold back: not checked.)
  const uint32_t before = heldBack();

  // The hog ends however the test leaves, a failed check included.
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  struct EndHog {
    std::atomic<bool>& stop;
    std::atomic<int>& ended;
    ~EndHog() {
      stop = true;
      EXPECT_TRUE(kztest::WaitFor([&] { return ended == 1; })) << "the hog never ended";
    }
  } endHog{stop, ended};
  // Above the source (17), which gets the processor only in the hog's pauses; the gauge is
  // asked as a data user asks it. (Busy work ranked below the data users starves nothing.)
  constexpr int kHogPrio = 16;
  static_assert(kHogPrio < CLoadGauge::kBelowPrio);
  sim::Spawn([&] {
    while (!stop) {
      const uint64_t end = os::timebase() + os::ms_to_ticks(150);
      while (os::timebase() < end && !stop) (void)CLoadGauge::Starved();
      os::delay(1);
    }
    ++ended;
  }, kHogPrio, "hog");
  for (size_t i = 0; i < 8; ++i) {
    SendAll(a, Pattern((4 + i) * kBuf, kBuf));
    ::usleep(120000);
  }
  // On a loaded host the hog's pauses may not carry every buffer within the wait; a buffer lost
  // stays lost once the hog has ended, a late one comes then.
  if (WaitInput(12 * kBuf) < 12 * kBuf) stop = true;
  ASSERT_EQ(WaitInput(12 * kBuf), 12 * kBuf);
  EXPECT_GT(heldBack(), before) << "the source never held back for the ranks below";
  EXPECT_EQ(m_Board.streams.replayInput.Stream(), Pattern(0, 12 * kBuf));
  ::close(a);
  Abort();
}

TEST_F(ReplayLanTest, GarbageAndOversizedFramesNeverStopTheSink) {
  Initiate();
  const int a = Connect();
  std::vector<uint8_t> stream(4 * kBuf, 0x5A);   // garbage
  std::vector<uint8_t> frames(CReplay::kFrames * CReplay::kFrameBytes);
  CReplay::BuildDummyFrames(frames.data());
  // A sync word with an impossible length, then good frames.
  const uint8_t bad[8] = {0xFB, 0x74, 0x65, 0x72, 0x00, 0xFF, 0xFF, 0xFF};
  std::copy(bad, bad + 8, stream.begin() + 1000);
  std::copy(frames.begin(), frames.end(), stream.begin() + 2000);
  std::copy(frames.begin(), frames.end(), stream.begin() + 30000);
  SendAll(a, stream);
  ASSERT_EQ(WaitInput(4 * kBuf), 4 * kBuf);
  const auto st = m_Board.streams.replayInput.GetStats();
  EXPECT_GT(st.garbage, 0u);
  EXPECT_GE(st.badLength, 1u);
  EXPECT_GE(st.frames, uint64_t(2 * CReplay::kFrames - 1));
  // More data still flows.
  SendAll(a, Pattern(0, 4 * kBuf));
  EXPECT_EQ(WaitInput(8 * kBuf), 8 * kBuf);
  ::close(a);
}

}  // namespace

namespace {

// The message layer's part in place: a frame message is a kernel buffer {signal number, data
// length, data}.
class CLinkDouble : public CReplayLinkPort {
 public:
  uint32_t RegisterTask(uint32_t component, uint32_t) override {
    registered = component;
    return 0;
  }
  bool Fetch(void* signal, typKOS_MSG_MEM_REF* ref, uint32_t* len) override {
    std::memcpy(len, static_cast<uint8_t*>(signal) + 4, 4);
    ref->buffer = signal;
    ref->data = static_cast<uint8_t*>(signal) + 8;
    return true;
  }
  void Release(typKOS_MSG_MEM_REF* ref) override {
    os::free_buf(ref->buffer);
    ref->buffer = nullptr;
    ++released;
  }
  std::atomic<uint32_t> registered{0};
  std::atomic<int> released{0};
};

class ReplayLinkTest : public ReplayTest {
 protected:
  void SetUp() override {
    ReplayTest::SetUp();
    m_pLink = std::make_unique<CSourceControlTS>(&m_Double);
    m_pLink->SetReplayControl(m_pReplay);
    InClient([&] {
      CSignalHandler::CreateGenericProcess(1024, 17, m_pLink.get(), "LinkSource");
      m_pLink->StartProcess();
    });
    Wait(5);
  }
  void TearDown() override {
    InClient([&] {
      CSignalHandler::DeRegisterHandler(m_pLink.get());
      m_pLink->KillProcess();
    });
    ReplayTest::TearDown();
    m_pLink.reset();
  }
  // One frame message of n bytes of the pattern from `from` on.
  void Message(size_t from, uint32_t n) {
    InClient([&] {
      void* b = os::alloc(8 + n, kKosSigData);
      std::memcpy(static_cast<uint8_t*>(b) + 4, &n, 4);
      for (uint32_t i = 0; i < n; ++i) static_cast<uint8_t*>(b)[8 + i] = uint8_t(from + i);
      os::send(b, m_pLink->GetPid());
    });
    Wait(5);
  }
  CLinkDouble m_Double;
  std::unique_ptr<CSourceControlTS> m_pLink;
};

TEST_F(ReplayLinkTest, FourThousandByteMessagesFillTenThousandByteBuffers) {
  EXPECT_EQ(m_Double.registered.load(), CSourceControlTS::kComponent);
  Initiate();
  InClient([&] { CSourceControlTS::m_pThis->Connect(); });
  Wait(5);
  ASSERT_EQ(State(), 3);
  // The first buffer (10080 bytes) is full 2080 bytes into the third message.
  Message(0, 4000);
  Message(4000, 4000);
  EXPECT_EQ(RootValue<int32_t>([&] { return m_pReplay->Queued(); }), 0);
  Message(8000, 4000);
  EXPECT_EQ(RootValue<int32_t>([&] { return m_pReplay->Queued(); }), 1);
  EXPECT_EQ(m_Double.released.load(), 3);
  for (size_t at = 12000; at < 44000; at += 4000) Message(at, 4000);
  Wait(200);
  const std::vector<uint8_t> got = m_Board.streams.replayInput.Stream();
  ASSERT_EQ(got.size(), 4 * kBuf);
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != uint8_t(i)) FAIL() << "byte " << i;
  // The link closes with a buffer half full: it is dropped with the empty ones.
  InClient([&] { CSourceControlTS::m_pThis->Disconnect(); });
  Wait(50);
  EXPECT_EQ(m_pLink->LinkState(), -1);
  EXPECT_EQ(State(), 2);
  EXPECT_EQ(RootValue<int>([&] { return m_pReplay->FreeUnits(); }), CReplay::kUnits);
}

// Without a link to the replay nothing would ever take what a client sends to the link source:
// it is freed as it arrives, and none of it reaches the replay input.
TEST_F(ReplayLinkTest, WithoutALinkWhatArrivesIsFreedAtOnce) {
  ASSERT_EQ(m_pLink->LinkState(), -1);
  for (size_t at = 0; at < 12000; at += 4000) Message(at, 4000);
  EXPECT_EQ(m_Double.released.load(), 3);
  EXPECT_TRUE(m_Board.streams.replayInput.Stream().empty());
}

}  // namespace

namespace {

// The receiver's own link source with the message layer itself: frame messages reach the replay
// only from inside the node (a link's receive task); what a client sends to the source in a
// link's name is dropped, and the link's frames after it start the replay's input.
class ReplayFromNodeTest : public ReplayTest {
 protected:
  void Boot() override {
    KOS_ResetTables();   // components of earlier starts in this process are gone
    ReplayTest::Boot();
  }
  void Frame(size_t from, uint32_t n, uint32_t srcNa) {
    InClient([&] {
      typKOS_MSG_MEM_REF ref{};
      ASSERT_EQ(exKOS_ReserveMessageMemory(&ref, n, 0, 0), 0u);
      for (uint32_t i = 0; i < n; ++i) ref.data[i] = uint8_t(from + i);
      typSTANDARDMESSAGEHEADER h{{kNaLocal, CSourceControlTS::kComponent, srcNa, 131, 0, 0, 0x4711, 0, 6, 0,
                                  0xFFFFFFFFu}};
      ASSERT_EQ(exKOS_SendMessageIntern(&ref, &h, 0, 0, 0), 0u);
    });
    Wait(5);
  }
};

TEST_F(ReplayFromNodeTest, TheLinkSourceTakesFramesOnlyFromInsideTheNode) {
  ASSERT_NE(KOS_ComponentPid(CSourceControlTS::kComponent), 0u);
  Initiate();
  InClient([&] { ClientConnected(); });
  Wait(5);
  ASSERT_EQ(State(), 3) << "the link source is attached";
  for (uint32_t na : {kNaParent, 0x42u, kNaUnset})
    for (size_t at = 0; at < 12000; at += 4000) Frame(at + 100000, 4000, na);
  Wait(50);
  EXPECT_EQ(RootValue<int32_t>([&] { return m_pReplay->Queued(); }), 0);
  EXPECT_TRUE(m_Board.streams.replayInput.Stream().empty()) << "a client's frames reached the replay";
  for (size_t at = 0; at < 4 * kBuf; at += 4000) Frame(at, 4000, kNaLocal);
  Wait(200);
  const std::vector<uint8_t> got = m_Board.streams.replayInput.Stream();
  ASSERT_EQ(got.size(), 4 * kBuf);
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != uint8_t(i)) FAIL() << "byte " << i;
  InClient([&] { ClientDisConnected(); });
  Wait(50);
}

}  // namespace
