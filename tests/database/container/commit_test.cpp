// The commit: a set from any process is checked as a whole in the root process and either
// applied whole, reaching every other client once, or refused with its error and nothing stored.
#include <utility>

#include "containerfixture.h"

#include "WebServer/vfs.h"

using namespace ctest;

namespace {

class Commit : public ContainerTest {
 protected:
  // The receiver and three remote sessions (kind 2) owned by processes of their own.
  void StartWithSessions() {
    StartWithTwo();
    InClient([&] { m_pC = NewRemote(2, 0x0A000003); });
    ASSERT_NE(m_pC, nullptr);
    ClearAll();
  }
  void ClearAll() {
    for (CClient* p : {static_cast<CClient*>(&m_Rx), static_cast<CClient*>(m_pA), static_cast<CClient*>(m_pB),
                       static_cast<CClient*>(m_pC)})
      if (p != nullptr) p->Clear();
    m_Log.clear();
  }
  uint32_t Frequency() {
    uint32_t f = 0;
    InClient([&] { f = m_pDc->getFrequency(); }, "reader");
    return f;
  }
  // SmallestMemFreq and HighestMemFreq, read from a process of their own.
  std::pair<uint32_t, uint32_t> MemBounds() {
    std::pair<uint32_t, uint32_t> b;
    InClient([&] { b = {m_pDc->getSmallestMemFreq(), m_pDc->getHighestMemFreq()}; }, "reader");
    return b;
  }

