// Construction, Init, the start-up reset and the setters the container does more with than
// storing and notifying.
#include "containerfixture.h"

using namespace ctest;

namespace {

class Startup : public ContainerTest {};

TEST_F(Startup, InitRegistersInTheRootProcessAndCreatesItsParts) {
  StartRoot({}, false);
  InClient([&] {});
  EXPECT_EQ(m_pDc->GetPid(), m_RootPid);
  EXPECT_EQ(m_pDc->getListCount(), 1);
  ASSERT_NE(m_Env.m_pList, nullptr);
  EXPECT_EQ(m_Env.m_pList->m_nClientIndex, 0);
  EXPECT_EQ(m_Env.m_pList->m_pWatchdog, m_Env.m_pWatchdog);
  EXPECT_EQ(m_Env.m_pList->m_pPendingSockets, m_Env.m_pSockets);
  ASSERT_NE(m_Env.m_pWatchdog, nullptr);
  EXPECT_NE(m_Env.m_pWatchdog->GetPid(), 0u);
  EXPECT_NE(m_Env.m_pWatchdog->GetPid(), m_RootPid);
  // It runs as the elements say from the start: the catalogue's defaults, on and 1.
  ASSERT_EQ(m_Env.m_pWatchdog->m_Got.size(), 2u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[0].m_ulRoot, 0x360000u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[0].m_ulValue, 1u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[1].m_ulRoot, 0x360003u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[1].m_ulValue, 1u);
  EXPECT_EQ(m_Env.m_pSink->m_Demod, (std::vector<std::string>{"0FM", "1AM", "2PULSe", "3PM", "4IQ", "5ISB", "6CW",
                                                                "7USB", "8LSB", "9TV"}));
  EXPECT_EQ(m_pDc->getTotalSensorFunction(), SENSFUNC_TYPE(0, 1));
  SENSFUNC_TYPE upper;
  InClient([&] { upper = m_pDc->getSensorFunctionUpperLimit(); });
  EXPECT_EQ(upper, SENSFUNC_TYPE(0, 0x7FF));
  EXPECT_FALSE(m_pDc->isTickOn());
  // The filter served while the root process waits: reads and the tick.
  uint32_t filter[6] = {0};
  m_pDc->GetFilter(filter, 5);
  EXPECT_EQ(filter[0], 2u);
  EXPECT_EQ(filter[1], 0x210001u);
  EXPECT_EQ(filter[2], 0xE0009u);
}

TEST_F(Startup, StartupCompleteLoadsResetValuesAndKeepsTheDeviceSensorMask) {
  // Settings changed during the receiver's start-up are reset.
  StartRoot([&] { m_pDc->setFrequency(150000000u, &m_Rx); });
  uint32_t freq = 0;
  bool ready = false;
  SENSFUNC_TYPE upper;
  int16_t bw = 0;
  InClient([&] {
    freq = m_pDc->getFrequency();
    ready = m_pDc->getDatabaseInitReady();
    upper = m_pDc->getSensorFunctionUpperLimit();
    bw = m_pDc->getBandwidth();
  });
  EXPECT_EQ(freq, 98500000u);
  EXPECT_EQ(bw, 11);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(m_pDc->isTickOn());
  // The reset would have opened every sensor function; the device's mask stays the limit.
  EXPECT_EQ(upper, SENSFUNC_TYPE(0, 0x7FF));
  // The receiver heard the reset values from the container.
  ASSERT_NE(m_Rx.Last(ID_FREQUENCY), nullptr);
  EXPECT_EQ(m_Rx.Last(ID_FREQUENCY)->m_pFrom, m_pDc.get());
  ASSERT_NE(m_Rx.Last(ID_INIT_READY), nullptr);
  // So a session cannot ask for a sensor function the device lacks.
  CRemote* a = nullptr;
  CError e;
  InClient([&] {
    a = NewRemote(2);
    CParameter* p = NewSet(a);
    p->setSensorFunction(SENSFUNC_TYPE(0, 0x800));
    m_pDc->setParam(p, a, false);
    e = p->getError();
    p->init(a, true);
    p->setSensorFunction(SENSFUNC_TYPE(0, 0x7FF));
    m_pDc->setParam(p, a, false);
    EXPECT_EQ(p->getError(), CError());
    delete p;
  });
  EXPECT_EQ(e, CError(35, 3, 0));
  // The sensor function is not stored: the total goes to the receiver, the request echoes back.
  EXPECT_EQ(m_pDc->getTotalSensorFunction(), SENSFUNC_TYPE(0, 0x7FF));
  EXPECT_EQ(std::any_cast<SENSFUNC_TYPE>(m_Rx.Last(ID_SENSOR_FUNCTION)->m_Value), SENSFUNC_TYPE(0, 0x7FF));
  EXPECT_EQ(m_Rx.Last(ID_SENSOR_FUNCTION)->m_pFrom, m_pDc.get());
  ASSERT_NE(a->Last(ID_SENSOR_FUNCTION), nullptr);
  EXPECT_EQ(a->Last(ID_SENSOR_FUNCTION)->m_pFrom, a);
  EXPECT_EQ(m_Env.m_pSink->m_Flags.back(), 1);
}

TEST_F(Startup, RemoteClientsMadeAtStartupAndTheirSensorFunctions) {
  CRemote* a = nullptr;
  CRemote* b = nullptr;
  StartRoot([&] {
    a = dynamic_cast<CRemote*>(m_pDc->Clients().getElement(m_pDc->newClient(1, 0, 0, 0, 0, 0, 0)));
    b = dynamic_cast<CRemote*>(m_pDc->Clients().getElement(m_pDc->newClient(3, 0, 0, 0, 0, 0, 0)));
  });
  InClient([&] {});
  ASSERT_NE(b, nullptr);
  a->m_SensorFunction = SENSFUNC_TYPE(0, 0x10);
  b->m_SensorFunction = SENSFUNC_TYPE(0, 0x100);
  InClient([&] { InRoot([&] { m_pDc->setSensorFunction(SENSFUNC_TYPE(0, 0x2), a); }); });
  // The request OR the other remotes' own masks; the originator's own mask is not added.
  EXPECT_EQ(m_pDc->getTotalSensorFunction(), SENSFUNC_TYPE(0, 0x102));
}

TEST_F(Startup, InitiateReachesTheOriginatorAndTheReceiverLast) {
  StartWithTwo();
  CRemote* a = m_pA;
  CRemote* b = m_pB;
  m_Log.clear();
  EXPECT_EQ(CommitFrom(a, [](CParameter& p) { p.setInitiate(1); }), CError());
  std::vector<CParameterInterface*> order;
  for (const CLogEntry& e : m_Log)
    if (e.m_Text == "initiate") order.push_back(e.m_pClient);
  EXPECT_EQ(order, (std::vector<CParameterInterface*>{a, b, &m_Rx}));
  for (const CLogEntry& e : m_Log) {
    if (e.m_Text == "initiate") {
      EXPECT_EQ(e.m_pFrom, a);
    }
  }
}

TEST_F(Startup, OverridesEchoAndInformTheDistributors) {
  StartWithTwo();
  CRemote* a = m_pA;
  CRemote* b = m_pB;
  m_Env.m_pSink->m_Frequencies.clear();
  m_Env.m_pSink->m_Flags.clear();
  m_Env.m_pSink->m_Modes.clear();
  EXPECT_EQ(CommitFrom(a, [](CParameter& p) {
              p.setFrequency(433000000u);
              p.setXScanMode(1);
              p.setMScanDirection(0);
              p.setFScanDirection(0);
              p.setMTraceControl(1);
              p.setLanPing(1);
              p.setLanPingPeriod(7);
            }),
            CError());
  EXPECT_EQ(m_Env.m_pSink->m_Frequencies, (std::vector<uint32_t>{433000000u}));
  EXPECT_EQ(m_Env.m_pSink->m_Modes, (std::vector<int16_t>{1}));
  EXPECT_EQ(m_Env.m_pSink->m_Flags, (std::vector<int32_t>{2, 3}));
  // Stored and told to the others; echoed to the originator.
  for (int32_t id : {int32_t(ID_RECEIVER_MODE), 31, 34, int32_t(ID_LAN_PING), int32_t(ID_LAN_PING_PERIOD)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(b->Count(id), 1);
    EXPECT_EQ(a->Count(id), 1);
    EXPECT_EQ(a->Last(id)->m_pFrom, a);
  }
  EXPECT_EQ(a->Count(ID_FREQUENCY), 0);  // no echo for the frequency
  // The trace feed control is only echoed.
  EXPECT_EQ(a->Count(171), 1);
  EXPECT_EQ(b->Count(171), 0);
  // The watchdog, in its own process, got start and period (after the pair Init sent).
  ASSERT_EQ(m_Env.m_pWatchdog->m_Got.size(), 4u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[2].m_ulRoot, 0x360000u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[2].m_ulValue, 1u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[3].m_ulRoot, 0x360003u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[3].m_ulValue, 7u);
  EXPECT_EQ(m_Env.m_pWatchdog->m_Got[2].m_ulPid, m_Env.m_pWatchdog->GetPid());
}

TEST_F(Startup, DestinationRequestsGoToTheirDistributor) {
  StartWithTwo();
  CRemote* a = m_pA;
  struct Case {
    int32_t m_nIndex;
    CError m_DistError;
    int m_nApplied;
    size_t m_nErrors;
  } cases[] = {{0, CError(), 1, 0}, {0, CError(36, 114, 0), 1, 1}, {1, CError(36, 114, 0), 0, 0}, {-1, CError(), 0, 0},
               {10, CError(), 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_nIndex);
    m_Env.m_pSink->m_nTracUdp = 0;
    m_Env.m_pSink->m_TracUdpError = c.m_DistError;
    a->Clear();
    InClient([&] {
      InRoot([&] {
        TracUdp req;
        req.m_nAddress = 0x7F000001u;  // a client may always name a loopback destination
        req.m_nListIndex = c.m_nIndex;
        m_pDc->setTracUdp(req, a);
      });
    });
    EXPECT_EQ(m_Env.m_pSink->m_nTracUdp, c.m_nApplied);
    EXPECT_EQ(a->m_Errors.size(), c.m_nErrors);  // only the requester hears the error
  }
  InClient([&] { InRoot([&] { m_pDc->setTracTcpDelete(1, a); }); });
  EXPECT_EQ(m_Env.m_pList->m_nTcpCleanups, 1);
}

TEST_F(Startup, TestresultGoesWhereItIsAddressed) {
  StartWithTwo();
  CRemote* a = m_pA;
  CRemote* b = m_pB;
  InClient([&] {
    InRoot([&] {
      m_pDc->setTestresult(1, a, nullptr);
      m_pDc->setTestresult(1, a, b);
      m_pDc->setTestresult(1, a, m_pDc.get());
    });
  });
  EXPECT_EQ(a->Count(ID_TESTRESULT), 0);
  EXPECT_EQ(b->Count(ID_TESTRESULT), 2);
  EXPECT_EQ(m_Rx.Count(ID_TESTRESULT), 1);
}

}  // namespace
