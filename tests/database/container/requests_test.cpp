// The error ring, the container's requests from other processes and the measured-data
// forwarding.
#include "containerfixture.h"

using namespace ctest;

namespace {

// Works on a bare container, with no processes started. removeFromErrorQueue returns null when
// nothing is unread, so a pointer is checked before it is dereferenced wherever the test could
// otherwise crash.
TEST(ErrorRing, KeepsNineteenDistinctErrorsOldestFirst) {
  CDataContainer dc;
  EXPECT_EQ(dc.removeFromErrorQueue(), nullptr);
  dc.insertIntoErrorQueue(CError(1, 2, 3));
  dc.insertIntoErrorQueue(CError(1, 2, 3));  // equal to an unread one: dropped
  dc.insertIntoErrorQueue(CError(1, 2, 4));
  const CError* p = dc.removeFromErrorQueue();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, CError(1, 2, 3));
  EXPECT_EQ(*dc.removeFromErrorQueue(), CError(1, 2, 4));
  EXPECT_EQ(dc.removeFromErrorQueue(), nullptr);
  // Read errors may come again.
  dc.insertIntoErrorQueue(CError(1, 2, 3));
  EXPECT_EQ(*dc.removeFromErrorQueue(), CError(1, 2, 3));

  // Full at 19: the 20th is dropped, across the wrap.
  for (int32_t i = 0; i < 25; ++i) dc.insertIntoErrorQueue(CError(10, i, 0));
  // Of the 25 inserted, i = 0 to 18 come back and 19 to 24 are gone: a full ring refuses the
  // newcomer and never overwrites the oldest. Three errors were read earlier, so these 19 do not
  // start at the first slot.
  for (int32_t i = 0; i < 19; ++i) {
    const CError* e = dc.removeFromErrorQueue();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, CError(10, i, 0));
  }
  EXPECT_EQ(dc.removeFromErrorQueue(), nullptr);
}

// The third argument of setError picks the route. Null tells every client but the originator and
// fills the ring, a client gets the error alone, and the container itself as target means the ring
// without telling anybody.
TEST(ErrorRouting, ToEverybodyToOneOrIntoTheRingOnly) {
  CDataContainer dc;
  CClient rx, a, b;
  dc.newReceiver(&rx);
  dc.Clients().addElement(&a);
  dc.Clients().addElement(&b);
  dc.setError(CError(5, 6, 7), &a, nullptr);
  EXPECT_EQ(rx.m_Errors.size(), 1u);
  EXPECT_EQ(b.m_Errors.size(), 1u);
  EXPECT_TRUE(a.m_Errors.empty());
  // An error meant for everybody arrives with a null addressee, which lets a client tell it from
  // one sent to it alone.
  EXPECT_EQ(b.m_ErrorTo[0], nullptr);
  dc.setError(CError(5, 6, 8), &a, &b);  // for b only, not in the ring
  EXPECT_EQ(b.m_Errors.size(), 2u);
  EXPECT_EQ(b.m_ErrorTo[1], &b);
  EXPECT_EQ(rx.m_Errors.size(), 1u);
  dc.setError(CError(5, 6, 9), &a, &dc);  // the ring only
  EXPECT_EQ(rx.m_Errors.size(), 1u);
  // The ring yields 7 and then 9; error 8 was addressed to one client and left no entry.
  EXPECT_EQ(*dc.removeFromErrorQueue(), CError(5, 6, 7));
  EXPECT_EQ(*dc.removeFromErrorQueue(), CError(5, 6, 9));
  EXPECT_EQ(dc.removeFromErrorQueue(), nullptr);
}

class Requests : public ContainerTest {};

