// Real time: input processes that never run out of input at the sessions' rank leave the
// processes below them their turn, and still get on when a process below never waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "OSLayer/inputpace.h"
#include "Remote/socketscpiremote.h"
#include "support/sim.h"
#include "support/waitfor.h"

namespace {

constexpr int kSessionPrio = CSocketScpiRemote::kInputPrio;
constexpr int kWebPrio = 25;
constexpr int kServicePrio = 20;   // the binary protocol's services
// How long the processes of a test run; a process left without its turn waits about that long.
constexpr int kRunMs = 2000;

class InputPaceRealTime : public sim::RealTime {
 protected:

  uint32_t Turn() {
    uint32_t pid = 0;
    EXPECT_TRUE(sim::RunInProcess([&] { pid = CInputPace::TurnProcess(); }, kSessionPrio, "maker"));
    return pid;
  }
  // Works about a millisecond per message, as long as the run lasts; counts its messages.
  void Flood(uint32_t ulTurn, std::atomic<int>& nMessages) {
    sim::Spawn([this, ulTurn, &nMessages] {
      CInputPace pace;
      pace.SetTurnProcess(ulTurn);
      pace.Busy();
      while (!m_bStop) {
        Spin(os::ms_to_ticks(1));
        ++nMessages;
        pace.Pace();
      }
      pace.Idle();
      ++m_nEnded;
    }, kSessionPrio, "flood");
  }
  // Works about a millisecond per message and, every 20 ms of it, waits for a turn of the ranks
  // below for at most maxMs, as a basic service that sends many messages for each it takes.
  void Sender(std::atomic<int>& nMessages, uint32_t maxMs) {
    sim::Spawn([this, &nMessages, maxMs] {
      uint64_t since = os::timebase();
      while (!m_bStop) {
        Spin(os::ms_to_ticks(1));
        ++nMessages;
        if (os::timebase() - since < os::ms_to_ticks(20)) continue;
        CInputPace::AwaitTurn(maxMs);
        since = os::timebase();
      }
      ++m_nEnded;
    }, kServicePrio, "sender");
  }
  // A process below the sessions that wants to wake every 5 ms: the longest time between two
  // of its wakes, in ms. Returns once it runs.
  void Prober(std::atomic<uint64_t>& ullGapMs) {
    sim::Spawn([this, &ullGapMs] {
      uint64_t last = os::timebase();
      while (!m_bStop) {
        os::delay(5);
        const uint64_t now = os::timebase();
        ullGapMs = std::max<uint64_t>(ullGapMs, (now - last) * 1000 / os::timebase_freq());
        last = now;
        ++m_nWakes;
      }
      ++m_nEnded;
    }, kWebPrio, "prober");
    ASSERT_TRUE(kztest::WaitFor([this] { return m_nWakes >= 2; })) << "the prober never woke twice";
    ullGapMs = 0;
  }
  // A process below the sessions that never waits.
  void Hog() {
    sim::Spawn([this] {
      while (!m_bStop) Spin(os::ms_to_ticks(1));
      ++m_nEnded;
    }, 30, "hog");
  }
  static void Spin(uint64_t ticks) {
    const uint64_t end = os::timebase() + ticks;
    while (os::timebase() < end) {
    }
  }
  void RunFor(int ms, int processes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    m_bStop = true;
    kztest::WaitFor([&] { return m_nEnded >= processes; });
    EXPECT_EQ(m_nEnded, processes) << "processes still running 30 s after the stop";
  }

  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nEnded{0};
  std::atomic<int> m_nWakes{0};
};

TEST_F(InputPaceRealTime, TwoFloodsLeaveTheRanksBelowTheirTurn) {
  const uint32_t turn = Turn();
  ASSERT_NE(turn, 0u);
  EXPECT_EQ(CInputPace::TurnProcess(), turn);  // one for the whole system
  std::atomic<int> a{0}, b{0};
  std::atomic<uint64_t> gap{0};
  Prober(gap);
  Flood(turn, a);
  Flood(turn, b);
  RunFor(kRunMs, 3);
  // Without cycles the prober would wait for the end of the run; with them, for a budget per
  // flood and the turn (and whatever a loaded host adds).
  EXPECT_LT(gap.load(), uint64_t(kRunMs / 2)) << "floods " << a << ", " << b;
  EXPECT_GT(CInputPace::Cycles(), 10u);
  // Neither flood starves the other (each gets about half the run on an idle host; a
  // loaded host hands the processor on slowly).
  EXPECT_GT(a.load(), 100);
  EXPECT_GT(b.load(), 100);
}

// A process below that never waits gets the time the sessions leave, no more: each wait for a
// turn ends after its bound.
TEST_F(InputPaceRealTime, ABusyProcessBelowHoldsNoSessionForLong) {
  const uint32_t turn = Turn();
  std::atomic<int> a{0};
  std::atomic<uint64_t> gap{0};
  Prober(gap);
  Hog();
  Flood(turn, a);
  RunFor(kRunMs, 3);
  EXPECT_LT(gap.load(), uint64_t(kRunMs / 2));
  // Budget and bound are alike: about half the run on an idle host.
  EXPECT_GT(a.load(), 100);
}

// A session blocked inside a long command still counts as working, but it is not seen at work:
// a flood that waits for its cycle beside it and a process below that never waits is held no
// longer than the bound.
TEST_F(InputPaceRealTime, ASessionBlockedInsideACommandHoldsNoOtherBack) {
  const uint32_t turn = Turn();
  std::atomic<int> a{0};
  sim::Spawn([this, turn] {
    CInputPace pace;
    pace.SetTurnProcess(turn);
    pace.Busy();
    while (!m_bStop) os::delay(10);  // waits for the container, say
    pace.Idle();
    ++m_nEnded;
  }, kSessionPrio, "blocked");
  Hog();
  Flood(turn, a);
  RunFor(kRunMs, 3);
  EXPECT_GT(a.load(), 100);
}

// A process that is no session waits for the turn after each stretch of work: the processes
// below get the processor in between, and one below that never waits holds it back no longer
// than the bound of each wait.
TEST_F(InputPaceRealTime, AwaitedTurnsLeaveTheRanksBelowTheirTurnAndEndAtTheirBound) {
  Turn();
  std::atomic<int> a{0};
  std::atomic<uint64_t> gap{0};
  Prober(gap);
  Sender(a, 60'000);
  RunFor(kRunMs, 2);
  EXPECT_LT(gap.load(), uint64_t(kRunMs / 2)) << "messages " << a;
  EXPECT_GT(a.load(), 100);

  m_bStop = false;
  m_nEnded = 0;
  std::atomic<int> b{0};
  Hog();
  Sender(b, 50);
  RunFor(kRunMs, 2);
  // 20 ms of work in every 70 ms on an idle host; without the bound, none after the first 20
  EXPECT_GT(b.load(), 100);
}

}  // namespace
