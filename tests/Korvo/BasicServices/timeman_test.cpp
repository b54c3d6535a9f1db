// The time manager and the node's time driver in virtual time: registration, arming and setting
// the mainboard's time registers, passing the set on, and taking a reference node's time.
#include "timefixture.h"

namespace {

using namespace timetest;

TEST_F(TimeSim, DriverRegistersAsMasterAndArmLoadsOncePerArm) {
  AsPeer([&] {
    Got g;
    ASSERT_TRUE(Ask(kCptTimeMan, 0, kSvcGet, 2, g));
    ASSERT_EQ(g.data.size(), 32u);
    EXPECT_EQ(Word(g.data, 3), 1u) << "master registered";
    EXPECT_EQ(Word(g.data, 2), 0u) << "time not set";
    uint32_t loads = Loads();
    const uint64_t t1 = 0x0000000512345678ull;
    ASSERT_TRUE(Ask(kCptTimeMan, kObjTimeArm, kSvcSet, 0, g, Time(t1)));
    EXPECT_EQ(g.h.w[kHdGroup], 0u);
    os::delay(50);
    EXPECT_EQ(fpga.Reg(0x20), 5u);
    EXPECT_EQ(fpga.Reg(0x24), 0x12345678u);
    EXPECT_EQ(Loads(), loads) << "armed, not loaded";
    // the manager passes no set to its master driver: sets go to the driver itself
    Send(kPeer, kNaLocal, kCptTimeDrv, kObjTimeSet, kSvcNotify, 0);
    Send(kPeer, kNaLocal, kCptTimeDrv, kObjTimeSet, kSvcNotify, 0);
    os::delay(50);
    EXPECT_EQ(Loads(), loads + 2) << "two sets after one arm load once";
    uint64_t stamp = fpga.Stamp();
    EXPECT_GE(stamp, t1);
    EXPECT_LT(stamp, t1 + 1'000'000);
    // an arm with another service is ignored, without a fault
    Send(kPeer, kNaLocal, kCptTimeDrv, kObjTimeArm, kSvcGet, 0, Time(1));
    Send(kPeer, kNaLocal, kCptTimeDrv, kObjTimeSet, kSvcNotify, 0);
    os::delay(50);
    EXPECT_EQ(Loads(), loads + 2);
    const uint64_t t2 = 0x0000000700000001ull;
    ASSERT_TRUE(Ask(kCptTimeDrv, kObjTimeArm, kSvcSet, 0, g, Time(t2)));
    EXPECT_EQ(g.h.w[kHdService], 9u);
    Send(kPeer, kNaLocal, kCptTimeDrv, kObjTimeSet, kSvcNotify, 0);
    os::delay(50);
    EXPECT_EQ(Loads(), loads + 4);
    EXPECT_GE(fpga.Stamp(), t2);
    // the driver's status keeps its own version and identification
    ASSERT_TRUE(Ask(kCptTimeDrv, 0, kSvcGet, 1, g));
    ASSERT_EQ(g.data.size(), 96u);
    EXPECT_EQ(Word(g.data, 3), 1u);
    ASSERT_TRUE(Ask(kCptTimeDrv, 0, kSvcGet, 2, g, {}, 300'000) == false) << "no datagroup 2";
  });
}

// A registered driver that is not the master is armed and told once per arm that the time is set.
TEST_F(TimeSim, ManagerPassesTheSetOnOncePerArm) {
  AsPeer([&] {
    Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeRegister, kSvcNotify, 0, Words({0}));
    Got g;
    // the driver's arm comes before the manager's reply
    auto armed = [&](uint64_t t) {
      Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeArm, kSvcSet, 0, Time(t), 0x999);
      Got a;
      ASSERT_TRUE(Next(kPeer, a));
      EXPECT_EQ(a.h.w[kHdObject], kObjTimeArm);
      EXPECT_EQ(a.h.w[kHdService], kSvcSet);
      EXPECT_EQ(a.data, Time(t));
      ASSERT_TRUE(Next(kPeer, a));
      EXPECT_EQ(a.h.w[kHdService], 9u);
      EXPECT_EQ(a.h.w[kHdInvoke], 0x999u);
    };
    auto sets = [&] {
      int n = 0;
      Got s;
      while (Next(kPeer, s, 100'000)) n += s.h.w[kHdObject] == kObjTimeSet && s.h.w[kHdService] == kSvcNotify;
      return n;
    };
    armed(1000);
    Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeSet, kSvcNotify, 0);
    Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeSet, kSvcNotify, 0);
    EXPECT_EQ(sets(), 1);
    armed(2000);
    Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeSet, kSvcNotify, 0);
    EXPECT_EQ(sets(), 1);
    ASSERT_TRUE(Ask(kCptTimeMan, kObjTimeStatus, kSvcGet, 0, g));
    ASSERT_EQ(g.data.size(), 16u);
    EXPECT_EQ(Word(g.data, 2), 1u);
    EXPECT_EQ(Word(g.data, 3), 1u);
  });
}

