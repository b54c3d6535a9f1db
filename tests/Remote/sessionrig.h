// The SCPI server on loopback in real time: a root process with the data container and both
// listeners, a small recording action object in every session, and a plain TCP client.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OSLayer/timesrv.h"
#include "Remote/listen.h"
#include "Scpi/remoteaction.h"
#include "MeasuredData/sensfunc.h"
#include "MeasuredData/tracepool.h"
#include "Remote/socketscpiremote.h"
#include "Remote/state.h"
#include "Remote/tcpout.h"
#include "board/board.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"
#include "inet/inet.h"
#include "support/runner.h"
#include "support/sim.h"

namespace sessiontest {

inline constexpr uint16_t kScpiPort = 5555;

// What the actions of every session saw, for the tests to look at.
struct Journal {
  std::mutex mx;
  std::vector<std::string> lines;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mx);
    lines.push_back(s);
  }
};
inline Journal g_Journal;
// Length of the answer of SYST:VERS?, the long answer of the tests.
inline std::atomic<int> g_nLongAnswer{3000};
// TRAC? answers packed (block data) instead of text.
inline std::atomic<bool> g_bPacked{false};

// A few commands, enough to drive a session: FREQ and FREQ?, BAND?, *IDN?, *SRE, *STB?,
// SYST:ERR?, STAT:EXT:ENAB and STAT:EXT:EVEN?/COND?, and SYST:VERS? as the long answer.
class CRecordingAction : public CRemoteAction {
 public:
  enum : uint32_t {
    CODE_IDN = 0x4, CODE_SRE = 0xA, CODE_STB = 0xB, CODE_ERR = 0x1A, CODE_VERS = 0x1D, CODE_EXT_EVEN = 0x46,
    CODE_EXT_COND = 0x47, CODE_EXT_ENAB = 0x48, CODE_TRAC = 0x65, CODE_BAND = 0x99, CODE_FREQ = 0xA4,
  };
  void CharacterAction(COMMAND_MODE_TYPE code, uint16_t*, uint16_t, uint8_t, uint32_t value, uint8_t query, char,
                       CError&) override {
    Note("char", code);
    if (code == CODE_TRAC && query) m_pScpiOut->XferTrace(static_cast<long>(value), !g_bPacked, false);
  }
  long BlockAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char** data, uint16_t* available, long length, uint8_t,
                   short continuation, CError&) override {
    if (continuation == 0) m_lLeft = length;
    const long n = m_lLeft < *available ? m_lLeft : *available;
    g_Journal.Add("block " + std::string(*data, size_t(n)));
    *data += n;
    *available = static_cast<uint16_t>(*available - n);
    m_lLeft -= n;
    return m_lLeft > 0 ? 1 : 0;
  }
  void StringAction(COMMAND_MODE_TYPE code, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {
    Note("string", code);
  }
  void NameAction(COMMAND_MODE_TYPE code, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {
    Note("name", code);
  }
  void ExpressionAction(COMMAND_MODE_TYPE code, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {
    Note("expr", code);
  }
  void NoDataAction(COMMAND_MODE_TYPE code, uint16_t*, uint8_t query, CError&) override {
    Note(query ? "query" : "cmd", code);
    if (!query) return;
    auto* pState = dynamic_cast<CVN460State*>(m_pState);
    switch (code) {
      case CODE_FREQ: Answer(std::to_string(m_pDataContainer->getFrequency())); break;
      case CODE_BAND: Answer(std::to_string(m_pDataContainer->getBandwidthVal())); break;
      case CODE_IDN: Answer("KZ720,test"); break;
      case CODE_STB: m_pState->ReadStatusRegister2ScpiOut(REG_STB, WHAT_EVENT); break;
      case CODE_ERR: m_pState->ReadErrQueue2ScpiOut(); break;
      case CODE_EXT_EVEN: pState->ReadStatExt2ScpiOut(WHAT_EVENT); break;
      case CODE_EXT_COND: pState->ReadStatExt2ScpiOut(WHAT_CONDITION); break;
      case CODE_VERS: Answer(std::string(static_cast<size_t>(g_nLongAnswer.load()), 'v')); break;
      default: break;
    }
  }
  void DataAction(COMMAND_MODE_TYPE code, uint16_t*, uint16_t, char* mantissa, short exponent, short suffixExponent,
                  uint8_t, char, CError&) override {
    Note("data", code);
    const double v = std::strtod(mantissa, nullptr) * std::pow(10.0, exponent + suffixExponent);
    auto* pState = dynamic_cast<CVN460State*>(m_pState);
    switch (code) {
      case CODE_FREQ: m_pRemote->getParameter()->setFrequency(static_cast<uint32_t>(v)); break;
      case CODE_SRE: m_pState->SetStatusReg(REG_STB, WHAT_ENABLE, static_cast<unsigned short>(v)); break;
      case CODE_EXT_ENAB: pState->SetStatExt(WHAT_ENABLE, static_cast<unsigned short>(v)); break;
      default: break;
    }
  }
  uint16_t GetNumSuff(uint16_t*, COMMAND_MODE_TYPE, CError& error) override {
    error = CError();
    return 1;
  }

 private:
  void Answer(const std::string& s) { m_pScpiOut->Message(s.data(), static_cast<long>(s.size())); }
  void Note(const char* what, COMMAND_MODE_TYPE code) {
    char b[32];
    std::snprintf(b, sizeof(b), "%s %X", what, code);
    g_Journal.Add(b);
  }
  long m_lLeft = 0;
};

inline CRemoteAction* NewRecordingAction() { return new CRecordingAction; }

// Takes a client slot as the serial session and the binary remote do on the receiver.
class CSlotHolder : public CTraceRemote {
 public:
  static CRemote* Create() { return new CSlotHolder; }
  void setError(CError, CParameterInterface*, CParameterInterface*) override {}
  void tick(bool) override {}
  void sendMITraces(CMITraces*) override {}
  void sendIFPanTrace(CIFPanTraceSignal*) override {}
};

using kztest::CRunner;
using kztest::CRunSignal;

// A TCP client on the host side.
class Client {
 public:
  Client() = default;
  explicit Client(uint16_t port) { Connect(port); }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // A small receive buffer makes a client that never reads fill up soon.
  void SmallReceiveBuffer() {
    int n = 4096;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
  }
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(m_fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the text holds `lines` line feeds, the peer closes or the time is up (a lost
  // answer waits for ever: the time only ends a test that fails anyway).
  std::string ReadLines(int lines = 1, int ms = 30'000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int have = 0;
      for (char c : m_Pending) have += c == '\n';
      if (have >= lines) break;
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !Fill(left)) break;
    }
    std::string out;
    int seen = 0;
    size_t i = 0;
    for (; i < m_Pending.size() && seen < lines; ++i) {
      out.push_back(m_Pending[i]);
      seen += m_Pending[i] == '\n';
    }
    m_Pending.erase(0, i);
    return out;
  }
  // Whatever arrives within ms.
  std::string ReadFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !Fill(left)) break;
    }
    std::string out;
    out.swap(m_Pending);
    return out;
  }
  std::string Query(const std::string& q, int lines = 1) {
    Send(q);
    return ReadLines(lines);
  }
  // True when the peer ends the connection within ms.
  bool ClosedByPeer(int ms = 30'000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  int Fd() const { return m_fd; }

 private:
  bool Fill(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    m_Pending.append(buf, static_cast<size_t>(n));
    return true;
  }
  int m_fd = -1;
  std::string m_Pending;
};

