// The scan engine's transitions as a table of (state, event, next state, what it did), then the
// dwell and no-signal times in virtual time, stale timer expiries, and the end-of-pass row. A
// small scan of a few channels stands in for the stepping modes and a recording measurement
// object for the DSP; the receiver is the real one (without a board), in its root process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OSLayer/timesrv.h"
#include "RxLayer/measure.h"
#include "RxLayer/scan.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

constexpr long kHigh = 300, kLow = 100;  // levels above and below the 20 dB squelch

std::string g_Log;
void Log(const char* p) {
  if (!g_Log.empty()) g_Log += ' ';
  g_Log += p;
}

class CFakeMeasure : public CMeasure {
 public:
  void Measure() override { Log("measure"); }
  void Output(bool bSignal) override { Log(bSignal ? "out1" : "out0"); }
  void Abort() override { Log("abort"); }
  void OutputWrapAround() override { Log("wrap"); }
  void Output2Display() override {}
};

// A scan over n channels and a number of passes.
class CTableScan : public CScan {
 public:
  long PerformFirstStep() override {
    Log("first");
    m_nChannel = 0;
    m_nCycleCount = m_nPasses;
    InitRunCount();
    m_nSquelchOn = m_pDataContainer->getThresholdToggle();
    m_nThreshold = int32_t(m_pDataContainer->getThreshold()) * 10;
    return m_nChannels > 0 ? 1 : 0;
  }
  long PerformNextStep() override {
    Log("next");
    if (++m_nChannel < m_nChannels) return 1;
    DecRunCount();
    m_nChannel = 0;
    return CheckRunCount();
  }
  void SetNewStep() override {
    Log("step");
    m_Steps.push_back(os::now_tb());
  }
  long CheckForNextStep() override { return m_nRestart; }
  void GoToRxDwell() override {
    Log("dwell");
    CScan::GoToRxDwell();
  }
  void GoToRxScan() override {
    Log("scan");
    CScan::GoToRxScan();
  }
  void GoToRxStatic() override {
    Log("static");
    CScan::GoToRxStatic();
  }
  void Configure(uint32_t dwellUs, bool endless, bool noSigOn, uint32_t noSigUs) {
    m_ulDwellUs = dwellUs;
    m_nDwellEndless = endless;
    m_nNoSignalOn = noSigOn;
    m_ulNoSignalUs = noSigUs;
  }
  int32_t m_nChannels = 3;
  int32_t m_nPasses = 1;
  int32_t m_nRestart = 0;
  std::vector<uint64_t> m_Steps;
};

class Scan : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    StartWithSessionA();
    InRootNow([&] {
      m_Rx2.SetScan(2, &m_Scan);
      m_Scan.SetMeasure(&m_Measure);
      m_pDc->setXScanMode(2, &m_Rx2);
      m_pDc->setThreshold(20, nullptr);
      m_pDc->setThresholdToggle(1, nullptr);
      // Long enough that no timer ends between the steps of a table row.
      m_Scan.Configure(3600000000u, false, true, 3600000000u);
    });
  }
  void TearDown() override {
    InRootNow([&] {
      m_Scan.Stop();
      m_Rx2.SetScan(2, nullptr);
      CSignalHandler::DeRegisterHandler(&m_Scan);
      CSignalHandler::DeRegisterHandler(&m_Measure);
    });
    RxTest::TearDown();
  }
  void InRootNow(const std::function<void()>& fn) {
    InClient([&] { InRoot(fn); });
  }
  // The level the monitoring poll reads.
  void SetLevel(int16_t v) {
    InRootNow([&] {
      m_pDc->setLevel(v, nullptr);
      m_pDc->setLevelValDisplay(2, nullptr);
    });
  }
  // Brings the scan into a state; the log starts empty afterwards.
  void Enter(int32_t state) {
    InRootNow([&] {
      if (state >= CScan::RUNNING) m_Scan.Start();
      if (state >= CScan::SIGNAL) {
        m_Scan.Ready(kHigh);
        // Entering the scan state showed the level's minimum; the poll reads this.
        m_pDc->setLevel(int16_t(kHigh), nullptr);
      }
      if (state == CScan::NOSIGNAL) {
        m_pDc->setLevel(100, nullptr);
        m_pDc->setLevelValDisplay(2, nullptr);
        m_Scan.Scan(CScan::EV_MONITOR);
      }
      g_Log.clear();
      m_nFlushes = m_Env.m_pSink->m_nFlushes;
    });
    ASSERT_EQ(m_Scan.GetState(), state);
  }
  // What the last steps did, with a flush of the trace cache where there was one.
  std::string Did() {
    std::string s;
    InRootNow([&] {
      s = g_Log;
      if (m_Env.m_pSink->m_nFlushes != m_nFlushes) s += " +flush";
    });
    return s;
  }
  CTableScan m_Scan;
  CFakeMeasure m_Measure;
  int m_nFlushes = 0;
};

struct Transition {
  int32_t state;
  long event;
  long level;  // of a Ready, or of the monitoring poll
  int32_t next;
  const char* did;
};

