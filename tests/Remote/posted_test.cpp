// Virtual time: requests posted to a process that is held back leave their sender free, keep
// their order with waited-for requests, and wait again only once the bound is out.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "Remote/posted.h"
#include "support/sim.h"

namespace {

constexpr uint32_t kSigNo = 0x7E0100;

class CNumbered : public CSignal {
 public:
  explicit CNumbered(uint32_t n) : CSignal(kSigNo), m_n(n) {}
  uint32_t m_n;
};

// Takes the numbered requests in its process, which starts to take them only when let go.
class CHeldHandler : public CSignalHandler {
 public:
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() != kSigNo) return 0;
    m_Posted.Taken(sig);
    m_Seen.push_back(static_cast<CNumbered*>(sig)->m_n);
    return CSignalHandler::Dispatcher(sig);
  }
  CPosted m_Posted;
  std::vector<uint32_t> m_Seen;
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

TEST_F(PostedTest, AHeldTakerHoldsBackItsSenderOnlyPastTheBound) {
  StartHeld();
  // Up to the bound nothing waits: the sender ends although the taker takes nothing.
  ASSERT_TRUE(sim::RunInProcess([this] {
    for (uint32_t i = 0; i < CPosted::kMax; ++i) m_Handler.m_Posted.Post(m_Handler, new CNumbered(i));
  }, 11, "container"));
  EXPECT_EQ(m_Handler.m_Posted.Outstanding(), CPosted::kMax);
  EXPECT_TRUE(m_Handler.m_Seen.empty());
  // One more waits for the taker.
  std::atomic<bool> bDone{false};
  sim::Spawn([this, &bDone] {
    m_Handler.m_Posted.Post(m_Handler, new CNumbered(CPosted::kMax));
    bDone = true;
  }, 11, "over");
  os::settle();
  EXPECT_FALSE(bDone) << "a request past the bound did not wait";
  Release();
  ASSERT_TRUE(os::run_until([&] { return bDone.load(); }, 10'000'000)) << "the waiting sender was never answered";
  // Every request taken once, in the order sent; none counted as out any more.
  ASSERT_EQ(m_Handler.m_Seen.size(), CPosted::kMax + 1);
  for (uint32_t i = 0; i <= CPosted::kMax; ++i) ASSERT_EQ(m_Handler.m_Seen[i], i) << "out of order at " << i;
  EXPECT_EQ(m_Handler.m_Posted.Outstanding(), 0u);
  // Below the bound again, posts go without waiting.
  ASSERT_TRUE(sim::RunInProcess([this] { m_Handler.m_Posted.Post(m_Handler, new CNumbered(7)); }, 11, "again"));
  os::settle();
  EXPECT_EQ(m_Handler.m_Seen.back(), 7u);
  EXPECT_EQ(m_Handler.m_Posted.Outstanding(), 0u);
}

}  // namespace