// Waits in the host thread until pred holds or ms pass.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 30'000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The container with a hook where it takes a connection from a listener.
class CTestContainer : public CDataContainer {
 public:
  void HandleNetworkListeners(CSigConnect& connect) override {
    if (m_fnOnConnect) {
      auto fn = std::move(m_fnOnConnect);
      m_fnOnConnect = nullptr;
      fn();
    }
    CDataContainer::HandleNetworkListeners(connect);
  }
  std::function<void()> m_fnOnConnect;
};

class SessionTest : public ::testing::Test {
 protected:
  // Slots other remotes hold on the receiver (the serial session and the binary remote).
  static constexpr int kHeldSlots = 2;

  void SetUp() override {
    sim::Boot(false);
    CMITraces::ResetPool();
    CIFPanTraceSignal::ResetPool();
    g_nLongAnswer = 3000;
    g_bPacked = false;
    CSocketScpiRemote::SetActionFactory(&NewRecordingAction);
    CRemote::SetEntry(4, &CSlotHolder::Create);
  }
  void TearDown() override {
    if (m_RootPid != 0) {
      sim::RunInProcess(
          [&] {
            for (int32_t i = 1; i < ClientList::MAX_CLIENTS; ++i) delete m_pDc->Clients().removeElement(i);
            delete m_pDc;
            m_pDc = nullptr;
          },
          30, "teardown");
    }
    pTimeServer = nullptr;
    CTimeSrv::m_bInit = 0;
    sim::Halt();
    delete m_pScpi;
    delete m_pData;
    CRemote::SetEntry(4, nullptr);
    CSocketScpiRemote::SetActionFactory(nullptr);
    CSocketScpiOut::m_ulStallMs = 10000;
    CSocketScpiOut::m_nQueueMax = 1u << 20;
    CSocketScpiOut::m_ulDrainQuietMs = 2000;
    CSocketScpiOut::m_ulDrainMs = 10000;
    CSocketScpiOut::m_nDrainMax = 16u << 20;
  }