  CRemote* m_pC = nullptr;
};

// A small RAM volume in the file-system cluster while it lives.
struct CRamVolume {
  CRamVolume() {
    ram.m_pImage = image.data();
    ram.m_nSize = ram.m_nCapacity = uint32_t(image.size());
    vfsCluster.m_pVfs[1] = &ram;
  }
  ~CRamVolume() { vfsCluster.m_pVfs[1] = nullptr; }
  std::vector<unsigned char> image = std::vector<unsigned char>(VfsLayout::kBusyPos + 16, 0);
  Vfs ram;
};

TEST_F(Commit, ForeignCommitBlocksUntilAppliedAndReachesEveryOtherClientOnce) {
  StartWithSessions();
  bool bSeenInCommit = false;
  InClient([&] {
    CParameter* pSet = NewSet(m_pB);
    ASSERT_EQ(pSet->setFrequency(123456789u), 0);
    ASSERT_EQ(pSet->setAfc(1), 0);
    m_pDc->setParam(pSet, m_pB, false);
    // Back from the root process: applied and every other client told.
    bSeenInCommit = m_pC->Count(ID_FREQUENCY) == 1 && m_Rx.Count(ID_FREQUENCY) == 1;
    EXPECT_EQ(pSet->getError(), CError());
    EXPECT_NE(os::current_process(), m_pDc->GetPid());
    delete pSet;
  }, "sessionB");
  EXPECT_TRUE(bSeenInCommit);
  EXPECT_EQ(Frequency(), 123456789u);
  for (CClient* p : {static_cast<CClient*>(&m_Rx), static_cast<CClient*>(m_pA), static_cast<CClient*>(m_pC)}) {
    EXPECT_EQ(p->Count(ID_FREQUENCY), 1);
    EXPECT_EQ(p->Count(ID_AFC), 1);
    EXPECT_EQ(p->Last(ID_FREQUENCY)->m_pFrom, m_pB);
  }
  EXPECT_TRUE(m_pB->m_Calls.empty());
  // The receiver is told first, the sessions in slot order.
  EXPECT_EQ(m_pA->Last(ID_FREQUENCY)->m_pFrom, m_pB);

  // A second commit by another session in another process.
  EXPECT_EQ(CommitFrom(m_pC, [](CParameter& s) { s.setFrequency(200000000u); }, "sessionC"), CError());
  EXPECT_EQ(Frequency(), 200000000u);
  EXPECT_EQ(m_pB->Count(ID_FREQUENCY), 1);
  EXPECT_EQ(m_pC->Count(ID_FREQUENCY), 1);  // only B's change reached C
  EXPECT_EQ(m_pA->Count(ID_FREQUENCY), 2);
}

TEST_F(Commit, CommitsQueuedFromThreeProcessesAtOnceEachReachTheOthersOnce) {
  StartWithSessions();
  struct Owner {
    CRemote* m_pClient;
    int32_t m_nId;
    std::function<void(CParameter&)> m_Fill;
  };
  const Owner owners[] = {{m_pA, ID_AFC, [](CParameter& s) { s.setAfc(1); }},
                          {m_pB, ID_FREQUENCY, [](CParameter& s) { s.setFrequency(222000000u); }},
                          {m_pC, ID_BW_SELECT, [](CParameter& s) { s.setBandwidth(5); }}};
  std::atomic<int> done{0};
  InClient([&] {
    // All three block in their commit before the root process serves the first one.
    for (const Owner& o : owners)
      sim::Spawn([&] {
        CParameter* pSet = NewSet(o.m_pClient);
        o.m_Fill(*pSet);
        m_pDc->setParam(pSet, o.m_pClient, false);
        EXPECT_EQ(pSet->getError(), CError());
        delete pSet;
        ++done;
      }, 14, "session");
    while (done < 3) os::delay(1);
  });
  for (const Owner& o : owners)
    for (const Owner& other : owners) {
      SCOPED_TRACE(other.m_nId);
      EXPECT_EQ(o.m_pClient->Count(other.m_nId), o.m_pClient == other.m_pClient ? 0 : 1);
    }
  for (const Owner& o : owners) EXPECT_EQ(m_Rx.Count(o.m_nId), 1);
}

TEST_F(Commit, CommitInTheRootProcessIsADirectCall) {
  StartWithSessions();
  InClient([&] {
    InRoot([&] {
      CParameter set;  // on the stack: no message travels
      set.init(m_pA, true);
      set.setFrequency(300000000u);
      m_pDc->setParam(&set, m_pA, false);
      EXPECT_EQ(set.getError(), CError());
      EXPECT_EQ(m_pDc->getFrequency(), 300000000u);
    });
  });
  EXPECT_EQ(m_pB->Count(ID_FREQUENCY), 1);
  EXPECT_EQ(m_pA->Count(ID_FREQUENCY), 0);
}

TEST_F(Commit, RefusalsCarryTheirErrorAndStoreNothing) {
  StartWithSessions();
  const uint32_t f0 = Frequency();
  struct Case {
    const char* m_pszName;
    std::function<void(Commit&)> m_Prepare;
    std::function<void(CParameter&)> m_Fill;
    CError m_Expected;
  };
  const Case cases[] = {
      // A read-only element under the rights check: refused while the set is built.
      {"rights", {}, [](CParameter& s) { s.setFrequency(150000000u); s.setAttVal(3); }, CError(34, 112, 0)},
      // Above the device's sensor functions (the linked upper limit).
      {"linked limit", {}, [](CParameter& s) { s.setFrequency(150000000u); s.setSensorFunction(SENSFUNC_TYPE(0, 0x800)); },
       CError(35, 3, 0)},
      // The receiver's consistency rules.
      {"consistency", [](Commit& t) { t.m_Rx.m_Consistency = CError(24, 9, 5); },
       [](CParameter& s) { s.setFrequency(150000000u); }, CError(24, 9, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    m_Rx.m_Consistency = CError();
    if (c.m_Prepare) c.m_Prepare(*this);
    ClearAll();
    EXPECT_EQ(CommitFrom(m_pA, c.m_Fill, "sessionA"), c.m_Expected);
    EXPECT_EQ(Frequency(), f0);
    EXPECT_TRUE(m_Rx.m_Calls.empty());
    EXPECT_TRUE(m_pB->m_Calls.empty());
  }
  m_Rx.m_Consistency = CError();
}

TEST_F(Commit, LinkedLimitEndsTheCommitBeforeTheConsistencyCheck) {
  StartWithSessions();
  m_Rx.m_Consistency = CError(24, 9, 5);
  const int nChecks = m_Rx.m_nChecks;
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setSensorFunction(SENSFUNC_TYPE(1, 0)); }, "a"), CError(35, 3, 0));
  EXPECT_EQ(m_Rx.m_nChecks, nChecks);
  m_Rx.m_Consistency = CError();
}