TEST_F(Scan, TransitionTable) {
  using S = CScan;
  const Transition rows[] = {
      {S::STOPPED, S::EV_START, 0, S::RUNNING, "first scan step measure"},
      {S::STOPPED, S::EV_CONTINUE, 0, S::RUNNING, "next scan step measure"},
      {S::STOPPED, S::EV_STOP, 0, S::STOPPED, ""},
      {S::STOPPED, S::EV_READY, kHigh, S::STOPPED, ""},
      {S::STOPPED, S::EV_DWELL, 0, S::STOPPED, ""},
      {S::RUNNING, S::EV_START, 0, S::RUNNING, ""},
      {S::RUNNING, S::EV_CONTINUE, 0, S::RUNNING, ""},
      {S::RUNNING, S::EV_STOP, 0, S::STOPPED, "abort static +flush"},
      {S::RUNNING, S::EV_READY, kHigh, S::SIGNAL, "out1 dwell +flush"},
      {S::RUNNING, S::EV_READY, kLow, S::RUNNING, "out0 next step measure"},
      {S::RUNNING, S::EV_NOSIGNAL, 0, S::RUNNING, ""},
      {S::RUNNING, S::EV_DWELL, 0, S::RUNNING, ""},
      {S::RUNNING, S::EV_MONITOR, kLow, S::RUNNING, ""},
      {S::SIGNAL, S::EV_START, 0, S::RUNNING, "abort first scan step measure"},
      {S::SIGNAL, S::EV_CONTINUE, 0, S::RUNNING, "abort next scan step measure"},
      {S::SIGNAL, S::EV_STOP, 0, S::STOPPED, "abort static +flush"},
      {S::SIGNAL, S::EV_READY, kHigh, S::SIGNAL, "out1 measure"},
      {S::SIGNAL, S::EV_READY, kLow, S::NOSIGNAL, "out0 measure"},
      {S::SIGNAL, S::EV_NOSIGNAL, 0, S::SIGNAL, ""},
      {S::SIGNAL, S::EV_DWELL, 0, S::RUNNING, "abort next scan step measure"},
      {S::SIGNAL, S::EV_MONITOR, kHigh, S::SIGNAL, ""},
      {S::SIGNAL, S::EV_MONITOR, kLow, S::NOSIGNAL, ""},
      {S::SIGNAL, S::EV_MONITOR, CScan::kNoLevel, S::SIGNAL, ""},
      {S::NOSIGNAL, S::EV_START, 0, S::RUNNING, "abort first scan step measure"},
      {S::NOSIGNAL, S::EV_STOP, 0, S::STOPPED, "abort static +flush"},
      {S::NOSIGNAL, S::EV_READY, kHigh, S::SIGNAL, "out1 measure"},
      {S::NOSIGNAL, S::EV_READY, kLow, S::NOSIGNAL, "out0 measure"},
      {S::NOSIGNAL, S::EV_NOSIGNAL, 0, S::RUNNING, "abort next scan step measure"},
      {S::NOSIGNAL, S::EV_DWELL, 0, S::RUNNING, "abort next scan step measure"},
      {S::NOSIGNAL, S::EV_MONITOR, kHigh, S::SIGNAL, ""},
      {S::NOSIGNAL, S::EV_MONITOR, kLow, S::NOSIGNAL, ""},
  };
  for (const Transition& r : rows) {
    SCOPED_TRACE(testing::Message() << "state " << r.state << " event " << r.event << " level " << r.level);
    InRootNow([&] { m_Scan.Stop(); });
    SetLevel(int16_t(kHigh));
    Enter(r.state);
    InRootNow([&] {
      if (r.event == CScan::EV_READY) {
        m_Scan.Ready(r.level);
        m_pDc->setLevel(int16_t(r.level), nullptr);
        return;
      }
      if (r.event == CScan::EV_MONITOR) {
        m_pDc->setLevel(int16_t(r.level == CScan::kNoLevel ? 0 : r.level), nullptr);
        m_pDc->setLevelValDisplay(r.level == CScan::kNoLevel ? 1 : 2, nullptr);
      }
      m_Scan.Scan(r.event);
    });
    EXPECT_EQ(m_Scan.GetState(), r.next);
    EXPECT_EQ(Did(), r.did);
    // Timers run only where the state needs them.
    EXPECT_EQ(m_Scan.GetSignalTimer() != CScan::kNoTimer, r.next >= CScan::SIGNAL);
    EXPECT_EQ(m_Scan.GetMonitorTimer() != CScan::kNoTimer, r.next >= CScan::SIGNAL);
    EXPECT_EQ(m_Scan.GetNoSignalTimer() != CScan::kNoTimer, r.next == CScan::NOSIGNAL);
  }
}

// The receiver's operating state follows the scan: SCAN while stepping, SCAN_DWELL while
// dwelling, STATIC when stopped.
TEST_F(Scan, ReceiverStateFollowsTheScan) {
  auto state = [&] {
    int16_t s = -1;
    InRootNow([&] { s = m_pDc->getStateRxState(); });
    return s;
  };
  InRootNow([&] { m_Scan.Start(); });
  EXPECT_EQ(state(), RX_SCAN);
  InRootNow([&] { m_Scan.Ready(kHigh); });
  EXPECT_EQ(state(), RX_SCAN_DWELL);
  InRootNow([&] { m_Scan.Stop(); });
  EXPECT_EQ(state(), RX_STATIC);
}

