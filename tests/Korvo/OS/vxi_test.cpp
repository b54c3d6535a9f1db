// The VXI driver against the controller stand-in, in virtual time: the handshake, the opening of
// the node and the echo task reached over the bus, bad receive lengths, a controller that never
// takes a message, extra events, and reception after a memory shortage; fault-log reports that
// their address refuses, with the drivers and the services of the node as the address.
#include "../korvofixture.h"
#include "Korvo/BasicServices/timeman.h"
#include "Korvo/OS/cst.h"
#include "Korvo/OS/cvo.h"
#include "devices/vxi/vxicontroller.h"

namespace {

using namespace korvotest;

constexpr uint32_t kVxi = 293, kUnassigned = 0xFFFFFF21, kParent = 0xFFFFFF20, kIface = 0xFFFFFFF0,
                   kEnd = 0xFFFFFFFF, kClient = 0x100, kNa = 0x00030004;

std::vector<uint8_t> Msg(std::initializer_list<uint32_t> header, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> m = Words(header);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

uint32_t HeaderWord(const std::vector<uint8_t>& m, uint32_t i) { return KOS_Get32(&m[4 * i]); }

class VxiSim : public KorvoSim {
 protected:
  void SetUp() override {
    KorvoSim::SetUp();
    vxi.Attach();
    ASSERT_TRUE(sim::RunInProcess([] {
      exBMG_INIT_Echo(kCptEcho, 0, 0, 28);
      KorvoComDriverVXI(kVxi);
    }));
    os::advance_us(10'000);
  }
  void TearDown() override {
    KorvoSim::TearDown();
    vxi.Detach();
  }
  // Delivers m and returns what the controller took within `us`.
  std::vector<std::vector<uint8_t>> Exchange(const std::vector<uint8_t>& m, uint32_t us = 100'000) {
    vxi.Deliver(m);
    os::delay(us / 1000);
    return vxi.TakeSent();
  }
  std::vector<uint8_t> Handshake(uint32_t inv) {
    return Msg({kUnassigned, kIface, kParent, kIface, 0, 0, 0x02040000, 0x02040000, 3, inv, kEnd});
  }
  bool HandshakeAnswered(uint32_t inv) {
    CVO_Record()->state = kCdrStNotConnected;   // as the driver's reset leaves it
    auto sent = Exchange(Handshake(inv));
    return sent.size() == 1 && sent[0] == Msg({kParent, kIface, kUnassigned, kIface, 0, 0, 0x02040000, 0, 10, inv, kEnd});
  }
  void KernelErrorReachesTheHandler(const char* task, uint32_t code);
  devices::VxiController vxi;
};

TEST_F(VxiSim, ControllerOpensTheNodeAndReachesTheEchoTask) {
  AsPeer([&] {
    ASSERT_TRUE(HandshakeAnswered(0x1234));
    EXPECT_EQ(vxi.read(devices::VxiController::kTxLength, 4), 12u) << "a data-less message is 11 words";
    // open primary; the communication manager asks the parent for the node's address
    auto all = Exchange(Msg({kUnassigned, kCptComMan, kParent, kCptComMan, 0, 0, 0x02020004, 0, 3, 0x55, kEnd},
                            Words({kCptComMan, kParent})));
    auto sent = all;
    const std::vector<uint8_t>* query = nullptr;
    for (const auto& m : sent)
      if (HeaderWord(m, 6) == 0x02020000 && HeaderWord(m, 8) == 0) query = &m;
    ASSERT_NE(query, nullptr);
    sent = Exchange(Msg({kUnassigned, kCptComMan, kParent, kCptComMan, 0, 0, 0x02020000, 0, 7, HeaderWord(*query, 9),
                         kEnd},
                        Words({kNa})), 2'000'000);
    all.insert(all.end(), sent.begin(), sent.end());
    bool openReply = false, route = false;
    for (const auto& m : all) {
      openReply |= HeaderWord(m, 6) == 0x02020004 && HeaderWord(m, 8) == 10;
      route |= HeaderWord(m, 6) == 0x02020001 && HeaderWord(m, 8) == 6;
    }
    EXPECT_TRUE(route);
    EXPECT_TRUE(openReply);
    os::delay(200);
    vxi.TakeSent();
    std::vector<uint8_t> payload(1000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    sent = Exchange(Msg({kNa, kCptEcho, kParent, kClient, 0, 0, 0xABC, 0, 6, 77, kEnd}, payload));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Msg({kParent, kClient, kNa, kCptEcho, 0, 0, 0xABC, 0, 6, 77, kEnd}, payload));
  });
}

// Receive lengths shorter than a header or above the size limit are refused whole (0x02040603);
// lengths within the limit beyond the largest message (16378..0x10000 words) find no message
// memory (0x0204060C); a length of 0 only re-arms. The receiver is armed again every time, so the
// next message goes through.
TEST_F(VxiSim, BadReceiveLengthsAreRefusedAndTheReceiverReArmed) {
  struct Case {
    int64_t length;
    uint32_t fault;   // 0: none
  };
  const Case cases[] = {{0, 0},
                        {1, kCvoRxTooBig},
                        {5, kCvoRxTooBig},
                        {11, kCvoRxTooBig},
                        {16378, kCvoNoMemory},
                        {0x8000, kCvoNoMemory},
                        {0x10000, kCvoNoMemory},
                        {0x10001, kCvoRxTooBig},
                        {0xFFFFFFFF, kCvoRxTooBig}};
  AsPeer([&] {
    uint32_t inv = 1;
    for (const Case& c : cases) {
      vxi.m_nRxLengthOverride = c.length;
      EXPECT_TRUE(Exchange(Handshake(inv++)).empty()) << c.length;
      EXPECT_TRUE(HandshakeAnswered(inv++)) << "re-armed after " << c.length;
      std::vector<Fault> log = ReadLog();
      for (uint32_t code : {kCvoRxTooBig, kCvoNoMemory})
        EXPECT_EQ(Logged(log, kVxi, code), code == c.fault) << c.length << " " << std::hex << code;
    }
  });
}

TEST_F(VxiSim, ControllerThatNeverTakesTimesOutEachTransmit) {
  AsPeer([&] {
    vxi.m_bNeverTake = true;
    vxi.Deliver(Handshake(5));
    os::delay(2900);
    EXPECT_FALSE(Logged(ReadLog(), kVxi, kCvoTimeout)) << "not before 3 s";
    os::delay(300);
    std::vector<Fault> log = ReadLog();
    bool timeout = false;
    for (const Fault& f : log) timeout |= f.cpt == kVxi && f.code == kCvoTimeout && f.text.find("VXI  timeout") != std::string::npos;
    EXPECT_TRUE(timeout);
    vxi.m_bNeverTake = false;
    vxi.TakeSent();
    // the command process goes on with its next message
    EXPECT_TRUE(HandshakeAnswered(6));
  });
}

TEST_F(VxiSim, ExtraEventsAreReportedAndTheMessageStillGoes) {
  AsPeer([&] {
    vxi.m_nExtraEvents = 1;
    uint64_t t0 = os::now_tb();
    auto sent = Exchange(Handshake(7), 5'000);
    EXPECT_TRUE(sent.empty()) << "the driver pauses 10 ms first";
    os::delay(20);
    sent = vxi.TakeSent();
    ASSERT_EQ(sent.size(), 1u) << "one message, delivered once";
    EXPECT_GE(os::now_tb() - t0, os::us_to_ticks(10'000));
    EXPECT_TRUE(Logged(ReadLog(), kVxi, kCvoUnknownRx));
    EXPECT_TRUE(HandshakeAnswered(8));
  });
}

// Without message memory the message is dropped with 0x0204060C, and the receiver is armed again.
TEST_F(VxiSim, ReceptionGoesOnAfterAMemoryShortage) {
  AsPeer([&] {
    CDR_CNTRL* rec = CVO_Record();
    uint32_t empty = exKOS_CreateMemorySegment(0);
    rec->rxSegment = empty;
    EXPECT_TRUE(Exchange(Handshake(9), 1'000'000).empty());
    EXPECT_TRUE(Logged(ReadLog(), kVxi, kCvoNoMemory));
    rec->rxSegment = 0;
    EXPECT_TRUE(HandshakeAnswered(10));
  });
}

// Fills the signal pool from the calling process until about `left` bytes remain.
std::vector<void*> FillPool(std::size_t left) {
  std::vector<void*> held;
  const std::size_t limit = os::Config{}.poolBytes;
  while (os::pool_used() + left < limit)
    held.push_back(os::alloc(std::max<std::size_t>(std::min<std::size_t>(500'000, limit - os::pool_used() - left), 4), 1));
  return held;
}

// A kernel error in either task reaches the task's own error handler, which reports it before the
// error takes its course: here the pool runs out under the task's next reservation, and the
// system's handler grants just enough for the report.
void VxiSim::KernelErrorReachesTheHandler(const char* task, uint32_t code) {
  std::vector<uint32_t> fatal;
  os::set_fatal_hook([&](uint32_t c, uint32_t) { fatal.push_back(c); });
  static bool granted;
  granted = false;
  os::set_error_handler([](bool, uint32_t c, uint32_t) {
    if (c == 0x12 && !granted) os::extend_pool(8192);
    granted = true;
    return 0;   // not handled: the error goes on
  });
  AsPeer([&] {
    ReadLog();
    std::vector<void*> held = FillPool(100);
    if (code == kCvoRxException) {
      vxi.Deliver(Msg({kUnassigned, kIface, kParent, kIface, 0, 0, 0x02040000, 0x02040000, 3, 1, kEnd},
                      std::vector<uint8_t>(200)));   // more than is left
    } else {
      Send(kPeer, kNaLocal, kVxi, 0, kSvcGet, 1);   // its 96-byte reply does not fit beside it
    }
    os::delay(50);
    std::string want = std::string("Exception called from OSE ") + task + " task,user_called = 0, ecode = 18";
    bool reported = false;
    for (const Fault& f : ReadLog()) reported |= f.cpt == kVxi && f.code == code && f.text.find(want) != std::string::npos;
    EXPECT_TRUE(reported);
    for (void* b : held) os::free_buf(b);
  });
  EXPECT_TRUE(granted);
  EXPECT_EQ(fatal, (std::vector<uint32_t>{0x12})) << "the error then takes its course";
}

TEST_F(VxiSim, KernelErrorInTheReceiveTaskReachesItsHandler) {
  KernelErrorReachesTheHandler("RX", kCvoRxException);
}

TEST_F(VxiSim, KernelErrorInTheTransmitTaskReachesItsHandler) {
  KernelErrorReachesTheHandler("TX", kCvoTxException);
}

// Real time: the interrupt process, the receive task and the transmit task hand messages on while
// the controller answers on its own clock; every exchange completes, none is doubled.
TEST(VxiRealTime, ManyExchangesInTurn) {
  sim::Boot(false);
  devices::MainboardFpga fpga;
  fpga.Attach();
  kzclient::StartServices(false);
  devices::VxiController vxi;
  vxi.Attach();
  ASSERT_TRUE(sim::RunInProcess([] { KorvoComDriverVXI(kVxi); }));
  ASSERT_TRUE(sim::RunInProcess([&] {
    for (uint32_t inv = 1; inv <= 300; ++inv) {
      CVO_Record()->state = kCdrStNotConnected;
      vxi.m_nEventDelayUs = inv % 7 * 30;
      vxi.Deliver(Msg({kUnassigned, kIface, kParent, kIface, 0, 0, 0x02040000, 0x02040000, 3, inv, kEnd}));
      std::vector<std::vector<uint8_t>> sent;
      for (int i = 0; i < 2000 && sent.empty(); ++i) {
        os::delay(1);
        sent = vxi.TakeSent();
      }
      ASSERT_EQ(sent.size(), 1u) << inv;
      EXPECT_EQ(HeaderWord(sent[0], 9), inv);
    }
  }));
  sim::Halt();
  vxi.Detach();
  fpga.Detach();
}

// Fault-log reports to a local component that refuses them: whatever the refusal, its confirmation
// or an echo causes is logged without triggering the next report, with every component of the
// node as the report address.
void ConfigureReports(uint32_t na, uint32_t cpt) {
  std::vector<uint8_t> cfg = Words({na, cpt, 0, 0, 0, 1, 0, 1});   // every fault of severity 1 or more
  cfg.resize(cfg.size() + 104);
  Got g;
  ASSERT_TRUE(Ask(kCptBiteMan, 0x02020106, kSvcSet, 0, g, cfg));
  ASSERT_EQ(g.h.w[kHdGroup], 0u);
}

// One real fault gives one report; the address refuses it with one or two faults of its own (the
// drivers also fail to confirm a notification), and that is all: nothing is lost, nothing repeats,
// memory stays where it was and the address still answers.
TEST_F(VxiSim, RefusedReportsTriggerNoFurtherReports) {
  ASSERT_TRUE(sim::RunInProcess([] {
    os::Pid tm = os::create_process(os::ProcType::Prioritized, "BS_DeTimeMan", &BS_DeTimeMan, 1024, 20);
    os::Pid td = os::create_process(os::ProcType::Prioritized, "TDR_BS", &TDR_BS, 1024, 20);
    os::Pid lan = os::create_process(os::ProcType::Prioritized, "LanDriver", &StartLANDriver, 1024, 20);
    exKOS_RegisterTask(kCptTimeMan, tm);
    exKOS_RegisterTask(kCptTimeDrv, td);
    for (os::Pid p : {tm, td, lan}) os::start(p);
  }));
  os::advance_us(50'000);
  struct Case {
    const char* name;
    uint32_t cpt;
    uint32_t refusals;   // faults the address logs for one report
  } cases[] = {{"time driver", kCptTimeDrv, 1}, {"echo task", kCptEcho, 1},  {"BITE manager", kCptBiteMan, 1},
               {"debug manager", kCptDebugMan, 1}, {"communication manager", kCptComMan, 1},
               {"LAN driver", kCptLan, 2}, {"VXI driver", kVxi, 2}};
  AsPeer([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ReadLog();
      ConfigureReports(kNaLocal, c.cpt);
      os::delay(50);
      const std::size_t pool = os::pool_used();
      voidBAS_RegisterFault_Internal(kPeer, 0, 0x301, 2, "t.c", 1, "real", 100000, kCptBiteMan);
      os::delay(2500);   // past the delayed report too
      const std::size_t after = os::pool_used();
      ConfigureReports(kNaUnset, kCptUnset);
      uint32_t lost = 0;
      std::vector<Fault> log = ReadLog(&lost);
      EXPECT_EQ(lost, 0u);
      ASSERT_EQ(log.size(), 1 + c.refusals);
      EXPECT_EQ(log[0].code, 0x301u);
      EXPECT_LT(after, pool + 16'384) << "memory grew from " << pool << " to " << after;
      // the address still answers (the echo task returns what it gets)
      Got g;
      if (c.cpt == kCptEcho)
        EXPECT_TRUE(Ask(c.cpt, 0x1234, 10, 0, g));
      else
        EXPECT_TRUE(Ask(c.cpt, 0, kSvcGet, 0, g));
      EXPECT_EQ(g.h.w[kHdSrcCpt], c.cpt);
    }
  });
}

}  // namespace