TEST_F(Commit, LockHolderShutsOutTheOtherSessionsButNotTheReceiver) {
  StartWithSessions();
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setLock(1); }, "a"), CError());
  EXPECT_EQ(m_pDc->getLockOwner(), m_pA->m_nSlot);
  // The lock-owner element names the holder's peer address.
  ASSERT_NE(m_pB->Last(ID_LOCK_OWNER), nullptr);
  EXPECT_EQ(std::any_cast<uint32_t>(m_pB->Last(ID_LOCK_OWNER)->m_Value), 0x0A000001u);
  EXPECT_EQ(m_pB->Count(ID_LOCK), 1);
  EXPECT_EQ(m_pA->Count(ID_LOCK), 1);  // the echo of its own lock

  const uint32_t f0 = Frequency();
  ClearAll();
  EXPECT_EQ(CommitFrom(m_pB, [](CParameter& s) { s.setFrequency(111111111u); }, "b"), CError(49, 112, 0));
  EXPECT_EQ(Frequency(), f0);
  EXPECT_TRUE(m_pA->m_Calls.empty());

  // The receiver is not subject to the lock.
  EXPECT_EQ(CommitFrom(&m_Rx, [](CParameter& s) { s.setFrequency(111111111u); }, "rx", false), CError());
  EXPECT_EQ(Frequency(), 111111111u);

  // Locking twice keeps the holder and writes the owner once.
  ClearAll();
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setLock(1); }, "a"), CError());
  EXPECT_EQ(m_pB->Count(ID_LOCK_OWNER), 0);
  EXPECT_EQ(m_pDc->getLockOwner(), m_pA->m_nSlot);

  // Releasing: owner back to nobody, B may write again.
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setLock(0); }, "a"), CError());
  EXPECT_EQ(m_pDc->getLockOwner(), -1);
  EXPECT_EQ(std::any_cast<uint32_t>(m_pB->Last(ID_LOCK_OWNER)->m_Value), 0xFFFFFFFFu);
  EXPECT_EQ(CommitFrom(m_pB, [](CParameter& s) { s.setFrequency(99999999u); }, "b"), CError());
}

TEST_F(Commit, RefusedSetDoesNotMoveTheLock) {
  StartWithSessions();
  m_Rx.m_Consistency = CError(24, 9, 5);
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setLock(1); s.setFrequency(150000000u); }, "a"), CError(24, 9, 5));
  EXPECT_EQ(m_pDc->getLockOwner(), -1);
  EXPECT_EQ(m_pB->Count(ID_LOCK_OWNER), 0);
  m_Rx.m_Consistency = CError();
  EXPECT_EQ(CommitFrom(m_pB, [](CParameter& s) { s.setFrequency(150000000u); }, "b"), CError());

  // The holder's refused release keeps the lock with it.
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setLock(1); }, "a"), CError());
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setLock(0); s.setSensorFunction(SENSFUNC_TYPE(1, 0)); }, "a"),
            CError(35, 3, 0));
  EXPECT_EQ(m_pDc->getLockOwner(), m_pA->m_nSlot);
}

TEST_F(Commit, NoFreeMemoryChannelRefusesTheSet) {
  StartWithSessions();
  // Every channel in use (status 2).
  InClient([&] {
    InRoot([&] {
      auto* d = dynamic_cast<ParaTyped<CMemPacked>*>(m_pDc->getPara(ID_MEM_CONTENTS));
      CMemPacked full(100000000u, 1, 120000, 0, false, 0, 0, 0, 0);
      full.SetStatus(2);
      for (int32_t i = 0; i < 10000; ++i) d->setValue(i, full);
    });
  });
  const uint32_t f0 = Frequency();
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setFrequency(150000000u); s.setMemNoNextFree(0); }, "a"),
            CError(22, 18, 0));
  EXPECT_EQ(Frequency(), f0);
  // One free channel behind MemNo, reached through the wrap.
  InClient([&] {
    InRoot([&] {
      auto* d = dynamic_cast<ParaTyped<CMemPacked>*>(m_pDc->getPara(ID_MEM_CONTENTS));
      d->setValue(3, CMemPacked());
      m_pDc->setMemNo(500, m_pDc.get());
    });
  });
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setFrequency(150000000u); s.setMemNoNextFree(0); }, "a"), CError());
  EXPECT_EQ(Frequency(), 150000000u);
}