// Polling with period 0 asks the reference once; a reference whose time is set arms everybody
// with it, one whose time is not set changes nothing.
TEST_F(TimeSim, ReferencePolling) {
  AsPeer([&] {
    Got g;
    uint32_t loads = Loads();
    for (uint32_t refSet : {0u, 1u}) {
      ASSERT_TRUE(Ask(kCptTimeMan, kObjTimePolling, kSvcSet, 0, g, Words({1, 0, kNaLocal, kPeer})));
      Got q;
      ASSERT_TRUE(Next(kPeer, q, 200'000));
      EXPECT_EQ(q.h.w[kHdObject], kObjTimeStatus);
      EXPECT_EQ(q.h.w[kHdService], kSvcGet);
      Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeStatus, 7, 0, Words({0x55, 9, refSet, 0}), q.h.w[kHdInvoke]);
      EXPECT_FALSE(Next(kPeer, q, 1'500'000)) << "asked once only";
      ASSERT_TRUE(Ask(kCptTimeMan, 0, kSvcGet, 2, g));
      EXPECT_EQ(Word(g.data, 2), refSet) << "time set";
      EXPECT_EQ(Word(g.data, 4), 0u) << "polling off after the one poll";
    }
    EXPECT_EQ(fpga.Reg(0x20), 9u);
    EXPECT_EQ(fpga.Reg(0x24), 0x55u);
    EXPECT_EQ(Loads(), loads) << "the master driver is armed, not set";
  });
}

TEST_F(TimeSim, BadCommandsAreReportedAndNotAnswered) {
  AsPeer([&] {
    Got g;
    EXPECT_FALSE(Ask(kCptTimeMan, kObjTimeArm, kSvcGet, 0, g, Time(5), 200'000));
    EXPECT_FALSE(Ask(kCptTimeMan, 0x02020299, kSvcSet, 0, g, {}, 200'000));
    EXPECT_FALSE(Ask(kCptTimeDrv, 0x02020299, kSvcSet, 0, g, {}, 200'000));
    ASSERT_TRUE(Ask(kCptTimeMan, kObjTimeArm, kSvcSet, 0, g, Words({1})));
    EXPECT_EQ(g.h.w[kHdGroup], kBsNothing) << "short data";
    std::vector<Fault> log = ReadLog();
    EXPECT_TRUE(Logged(log, kCptTimeMan, kBsWrongService));
    EXPECT_TRUE(Logged(log, kCptTimeMan, kBsInvalidCommand));
    EXPECT_TRUE(Logged(log, kCptTimeDrv, kBsInvalidCommand));
  });
}

// Drivers of another node, reached through the peer as their interface (a client's node behind
// its link). Arms and passed-on sets for them arrive at the peer; the node's own driver is armed
// in the registers.
constexpr uint32_t kClientNa = 0x00440044;

void RouteClientNodeToPeer() {
  KOS_MarkInterface(kPeer);
  Send(kPeer, kNaLocal, kCptComMan, 0x02020001, kSvcNotify, 0, Words({kClientNa}));   // route indication
  os::delay(20);
}

void RegisterDrivers(uint32_t na, uint32_t first, uint32_t n, uint32_t master = 0) {
  for (uint32_t i = 0; i < n; ++i) {
    Send(first + i, kNaLocal, kCptTimeMan, kObjTimeRegister, kSvcNotify, 0, Words({master}), i, na);
    if (i % 64 == 63) os::delay(20);
  }
  os::delay(50);
}

// What an arm (or a set) sends to the peer: the components each message is for, by object.
struct Sent {
  std::vector<uint32_t> arms, sets;
};
Sent Collect() {
  Sent s;
  Got g;
  while (Next(kPeer, g, 300'000)) {
    if (g.h.w[kHdObject] == kObjTimeArm && g.h.w[kHdService] == kSvcSet) s.arms.push_back(g.h.w[kHdDstCpt]);
    if (g.h.w[kHdObject] == kObjTimeSet && g.h.w[kHdService] == kSvcNotify) s.sets.push_back(g.h.w[kHdDstCpt]);
  }
  return s;
}

Sent Arm(uint64_t t) {
  Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeArm, kSvcSet, 0, Time(t), 0x777);
  return Collect();
}

// The list holds at most its bound, the node's own driver among them; registrations beyond it are
// refused (logged: a notification has no reply) and change nothing, a driver that registers again
// is updated in place, and one arm sends no more messages than the bound.
TEST_F(TimeSim, DriverListIsBoundedAndUpdatedInPlace) {
  AsPeer([&] {
    RouteClientNodeToPeer();
    ReadLog();
    const uint32_t others = kTimeDriverCapacity - 1;
    RegisterDrivers(kClientNa, 0x10000, others + 10);   // the log holds 16 records
    std::vector<Fault> log = ReadLog();
    uint32_t refused = 0;
    for (const Fault& f : log) refused += f.cpt == kCptTimeMan && f.code == kKosTableFull;
    EXPECT_EQ(refused, 10u) << "each registration beyond the bound is logged";
    Sent s = Arm(0x0000000800000001ull);
    ASSERT_EQ(s.arms.size(), others) << "one arm per listed driver, the bound in all";
    for (uint32_t i = 0; i < others; ++i) EXPECT_EQ(s.arms[i], 0x10000 + i) << "in registration order";
    EXPECT_EQ(fpga.Reg(0x20), 8u) << "the node's own driver is armed";

    // The first driver registers again, now as master: no new row, and no set is passed on to it.
    Send(0x10000, kNaLocal, kCptTimeMan, kObjTimeRegister, kSvcNotify, 0, Words({1}), 1, kClientNa);
    // A new driver is still refused.
    Send(0x10000, kNaLocal, kCptTimeMan, kObjTimeRegister, kSvcNotify, 0, Words({0}), 1, kClientNa + 1);
    s = Arm(0x0000000900000001ull);
    EXPECT_EQ(s.arms.size(), others);
    Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeSet, kSvcNotify, 0);
    s = Collect();
    ASSERT_EQ(s.sets.size(), others - 1u) << "the set goes to every driver but the masters";
    EXPECT_EQ(s.sets.front(), 0x10001u);
    EXPECT_TRUE(Logged(ReadLog(), kCptTimeMan, kKosTableFull));
    Got g;
    ASSERT_TRUE(Ask(kCptTimeMan, 0, kSvcGet, 2, g));
    EXPECT_EQ(Word(g.data, 3), 1u) << "master registered";
  });
}

// A session end forgets the drivers that the session registered (every address but this node's
// own), so the next client is armed for none of them; drivers of this node stay, the own one too.
TEST_F(TimeSim, SessionEndForgetsTheSessionsDrivers) {
  AsPeer([&] {
    RouteClientNodeToPeer();
    RegisterDrivers(kClientNa, 0x10000, 3);
    RegisterDrivers(kNaParent, 0x20000, 2);
    RegisterDrivers(kNaLocal, kPeer, 1);
    Sent s = Arm(0x0000000A00000001ull);
    EXPECT_EQ(s.arms.size(), 4u) << "three behind the route, the local peer";

    BS_NotifySessionEnd();
    os::delay(100);
    RouteClientNodeToPeer();   // the next client's node, at the same address
    s = Arm(0x0000000B00000001ull);
    EXPECT_EQ(s.arms, std::vector<uint32_t>{kPeer}) << "only this node's drivers are armed";
    EXPECT_EQ(fpga.Reg(0x20), 0xBu) << "the node's own driver stays";
    // the freed places are there for the next session's drivers
    RegisterDrivers(kClientNa, 0x30000, kTimeDriverCapacity - 2);
    s = Arm(0x0000000C00000001ull);
    EXPECT_EQ(s.arms.size(), kTimeDriverCapacity - 1u);
  });
}

// Every arm's queries take their drivers' answers for 2 s, whatever arms came since, each answer
// once and without a fault, in any order; arms in a row on a full list keep them all. An answer
// after the 2 s, a second answer and one to no arm are unknown; unanswered queries go silently.
TEST_F(TimeSim, EveryArmsQueriesTakeTheirAnswersForTwoSeconds) {
  AsPeer([&] {
    RouteClientNodeToPeer();
    const uint32_t others = kTimeDriverCapacity - 1;
    RegisterDrivers(kClientNa, 0x10000, others);
    // arms in a row, then the invocation ids of each arm's messages, by arm (its time)
    auto arm = [](uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) Send(kPeer, kNaLocal, kCptTimeMan, kObjTimeArm, kSvcSet, 0, Time(i), i);
      std::vector<std::vector<uint32_t>> inv(n);
      Got g;
      while (Next(kPeer, g, 300'000))
        if (g.h.w[kHdObject] == kObjTimeArm && g.h.w[kHdService] == kSvcSet && Word(g.data, 0) < n)
          inv[Word(g.data, 0)].push_back(g.h.w[kHdInvoke]);
      return inv;
    };
    auto answer = [](uint32_t inv) { Send(0x10000, kNaLocal, kCptTimeMan, kObjTimeArm, 9, 0, {}, inv, kClientNa); };
    auto unknown = [] {
      os::delay(50);
      uint32_t n = 0;
      for (const Fault& f : ReadLog()) n += f.cpt == kCptTimeMan && f.code == kBsNothing;
      return n;
    };
    constexpr uint32_t kArms = 40;
    const std::vector<std::vector<uint32_t>> arms = arm(kArms);
    for (const auto& a : arms) ASSERT_EQ(a.size(), others);
    ReadLog();
    // the last arm's answers first, the first arm's last, each arm's from its last driver back
    for (auto a = arms.rbegin(); a != arms.rend(); ++a)
      for (auto i = a->rbegin(); i != a->rend(); ++i) answer(*i);
    EXPECT_EQ(unknown(), 0u) << "every arm's queries take their answers";
    answer(arms[0][5]);
    EXPECT_EQ(unknown(), 1u) << "a second answer";
    answer(arms.back().back() + 1000);
    EXPECT_EQ(unknown(), 1u) << "an answer to no arm";

    const std::vector<uint32_t> late = arm(1)[0];   // after 0.3 s without a message
    ASSERT_EQ(late.size(), others);
    answer(late[1]);
    os::delay(1500);
    answer(late[0]);
    EXPECT_EQ(unknown(), 0u) << "answers within 2 s";
    os::delay(300);
    EXPECT_EQ(unknown(), 0u) << "the unanswered queries go without a fault";
    answer(late[2]);
    EXPECT_EQ(unknown(), 1u) << "an answer after 2 s";
  });
}

// A route leads messages for another node only to a transport driver, whatever component a client
// names as its interface: the time manager's arms for a driver "behind" the echo task are refused
// (not returned by the echo, armed again and again), and the session end forgets the route and a
// primary interface that is no driver.
TEST_F(TimeSim, RoutesLeadOnlyToTransportDrivers) {
  constexpr uint32_t kElsewhere = 0x00330033;
  AsPeer([] {
    exBMG_INIT_Echo(kCptEcho, 0, 0, 28);
    ReadLog();
    Send(kCptEcho, kNaLocal, kCptComMan, 0x02020001, kSvcNotify, 0, Words({kElsewhere}));   // route indication
    Send(kCptEcho, kNaLocal, kCptComMan, 0x02020004, kSvcAction, 0, Words({kCptComMan, kNaParent}), 2);   // primary
    for (int i = 0; i < 2; ++i) Send(kCptEcho, kNaLocal, kCptTimeMan, 0x02020203, kSvcNotify, 0, Words({0}), 3, kElsewhere);
    Got g;
    ASSERT_TRUE(Ask(kCptTimeMan, 0x02020200, kSvcSet, 0, g, Words({0, 1})));
    os::delay(500);
    EXPECT_LT(KOS_TakenMessages(kCptEcho), 10u) << "arms circle through the echo";
    uint32_t refused = 0;
    for (const Fault& f : ReadLog()) refused += f.cpt == kCptComMan && f.code == kKosNoComponent;
    EXPECT_GE(refused, 1u) << "the arms were refused";
    ASSERT_TRUE(Ask(kCptComMan, 0x02020007, kSvcGet, 0, g));
    EXPECT_EQ(g.data, Words({2, kElsewhere, kCptEcho, 2, 2, kNaParent, kCptEcho, 0, 2}));
    os::send(os::alloc(4, kKosSigSessionEnd), KOS_ComponentPid(kCptComMan));
    EXPECT_FALSE(Ask(kCptComMan, 0x02020007, kSvcGet, 0, g, {}, 100'000)) << "no routes";
    // a new parent opens the node: the address query goes to its driver
    KOS_MarkInterface(kPeer);
    Send(kPeer, kNaUnassigned, kCptComMan, 0x02020004, kSvcAction, 0, Words({kCptComMan, kNaParent}), 4, kNaParent);
    bool asked = false;
    while (!asked && Next(kPeer, g)) asked = g.h.w[kHdObject] == 0x02020000;
    EXPECT_TRUE(asked);
  });
}

}  // namespace
