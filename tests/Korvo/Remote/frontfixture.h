// The binary-protocol front end on a real data container in virtual time: the container's root
// process with a recording receiver, the basic services (BITE manager for the fault log), the
// front end made by the remote factory as the receiver makes it, and a peer component that sends
// requests to 0x02830000 and collects replies and notifications.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Korvo/Remote/korvodc.h"
#include "Korvo/Remote/korvoremote.h"
#include "Korvo/korvofixture.h"
#include "Remote/remote.h"
#include "MeasuredData/sensfunc.h"
#include "MeasuredData/tracepool.h"
#include "RxLayer/bwconv.h"
#include "database/container/containerfixture.h"

namespace fronttest {

using korvotest::Got;
using korvotest::Word;
using korvotest::Words;
inline constexpr uint32_t kPeer = korvotest::kPeer;
inline constexpr uint32_t kObj = 0x02830000;

// Error words.
inline constexpr uint32_t kUnknown = 0x02834E3F, kWrongService = 0x02834C3F, kWrongGroup = 0x02834D3F,
                          kTooHigh = 0x02830323, kTooLow = 0x02830223, kRange = 0x02830023, kShort = 0x0283001C,
                          kSuppShort = 0x0283141C, kReadOnly = 0x0283702B;

class FrontTest : public ctest::ContainerTest {
 protected:
  void SetUp() override {
    ctest::ContainerTest::SetUp();
    // The receiver's own container, with the protocol's additions.
    m_pDc = std::make_unique<CKorvoDC>();
    m_pDc->SetFactory(&m_Env);
    // The trace pools belong to the kernel of the test before.
    CMITraces::ResetPool();
    CIFPanTraceSignal::ResetPool();
    m_pDc->SetRemoteFactory(CRemote::GetFactory());
    if (pSensFunc == nullptr) BringUpSensFunc();
    setBwConverters();
    m_Fpga.Attach();
    kzclient::StartServices(false);
    StartRoot();
    BeforeFrontEnd();
    InClient([&] {
      const int32_t slot = m_pDc->newClient(CRemoteClient::KIND_BINARY, kObj, 0, 0, 0, 0, 0);
      m_pFront = slot > 0 ? dynamic_cast<CKorvoRemote*>(m_pDc->Clients().getElement(slot)) : nullptr;
    });
    ASSERT_NE(m_pFront, nullptr);
  }
  void TearDown() override {
    ctest::ContainerTest::TearDown();
    m_Fpga.Detach();
  }

  // Devices a test puts on the board before the front end starts.
  virtual void BeforeFrontEnd() {}

  // Runs fn as a peer component of its own (a component stays with the process that took it).
  void AsPeer(const std::function<void()>& fn) {
    m_ulPeer = kPeer + ++m_nPeers;
    m_Stash.clear();
    InClient([&] {
      exKOS_RegisterTask(m_ulPeer, os::current_process());
      fn();
    }, "peer");
  }
  // Inside AsPeer: one request and its reply.
  // Notifications that arrive before the reply are kept for Collect.
  Got Request(uint32_t obj, uint32_t svc, uint32_t group, const std::vector<uint8_t>& data = {}) {
    const uint32_t inv = ++m_ulInvoke;
    korvotest::Send(m_ulPeer, kNaLocal, kObj, obj, svc, group, data, inv);
    Got g;
    while (korvotest::Next(m_ulPeer, g, 2'000'000)) {
      if (g.h.w[kHdInvoke] == inv && g.h.w[kHdService] >= 7) return g;
      m_Stash.push_back(g);
    }
    ADD_FAILURE() << "no reply to " << std::hex << obj;
    return Got{};
  }
  bool Next(Got& g, int32_t us = 200000) { return korvotest::Next(m_ulPeer, g, us); }
  // One request and its reply, from a peer of its own.
  Got Ask(uint32_t obj, uint32_t svc, uint32_t group, const std::vector<uint8_t>& data = {}) {
    Got g;
    AsPeer([&] { g = Request(obj, svc, group, data); });
    return g;
  }
  static uint32_t Err(const Got& g) { return g.h.w[kHdGroup]; }
  // Values of read-only elements, as the receiver would write them.
  void Publish(const std::function<void(CParameter&)>& fill) {
    EXPECT_EQ(CommitFrom(&m_Rx, fill, "receiver", false), CError());
  }
  // Inside a process: values of read-only elements committed as the receiver would.
  void PublishHere(const std::function<void(CParameter&)>& fill) {
    CParameter* pSet = NewSet(&m_Rx, false);
    fill(*pSet);
    m_pDc->setParam(pSet, &m_Rx, false);
    EXPECT_EQ(pSet->getError(), CError());
    delete pSet;
  }
  // A live value read in a process of its own.
  template <class F>
  auto Live(F fn) {
    decltype(fn(*m_pDc)) v{};
    InClient([&] { v = fn(*m_pDc); }, "reader");
    return v;
  }
  // The BITE log, read once per test (its reader takes the shared peer component).
  std::vector<korvotest::Fault> FaultLog() {
    std::vector<korvotest::Fault> log;
    InClient([&] {
      exKOS_RegisterTask(kPeer, os::current_process());
      log = korvotest::ReadLog();
    }, "log");
    return log;
  }
  // Inside AsPeer: everything that reaches the peer within the time.
  std::vector<Got> Collect(int32_t us = 200000) {
    std::vector<Got> out;
    out.swap(m_Stash);
    Got g;
    while (Next(g, us)) out.push_back(g);
    return out;
  }
  // Text of a packed field (each word byte-reversed).
  static std::string Unpack(const std::vector<uint8_t>& d, size_t at, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && at + i < d.size(); ++i) {
      const char c = static_cast<char>(d[at + (i & ~size_t(3)) + 3 - (i & 3)]);
      if (c == 0) break;
      s += c;
    }
    return s;
  }

  devices::MainboardFpga m_Fpga;
  CKorvoRemote* m_pFront = nullptr;
  uint32_t m_ulPeer = kPeer;
  uint32_t m_nPeers = 0;
  uint32_t m_ulInvoke = 5000;
  std::vector<Got> m_Stash;
};

}  // namespace fronttest
