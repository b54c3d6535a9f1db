// The receiver's network duties on the default board and the simulated IP stack: the interface
// brought up from the LAN module's settings, the database in step with the stack, DHCP leases and
// link changes, LAN settings from a session reaching the interface or refused, and the identity
// texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <string>

#include "DrvModule/lanmodule.h"
#include "DrvModule/procboard.h"
#include "Remote/listen.h"
#include "inet/netif.h"
#include "rxfixture.h"
#include "support/waitfor.h"

namespace {

using rxtest::RxTest;
namespace netif = inet::netif;

class Network : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    netif::reset();
    netif::start_servers();
    WithBoard();
  }
  void TearDown() override {
    RxTest::TearDown();
    netif::reset();
  }
  // Starts with the LAN module's configuration mode set before the receiver reads it.
  void Start(int16_t sMode = -1) {
    StartReceiver([this, sMode] {
      if (sMode < 0) return;
      auto* proc = dynamic_cast<CModProc8260*>(m_pUnit->pGetInstanceById(4));
      ASSERT_NE(proc, nullptr);
      proc->Init();
      ASSERT_NE(proc->GetRemoteIF(0), nullptr);
      ASSERT_EQ(proc->GetRemoteIF(0)->SetLanAutoConfig(sMode), 0);
    });
    InClient([&] { m_pA = NewRemote(2, 0x0A000001); });
    ASSERT_NE(m_pA, nullptr);
  }
  template <class T>
  T Root(const std::function<T()>& fn) {
    T v{};
    InClient([&] { InRoot([&] { v = fn(); }); });
    return v;
  }
  // An address element as one number, most significant octet at index 0.
  uint32_t Db(int16_t (CDataContainer::*get)(int16_t, CError*)) {
    return Root<uint32_t>([&] {
      uint32_t v = 0;
      CError e;
      for (int16_t i = 0; i < 4; ++i) v = v << 8 | uint32_t(uint8_t((m_pDc.get()->*get)(i, &e)));
      return v;
    });
  }
  std::string LanText(const char* (CHwDrvBase::*get)()) {
    return Root<std::string>([&] {
      const char* t = (Drv()->*get)();
      return std::string(t != nullptr ? t : "");
    });
  }
  static void Octets(CParameter& p, int32_t (CSubPara::*set)(const int16_t&, int16_t), uint32_t v) {
    for (int16_t i = 0; i < 4; ++i) (p.*set)(int16_t(v >> (8 * (3 - i)) & 0xFF), i);
  }
  void Settle() {
    if (RealTime())
      InClient([] { os::delay(50); });
    else
      os::advance_us(10'000);
  }
};

TEST_F(Network, StartupBringsTheInterfaceUpFromTheLanModule) {
  Start();
  const uint32_t addr = CRemoteIFEthernet::ParseDotted(LanText(&CHwDrvBase::GetLanAddress).c_str());
  const uint32_t mask = CRemoteIFEthernet::ParseDotted(LanText(&CHwDrvBase::GetLanSubnetmask).c_str());
  const uint32_t gw = CRemoteIFEthernet::ParseDotted(LanText(&CHwDrvBase::GetLanGateway).c_str());
  ASSERT_NE(addr, 0xFFFFFFFFu);
  EXPECT_EQ(m_Rx2.IsNetworkStarted(), 1u);
  const netif::State s = netif::state();
  EXPECT_TRUE(s.attached);
  EXPECT_EQ(s.name, "le0");
  EXPECT_EQ(s.device, "FCCETH");
  EXPECT_EQ(s.address, addr);
  EXPECT_EQ(s.netmask, mask);
  EXPECT_TRUE(s.autoConfig);  // the module's default: configured by the stack
  EXPECT_FALSE(s.dhcp);
  EXPECT_FALSE(s.up);  // until the link comes up
  EXPECT_EQ(Db(&CDataContainer::getLanAddress), addr);
  EXPECT_EQ(Db(&CDataContainer::getLanAddressPersistent), addr);
  EXPECT_EQ(Db(&CDataContainer::getLanSubnetmask), mask);
  EXPECT_EQ(Db(&CDataContainer::getLanSubnetmaskPersistent), mask);
  EXPECT_EQ(Db(&CDataContainer::getLanGateway), gw);
  EXPECT_EQ(Db(&CDataContainer::getLanGatewayPersistent), gw);
  EXPECT_EQ(Root<uint16_t>([&] { return m_pDc->getLanPort(); }), 5555);
  EXPECT_EQ(Root<uint16_t>([&] { return m_pDc->getLanPortPersistent(); }), 5555);
  const uint8_t* eth = Root<const uint8_t*>([&] { return Drv()->GetEthernetAddress(); });
  for (int16_t i = 0; i < 6; ++i)
    EXPECT_EQ(Root<int16_t>([&] {
                CError e;
                return m_pDc->getEthernetAddress(i, &e);
              }),
              eth[i]);
  // Both listeners run, the data listener 10 above the command listener.
  ASSERT_NE(m_Rx2.GetListener(0), nullptr);
  ASSERT_NE(m_Rx2.GetListener(1), nullptr);
  EXPECT_EQ(m_Rx2.GetListener(0)->GetPort(), 5555);
  EXPECT_EQ(m_Rx2.GetListener(1)->GetPortOffs(), 10);
  EXPECT_EQ(m_Rx2.GetListener(1)->GetSendBuffer(), 65535u);
}

