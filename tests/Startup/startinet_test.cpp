// The interface set-up against the simulated IP stack: the requests as the stack receives them,
// the read-back of address, netmask and gateway, and refusals that are reported, never fatal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Startup/startinet.h"
#include "inet/netif.h"
#include "support/sim.h"

namespace {

using namespace inet::netif;

// The recorded requests and the stack's state live outside this object, in the simulated stack, so
// they are reset both before and after each test.
class StartInet : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    reset();
    // The servers start last, after the reset. A later reset() leaves them serving: the attach
    // test resets within its loop and attaches again.
    start_servers();
  }
  void TearDown() override {
    sim::Sim::TearDown();
    reset();
  }
  // ASSERT_TRUE returns from this helper only. If RunInProcess gives false, the test is marked as
  // failed but its body runs on.
  void Run(const std::function<void()>& fn) { ASSERT_TRUE(sim::RunInProcess(fn, 15, "root")); }
  // The last request with this number.
  static std::vector<uint8_t> Last(uint32_t number) {
    std::vector<uint8_t> got;
    // Later matches overwrite earlier ones, so the newest request wins. With no match the result
    // is empty, which is why callers assert the size before they index into it.
    for (const Request& r : requests())
      if (r.number == number) got = r.bytes;
    return got;
  }
  // The gateway lies in the interface's own subnet: 0xAC100204 and 0xAC100201 both give 0xAC100200
  // under the mask.
  static constexpr uint32_t kAddr = 0xAC100204, kMask = 0xFFFFFF00, kGw = 0xAC100201;
};

TEST_F(StartInet, AttachSendsTheAddressNameDeviceAndOptionsThenTakesTheInterfaceDown) {
  for (bool autoConfig : {false, true}) {
    // Each pass starts from a cleared stack, so that Last() and state() can only show what this
    // pass did.
    reset();
    Run([&] { EXPECT_EQ(attachEth(kAddr, kMask, "le0", "FCCETH", 1, autoConfig), 1); });
    const std::vector<uint8_t> a = Last(kAttachReq);
    ASSERT_EQ(a.size(), kAttachSize);
    EXPECT_EQ(get32(&a[8]), kAddr);
    EXPECT_STREQ(reinterpret_cast<const char*>(&a[12]), "le0");
    EXPECT_EQ(get32(&a[28]), 6u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&a[32]), "FCCETH");
    EXPECT_EQ(get32(&a[56]), 1u);
    std::vector<uint32_t> options;
    // Options are 32-bit words from byte 60 on, ended by an all-ones word that is not collected.
    for (size_t o = 60; get32(&a[o]) != 0xFFFFFFFFu; o += 4) options.push_back(get32(&a[o]));
    // The words are pairs of a number and its value, and their order is checked too: autoConfig
    // puts the pair 0x607, 10 between the netmask and 0x605.
    const std::vector<uint32_t> want = autoConfig ? std::vector<uint32_t>{0x601, kMask, 0x607, 10, 0x605, 16}
                                                  : std::vector<uint32_t>{0x601, kMask, 0x605, 16};
    EXPECT_EQ(options, want);
    const std::vector<uint8_t> c = Last(kStackConfigReq);
    ASSERT_EQ(c.size(), kStackConfigSize);
    EXPECT_EQ(get32(&c[8]), 0x511u);
    EXPECT_EQ(get32(&c[32]), 0xFFFFFFFFu);
    // The size check also proves that the request was sent, since Last() gives an empty vector
    // otherwise.
    ASSERT_EQ(Last(kIfDownReq).size(), kIfStateSize);
    const State s = state();
    EXPECT_TRUE(s.attached);
    EXPECT_EQ(s.address, kAddr);
    EXPECT_EQ(s.netmask, kMask);
    EXPECT_EQ(s.autoConfig, autoConfig);
    EXPECT_FALSE(s.up);  // until the link comes up
  }
}