TEST_F(Requests, ErrorsStatesAndOutputControlWithoutWaiting) {
  StartWithTwo();
  InClient([&] {
    m_pDc->setErrorDispatched(CError(3, 4, 5));
    m_pDc->setReplayStateDispatched(1);
    m_pDc->setTVPictureStateDispatched(1);
    m_pDc->DatagramOutputCtrl(0x0A000001, false);
  });
  // From the receiver: everybody else hears it, it enters the ring.
  EXPECT_TRUE(m_Rx.m_Errors.empty());
  ASSERT_EQ(m_pA->m_Errors.size(), 1u);
  EXPECT_EQ(m_pA->m_Errors[0], CError(3, 4, 5));
  EXPECT_EQ(m_pA->Count(ID_REPLAY), 1);
  EXPECT_EQ(m_pA->Count(ID_TV_PICTURE), 1);
  EXPECT_EQ(m_Rx.Count(ID_REPLAY), 0);
  EXPECT_EQ(m_Env.m_pList->m_nOutputChanges, 1);
  EXPECT_EQ(m_Env.m_pList->m_ulLastAddress, 0x0A000001u);
  EXPECT_FALSE(m_Env.m_pList->m_bLastOn);
  const CError* e = nullptr;
  // The ring is read inside the root process, which InRoot reaches from a client process. The
  // pointer is carried out so that the assertions run in the test body.
  InClient([&] { InRoot([&] { e = m_pDc->removeFromErrorQueue(); }); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, CError(3, 4, 5));
}

TEST_F(Requests, EepromRequestsAreBoundedByTheContainer) {
  StartWithTwo();
  std::vector<uint8_t> data(16, 0x5A), back(16, 0);
  // -9 is none of the expected results, so a call that never ran or returned nothing useful shows
  // up as a failure.
  int32_t rSet = -9, rGet = -9, rNeg = -9, rBig = -9, rBigGet = -9, rDirect = -9;
  InClient([&] {
    rSet = m_pDc->setEepromDispatched(1, 2, 16, data.data());
    rGet = m_pDc->getEepromDispatched(1, 2, 16, back.data());
    rNeg = m_pDc->setEepromDispatched(1, 2, -1, data.data());
    rBig = m_pDc->setEepromDispatched(1, 2, 16385, data.data());
    rBigGet = m_pDc->getEepromDispatched(1, 2, 16385, back.data());
    // Calling getEeprom directly in the root process shows that the length check also holds
    // without the dispatched wrapper.
    InRoot([&] { rDirect = m_pDc->getEeprom(1, 2, -5, back.data()); });
  });
  EXPECT_EQ(rSet, 0);
  EXPECT_EQ(rGet, 0);
  EXPECT_EQ(m_Rx.m_Written, data);
  // The test receiver answers a read with bytes counting up from 0xA0, so byte 15 is 0xA0 + 15 =
  // 0xAF.
  EXPECT_EQ(back[0], 0xA0);
  EXPECT_EQ(back[15], 0xAF);
  for (int32_t r : {rNeg, rBig, rBigGet, rDirect}) EXPECT_EQ(r, CDataContainer::EEPROM_BAD_LENGTH);
  EXPECT_EQ(m_Rx.m_nEeprom, 2);  // the bad lengths never reached the receiver
}

TEST_F(Requests, SuppressionListCopiedForAnotherProcess) {
  StartWithTwo();
  EXPECT_EQ(CommitFrom(m_pA, [](CParameter& p) {
              // Start and stop at the same index 3 form one suppressed range, hence the count of 1
              // further down.
              p.setFScanSuppFreqStart(100000000u, 3);
              p.setFScanSuppFreqStop(101000000u, 3);
            }),
            CError());
  uint32_t start = 0, stop = 0;
  int32_t count = -1;
  bool other = false;
  InClient([&] {
    SuppList* p = m_pDc->getSuppList();
    other = true;
    count = p->getCount();
    p->getFreqsAt(3, start, stop);
    // The caller owns the returned list and must delete it.
    delete p;
    // A request that carries no list is answered all the same.
    delete m_pDc->SendWaitForReply(new CSignal(SIG_DC_SUPP_LIST));
  });
  EXPECT_TRUE(other);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(start, 100000000u);
  EXPECT_EQ(stop, 101000000u);
  // The list's count is kept in its element, which the others heard.
  ASSERT_NE(m_pB->Last(42), nullptr);
  // The value form of any_cast throws on another type, so this also checks that the count is
  // passed on as int16_t.
  EXPECT_EQ(std::any_cast<int16_t>(m_pB->Last(42)->m_Value), 1);
}

// The local container never gets a receiver. Both EEPROM calls then return 38 without touching the
// buffer's owner, and the time reads 0.
TEST_F(Requests, EepromWithoutReceiverGives38) {
  CDataContainer dc;
  uint8_t b[4] = {};
  EXPECT_EQ(dc.setEeprom(0, 0, 4, b), 38);
  EXPECT_EQ(dc.getEeprom(0, 0, 4, b), 38);
  EXPECT_EQ(dc.GetTime(), 0u);
}

TEST_F(Requests, TimeFromAndToTheReceiver) {
  StartWithTwo();
  // One nanosecond short of six seconds: the conversion to seconds truncates, so 5 is expected and
  // not 6.
  m_Rx.m_ullTime = 5'999'999'999ull;
  m_Rx.m_nRtcResult = 1;
  uint32_t secs = 0;
  int32_t r = 0;
  InClient([&] {
    secs = m_pDc->getUTCsDispatched();
    // The third argument is the origin. It is announced to the clients only because the receiver
    // returns a nonzero result.
    r = m_pDc->setUTCnsDispatched(111, 222, 2);
  });
  EXPECT_EQ(secs, 5u);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(m_Rx.m_ullRtc[0], 111u);
  EXPECT_EQ(m_Rx.m_ullRtc[1], 222u);
  ASSERT_NE(m_pA->Last(ID_RTC_ORIGIN), nullptr);
  EXPECT_EQ(std::any_cast<int16_t>(m_pA->Last(ID_RTC_ORIGIN)->m_Value), 2);
  // A zero result leaves the origin alone.
  m_Rx.m_nRtcResult = 0;
  // Forgets the origin announced by the first call; otherwise the count of 0 below could not hold.
  m_pA->Clear();
  InClient([&] { r = m_pDc->setUTCnsDispatched(1, 2, 3); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(m_pA->Count(ID_RTC_ORIGIN), 0);
}

TEST_F(Requests, ListCopiesForOtherProcesses) {
  StartWithTwo();
  m_Env.m_pList->m_nOutputChanges = 3;
  m_Env.m_pSockets->setSocket(11, 0x0A000005, 1234);
  m_Env.m_pSockets->setSocket(12, 0x0A000006, 1235);
  CDestinationList* copy = nullptr;
  CDestinationList* none = nullptr;
  auto* sockets = static_cast<CSockets*>(nullptr);
  InClient([&] {
    copy = m_pDc->getDgList(0);
    none = m_pDc->getDgList(1);
    sockets = new CSockets;
    // A deliberately different count, so the 2 checked below must have been written by
    // getSocketList.
    sockets->m_nCount = 3;
    m_pDc->getSocketList(sockets);
  });
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(copy->m_nClientIndex, 0);
  EXPECT_EQ(static_cast<CList*>(copy)->m_nOutputChanges, 3);
  ASSERT_EQ(sockets->m_nCount, 2);
  EXPECT_EQ(sockets->m_aEntry[1].m_nSocket, 12);
  EXPECT_EQ(sockets->m_aEntry[1].m_ulAddress, 0x0A000006u);
  EXPECT_EQ(sockets->m_aEntry[1].m_usPort, 1235);
  EXPECT_EQ(sockets->m_aEntry[1].m_nSpare, 0);  // cleared in the copy
  // Both objects belong to the caller, which releases them in a client process.
  InClient([&] {
    delete copy;
    delete sockets;
  });
}

TEST_F(Requests, ReadsFromOtherProcessesWhileTheRootProcessWaits) {
  StartWithTwo();
  uint32_t freq = 0;
  uint64_t readAt = 0, waitEnded = 0, t0 = 0;
  long waited = -1;
  const int ticksBefore = m_pA->m_nTicks;
  // The reader runs while the root process sits in WaitForSignal for something that never comes.
  InClient([&] {
    t0 = os::now_tb();
    sim::Spawn([&] {
      // The delay gives the root process time to enter its wait before the read is requested.
      os::delay(20);
      freq = m_pDc->getFrequency();
      readAt = os::now_tb();
    }, 12, "reader");
    InRoot([&] {
      // Nothing sends this signal, so the wait runs into its timeout and returns 0.
      waited = m_pDc->WaitForSignal(0x7E0099, 300);
      waitEnded = os::now_tb();
    });
  }, "waiter");
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(freq, 98500000u);
  // Without this check a reader that never ran would leave readAt at 0 and pass the next
  // comparison.
  ASSERT_NE(readAt, 0u);
  EXPECT_LT(readAt, waitEnded);  // answered during the wait, not after it
  EXPECT_LT(CTimeout::TicksToUs(readAt - t0), 100000u);
  // The tick went on during the wait too.
  EXPECT_GE(m_pA->m_nTicks - ticksBefore, 5);
}

// The receiver is passed as originator throughout, so it must hear none of the trace levels
// itself.
TEST_F(Requests, TracesReachEveryOtherClientAndTheFirstDistributor) {
  StartWithTwo();
  int16_t a1[2] = {1, 2}, b1[2] = {3, 4}, c1[2] = {5, 6};
  uint32_t f1[2] = {7, 8};
  int16_t pan[3] = {1, 2, 3};
  char audio[8] = {};
  InClient([&] {
    InRoot([&] {
      m_pDc->setTraceLevel(-123, true, &m_Rx);
      m_pDc->traceRowDone(true, &m_Rx);
      m_pDc->flushTraceCache(&m_Rx);
      m_pDc->setTraceLevelChannelFreq(2, a1, b1, c1, f1, 0, nullptr, nullptr, nullptr, nullptr, &m_Rx);
      m_pDc->setTraceIFPan(3, pan, 1000, &m_Rx);  // the interface form does nothing
      m_pDc->setTraceIFPan(3, pan, 1000, 42, &m_Rx);
      m_pDc->setAudioData(1, 2, 0, 0, audio, 8);
      m_pDc->setAudioDataMI(5, 1, 2, 0, 0, audio, 8, 1, 2, 3);  // no distributor 5
    });
  });
  for (CRemote* p : {m_pA, m_pB}) {
    EXPECT_EQ(p->m_TraceLevels, (std::vector<int16_t>{-123}));
    EXPECT_EQ(p->m_nIFPan, 3);
  }
  EXPECT_TRUE(m_Rx.m_TraceLevels.empty());
  EXPECT_EQ(m_Env.m_pSink->m_TraceLevels, (std::vector<int16_t>{-123}));
  EXPECT_EQ(m_Env.m_pSink->m_nFlushes, 1);
  EXPECT_EQ(m_Env.m_pSink->m_nPScan, 2);
  EXPECT_EQ(m_Env.m_pSink->m_pPScanA1, a1);
  EXPECT_EQ(m_Env.m_pSink->m_pPScanC1, c1);  // the second array is left out
  EXPECT_EQ(m_Env.m_pSink->m_nIFPanExtra, 42);
  EXPECT_EQ(m_Env.m_pSink->m_nAudio, 8);
  // No argument of setAudioData carries this frequency; the container adds its own current one.
  EXPECT_EQ(m_Env.m_pSink->m_ulAudioFreq, 98500000u);
  int rowDone = 0;
  // The comparison yields 0 or 1, so the sum counts the matching log entries.
  for (const CLogEntry& e : m_Log) rowDone += e.m_Text == "rowdone";
  EXPECT_EQ(rowDone, 2);
}

}  // namespace

namespace {

// Derives from the simulation directly because the test builds its own container and needs no
// started root process.
class ContainerBase : public sim::Sim {};

TEST_F(ContainerBase, NamesCopiesAndHoldOffs) {
  CDataContainer dc;
  EXPECT_EQ(dc.GetInstNoByName("FreqReceiverVal"), ID_FREQUENCY);
  EXPECT_EQ(dc.GetInstNoByName("freqreceiverval"), -1);  // exact bytes only
  EXPECT_EQ(dc.GetInstNoByName("NoSuchElement"), -1);
  EXPECT_STREQ(dc.GetNameByInstNo(ID_LOCK), "SetupRemoteLock");
  EXPECT_EQ(dc.GetNameByInstNo(0), nullptr);
  EXPECT_EQ(dc.GetNameByInstNo(282), nullptr);

  // Every live element into a client's collecting set, the linked limits before the element.
  CClient rx, a, quiet;
  CParameter set;
  set.init(&a, false);
  // CopyAllData fills the set that m_pRemote points to. The client named quiet has none, so its
  // call has nothing to fill.
  a.m_pRemote = &set;
  dc.newReceiver(&rx);
  dc.Clients().addElement(&a);
  dc.CopyAllData(&quiet);  // collects nothing: nothing happens
  dc.CopyAllData(&a);
  EXPECT_GT(set.getCarriedCount(), 150);
  int32_t posSensor = -1, posUpper = -1, posLower = -1;
  // Records the position of each element of interest, because the order in which the set carries
  // them is what counts here.
  for (int32_t k = 0; k < set.getCarriedCount(); ++k) {
    if (set.getCarriedId(k) == ID_SENSOR_FUNCTION) posSensor = k;
    if (set.getCarriedId(k) == ID_SENSOR_UPPER) posUpper = k;
    if (set.getCarriedId(k) == 271) posLower = k;
  }
  EXPECT_LT(posLower, posSensor);
  EXPECT_LT(posUpper, posSensor);
  ASSERT_NE(set.getFrequency(), nullptr);
  EXPECT_EQ(*set.getFrequency(), 98500000u);

  // Hold-offs count down per tick; a forced tick clears them. Clients but the receiver tick.
  dc.setNotificationHoldOff(ID_FREQUENCY, 2);
  dc.setNotificationHoldOff(ID_AFC, 5);
  // Numbers outside the element range, below and above, must be tolerated without disturbing the
  // other hold-offs.
  dc.setNotificationHoldOff(-1, 5);
  dc.setNotificationHoldOff(282, 5);
  dc.tick(false);
  EXPECT_EQ(dc.getNotificationHoldOff(ID_FREQUENCY), 1);
  dc.tick(false);
  // After three ticks the frequency's hold-off has gone 2, 1, 0, 0, stopping at zero, while the
  // AFC one has gone 5, 4, 3, 2.
  dc.tick(false);
  EXPECT_EQ(dc.getNotificationHoldOff(ID_FREQUENCY), 0);
  EXPECT_EQ(dc.getNotificationHoldOff(ID_AFC), 2);
  dc.tick(true);
  EXPECT_EQ(dc.getNotificationHoldOff(ID_AFC), 0);
  // Three normal ticks and the forced one: a forced tick reaches the clients as well.
  EXPECT_EQ(a.m_nTicks, 4);
  EXPECT_EQ(rx.m_nTicks, 0);
}

}  // namespace