// Sessions come in only once the database is ready, when the receiver's start-up has written
// the module versions and the OCXO calibration: the first session hears of no fault.
TEST_F(Network, ListenersOpenOnceTheDatabaseIsReadyAfterTheVersionsAreKnown) {
  StartReceiver({}, false);
  CError e;
  EXPECT_EQ(m_Rx2.GetListener(0), nullptr);
  EXPECT_EQ(m_Rx2.GetListener(1), nullptr);
  EXPECT_FALSE(Root<bool>([&] { return m_pDc->getDatabaseInitReady(); }));
  EXPECT_GT(Root<int16_t>([&] { return m_pDc->getCalOCXODate(0, &e); }), 2002);
  EXPECT_FALSE(Root<std::string>([&] { return std::string(m_pDc->getConfSwVersion(0, &e).c_str()); }).empty());
  InClient([&] { InRoot([&] { m_pDc->StartupComplete(); }); });
  ASSERT_NE(m_Rx2.GetListener(0), nullptr);
  ASSERT_NE(m_Rx2.GetListener(1), nullptr);
  InClient([&] { m_pA = NewRemote(2, 0x0A000001); });
  ASSERT_NE(m_pA, nullptr);
  EXPECT_TRUE(Root<bool>([&] { return m_pA->m_Errors.empty(); }));
}

TEST_F(Network, IdentityTexts) {
  Start();
  const uint32_t n = Root<uint32_t>([&] { return Drv()->GetSerialNumber(); });
  char want[24] = "---.---/---";
  if (n != 0) std::snprintf(want, sizeof want, "%03u.%03u/%03u", n / 1000000, n % 1000000 / 1000, n % 1000);
  EXPECT_STREQ(Root<DB_STRING>([&] { return m_pDc->getSerialNumber(); }).c_str(), want);
  const std::string name = Root<DB_STRING>([&] { return m_pDc->getDeviceName(); }).c_str();
  EXPECT_FALSE(name.empty());
  const std::string host = Root<std::string>([&] { return std::string(m_Rx2.GetHostName()); });
  EXPECT_EQ(host.rfind("vt-" + name.substr(0, 14) + "-", 0), 0u) << host;
  if (n / 1000 == 0) {
    EXPECT_EQ(host.size(), 3 + name.substr(0, 14).size() + 1 + 12) << host;
  }
  const std::string v0 = Root<DB_STRING>([&] {
                           CError e;
                           return m_pDc->getConfSwVersion(0, &e);
                         }).c_str();
  EXPECT_EQ(v0.rfind("V01.93 2012-03-13", 0), 0u) << v0;
  // The DSP reports its program's version.
  EXPECT_EQ(Root<DB_STRING>([&] {
              CError e;
              return m_pDc->getConfSwVersion(1, &e);
            }).c_str()[0],
            'V');
}

TEST_F(Network, LinkUpAddsTheGatewayAndLinkDownTakesTheInterfaceDown) {
  Start();
  const uint32_t gw = Db(&CDataContainer::getLanGateway);
  netif::inject_link(true);
  Settle();
  EXPECT_TRUE(netif::state().up);
  ASSERT_EQ(netif::state().routes.size(), 1u);
  EXPECT_EQ(netif::state().routes[0].gateway, gw);
  netif::inject_link(false);
  Settle();
  EXPECT_FALSE(netif::state().up);
}