TEST_F(StartInet, DhcpCarriesTheHostNameAsNameAndClientIdentifier) {
  Run([&] {
    ASSERT_EQ(attachEth(0, kMask, "le0", "FCCETH", 1, false), 1);
    EXPECT_EQ(configureDHCP("le0", 0, "abcdef"), 1);
  });
  const std::vector<uint8_t> o = Last(kDhcpOptionReq);
  ASSERT_EQ(o.size(), kDhcpOptionSize);
  const uint8_t wantOptions[] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 255};
  EXPECT_EQ(std::memcmp(&o[8], wantOptions, sizeof wantOptions), 0);
  const std::vector<uint8_t> d = Last(kDhcpStartReq);
  ASSERT_EQ(d.size(), kDhcpStartSize);
  EXPECT_EQ(get32(&d[12]), 0u);
  // DHCP options as tag, length and value. Tag 12 is the host name in 6 bytes; tag 61 is the
  // client identifier in 7, a zero type byte and the same name; tag 55 asks for subnet mask and
  // router; 255 ends the list. That makes 8 + 9 + 4 + 1 = 22 bytes, the length expected at offset
  // 330, so the end mark is counted.
  const uint8_t want[] = {12, 6, 'a', 'b', 'c', 'd', 'e', 'f', 61, 7, 0, 'a', 'b', 'c', 'd', 'e', 'f', 55, 2, 1, 3, 255};
  EXPECT_EQ(std::memcmp(&d[16], want, sizeof want), 0);
  EXPECT_EQ(get16(&d[330]), 22u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&d[332]), "le0");
  EXPECT_TRUE(state().dhcp);
  EXPECT_EQ(state().hostName, "abcdef");
}

TEST_F(StartInet, AddressChangeOnADownInterfaceLeavesItUp) {
  Run([&] {
    ASSERT_EQ(attachEth(kAddr, kMask, "le0", "FCCETH", 1, false), 1);
    // attachEth leaves the interface down, so the up state checked at the end comes from these
    // calls.
    EXPECT_EQ(ChangeIPAddress("le0", 0x0A000005), 1);
    EXPECT_EQ(ChangeSubnetmask("le0", 0xFFFF0000), 1);
    EXPECT_EQ(ChangeMTUSize("le0", 1500), 0);
  });
  EXPECT_EQ(state().address, 0x0A000005u);
  EXPECT_EQ(state().netmask, 0xFFFF0000u);
  EXPECT_TRUE(state().up);
}

TEST_F(StartInet, ReadBackTakesTheLastDefaultRouteOfTheEthernetInterfaceOverSeveralAnswers) {
  Run([&] { ASSERT_EQ(attachEth(kAddr, kMask, "le0", "FCCETH", 1, false), 1); });
  add_route(0, 0x0A000001, kEthIndex);
  // These 70 routes push the table past one answer. They use our interface but have a non-zero
  // destination, so their gateway must not be taken for the default one.
  for (uint32_t i = 0; i < 70; ++i) add_route(0x0B000000 + i, 0x0A000002, kEthIndex);
  add_route(0, 0x0A0000FE, 1);          // another interface's default route
  add_route(0, 0x0A000009, kEthIndex);  // the last one of ours, in the second answer
  Run([&] {
    char name[] = "le0";
    unsigned long a = 0, m = 0, g = 0;
    EXPECT_EQ(GetLANIPAddress(name, &a, &m, &g), 1);
    EXPECT_EQ(a, kAddr);
    EXPECT_EQ(m, kMask);
    EXPECT_EQ(g, 0x0A000009u);
  });
  int tables = 0;
  // The comparison adds 1 for each match. One request must be enough, however many answers the
  // table takes.
  for (const Request& r : requests()) tables += r.number == kRouteTableReq;
  EXPECT_EQ(tables, 1);
}