// Dwell and no-signal times in virtual time: the scan leaves a signal when the dwell time ends,
// and leaves a lost signal after the no-signal time.
TEST_F(Scan, DwellAndNoSignalTimesInVirtualTime) {
  // One client process throughout, so time moves only with its own waits.
  int32_t aState[4] = {}, aChannel[4] = {};
  uint64_t t0 = 0;
  InClient([&] {
    InRoot([&] {
      m_Scan.Configure(200000, false, true, 50000);
      m_pDc->setLevelValDisplay(2, nullptr);
      m_Scan.Start();
      m_Scan.Ready(kHigh);
      m_pDc->setLevel(int16_t(kHigh), nullptr);
    });
    auto note = [&](int i) {
      aState[i] = m_Scan.GetState();
      aChannel[i] = m_Scan.GetChannel();
    };
    note(0);
    os::delay(150);
    note(1);
    os::delay(100);
    note(2);
    // The signal goes: the 10 ms poll notices, the no-signal time runs, then the next step.
    InRoot([&] {
      m_Scan.Ready(kHigh);
      m_pDc->setLevel(int16_t(kLow), nullptr);
      t0 = os::now_tb();
    });
    os::delay(30);
    note(3);
    os::delay(60);
  });
  EXPECT_EQ(aState[0], CScan::SIGNAL);
  EXPECT_EQ(aState[1], CScan::SIGNAL);
  EXPECT_EQ(aChannel[1], 0);
  EXPECT_EQ(aState[2], CScan::RUNNING);
  EXPECT_EQ(aChannel[2], 1);
  EXPECT_EQ(aState[3], CScan::NOSIGNAL);
  EXPECT_EQ(m_Scan.GetState(), CScan::RUNNING);
  EXPECT_EQ(m_Scan.GetChannel(), 2);
  ASSERT_EQ(m_Scan.m_Steps.size(), 3u);
  const double dwellMs = double(m_Scan.m_Steps[1] - m_Scan.m_Steps[0]) * 1000.0 / double(os::timebase_freq());
  EXPECT_NEAR(dwellMs, 200.0, 12.0);
  const double lostMs = double(m_Scan.m_Steps[2] - t0) * 1000.0 / double(os::timebase_freq());
  EXPECT_GE(lostMs, 50.0);
  EXPECT_LE(lostMs, 75.0);
}

// Endless dwell with the no-signal time off stays on the signal until Stop; a lost signal with
// no-signal time 0 steps on at once.
TEST_F(Scan, EndlessDwellAndImmediateNoSignal) {
  InRootNow([&] { m_Scan.Configure(0, true, false, 0); });
  SetLevel(int16_t(kLow));
  InRootNow([&] {
    m_Scan.Start();
    m_Scan.Ready(kHigh);
  });
  Wait(1000);
  EXPECT_EQ(m_Scan.GetState(), CScan::SIGNAL);
  EXPECT_EQ(m_Scan.GetChannel(), 0);
  InRootNow([&] { m_Scan.Configure(0, true, true, 0); });
  Wait(30);
  EXPECT_EQ(m_Scan.GetState(), CScan::RUNNING);
  EXPECT_EQ(m_Scan.GetChannel(), 1);
}

// A dwell expiry whose timer was cancelled changes nothing.
TEST_F(Scan, StaleTimerExpiryIsDropped) {
  uint32_t old = 0;
  InRootNow([&] {
    m_Scan.Start();
    m_Scan.Ready(kHigh);
    old = m_Scan.GetSignalTimer();
    m_Scan.Start();
    g_Log.clear();
    m_nFlushes = m_Env.m_pSink->m_nFlushes;
    m_Scan.Dispatcher(new CTimeSrvSignal(CScan::kDwellEnd, old));
    m_Scan.Dispatcher(new CTimeSrvSignal(CScan::kNoSignalEnd, old));
  });
  EXPECT_NE(old, CScan::kNoTimer);
  EXPECT_EQ(m_Scan.GetState(), CScan::RUNNING);
  EXPECT_EQ(Did(), "");
}

// Squelch off: every step counts as a signal; with no dwell the scan steps on at once. Each pass
// ends with one wrap-around row.
TEST_F(Scan, SquelchOffStepsThroughEveryPassWithAWrapRow) {
  InRootNow([&] {
    m_pDc->setThresholdToggle(0, nullptr);
    m_Scan.Configure(0, false, false, 0);
    m_Scan.m_nChannels = 2;
    m_Scan.m_nPasses = 2;
    m_Scan.Start();
    g_Log.clear();
    for (int i = 0; i < 4; ++i) m_Scan.Ready(kLow);
  });
  EXPECT_EQ(m_Scan.GetState(), CScan::STOPPED);
  EXPECT_EQ(Did(),
            "out1 next step measure out1 next wrap step measure out1 next step measure out1 next wrap static +flush");
}

}  // namespace
