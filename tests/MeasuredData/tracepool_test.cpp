#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "MeasuredData/tracepool.h"
#include "support/sim.h"

namespace {

class TracePoolTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    CMITraces::ResetPool();
    CIFPanTraceSignal::ResetPool();
  }
};

TEST_F(TracePoolTest, SignalsCarryShapedTraces) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CMITraces* s = CMITraces::Create(false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetSigNoRoot(), 0u);
    EXPECT_EQ(s->m_nReply, 0u);
    EXPECT_EQ(s->m_MTrace.GetCapacity(), 3200u);
    EXPECT_TRUE(s->m_MTrace.SpecifyElement(10, 320));
    EXPECT_FALSE(s->m_MTrace.SpecifyElement(10, 321));
    EXPECT_EQ(s->m_ITrace.GetElementSize(), 6u);
    EXPECT_EQ(s->m_ITrace.GetElementCount(), 100u);
    s->m_ITrace.WriteUINT16(7);
    s->m_ITrace.WriteUINT32(108000000);
    EXPECT_EQ(s->m_aIData[5], 108000000 & 0xFF);
    s->Destroy();
    delete s;
    CIFPanTraceSignal* p = CIFPanTraceSignal::Create(false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_IFPanTrace.GetElementSize(), 2u);
    EXPECT_EQ(p->m_IFPanTrace.GetElementCount(), 2052u);
    p->Destroy();
    delete p;
  }));
}

TEST_F(TracePoolTest, TwentyAtATime) {
  ASSERT_TRUE(sim::RunInProcess([] {
    std::vector<CMITraces*> out;
    for (int i = 0; i < 20; ++i) {
      out.push_back(CMITraces::Create(false));
      ASSERT_NE(out.back(), nullptr) << i;
    }
    EXPECT_EQ(CMITraces::Available(), 0);
    EXPECT_EQ(CMITraces::Create(false), nullptr);
    // The other pool is separate.
    CIFPanTraceSignal* p = CIFPanTraceSignal::Create(false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CIFPanTraceSignal::Available(), 19);
    delete p;  // deleting without Destroy gives the unit back too
    EXPECT_EQ(CIFPanTraceSignal::Available(), 20);
    out[0]->Destroy();
    out[0]->Destroy();  // once only
    EXPECT_EQ(CMITraces::Available(), 1);
    delete out[0];
    EXPECT_EQ(CMITraces::Available(), 1);
    out[0] = CMITraces::Create(false);
    ASSERT_NE(out[0], nullptr);
    for (CMITraces* s : out) delete s;
    EXPECT_EQ(CMITraces::Available(), 20);
  }));
}

// A creator that waits blocks until another process gives a signal back.
void WaitingCreatorBlocks() {
  std::atomic<int> stage{0};
  std::vector<CMITraces*> out;
  std::atomic<CMITraces*> late{nullptr};
  ASSERT_TRUE(sim::RunInProcess([&] {
    for (int i = 0; i < 20; ++i) out.push_back(CMITraces::Create(true));
  }));
  os::Pid waiter = sim::Spawn([&] {
    stage = 1;
    late = CMITraces::Create(true);
    stage = 2;
  }, 14, "waiter");
  ASSERT_TRUE(os::run_until([&] { return stage.load() == 1; }, 1'000'000));
  os::advance_us(50'000);
  EXPECT_EQ(stage.load(), 1);
  ASSERT_TRUE(sim::RunInProcess([&] { out[3]->Destroy(); }));
  ASSERT_TRUE(os::join(waiter, 1'000'000));
  EXPECT_EQ(stage.load(), 2);
  EXPECT_NE(late.load(), nullptr);
  ASSERT_TRUE(sim::RunInProcess([&] {
    for (CMITraces* s : out) delete s;
    delete late.load();
  }));
  EXPECT_EQ(CMITraces::Available(), 20);
}

TEST_F(TracePoolTest, WaitingCreatorBlocksUntilOneIsDestroyed) { WaitingCreatorBlocks(); }

class TracePoolRealTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Boot(false);
    CMITraces::ResetPool();
  }
  void TearDown() override { sim::Halt(); }
};

TEST_F(TracePoolRealTimeTest, WaitingCreatorBlocksUntilOneIsDestroyed) { WaitingCreatorBlocks(); }

// Several processes take and give back signals at once; the pool never hands out more than 20.
// Each takes four while waiting: six of them can hold at most 18 while all wait, so some unit is
// always free and the run cannot deadlock, yet together they ask for more than the pool has.
TEST_F(TracePoolRealTimeTest, ConcurrentCreatorsStayWithinThePool) {
  std::atomic<int> alive{0};
  std::atomic<int> most{0};
  std::vector<os::Pid> pids;
  for (int p = 0; p < 6; ++p) {
    pids.push_back(sim::Spawn([&] {
      for (int round = 0; round < 30; ++round) {
        CMITraces* s[4];
        for (auto& x : s) {
          x = CMITraces::Create(true);
          int n = ++alive;
          int m = most.load();
          while (n > m && !most.compare_exchange_weak(m, n)) {}
        }
        os::delay(1);
        for (auto* x : s) {
          --alive;
          x->Destroy();
          delete x;
        }
      }
    }, 14 + p % 2, "creator"));
  }
  for (os::Pid pid : pids) ASSERT_TRUE(os::join(pid, 60'000'000));
  EXPECT_LE(most.load(), 20);
  EXPECT_EQ(CMITraces::Available(), 20);
}

}  // namespace