TEST_F(Commit, ChannelsCommittedGoThroughTheChannelIndex) {
  StartWithSessions();
  CMemPacked rec(1000000000u, 1, 120000, 10, true, 0, 20, 1, 2);
  rec.SetStatus(3);
  EXPECT_EQ(CommitFrom(m_pA, [&](CParameter& s) { s.setChannel(rec, 300); }, "a"), CError());
  EXPECT_EQ(MemBounds(), std::make_pair(1000000000u, 1000000000u));
  EXPECT_EQ(m_pDc->MemChannels().getNextFullSetMem(0), 300);
  EXPECT_EQ(m_pB->Count(ID_MEM_CONTENTS), 1);
  EXPECT_EQ(m_pA->Count(ID_MEM_CONTENTS), 0);
}

TEST_F(Commit, SystemResetKeepsTheChannelBoundsOfTheKeptChannels) {
  StartWithSessions();
  CMemPacked low(200000000u, 1, 120000, 10, true, 0, 20, 1, 2), high(900000000u, 1, 120000, 10, true, 0, 20, 1, 2);
  low.SetStatus(3);
  high.SetStatus(3);
  EXPECT_EQ(CommitFrom(m_pA, [&](CParameter& s) { s.setChannel(low, 7); s.setChannel(high, 4200); }, "a"), CError());
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setSystemReset(1); }, "a"), CError());
  // The channels outlive the reset, so their bounds do too (the reset values are 730196224 and 0).
  EXPECT_EQ(MemBounds(), std::make_pair(200000000u, 900000000u));
  EXPECT_EQ(m_pDc->MemChannels().getNextFullSetMem(0), 7);
}

TEST_F(Commit, SystemResetLoadsResetValuesPassByPassAsTheContainer) {
  StartWithSessions();
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setFrequency(150000000u); s.setXScanMode(2); }, "a"), CError());
  ClearAll();
  const int nChecks = m_Rx.m_nChecks;
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setSystemReset(1); }, "a"), CError());
  EXPECT_EQ(m_Rx.m_nChecks, nChecks);  // a reset is not given to the consistency check
  EXPECT_EQ(Frequency(), 98500000u);

  // The order of the reset: pass 1 (ReceiverModeSelect, DBElementTable), pass 2 by id, pass 3.
  std::vector<int32_t> order;
  InClient([&] {
    CParameter* p = NewSet(m_pA);
    p->setResetParameters();
    for (int32_t k = 0; k < p->getCarriedCount(); ++k) order.push_back(p->getCarriedId(k));
    delete p;
  });
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], ID_RECEIVER_MODE);  // pass 1 by ascending id
  EXPECT_EQ(order[1], ID_DB_TABLE);
  EXPECT_EQ(order.back(), ID_WBMSCAN_CYCLES);
  auto posOf = [&](int32_t id) {
    for (size_t k = 0; k < order.size(); ++k)
      if (order[k] == id) return int(k);
    return -1;
  };
  // Every client, the originator included, hears the reset values in that order, from the container.
  for (CClient* p : {static_cast<CClient*>(&m_Rx), static_cast<CClient*>(m_pA), static_cast<CClient*>(m_pB)}) {
    int last = -1;
    int n = 0;
    for (const CCall& c : p->m_Calls) {
      // The device's sensor mask comes back after the reset; its own test is in twopass_test.
      if (c.m_nId == ID_SYSTEM_RESET || c.m_nId == ID_SENSOR_UPPER) continue;
      const int pos = posOf(c.m_nId);
      if (pos < 0) continue;
      EXPECT_GE(pos, last) << "id " << c.m_nId;  // an indexed element is told per instance
      last = pos;
      ++n;
      EXPECT_EQ(c.m_pFrom, m_pDc.get());
    }
    EXPECT_GT(n, 20);
    EXPECT_EQ(p->Count(ID_RECEIVER_MODE), 1);
    EXPECT_EQ(p->Count(ID_FREQUENCY), 1);
  }
  // The reset element itself is not stored; every client hears it, receiver first.
  ASSERT_FALSE(m_Log.empty());
  std::vector<CParameterInterface*> resets;
  for (const CLogEntry& e : m_Log)
    if (e.m_Text == "reset") resets.push_back(e.m_pClient);
  ASSERT_EQ(resets.size(), 4u);
  EXPECT_EQ(resets[0], &m_Rx);
  EXPECT_EQ(resets[1], m_pA);
}