TEST_F(Network, DhcpAttachesWithoutAddressAndTheLeaseReachesTheDatabase) {
  Start(2);
  netif::State s = netif::state();
  EXPECT_TRUE(s.attached);
  EXPECT_EQ(s.address, 0u);
  EXPECT_TRUE(s.dhcp);
  EXPECT_EQ(s.hostName, Root<std::string>([&] { return std::string(m_Rx2.GetHostName()); }));
  const uint32_t before = Db(&CDataContainer::getLanAddress);
  // Statuses without a lease change nothing.
  for (uint32_t st : {1u, 2u, 5u, 8u, 9u, 10u, 12u}) {
    netif::inject_dhcp(st, 0x0A010203, 0xFFFF0000, 0x0A010001);
    Settle();
    EXPECT_EQ(Db(&CDataContainer::getLanAddress), before) << st;
  }
  netif::inject_dhcp(3, 0x0A010203, 0xFFFF0000, 0x0A010001);
  Settle();
  EXPECT_EQ(Db(&CDataContainer::getLanAddress), 0x0A010203u);
  EXPECT_EQ(Db(&CDataContainer::getLanSubnetmask), 0xFFFF0000u);
  EXPECT_EQ(Db(&CDataContainer::getLanGateway), 0x0A010001u);
  // The stored settings stay what they were: a lease is not kept for the next start.
  EXPECT_NE(Db(&CDataContainer::getLanAddressPersistent), 0x0A010203u);
  // The session hears of the lease.
  EXPECT_EQ(Root<CParameterInterface*>([&]() -> CParameterInterface* {
              const CCall* c = m_pA->Last(kzid::SetupRemoteLanAddress);
              return c != nullptr ? c->m_pFrom : nullptr;
            }),
            static_cast<CParameterInterface*>(&m_Rx2));
}

TEST_F(Network, LanSettingsFromASessionReachTheInterface) {
  Start();
  EXPECT_EQ(Commit([](CParameter& p) {
              Octets(p, &CParameter::setLanAddress, 0xC0A80719);
              Octets(p, &CParameter::setLanSubnetmask, 0xFFFFF000);
              Octets(p, &CParameter::setLanGateway, 0xC0A80001);
            }),
            CError());
  Settle();
  EXPECT_EQ(netif::state().address, 0xC0A80719u);
  EXPECT_EQ(netif::state().netmask, 0xFFFFF000u);
  ASSERT_FALSE(netif::state().routes.empty());
  EXPECT_EQ(netif::state().routes.back().gateway, 0xC0A80001u);
  EXPECT_EQ(m_Rx2.GetLanAddress(), 0xC0A80719u);
  // The stored values go to the LAN module for the next start.
  EXPECT_EQ(Commit([](CParameter& p) {
              Octets(p, &CParameter::setLanAddressPersistent, 0xC0A80709);
              p.setLanPortPersistent(5025);
              p.setLanAutoConfigPersistent(0);
            }),
            CError());
  EXPECT_EQ(LanText(&CHwDrvBase::GetLanAddress), "192.168.007.009");
  // They are in the mainboard's EEPROM, which --state keeps across restarts.
  const std::vector<uint8_t>& ee = m_Board.mainboard.Bytes();
  const std::string stored = "192.168.007.009";
  EXPECT_NE(std::search(ee.begin(), ee.end(), stored.begin(), stored.end()), ee.end());
  EXPECT_EQ(Root<uint32_t>([&] { return Drv()->GetLanPort(); }), 5025u);
  EXPECT_EQ(Root<int16_t>([&] { return Drv()->GetLanAutoConfig(); }), 0);
}

// A value the interface cannot take is refused with "Hardware error"; the database goes back to
// what the interface holds.
TEST_F(Network, RefusedLanSettingsReportAndLeaveDatabaseAndInterfaceAgreeing) {
  Start();
  const uint32_t addr = netif::state().address, mask = netif::state().netmask;
  struct Case {
    const char* what;
    std::function<void(CParameter&)> fill;
  };
  const Case cases[] = {
      {"multicast address", [](CParameter& p) { Octets(p, &CParameter::setLanAddress, 0xE0000001); }},
      {"broadcast address", [](CParameter& p) { Octets(p, &CParameter::setLanAddress, 0xFFFFFFFF); }},
      {"holes in the mask", [](CParameter& p) { Octets(p, &CParameter::setLanSubnetmask, 0xFF00FF00); }},
      {"no gateway", [](CParameter& p) { Octets(p, &CParameter::setLanGateway, 0); }},
  };
  for (const Case& c : cases) {
    InClient([&] { InRoot([&] { m_pA->Clear(); }); });
    Commit(c.fill);
    Settle();
    const std::vector<CError> errors = Root<std::vector<CError>>([&] { return m_pA->m_Errors; });
    ASSERT_FALSE(errors.empty()) << c.what;
    EXPECT_EQ(errors.back(), CError(37, 0, 0)) << c.what;
    EXPECT_EQ(netif::state().address, addr) << c.what;
    EXPECT_EQ(netif::state().netmask, mask) << c.what;
    EXPECT_EQ(Db(&CDataContainer::getLanAddress), netif::state().address) << c.what;
    EXPECT_EQ(Db(&CDataContainer::getLanSubnetmask), netif::state().netmask) << c.what;
    EXPECT_EQ(Db(&CDataContainer::getLanGateway), m_Rx2.GetLanGateway()) << c.what;
  }
}

