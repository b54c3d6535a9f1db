// The client list, client creation and deletion through the container, new connections and the
// 50 ms tick.
#include "containerfixture.h"

using namespace ctest;

namespace {

TEST(ClientListRules, SlotsHighWaterAndKinds) {
  ClientList list;
  CClient rx;
  CRemote a(2, nullptr, nullptr), b(1, nullptr, nullptr), c(2, nullptr, nullptr);
  EXPECT_EQ(list.HighWater(), 0);
  EXPECT_EQ(list.addElement(&a), 1);
  EXPECT_EQ(list.HighWater(), 2);  // from empty straight to 2
  EXPECT_EQ(list.putReceiver(&rx), 0);
  EXPECT_EQ(list.addElement(&b), 2);
  EXPECT_EQ(list.addElement(&c), 3);
  EXPECT_EQ(list.HighWater(), 4);

  int32_t kind = 0;
  EXPECT_EQ(list.getHandle(&b, &kind), 2);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(list.getHandle(&rx, &kind), -1);  // the receiver is never subject to the lock
  EXPECT_EQ(kind, -1);
  EXPECT_EQ(list.countElements(2), 2);
  EXPECT_EQ(list.CastIfRemote(&rx), nullptr);
  EXPECT_EQ(list.CastIfRemote(&c), &c);

  // Removing the middle slot keeps the mark; removing the top drops past the hole, never below 1.
  EXPECT_EQ(list.removeElement(2), &b);
  EXPECT_EQ(list.HighWater(), 4);
  EXPECT_EQ(list.removeElement(3), &c);
  EXPECT_EQ(list.HighWater(), 2);
  EXPECT_EQ(list.removeElement(1), &a);
  EXPECT_EQ(list.HighWater(), 1);
  EXPECT_EQ(list.removeElement(1), nullptr);
  EXPECT_EQ(list.removeElement(12), nullptr);

  // Iteration in slot order, skipping one client.
  list.addElement(&a);
  list.addElement(&b);
  std::vector<CParameterInterface*> seen;
  for (int32_t it = list.startButNot(&a); it != 0;) seen.push_back(list.elementButNot(it, &a));
  EXPECT_EQ(seen, (std::vector<CParameterInterface*>{&rx, &b}));
  EXPECT_FALSE(list.isFull());
}

class Clients : public ContainerTest {};

TEST_F(Clients, CreatedFromAnotherProcessWithItsArguments) {
  StartRoot();
  int32_t slot = 0;
  InClient([&] {
    slot = m_pDc->newClient(2, 5, 0x0A000009, 5025, 0, 0, 0);
    EXPECT_NE(os::current_process(), m_pDc->GetPid());
  });
  ASSERT_EQ(slot, 1);
  ASSERT_EQ(m_Factory.m_Made.size(), 1u);
  CRemote* r = m_Factory.m_Made[0];
  EXPECT_EQ(r->m_pDc, m_pDc.get());
  EXPECT_EQ(r->m_nSlot, 1);
  EXPECT_EQ(r->m_aArgs, (std::vector<int32_t>{5, 0x0A000009, 5025, 0, 0, 0}));
  EXPECT_EQ(m_Rx.m_FailedTo, (std::vector<CParameterInterface*>{r}));
  uint32_t entry = 0;
  InClient([&] { entry = m_pDc->getClients(1, nullptr); });
  EXPECT_EQ(entry, 0x0A000009u);
  EXPECT_EQ(m_pDc->GetRemoteClientID(r), 2);
  EXPECT_EQ(m_pDc->GetRemoteClientID(&m_Rx), -1);
}

TEST_F(Clients, FullListAndUnknownKindsAddNothing) {
  StartRoot();
  std::vector<int32_t> slots;
  InClient([&] {
    for (int i = 0; i < 11; ++i) slots.push_back(m_pDc->newClient(1 + i % 3, 0, 0, 0, 0, 0, 0));
    slots.push_back(m_pDc->newClient(2, 0, 0, 0, 0, 0, 0));
  });
  ASSERT_EQ(slots.size(), 12u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(slots[i], i + 1);
  EXPECT_EQ(slots[11], -1);
  EXPECT_EQ(m_Factory.m_Made.size(), 11u);
  InClient([&] {
    m_pDc->deleteClient(4);
    os::delay(1);  // queued: the root process deletes it when it runs
  });
  int32_t r4 = 0, r5 = 0;
  InClient([&] {
    r4 = m_pDc->newClient(4, 0, 0, 0, 0, 0, 0);
    r5 = m_pDc->newClient(0, 0, 0, 0, 0, 0, 0);
  });
  EXPECT_EQ(r4, -2);
  EXPECT_EQ(r5, -2);
  EXPECT_EQ(m_pDc->Clients().getElement(4), nullptr);
}

TEST_F(Clients, DeletionFreesTheSlotRecomputesSensorsAndReleasesTheLock) {
  StartRoot();
  CRemote* a = nullptr;
  CRemote* b = nullptr;
  InClient([&] {
    a = NewRemote(2, 0x0A000001);
    b = NewRemote(1);
  });
  ASSERT_NE(b, nullptr);
  a->m_SensorFunction = SENSFUNC_TYPE(0, 0x6);
  b->m_SensorFunction = SENSFUNC_TYPE(0, 0x18);
  EXPECT_EQ(CommitFrom(a, [](CParameter& p) { p.setLock(1); }), CError());  // A takes the lock
  ASSERT_EQ(m_pDc->getLockOwner(), 1);
  m_Rx.Clear();
  b->Clear();
  int deleted = m_Factory.m_nDeleted;
  InClient([&] {
    EXPECT_EQ(m_pDc->deleteClient(1), 0);  // queued from another process
  });
  EXPECT_EQ(m_Factory.m_nDeleted, deleted + 1);
  EXPECT_EQ(m_pDc->Clients().getElement(1), nullptr);
  // B remains: the total is B's own flags; the receiver is told.
  EXPECT_EQ(m_pDc->getTotalSensorFunction(), SENSFUNC_TYPE(0, 0x18));
  ASSERT_NE(m_Rx.Last(ID_SENSOR_FUNCTION), nullptr);
  EXPECT_EQ(std::any_cast<SENSFUNC_TYPE>(m_Rx.Last(ID_SENSOR_FUNCTION)->m_Value), SENSFUNC_TYPE(0, 0x18));
  // The slot is free in the clients element and the lock is released for everybody.
  EXPECT_EQ(m_pDc->getLockOwner(), -1);
  ASSERT_NE(b->Last(ID_LOCK), nullptr);
  EXPECT_EQ(std::any_cast<int16_t>(b->Last(ID_LOCK)->m_Value), 0);
  EXPECT_EQ(std::any_cast<uint32_t>(b->Last(ID_LOCK_OWNER)->m_Value), 0xFFFFFFFFu);
  ASSERT_NE(b->Last(ID_CLIENTS), nullptr);
  EXPECT_EQ(b->Last(ID_CLIENTS)->m_nIndex, 1);
  EXPECT_EQ(std::any_cast<uint32_t>(b->Last(ID_CLIENTS)->m_Value), 0xFFFFFFFFu);

  // The last remote gone: the lowest flag only.
  InClient([&] { InRoot([&] { EXPECT_EQ(m_pDc->deleteClient(2), 0); }); });
  EXPECT_EQ(m_pDc->getTotalSensorFunction(), SENSFUNC_TYPE(0, 1));
  // An empty slot and the receiver's slot: -1, nothing else.
  int32_t r = 0, r0 = 0;
  InClient([&] { InRoot([&] { r = m_pDc->deleteClientDoIt(2); r0 = m_pDc->deleteClientDoIt(0); }); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(r0, -1);
  EXPECT_EQ(m_pDc->getReceiver(), &m_Rx);
}

// A connection offered by a listener; records whether it was refused.
class CTestConnect : public CSigConnect {
 public:
  CTestConnect(int32_t service, int* pRejects) : CSigConnect(service, 44, 0xC0A80002u, 6000), m_pRejects(pRejects) {}
  void Reject() override { ++*m_pRejects; }
  int* m_pRejects;
};

TEST_F(Clients, ConnectionsBecomeSocketSessionsOrAreRejected) {
  StartRoot();
  int rejects = 0;
  InClient([&] {
    m_pDc->Send(new CTestConnect(0, &rejects));
    m_pDc->Send(new CTestConnect(1, &rejects));
    m_pDc->Send(new CTestConnect(5, &rejects));
    os::delay(1);
  });
  EXPECT_EQ(rejects, 1);
  ASSERT_EQ(m_Factory.m_Made.size(), 2u);
  EXPECT_EQ(m_Factory.m_Made[0]->m_nType, 2);
  EXPECT_EQ(m_Factory.m_Made[0]->m_aArgs, (std::vector<int32_t>{44, int32_t(0xC0A80002u), 6000, 0, 0, 0}));

  // The trace-data listener: the pending-socket list and the destination lists decide.
  InClient([&] {
    m_pDc->Send(new CTestConnect(10, &rejects));
    os::delay(1);
  });
  EXPECT_EQ(rejects, 1);
  EXPECT_EQ(m_Env.m_pSockets->m_nCount, 1);
  // No destination wants it yet: it stays pending, not refused.
  m_Env.m_pList->m_nTcpAnswer = 1;
  InClient([&] {
    m_pDc->Send(new CTestConnect(10, &rejects));
    os::delay(1);
  });
  EXPECT_EQ(rejects, 1);
  EXPECT_EQ(m_Env.m_pSockets->m_nCount, 2);
  m_Env.m_pSockets->m_nRefuse = true;
  m_Env.m_pList->m_nTcpAnswer = 0;
  InClient([&] {
    m_pDc->Send(new CTestConnect(10, &rejects));
    os::delay(1);
  });
  EXPECT_EQ(rejects, 2);

  // A full list rejects further sessions.
  InClient([&] {
    for (int i = 0; i < 9; ++i) m_pDc->newClient(2, 0, 0, 0, 0, 0, 0);
    m_pDc->Send(new CTestConnect(0, &rejects));
    os::delay(1);
  });
  EXPECT_EQ(rejects, 3);
  EXPECT_EQ(m_Factory.m_Made.size(), 11u);
}

TEST_F(Clients, TickEvery50msReachesEveryRemoteButNeverTheReceiver) {
  StartRoot({}, false);
  CRemote* a = nullptr;
  CRemote* b = nullptr;
  InClient([&] {
    a = NewRemote(2);
    b = NewRemote(3);
    os::delay(200);
  });
  EXPECT_EQ(a->m_nTicks, 0);  // off until the start-up is complete
  EXPECT_FALSE(m_pDc->isTickOn());
  InClient([&] {
    InRoot([&] { m_pDc->StartupComplete(); });
    EXPECT_TRUE(m_pDc->isTickOn());
    os::delay(1000);
  });
  EXPECT_GE(a->m_nTicks, 15);
  for (size_t k = 1; k < a->m_TickTimes.size(); ++k) {
    const uint64_t us = CTimeout::TicksToUs(a->m_TickTimes[k] - a->m_TickTimes[k - 1]);
    EXPECT_GE(us, 49000u) << k;
    EXPECT_LE(us, 51000u) << k;
  }
  EXPECT_EQ(b->m_nTicks, a->m_nTicks.load());
  EXPECT_EQ(m_Rx.m_nTicks, 0);

  // Off: no more ticks, not even from an expiry of the old timer that arrives late.
  uint32_t oldHandle = 0;
  InClient([&] {
    InRoot([&] {
      oldHandle = m_pDc->getTickHandle();
      m_pDc->turnTickOff();
    });
    const int n = a->m_nTicks;
    os::delay(500);
    EXPECT_EQ(a->m_nTicks, n);
  });
  InClient([&] {
    const int n = a->m_nTicks;
    auto* late = new CTimeSrvSignal(m_pDc->GetHandle() << 24 | SIG_DC_TICK, oldHandle);
    os::send(late, m_pDc->GetPid());
    os::delay(10);
    EXPECT_EQ(a->m_nTicks, n);
    InRoot([&] { m_pDc->turnTickOn(); });
    os::delay(120);
    EXPECT_GE(a->m_nTicks, n + 2);
  });
}

}  // namespace
