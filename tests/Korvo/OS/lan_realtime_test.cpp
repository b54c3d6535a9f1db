// The LAN driver in real time: the receive task and the command process share the connection
// while a host client drives it.
#include <gtest/gtest.h>

#include "../korvofixture.h"
#include "Korvo/OS/cst.h"
#include "inet/inet.h"
#include "support/korvoclient.h"

namespace {

using namespace korvotest;

class LanRealTime : public KorvoSim {
 protected:
  void SetUp() override {
    sim::Boot(false);
    fpga.Attach();
    kzclient::StartServices(true);
    sim::Spawn([] { exBMG_INIT_Echo(kCptEcho, 0, 0, 28); });
    for (int i = 0; i < 200 && (port = inet::host_port(kCstPort)) == 0; ++i) usleep(10'000);
    ASSERT_NE(port, 0);
  }
  uint16_t port = 0;
};

TEST_F(LanRealTime, SessionsEchoAndBadLengthWords) {
  std::size_t buffers = 0;
  for (uint32_t session = 0; session < 6; ++session) {
    if (session == 1) {
      usleep(100'000);
      buffers = os::live_buffers();
    }
    kzclient::Link link;
    bool connected = false;
    // every listen binds a port of its own here (the host picks them)
    for (int i = 0; i < 100 && !(connected = link.Connect(inet::host_port(kCstPort))); ++i) usleep(20'000);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(link.Open(0x00010002 + session)) << session;
    std::vector<uint8_t> data(1000);
    for (uint32_t i = 0; i < 200; ++i) {
      data[i % data.size()] = uint8_t(i);
      ASSERT_TRUE(link.Echo(i, data)) << i;
    }
    // a second client is not served meanwhile
    kzclient::Link second;
    if (second.Connect(inet::host_port(kCstPort))) {
      second.Send({0xFFFFFF21, 0xFFFFFFF0, 0xFFFFFF20, 0xFFFFFFF0, 0, 0, 0x02040000, 0x02040000, 3, 1, 0xFFFFFFFF});
      kzclient::Frame f;
      EXPECT_FALSE(second.Recv(f, 200));
    }
    ASSERT_TRUE(link.Echo(999, data)) << "the first client goes on";
    if (session % 2 == 1) {
      uint8_t bad[4] = {0xFF, 0xFF, 0xFF, 0xC4};
      link.SendRaw(bad, 4);
      EXPECT_TRUE(link.ClosedByPeer(2000));
    }
  }
  usleep(100'000);
  // sessions leave no message buffer behind (a fault or two may be on its way to the log)
  EXPECT_LE(os::live_buffers(), buffers + 2);
}

}  // namespace
