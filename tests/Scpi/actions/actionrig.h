// SCPI sessions without a transport: a parser, the real command actions and status registers
// and a recording output channel per session, committing into a real data container in its
// root process. An exchange is (setup, sent, reply, queue entries); the same tables can run
// through a TCP session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Scpi/actions/exchange.h"
#include "Scpi/fakes.h"
#include "Scpi/parser.h"
#include "Scpi/remoteactionvn460.h"
#include "database/container/containerfixture.h"

namespace acttest {

// The command actions with the session's part played by the test.
class CSessionAction : public CRemoteActionVN460 {
 public:
  CDataContainer* Dc() override { return m_pDc; }
  CScpiOut* Out() override { return m_pOut; }
  CStateProtected* State() override { return m_pState; }
  CParameter* Pending() override { return m_pPending; }
  // Commits as a session does: an empty set only hands back its error.
  CError sendParameter() override;
  void SessionSwitchStarttab(short index) override { m_pParser->switch_starttab_indx(index); }
  int16_t SessionTestResult() override { return m_nTestResult; }
  int32_t SessionClientSlot() override { return m_nSlot; }
  bool SessionFunctionConcurrent() override { return m_bConcurrent; }
  int32_t SessionByteEscape(int32_t set) override {
    if (m_nEscape < 0) return -1;
    if (set >= 0) m_nEscape = set;
    return m_nEscape;
  }
  void SessionEnableRemoteParameter(bool on) override { m_bRemoteParameter = on; }
  bool SessionRemoteParameterEnabled() override { return m_bRemoteParameter; }
  void SessionTransferRemoteParameter() override { ++m_nTransfers; }
  void SessionSetTraceLimit(int32_t trace, int32_t percent) override {
    m_TraceLimits.push_back(std::to_string(trace) + ":" + std::to_string(percent));
  }
  // The keyword, string and list actions' part of the session.
  SENSFUNC_TYPE SessionSensorFunction() override { return m_SensorFunction; }
  void SessionSetFunctionConcurrent(bool on) override { m_bConcurrent = on; }
  uint32_t SessionClientAddress() override { return m_nAddress; }
  int16_t SessionFeedControl(int32_t trace) override { return trace >= 0 && trace < 3 ? m_anFeed[trace] : 0; }
  void SessionXferTrace(int32_t trace, bool ascii, bool swapped) override {
    m_TraceCalls.push_back("xfer " + std::to_string(trace) + (ascii ? " ascii" : " packed") +
                           (swapped ? " swapped" : ""));
  }
  void SessionOutputTraceLimit(int32_t trace) override { m_TraceCalls.push_back("limit " + std::to_string(trace)); }
  void SessionOutputTracePoints(int32_t trace, int32_t which) override {
    m_TraceCalls.push_back("points " + std::to_string(trace) + " " + std::to_string(which));
  }
  SENSFUNC_TYPE m_SensorFunction{0, 1};
  uint32_t m_nAddress = 0;
  int16_t m_anFeed[3] = {2, 2, 2};  // NEVer, as a new session starts
  Lines m_TraceCalls;
  // The destination requests the session committed, as the container received them.
  std::vector<TracUdp> m_TracUdps;
  // The item words, for tests that stand in for the keyword actions.
  int32_t* Items() { return m_alItem; }
  Format& Formats() { return m_Format; }

  CDataContainer* m_pDc = nullptr;
  CScpiOut* m_pOut = nullptr;
  CStateProtected* m_pState = nullptr;
  CParameter* m_pPending = nullptr;
  CParameterInterface* m_pClient = nullptr;
  CParser* m_pParser = nullptr;
  int32_t m_nSlot = -1;
  int m_nCommits = 0;
  int16_t m_nTestResult = -1;
  bool m_bConcurrent = false;
  int32_t m_nEscape = -1;
  bool m_bRemoteParameter = false;
  int m_nTransfers = 0;
  Lines m_TraceLimits;
};

class ActionTest;

// One session: parser, actions, status registers and output, on a remote client of the
// container. Every exchange runs in a process of its own, the session's input process.
class CSession : public CScpiChannel {
 public:
  CSession(ActionTest* pTest, ctest::CRemote* pClient);
  ~CSession() override {
    CSignalHandler::DeRegisterHandler(&m_State);
    delete m_Action.m_pPending;
  }
  std::string Send(const std::string& text) override;
  Lines Errors() override;
  // Runs fn in the session's input process; the status registers live in an output process
  // of their own, as in a session.
  void Run(const std::function<void()>& fn);

