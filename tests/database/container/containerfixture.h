// The data container in a root process of its own, with recording stand-ins for the receiver,
// the remote sessions and their factory, the destination lists, the distributors and the
// client watchdog. Test code runs in other processes and reaches the root process through a
// runner handler there. The stand-ins' destructors are in support/containerfixture.cpp, which so
// holds their virtual tables: compiled once, not in every test file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OSLayer/timesrv.h"
#include "board/board.h"
#include "database/container/datacontainer.h"
#include "database/parameter/fakes.h"
#include "database/parameter/parameter.h"
#include "support/runner.h"
#include "support/sim.h"

namespace ctest {

// One log shared by every stand-in, for the order of calls across clients.
struct CLogEntry {
  CParameterInterface* m_pClient;
  std::string m_Text;
  CParameterInterface* m_pFrom;
};
using CLog = std::vector<CLogEntry>;

// A client that records element setters (CFakeClient) and the rest of the interface.
class CClient : public CFakeClient {
 public:
  explicit CClient(CLog* pLog = nullptr) : m_pLog(pLog) {}
  ~CClient() override;
  void tick(bool) override {
    ++m_nTicks;
    m_TickTimes.push_back(os::now_tb());
  }
  void setError(CError e, CParameterInterface* from, CParameterInterface* to) override {
    m_Errors.push_back(e);
    m_ErrorTo.push_back(to);
    Log("error", from);
  }
  void setTraceLevel(int16_t v, bool, CParameterInterface* from) override {
    m_TraceLevels.push_back(v);
    Log("level", from);
  }
  void traceRowDone(bool, CParameterInterface* from) override { Log("rowdone", from); }
  void flushTraceCache(CParameterInterface* from) override { Log("flush", from); }
  void setTraceIFPan(int32_t n, int16_t*, uint32_t, CParameterInterface* from) override {
    m_nIFPan += n;
    Log("ifpan", from);
  }
  void setInitiate(int16_t v, CParameterInterface* from) override {
    CFakeClient::setInitiate(v, from);
    Log("initiate", from);
  }
  void setSystemReset(int16_t v, CParameterInterface* from) override {
    CFakeClient::setSystemReset(v, from);
    Log("reset", from);
  }
  void setFrequency(uint32_t v, CParameterInterface* from) override {
    CFakeClient::setFrequency(v, from);
    if (m_OnFrequency) m_OnFrequency(v);
  }
  void setVfsBusy(int16_t v, CParameterInterface* from) override {
    CFakeClient::setVfsBusy(v, from);
    if (m_OnVfsBusy) m_OnVfsBusy(v);
  }
  void Clear() {
    m_Calls.clear();
    m_Errors.clear();
    m_ErrorTo.clear();
    m_TraceLevels.clear();
  }

  std::atomic<int> m_nTicks{0};
  std::vector<uint64_t> m_TickTimes;  // time base
  std::vector<CError> m_Errors;
  std::vector<CParameterInterface*> m_ErrorTo;
  std::vector<int16_t> m_TraceLevels;
  int m_nIFPan = 0;
  std::function<void(uint32_t)> m_OnFrequency;
  // Called in the container's process as it tells the client of a changed busy mark.
  std::function<void(int16_t)> m_OnVfsBusy;