  // The root process: time service, container, held slots, both listeners, then its loop.
  void StartRoot(const std::function<void()>& fnBefore = {}) {
    StartRootOnly(fnBefore);
    ASSERT_TRUE(WaitFor([&] { return m_bReady.load(); }));
    m_nPort = inet::host_port(kScpiPort);
    ASSERT_NE(m_nPort, 0);
  }
  void StartRootOnly(const std::function<void()>& fnBefore = {}) {
    m_pScpi = new CListen;
    m_pData = new CListen;
    m_RootPid = sim::Spawn(
        [this, fnBefore] {
          CTimeout::SetTimebase(board::bus_clock() / 4);
          CTimeSrv::m_nSysclk = uint32_t(board::cpm_clock() / 1000);
          TimeServer.Init();
          pTimeServer = &TimeServer;
          CSignalHandler::RegisterHandler(&m_Runner, os::current_process());
          BringUpSensFunc();
          m_pDc = new CTestContainer;
          m_pDc->SetRemoteFactory(CRemote::GetFactory());
          m_pDc->Init(0);
          m_pDc->StartupComplete();
          for (int i = 0; i < kHeldSlots; ++i) m_pDc->newClient(4, 0, 0, 0, 0, 0, 0);
          if (fnBefore) fnBefore();
          m_pScpi->Init(m_pDc, kScpiPort, 0, 0);
          m_pData->Init(m_pDc, kScpiPort, 10, 0);
          m_bReady = true;
          CSignalHandler::GenericMainloop();
        },
        CListen::kPrio, "Root");
  }
  // The same without waiting for the SCPI port.
  void StartRoot2() {
    StartRootOnly();
    ASSERT_TRUE(WaitFor([&] { return m_bReady.load(); }));
  }
  // Runs fn in the root process and waits for it.
  void InRoot(const std::function<void()>& fn) {
    ASSERT_TRUE(sim::RunInProcess([&] { delete m_Runner.SendWaitForReply(new CRunSignal(fn)); }, 25, "inroot"));
  }
  int Sessions() {
    int n = 0;
    InRoot([&] { n = m_pDc->Clients().countElements(CRemoteClient::KIND_SOCKET_SCPI); });
    return n;
  }
  bool WaitSessions(int n, int ms = 30'000) { return WaitFor([&] { return Sessions() == n; }, ms); }
  // The session of slot n (the held slots come first).
  CSocketScpiRemote* Session(int32_t nSlot) {
    return dynamic_cast<CSocketScpiRemote*>(m_pDc->Clients().getElement(nSlot));
  }
  CSocketScpiRemote* FirstSession() {
    for (int32_t i = 1; i < ClientList::MAX_CLIENTS; ++i)
      if (CSocketScpiRemote* p = Session(i)) return p;
    return nullptr;
  }
  uint32_t Frequency() {
    uint32_t f = 0;
    InRoot([&] { f = m_pDc->getFrequency(); });
    return f;
  }

  CTestContainer* m_pDc = nullptr;
  CListen* m_pScpi = nullptr;
  CListen* m_pData = nullptr;
  CRunner m_Runner;
  os::Pid m_RootPid = 0;
  std::atomic<bool> m_bReady{false};
  uint16_t m_nPort = 0;
};

}  // namespace sessiontest
