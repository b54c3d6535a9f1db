// Bursts of faults that each report the whole BITE log, to destinations that drop the reports or
// take none: the reports on their way stay within their bound, the pool never runs out, and the
// managers answer on.
#include "kernel/core.h"
#include "timefixture.h"

namespace {

using namespace timetest;

constexpr uint32_t kOtherNode = 0x00050006, kSink = 0x4545;
bool g_bSinkEnds = false;

// What the pool had to be extended by: a run without a bound ends the program here.
std::size_t g_nShort = 0;
int PoolShort(bool, uint32_t code, uint32_t) {
  if (code != os::detail::kPoolExhausted) return 0;
  g_nShort += 16u << 20;
  os::extend_pool(16u << 20);
  return 1;
}

void Configure(uint32_t na, uint32_t cpt, uint32_t severityTrigger) {
  // A count trigger that never fires raises the maximum to what one report carries.
  std::vector<uint8_t> cfg = Words({na, cpt, 0, 1, 0, severityTrigger, 0xFFFFFFFF, 0});
  cfg.resize(cfg.size() + kFaultRecordBytes);
  Got g;
  ASSERT_TRUE(Ask(kCptBiteMan, 0x02020106, kSvcSet, 0, g, cfg));
  ASSERT_EQ(g.h.w[kHdGroup], 0u);
}

// The log full (629 records), then every fault reported with the whole log to na/cpt.
void FullLogReportsTo(uint32_t na, uint32_t cpt) {
  ReadLog();
  Configure(kNaUnset, kCptUnset, 0);
  for (uint32_t i = 0; i < kBsLogCapacity; ++i)
    voidBAS_RegisterFault_Internal(kPeer, 0, 0x300 + i, 1, "t.c", 1, "fill", 100000, kCptBiteMan);
  os::delay(100);
  Got g;
  ASSERT_TRUE(Ask(kCptBiteMan, 0, kSvcGet, 2, g));
  ASSERT_EQ(Word(g.data, 2), kBsLogCapacity);
  Configure(na, cpt, 1);
}

std::vector<Fault> LogAfterBurst() {
  // what the burst sent the peer (arm replies) is taken until all is quiet
  Got g;
  while (Next(kPeer, g, 3'000'000)) {
  }
  EXPECT_EQ(g_nShort, 0u) << "the pool ran out";
  EXPECT_TRUE(Ask(kCptBiteMan, 0, kSvcGet, 0, g)) << "the BITE manager answers";
  EXPECT_TRUE(Ask(kCptComMan, 0, kSvcGet, 0, g)) << "the communication manager answers";
  EXPECT_TRUE(Ask(kCptTimeMan, 0, kSvcGet, 0, g)) << "the time manager answers";
  return ReadLog();
}

class ReportBound : public TimeSim {
 protected:
  void SetUp() override {
    TimeSim::SetUp();
    g_nShort = 0;
    os::set_error_handler(&PoolShort);
  }
  void TearDown() override {
    os::set_error_handler(nullptr);
    TimeSim::TearDown();
  }
};

// Time drivers of another node that this node cannot reach: each arm sends every one a message
// that the communication manager fails to pass on, a fault each, and each fault reports the whole
// log to the unset address, which the communication manager drops. Forty arms make 2,520 reports,
// 160 MB, were they all held at once.
TEST_F(ReportBound, ArmsForUnreachableDriversDoNotExhaustThePool) {
  AsPeer([] {
    FullLogReportsTo(kNaUnset, kCptUnset);
    for (uint32_t i = 0; i < kTimeDriverCapacity - 1; ++i)
      Send(0x1000 + i, kNaLocal, kCptTimeMan, kObjTimeRegister, kSvcNotify, 0, Words({0}), 0x9000 + i, kOtherNode);
    for (uint32_t i = 0; i < 40; ++i)
      Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeArm, kSvcSet, 0, Time(1'000'000), 0x8000 + i);
    std::vector<Fault> log = LogAfterBurst();
    EXPECT_TRUE(Logged(log, kCptComMan, kKosNoComponent)) << "the failed forwards are logged";
    EXPECT_EQ(CBsService::ReportsHeld(), 0u) << "every report dropped where it arrived";
  });
}

// A local component that takes nothing: what waits for it stays within the bound, the reports
// past it are dropped and logged as failed reports, and the log goes on.
TEST_F(ReportBound, ReportsForAComponentThatTakesNothingStayWithinTheirBound) {
  AsPeer([] {
    g_bSinkEnds = false;
    const os::Pid sink = os::create_process_fn(os::ProcType::Prioritized, "sink", [] {
      while (!g_bSinkEnds) os::delay(10);
    }, 20);
    exKOS_RegisterTask(kSink, sink);
    os::start(sink);
    FullLogReportsTo(kNaLocal, kSink);
    for (uint32_t i = 0; i < 1400; ++i)
      voidBAS_RegisterFault_Internal(kPeer, 0, 0x1000 + i, 1, "t.c", 1, "burst", 100000, kCptBiteMan);
    std::vector<Fault> log = LogAfterBurst();
    std::size_t bytes = 0;
    const uint32_t queued = KOS_QueuedMessages(kSink, &bytes);
    EXPECT_GT(queued, 0u);
    EXPECT_LE(queued, kBsReportsMost);
    EXPECT_LE(bytes, kBsReportBytesMost);
    bool failed = false;
    for (const Fault& f : log) failed = failed || f.text.find("FaultLog triggered, Send failed") != std::string::npos;
    EXPECT_TRUE(failed) << "a dropped report is logged";
    EXPECT_EQ(log.size(), kBsLogCapacity) << "the log goes on";
    Configure(kNaUnset, kCptUnset, 0);
    g_bSinkEnds = true;
    while (os::process_alive(sink)) os::delay(10);
  });
}

}  // namespace