TEST_F(Network, ARefusedAttachLeavesTheReceiverRunning) {
  netif::refuse(netif::kAttachReq);
  Start();
  EXPECT_FALSE(netif::state().attached);
  // The receiver goes on: its settings still reach the hardware.
  EXPECT_EQ(Commit([](CParameter& p) { p.setFrequency(100'000'000); }), CError());
  EXPECT_EQ(Root<uint32_t>([&] { return m_pDc->getFrequency(); }), 100'000'000u);
}

TEST_F(Network, LanPortMovesBothListeners) {
  Start();
  EXPECT_EQ(Commit([](CParameter& p) { p.setLanPort(6000); }), CError());
  Settle();
  EXPECT_EQ(m_Rx2.GetListener(0)->GetPort(), 6000);
  EXPECT_EQ(m_Rx2.GetListener(1)->GetPort(), 6000);
  EXPECT_EQ(m_Rx2.GetListener(1)->GetPortOffs(), 10);
  EXPECT_EQ(Commit([](CParameter& p) { p.setSerialPort(6100); }), CError());
  Settle();
  EXPECT_EQ(m_Rx2.GetListener(0)->GetPort(), 6100);
}

// A LAN port whose SCPI or measured-data port falls on another listener of the receiver is refused
// with -222 "Port used by another service", whichever element carries it; the listeners and the stored port stay where they are.
TEST_F(Network, LanPortOnAnotherListenerIsRefused) {
  Start();
  const struct {
    const char* what;
    int32_t (CParameter::*set)(const uint16_t&);
  } elements[] = {{"LAN port", &CParameter::setLanPort},
                  {"stored LAN port", &CParameter::setLanPortPersistent},
                  {"serial-over-LAN port", &CParameter::setSerialPort}};
  // SCPI on the replay port, measured data on the replay port.
  for (const uint16_t port : {uint16_t(5566), uint16_t(5556)}) {
    for (const auto& el : elements) {
      EXPECT_EQ(Commit([&](CParameter& p) { (p.*el.set)(port); }), CError(E_DATA_OUT_OF_RANGE, RX_C_PORT_TAKEN, 0))
          << el.what << " " << port;
      Settle();
      EXPECT_EQ(m_Rx2.GetListener(0)->GetPort(), 5555) << el.what << " " << port;
      EXPECT_EQ(Root<uint32_t>([&] { return Drv()->GetLanPort(); }), 5555u) << el.what << " " << port;
      EXPECT_EQ(Root<uint32_t>([&] { return m_pDc->getLanPortPersistent(); }), 5555u) << el.what << " " << port;
    }
  }
  // Beside them it is taken.
  for (const uint16_t port : {uint16_t(5567), uint16_t(5555 - 10)})
    EXPECT_EQ(Commit([&](CParameter& p) { p.setLanPortPersistent(port); }), CError()) << port;
}

// Connections belong to the data container: one offered to the receiver is refused.
TEST_F(Network, AConnectionOfferedToTheReceiverIsRefused) {
  Start();
  static bool s_bRejected;
  struct CConnect : CSigConnect {
    CConnect() : CSigConnect(0, -1, 0x7F000001, 4000) {}
    void Reject() override { s_bRejected = true; }
  };
  s_bRejected = false;
  InClient([&] { InRoot([&] { EXPECT_NE(m_Rx2.Dispatcher(new CConnect), 0); }); });
  EXPECT_TRUE(s_bRejected);
}

// The stack's indications arrive from its own thread while the receiver runs in real time.
class NetworkRealTime : public Network {
 protected:
  bool RealTime() const override { return true; }
};

TEST_F(NetworkRealTime, LeaseAndLinkIndicationsReachTheReceiver) {
  Start(2);
  netif::inject_dhcp(0, 0x0A010203, 0xFFFF0000, 0x0A010001);
  netif::inject_link(true);
  kztest::WaitFor([&] {
    Settle();
    return Db(&CDataContainer::getLanAddress) == 0x0A010203u;
  });
  EXPECT_EQ(Db(&CDataContainer::getLanAddress), 0x0A010203u) << "the lease never reached the receiver";
  EXPECT_TRUE(kztest::WaitFor([] { return netif::state().up; })) << "the link never came up";
}

}  // namespace