  ActionTest* m_pTest;
  ctest::CRemote* m_pClient;
  kztest::CFakeScpiOut m_Out;
  CVN460State m_State;
  CParser m_Parser;
  CSessionAction m_Action;
};

class ActionTest : public ctest::ContainerTest {
 protected:
  void SetUp() override {
    ctest::ContainerTest::SetUp();
    StartRoot();
  }
  void TearDown() override {
    m_Sessions.clear();
    ctest::ContainerTest::TearDown();
  }

 public:
  using ctest::ContainerTest::InClient;
  using ctest::ContainerTest::NewSet;
  // A new session on a remote client with the address given.
  CSession& NewSession(uint32_t address = 0x0A000001) {
    ctest::CRemote* pClient = nullptr;
    InClient([&] { pClient = NewRemote(2, int32_t(address)); });
    EXPECT_NE(pClient, nullptr);
    m_Sessions.push_back(std::make_unique<CSession>(this, pClient));
    return *m_Sessions.back();
  }
  // Values of read-only elements, written as the receiver would.
  void Publish(const std::function<void(CParameter&)>& fill) {
    EXPECT_EQ(CommitFrom(&m_Rx, fill, "receiver", false), CError());
  }
  // A live value read from a process of its own.
  template <class F>
  auto Live(F fn) {
    decltype(fn(*m_pDc)) v{};
    InClient([&] { v = fn(*m_pDc); }, "reader");
    return v;
  }

  std::vector<std::unique_ptr<CSession>> m_Sessions;
};

inline CError CSessionAction::sendParameter() {
  ++m_nCommits;
  m_nTestResult = -1;
  if (m_pPending->isEmpty()) {
    const CError e = m_pPending->getError();
    m_pPending->SetError(CError());
    return e;
  }
  const SENSFUNC_TYPE* pFunctions = m_pPending->getSensorFunction();
  const SENSFUNC_TYPE functions = pFunctions != nullptr ? *pFunctions : m_SensorFunction;
  const TracUdp* pTracUdp = m_pPending->getTracUdp();
  const TracUdp tracUdp = pTracUdp != nullptr ? *pTracUdp : TracUdp();
  m_pDc->setParam(m_pPending, m_pClient, false);
  const CError e = m_pPending->getError();
  // The session keeps the sensor functions its client set, as the container echoes them.
  if (!e.IsError()) m_SensorFunction = functions;
  if (!e.IsError() && pTracUdp != nullptr) m_TracUdps.push_back(tracUdp);
  delete m_pPending;
  m_pPending = ActionTest::NewSet(m_pClient);
  return e;
}

inline CSession::CSession(ActionTest* pTest, ctest::CRemote* pClient) : m_pTest(pTest), m_pClient(pClient) {
  m_State.SetScpiOut(&m_Out);
  m_State.Init();
  m_Parser.SetRemoteAction(&m_Action);
  m_Parser.SetScpiOut(&m_Out);
  m_Parser.SetState(&m_State);
  m_Action.m_pDc = pTest->m_pDc.get();
  m_Action.m_pOut = &m_Out;
  m_Action.m_pState = &m_State;
  m_Action.m_pClient = pClient;
  m_Action.m_pParser = &m_Parser;
  m_Action.m_nSlot = pClient->m_nSlot;
  m_Action.m_nAddress = pClient->m_aArgs.size() > 1 ? uint32_t(pClient->m_aArgs[1]) : 0;
  m_Action.m_pPending = ActionTest::NewSet(pClient);
  std::atomic<bool> up{false};
  sim::Spawn([this, &up] {
    CSignalHandler::RegisterHandler(&m_State, os::current_process());
    up = true;
    CSignalHandler::GenericMainloop();
  }, 14, "output");
  pTest->InClient([&] {
    while (!up) os::delay(1);
  });
}

inline void CSession::Run(const std::function<void()>& fn) {
  m_pTest->InClient(fn, "session");
}

inline std::string CSession::Send(const std::string& text) {
  m_Out.events.clear();
  Run([&] {
    std::string copy = text;
    m_Parser.ParseString(copy.data(), copy.size());
  });
  return m_Out.Answers();
}

inline Lines CSession::Errors() {
  Lines errors;
  Run([&] {
    while (m_State.read_err_queue_count() > 0) {
      char buf[100];
      unsigned short tooLong = 0;
      const long n = m_State.read_err_queue(buf, sizeof(buf), &tooLong);
      errors.emplace_back(buf, n);
    }
  });
  return errors;
}

}  // namespace acttest