 protected:
  void Log(const char* pszWhat, CParameterInterface* from) {
    if (m_pLog != nullptr) m_pLog->push_back({this, pszWhat, from});
  }
  CLog* m_pLog;
};

// A remote session made by the factory.
class CRemote : public CClient, public CRemoteClient {
 public:
  CRemote(int32_t nKind, CLog* pLog, int* pDeleted) : CClient(pLog), m_pDeleted(pDeleted) { m_nType = nKind; }
  ~CRemote() override;
  void init(CDataContainer* pDc, int32_t nSlot, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
            int32_t a6) override {
    m_pDc = pDc;
    m_nSlot = nSlot;
    m_aArgs = {a1, a2, a3, a4, a5, a6};
  }
  CDataContainer* m_pDc = nullptr;
  int32_t m_nSlot = -1;
  std::vector<int32_t> m_aArgs;
  int* m_pDeleted;
};

class CReceiver : public CClient, public CReceiverServices {
 public:
  using CClient::CClient;
  ~CReceiver() override;
  CError checkConsistency(CParameter* pSet) override {
    ++m_nChecks;
    return m_fnConsistency ? m_fnConsistency(pSet) : m_Consistency;
  }
  void OutputFailedModules(CParameterInterface* pClient) override { m_FailedTo.push_back(pClient); }
  int32_t setRtcTimeDate(uint64_t a, uint64_t b) override {
    m_ullRtc[0] = a;
    m_ullRtc[1] = b;
    return m_nRtcResult;
  }
  uint64_t getHRTime64() override { return m_ullTime; }
  int32_t getEEProm(int32_t, int32_t, uint32_t n, uint8_t* p) override {
    for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(0xA0 + i);
    ++m_nEeprom;
    return 0;
  }
  int32_t setEEProm(int32_t, int32_t, uint32_t n, uint8_t* p) override {
    m_Written.assign(p, p + n);
    ++m_nEeprom;
    return 0;
  }
  CError m_Consistency;
  // When set, decides instead of m_Consistency (a refusal of some sets only).
  std::function<CError(CParameter*)> m_fnConsistency;
  int m_nChecks = 0;
  std::vector<CParameterInterface*> m_FailedTo;
  uint64_t m_ullRtc[2] = {};
  int32_t m_nRtcResult = 0;
  uint64_t m_ullTime = 0;
  int m_nEeprom = 0;
  std::vector<uint8_t> m_Written;
};

class CFactory : public CRemoteFactory {
 public:
  CFactory(CLog* pLog) : m_pLog(pLog) {}
  ~CFactory() override;
  CParameterInterface* Create(uint32_t ulKind) override {
    if (!isValidID(ulKind)) return nullptr;
    auto* p = new CRemote(int32_t(ulKind), m_pLog, &m_nDeleted);
    m_Made.push_back(p);
    return p;
  }
  bool isValidID(uint32_t ulKind) override { return ulKind >= 1 && ulKind <= 3; }
  CLog* m_pLog;
  std::vector<CRemote*> m_Made;
  int m_nDeleted = 0;
};

class CList : public CDestinationList {
 public:
  ~CList() override;
  void populate(const CDestinationList& source) override {
    CDestinationList::populate(source);
    m_nOutputChanges = static_cast<const CList&>(source).m_nOutputChanges;
  }
  void SetOutputFlag(uint32_t ulAddress, bool bOn) override {
    ++m_nOutputChanges;
    m_ulLastAddress = ulAddress;
    m_bLastOn = bOn;
  }
  int32_t setTcpSocket(int32_t) override { return m_nTcpAnswer; }
  void deleteUnUsedTCPConfigurations() override { ++m_nTcpCleanups; }
  int m_nOutputChanges = 0;
  uint32_t m_ulLastAddress = 0;
  bool m_bLastOn = false;
  int32_t m_nTcpAnswer = 0;
  int m_nTcpCleanups = 0;
};

class CSink : public CDatagramSink {
 public:
  ~CSink() override;
  void setDemodString(uint32_t ulMode, const char* psz) override { m_Demod.push_back(std::to_string(ulMode) + psz); }
  void setFrequency(uint32_t f) override { m_Frequencies.push_back(f); }
  void setXScanMode(int16_t m) override { m_Modes.push_back(m); }
  void flagChanges(int32_t n) override { m_Flags.push_back(n); }
  void setTracUdp(TracUdp&, CError& e) override {
    ++m_nTracUdp;
    e = m_TracUdpError;
  }
  void setTraceLevel(int16_t v, bool) override { m_TraceLevels.push_back(v); }
  void setTraceLevelChannelFreqPScan(int32_t n1, int16_t* a1, int16_t* c1, uint32_t*, int32_t n2, int16_t*,
                                     int16_t*, uint32_t*) override {
    m_nPScan = n1 + n2;
    m_pPScanA1 = a1;
    m_pPScanC1 = c1;
  }
  void setTraceIFPan(int32_t, int16_t*, uint32_t, int32_t extra) override { m_nIFPanExtra = extra; }
  void flushTraceCache() override { ++m_nFlushes; }
  void setAudioData(int16_t, int16_t, char*, uint16_t n, uint32_t f, uint32_t, int32_t) override {
    m_nAudio += n;
    m_ulAudioFreq = f;
  }
  std::vector<std::string> m_Demod;
  std::vector<uint32_t> m_Frequencies;
  std::vector<int16_t> m_Modes;
  std::vector<int32_t> m_Flags;
  std::vector<int16_t> m_TraceLevels;
  int m_nTracUdp = 0;
  CError m_TracUdpError;
  int32_t m_nPScan = 0;
  int16_t* m_pPScanA1 = nullptr;
  int16_t* m_pPScanC1 = nullptr;
  int32_t m_nIFPanExtra = 0;
  int m_nFlushes = 0;
  int m_nAudio = 0;
  uint32_t m_ulAudioFreq = 0;
};

// The client watchdog: records what the container sends it, in its own process.
class CWatchdog : public CSignalHandler {
 public:
  ~CWatchdog() override;
  long Dispatcher(CSignal* pSig) override {
    if (pSig->GetSigNoRoot() == SIG_CLIENT_ALIVE_START_STOP)
      m_Got.push_back({pSig->GetSigNoRoot(), static_cast<CClientAliveStartStop*>(pSig)->m_ulOn, os::current_process()});
    else if (pSig->GetSigNoRoot() == SIG_CLIENT_ALIVE_PING_PERIOD)
      m_Got.push_back({pSig->GetSigNoRoot(), static_cast<CClientAlivePingPeriod*>(pSig)->m_ulPeriod,
                       os::current_process()});
    return CSignalHandler::Dispatcher(pSig);
  }
  struct Got {
    uint32_t m_ulRoot, m_ulValue, m_ulPid;
  };
  std::vector<Got> m_Got;
};

class CSockets : public CPendingSockets {
 public:
  ~CSockets() override;
  int32_t setSocket(int32_t nSocket, uint32_t ulAddress, uint16_t usPort) override {
    if (m_nRefuse) return -1;
    if (m_nCount >= MAX_ENTRIES) return -1;
    m_aEntry[m_nCount] = {nSocket, ulAddress, usPort, 7, nullptr};
    return m_nCount++;
  }
  bool m_nRefuse = false;
};

class CEnv : public CContainerFactory {
 public:
  ~CEnv() override;
  CDestinationList* NewList() override {
    auto* p = new CList;
    if (m_pList == nullptr) m_pList = p;
    return p;
  }
  CDatagramSink* NewDistributor(CDataContainer*, CDestinationList*) override { return m_pSink = new CSink; }
  CSignalHandler* NewWatchdog(CDataContainer*) override { return m_pWatchdog = new CWatchdog; }
  CPendingSockets* NewPendingSockets() override { return m_pSockets = new CSockets; }
  SENSFUNC_TYPE DeviceSensorMask() override { return SENSFUNC_TYPE(0, 0x7FF); }
  CList* m_pList = nullptr;
  CSink* m_pSink = nullptr;
  CWatchdog* m_pWatchdog = nullptr;
  CSockets* m_pSockets = nullptr;
};

// Runs a function in the root process on behalf of another process.
using kztest::CRunner;
using kztest::CRunSignal;

// Element ids the tests use.
enum : int32_t {
  ID_RECEIVER_MODE = kzid::ReceiverModeSelect,
  ID_AFC = kzid::Afc,
  ID_ATT_VAL = kzid::AttVal,
  ID_BW_SELECT = kzid::BwSelect,
  ID_FREQUENCY = kzid::FreqReceiverVal,
  ID_MEM_CONTENTS = kzid::MemContents,
  ID_MEM_NO = kzid::MemNo,
  ID_INITIATE = kzid::Initiate,
  ID_VFS_BUSY = kzid::VfsBusy,
  ID_SYSTEM_RESET = kzid::RxConfSystemReset,
  ID_TESTRESULT = kzid::Testresult,
  ID_SENSOR_FUNCTION = kzid::SensorFunction,
  ID_WBMSCAN_CYCLES = kzid::WBMScanCycleCount,
  ID_REPLAY = kzid::ReplayIndicator,
  ID_TV_PICTURE = kzid::TVPictureState,
  ID_CLIENTS = kzid::SetupRemoteClients,
  ID_LOCK = kzid::SetupRemoteLock,
  ID_LOCK_OWNER = kzid::SetupRemoteLockOwner,
  ID_LAN_PING = kzid::LanPing,
  ID_LAN_PING_PERIOD = kzid::LanPingPeriod,
  ID_SENSOR_UPPER = kzid::SensorFunctionUpperLimit,
  ID_RTC_ORIGIN = kzid::RtcClockOrigin,
  ID_DB_TABLE = kzid::DBElementTable,
  ID_INIT_READY = kzid::DatabaseInitReady,
};

class ContainerTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    m_pDc = std::make_unique<CDataContainer>();
    m_pDc->SetFactory(&m_Env);
    m_pDc->SetRemoteFactory(&m_Factory);
  }
  void TearDown() override {
    // Signal objects die while the kernel is still up, in a process below the root process's
    // priority, so the root process has finished whatever it was dispatching.
    sim::RunInProcess([&] {
      for (int32_t i = 1; i < ClientList::MAX_CLIENTS; ++i) delete m_pDc->Clients().removeElement(i);
      m_pDc.reset();
    }, 30, "teardown");
    pTimeServer = nullptr;
    CTimeSrv::m_bInit = 0;
    sim::Sim::TearDown();
    delete m_Env.m_pWatchdog;
  }

  // The bring-up in the root process: time-out service, receiver, Init, start-up, main loop.
  void StartRoot(const std::function<void()>& fnStartup = {}, bool bComplete = true) {
    m_RootPid = sim::Spawn([this, fnStartup, bComplete] {
      CTimeout::SetTimebase(board::bus_clock() / 4);
      CTimeSrv::m_nSysclk = uint32_t(board::cpm_clock() / 1000);
      TimeServer.Init();
      pTimeServer = &TimeServer;
      CSignalHandler::RegisterHandler(&m_Runner, os::current_process());
      m_Rx.setDataContainer(m_pDc.get());
      m_pDc->newReceiver(&m_Rx);
      m_pDc->Init(1);
      if (fnStartup) fnStartup();
      if (bComplete) m_pDc->StartupComplete();
      m_bReady = true;
      CSignalHandler::GenericMainloop();
    }, 20, "Root");
  }
  // Runs fn in a client process and waits for it; the root process is up by then.
  void InClient(const std::function<void()>& fn, const char* name = "client", int prio = 15) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      while (!m_bReady) os::delay(1);
      fn();
      os::delay(1);  // the root process finishes what it was given
    }, prio, name));
  }
  // Runs fn in the root process (called from a client process).
  void InRoot(const std::function<void()>& fn) { delete m_Runner.SendWaitForReply(new CRunSignal(fn)); }
  // A new remote client of the kind through the container, from a client process.
  CRemote* NewRemote(int32_t nKind, int32_t a2 = 0) {
    const int32_t nSlot = m_pDc->newClient(nKind, 0, a2, 0, 0, 0, 0);
    return nSlot > 0 ? dynamic_cast<CRemote*>(m_pDc->Clients().getElement(nSlot)) : nullptr;
  }
  // The root process up with two socket sessions.
  void StartWithTwo() {
    StartRoot();
    InClient([&] {
      m_pA = NewRemote(2, 0x0A000001);
      m_pB = NewRemote(2, 0x0A000002);
    });
    ASSERT_NE(m_pB, nullptr);
    m_Rx.Clear();
  }
  // Commits a set filled by fill from a process of its own; the set's error record.
  CError CommitFrom(CParameterInterface* pOwner, const std::function<void(CParameter&)>& fill,
                    const char* name = "client", bool bRights = true) {
    CError e;
    InClient([&] {
      CParameter* pSet = NewSet(pOwner, bRights);
      fill(*pSet);
      m_pDc->setParam(pSet, pOwner, false);
      e = pSet->getError();
      delete pSet;
    }, name);
    return e;
  }
  // A client's change set in two-pass mode with the rights check, as the sessions use it.
  static CParameter* NewSet(CParameterInterface* pOwner, bool bRights = true) {
    auto* p = new CParameter;
    p->init(pOwner, bRights);
    p->setsetAllParamsMode(SETALLPARAMS_TWO);
    return p;
  }

 public:
  CLog m_Log;
  CEnv m_Env;
  CFactory m_Factory{&m_Log};
  CReceiver m_Rx{&m_Log};
  CRunner m_Runner;
  std::unique_ptr<CDataContainer> m_pDc;
  os::Pid m_RootPid = 0;
  CRemote* m_pA = nullptr;
  CRemote* m_pB = nullptr;
  std::atomic<bool> m_bReady{false};
};

}  // namespace ctest