TEST_F(StartInet, LinkUpAddsTheDefaultRouteAndBringsTheInterfaceUp) {
  Run([&] {
    ASSERT_EQ(attachEth(kAddr, kMask, "le0", "FCCETH", 1, false), 1);
    HandleEthernetInterfaceUp("le0", kGw);
    os::delay(1);
  });
  // Exactly one route also shows that attaching alone adds none, and it guards the index below.
  ASSERT_EQ(state().routes.size(), 1u);
  EXPECT_EQ(state().routes[0].gateway, kGw);
  EXPECT_TRUE(state().up);
  // The same route again: the stack says it is there, which counts as success.
  Run([&] { EXPECT_EQ(ChangeDefaultGateway("le0", kGw), 1); });
  Run([&] {
    HandleEthernetInterfaceDown("le0");
    os::delay(1);
  });
  EXPECT_FALSE(state().up);
}

// What halted the instrument is logged here and refused; the caller goes on.
TEST_F(StartInet, RefusalsAreReportedNotFatal) {
  struct Case {
    uint32_t refused;
    std::function<int()> call;
  };
  // Each request is paired with a call that depends on it. attachEth and GetLANIPAddress appear
  // twice because each needs two requests, and the refusal of either one must fail the whole call.
  const std::vector<Case> cases = {
      {kAttachReq, [] { return attachEth(kAddr, kMask, "le0", "FCCETH", 1, false); }},
      {kStackConfigReq, [] { return attachEth(kAddr, kMask, "le0", "FCCETH", 1, false); }},
      {kDhcpStartReq, [] { return configureDHCP("le0", 0, "abc"); }},
      {kRouteAddReq, [] { return ChangeDefaultGateway("le0", kGw); }},
      {kSetIfAddr, [] { return ChangeIPAddress("le0", 0x0A000005); }},
      {kSetIfNetmask, [] { return ChangeSubnetmask("le0", 0xFFFF0000); }},
      {kRouteTableReq,
       [] {
         char name[] = "le0";
         unsigned long a, m, g;
         return GetLANIPAddress(name, &a, &m, &g);
       }},
      {kGetIfList,
       [] {
         char name[] = "le0";
         unsigned long a, m, g;
         return GetLANIPAddress(name, &a, &m, &g);
       }},
  };
  // The interface is attached before anything is refused, so that every case has a known address
  // and netmask to leave unchanged.
  Run([&] { ASSERT_EQ(attachEth(kAddr, kMask, "le0", "FCCETH", 1, false), 1); });
  for (const Case& c : cases) {
    refuse(c.refused);
    // -1 is neither success nor refusal, so a call that never gets to return cannot pass as
    // refused.
    int r = -1;
    Run([&] { r = c.call(); });
    EXPECT_EQ(r, 0) << c.refused;
    EXPECT_EQ(state().address, kAddr) << c.refused;
    EXPECT_EQ(state().netmask, kMask) << c.refused;
  }
  // Values the interface cannot take are refused by the stack itself.
  Run([&] {
    // 0xE0000001 is a multicast address and 0xFFFFFFFF the broadcast address. The mask 0xFF00FF00
    // has ones after zeros, so it marks no prefix.
    EXPECT_EQ(ChangeIPAddress("le0", 0xE0000001), 0);
    EXPECT_EQ(ChangeIPAddress("le0", 0xFFFFFFFF), 0);
    EXPECT_EQ(ChangeSubnetmask("le0", 0xFF00FF00), 0);
    EXPECT_EQ(ChangeDefaultGateway("le0", 0), 0);
  });
  EXPECT_EQ(state().address, kAddr);
  EXPECT_EQ(state().netmask, kMask);
}

// This does not use the fixture, whose SetUp would start the servers. It therefore boots and halts
// the simulation itself. Each call must come back with 0 instead of blocking on a server that
// never answers.
TEST(StartInetAlone, WithoutTheStackServersNothingWaitsForEver) {
  sim::Boot(true);
  reset();
  ASSERT_TRUE(sim::RunInProcess([] {
    EXPECT_EQ(attachEth(0x0A000001, 0xFFFFFF00, "le0", "FCCETH", 1, false), 0);
    EXPECT_EQ(configureDHCP("le0", 0, "abc"), 0);
    EXPECT_EQ(ChangeDefaultGateway("le0", 0x0A000002), 0);
    EXPECT_EQ(ChangeIPAddress("le0", 0x0A000005), 0);  // not attached
  }));
  sim::Halt();
}

}  // namespace