TEST_F(Commit, TwoPassStoresEverythingBeforeTheFirstNotification) {
  StartWithSessions();
  for (SETALLPARAMS_MODE mode : {SETALLPARAMS_SINGLE, SETALLPARAMS_TWO}) {
    SCOPED_TRACE(mode);
    int16_t afcSeen = -1;
    m_pC->m_OnFrequency = [&](uint32_t) { afcSeen = m_pDc->getAfc(); };  // runs in the root process
    // Afc goes 0 -> 1 in one pass, 1 -> 0 in two: the frequency's listener sees 0 both times
    // only when a single pass notifies before the next store and two passes after it.
    const int16_t afc = mode == SETALLPARAMS_TWO ? 0 : 1;
    ClearAll();
    InClient([&] {
      CParameter* pSet = NewSet(m_pA);
      pSet->setsetAllParamsMode(mode);
      pSet->setFrequency(mode == SETALLPARAMS_TWO ? 160000000u : 170000000u);  // carried first
      pSet->setAfc(afc);
      pSet->setXScanMode(mode == SETALLPARAMS_TWO ? 3 : 4);  // a store-on-change element
      m_pDc->setParam(pSet, m_pA, false);
      EXPECT_EQ(pSet->getError(), CError());
      delete pSet;
    });
    // Single pass: Afc is stored after the frequency's notification; two passes: before.
    EXPECT_EQ(afcSeen, 0);
    EXPECT_EQ(m_pC->Count(ID_RECEIVER_MODE), 1);
    EXPECT_EQ(m_pB->Count(ID_RECEIVER_MODE), 1);
    EXPECT_EQ(m_pDc->getProtectedInstNo(), -1);
    m_pC->m_OnFrequency = nullptr;
  }
}

TEST_F(Commit, ASetWithAnErrorAppliesNothing) {
  StartWithSessions();
  const uint32_t f0 = Frequency();
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setFrequency(150000000u); s.setAfc(7); }, "a"), CError(35, 3, 0));
  EXPECT_EQ(Frequency(), f0);
  EXPECT_TRUE(m_pB->m_Calls.empty());
}

TEST_F(Commit, BusyFileSystemRefusesABusyRequest) {
  StartWithSessions();
  {
    CRamVolume volume;
    Vfs& ram = volume.ram;
    ram.setBusy(true);
    const auto gen = ram.getGeneration();
    // VfsBusy is read-only for the sessions: the receiver's own set carries it.
    EXPECT_EQ(CommitFrom(&m_Rx, [](CParameter& s) { s.setVfsBusy(1); }, "rx", false), CError(39, 75, 0));
    EXPECT_EQ(ram.getGeneration(), gen);
    // Clearing is never refused; the volume's flag follows and the others are told.
    EXPECT_EQ(CommitFrom(&m_Rx, [](CParameter& s) { s.setVfsBusy(0); }, "rx", false), CError());
    EXPECT_FALSE(ram.isBusy());
    EXPECT_EQ(ram.getGeneration(), gen + 1);
    EXPECT_EQ(m_pA->Count(ID_VFS_BUSY), 1);
    EXPECT_EQ(m_Rx.Count(ID_VFS_BUSY), 0);
  }
  // Without the RAM volume nothing happens.
  ClearAll();
  EXPECT_EQ(CommitFrom(&m_Rx, [](CParameter& s) { s.setVfsBusy(1); }, "rx", false), CError());
  EXPECT_EQ(m_pA->Count(ID_VFS_BUSY), 0);
}

// The busy mark belongs to the client whose set took it: when that client goes, however it went,
// the mark goes with it; a client that never held it takes nothing with it.
TEST_F(Commit, BusyMarkGoesWithTheClientThatHoldsIt) {
  StartWithSessions();
  CRamVolume volume;
  Vfs& ram = volume.ram;
  auto busy = [](int16_t v) { return [v](CParameter& s) { s.setVfsBusy(v); }; };
  auto remove = [&](CRemote* p) { InClient([&] { EXPECT_EQ(m_pDc->deleteClient(p->m_nSlot), 0); }); };

  EXPECT_EQ(CommitFrom(m_pA, busy(1), "a", false), CError());
  EXPECT_TRUE(ram.isBusy());
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), m_pA->m_nSlot);
  EXPECT_EQ(CommitFrom(m_pB, busy(1), "b", false), CError(39, 75, 0));
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), m_pA->m_nSlot);
  // B goes: A's mark stays.
  remove(m_pB);
  m_pB = nullptr;
  EXPECT_TRUE(ram.isBusy());
  // A goes: the volume is free again and the others are told.
  ClearAll();
  remove(m_pA);
  m_pA = nullptr;
  EXPECT_FALSE(ram.isBusy());
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), -1);
  ASSERT_NE(m_pC->Last(ID_VFS_BUSY), nullptr);
  EXPECT_EQ(std::any_cast<int16_t>(m_pC->Last(ID_VFS_BUSY)->m_Value), 0);
  EXPECT_EQ(m_Rx.Count(ID_VFS_BUSY), 1);
  // A mark cleared by its holder, or by anybody, leaves nothing to give back.
  EXPECT_EQ(CommitFrom(m_pC, busy(1), "c", false), CError());
  EXPECT_EQ(CommitFrom(m_pC, busy(0), "c", false), CError());
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), -1);
  EXPECT_EQ(CommitFrom(m_pC, busy(1), "c", false), CError());
  EXPECT_EQ(CommitFrom(&m_Rx, busy(0), "rx", false), CError());
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), -1);
  EXPECT_EQ(CommitFrom(m_pC, busy(1), "c", false), CError());
  ClearAll();
  const auto gen = ram.getGeneration();
  remove(m_pC);
  m_pC = nullptr;
  EXPECT_FALSE(ram.isBusy());
  EXPECT_EQ(ram.getGeneration(), gen + 1);
  EXPECT_EQ(m_Rx.Count(ID_VFS_BUSY), 1);
}

// MMEM:KILL clears the mark whoever holds it. The holder's return, which still comes at the end of
// its block, then changes nothing while another client holds the mark: a session clears only its
// own (the receiver's writes are not a session's).
TEST_F(Commit, BusyMarkClearedUnderItsHolderStaysWithTheNextOne) {
  StartWithSessions();
  CRamVolume volume;
  Vfs& ram = volume.ram;
  auto busy = [](int16_t v) { return [v](CParameter& s) { s.setVfsBusy(v); }; };
  EXPECT_EQ(CommitFrom(m_pA, busy(1), "a", false), CError());
  ClearAll();
  InClient([&] { m_pDc->clearVfsBusyDispatched(); }, "kill");
  EXPECT_FALSE(ram.isBusy());
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), -1);
  EXPECT_EQ(m_pA->Count(ID_VFS_BUSY), 1);
  EXPECT_EQ(m_pB->Count(ID_VFS_BUSY), 1);
  EXPECT_EQ(CommitFrom(m_pB, busy(1), "b", false), CError());
  const auto gen = ram.getGeneration();
  // A's late return: nothing happens, B keeps the mark.
  ClearAll();
  EXPECT_EQ(CommitFrom(m_pA, busy(0), "a", false), CError());
  EXPECT_TRUE(ram.isBusy());
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), m_pB->m_nSlot);
  EXPECT_EQ(ram.getGeneration(), gen);
  EXPECT_EQ(m_pB->Count(ID_VFS_BUSY), 0);
  // A set that carries more is refused as a whole.
  const uint32_t f0 = Frequency();
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setVfsBusy(0); s.setFrequency(150000000u); }, "a", false),
            CError(39, 75, 0));
  EXPECT_EQ(Frequency(), f0);
  EXPECT_TRUE(ram.isBusy());
  EXPECT_EQ(CommitFrom(m_pA, busy(1), "a", false), CError(39, 75, 0));
  // Its holder gives it back; with nobody holding it a return is harmless.
  EXPECT_EQ(CommitFrom(m_pB, busy(0), "b", false), CError());
  EXPECT_FALSE(ram.isBusy());
  EXPECT_EQ(CommitFrom(m_pA, busy(0), "a", false), CError());
  EXPECT_FALSE(ram.isBusy());
  // The receiver still clears a session's mark.
  EXPECT_EQ(CommitFrom(m_pA, busy(1), "a", false), CError());
  EXPECT_EQ(CommitFrom(&m_Rx, busy(0), "rx", false), CError());
  EXPECT_FALSE(ram.isBusy());
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), -1);
  // A clear with nobody holding the mark changes nothing but the notice.
  InClient([&] { m_pDc->clearVfsBusyDispatched(); }, "kill");
  EXPECT_FALSE(ram.isBusy());
}

// Another client's lock does not keep the busy mark from its holder: a set that carries only the
// return of the mark is applied; one that carries more, or comes from another client, is refused.
TEST_F(Commit, BusyMarkGoesBackUnderAnotherClientsLock) {
  StartWithSessions();
  CRamVolume volume;
  Vfs& ram = volume.ram;
  auto busy = [](int16_t v) { return [v](CParameter& s) { s.setVfsBusy(v); }; };
  EXPECT_EQ(CommitFrom(m_pA, busy(1), "a", false), CError());
  EXPECT_EQ(CommitFrom(m_pB, [](CParameter& s) { s.setLock(1); }, "b"), CError());
  const CError locked(49, 112, 0);
  EXPECT_EQ(CommitFrom(m_pC, busy(0), "c", false), locked);
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& s) { s.setVfsBusy(0); s.setAfc(1); }, "a", false), locked);
  EXPECT_TRUE(ram.isBusy());
  ClearAll();
  EXPECT_EQ(CommitFrom(m_pA, busy(0), "a", false), CError());
  EXPECT_FALSE(ram.isBusy());
  EXPECT_EQ(m_pDc->getVfsBusyOwner(), -1);
  EXPECT_EQ(m_pB->Count(ID_VFS_BUSY), 1);
  // Given back, it is no pass through the lock any more.
  EXPECT_EQ(CommitFrom(m_pA, busy(0), "a", false), locked);
  EXPECT_EQ(CommitFrom(m_pA, busy(1), "a", false), locked);
  EXPECT_FALSE(ram.isBusy());
}

// The trace server takes the debug output: a client may name itself, a loopback address or
// none, or keep the one there is; any other address refuses the whole set. The receiver's own
// writes are not a client's.
TEST_F(Commit, TraceServerOnlyTheClientItselfOrLoopback) {
  StartWithSessions();  // A is 10.0.0.1
  const uint32_t f0 = Frequency();
  auto server = [&] {
    uint32_t v = 0;
    InClient([&] { v = m_pDc->getIPTraceServer(); }, "reader");
    return v;
  };
  struct Case {
    uint32_t ulAddress;
    bool bAny;
    CError want;
  };
  const CError refused(26, 0, 0);
  const Case cases[] = {
      {0xC000024Du, false, refused},      // a third host
      {0x0A000002u, false, refused},      // another client's address
      {0xFFFFFFFFu, false, refused},
      {0x0A000001u, false, CError()},     // the client itself
      {0x7F000005u, false, CError()},     // loopback
      {0x7F000005u, false, CError()},     // unchanged
      {0u, false, CError()},              // none
      {0xC000024Du, true, CError()},      // any allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ulAddress);
    CDestinationList::m_bAnyDestination = c.bAny;
    const uint32_t before = server();
    ClearAll();
    const CError e = CommitFrom(m_pA, [&](CParameter& s) {
      s.setFrequency(f0 + 1000u);
      s.setIPTraceServer(c.ulAddress);
    }, "a");
    EXPECT_EQ(e, c.want);
    EXPECT_EQ(server(), c.want.IsError() ? before : c.ulAddress);
    EXPECT_EQ(Frequency(), c.want.IsError() ? f0 : f0 + 1000u);
    EXPECT_EQ(m_Rx.Count(kzid::TraceServer), c.want.IsError() ? 0 : 1);
    if (!c.want.IsError()) { EXPECT_EQ(CommitFrom(m_pA, [&](CParameter& s) { s.setFrequency(f0); }, "a"), CError()); }
  }
  CDestinationList::m_bAnyDestination = false;
  // The now kept third host is kept again; a new one is not.
  EXPECT_EQ(CommitFrom(m_pB, [](CParameter& s) { s.setIPTraceServer(0xC000024Du); }, "b"), CError());
  EXPECT_EQ(CommitFrom(m_pB, [](CParameter& s) { s.setIPTraceServer(0xC000024Eu); }, "b"), refused);
  // The receiver's own write (its start-up value from the module) is no client's.
  EXPECT_EQ(CommitFrom(&m_Rx, [](CParameter& s) { s.setIPTraceServer(0xC000024Eu); }, "rx"), CError());
  EXPECT_EQ(server(), 0xC000024Eu);
}

}  // namespace
