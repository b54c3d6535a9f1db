// The IP stack on the simulated board for the stack's own tests, and a host client's connection.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "inet/inet.h"
#include "support/sim.h"

namespace kztest {

// Quiet, every port picked by the host: tests running side by side never collide.
inline void ConfigureInet() {
  inet::Config c;
  c.quiet = true;
  c.ephemeralPorts = true;
  inet::configure(c);
}

// The stack configured so and the board booted in virtual time; both undone afterwards.
class InetBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureInet();
    sim::Boot(true);
  }
  void TearDown() override {
    sim::Halt();
    inet::reset();
    inet::configure(inet::Config{});
  }
};

// A host socket connected to the TCP port at ip; -1 when the connection is refused.
inline int HostConnect(uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kztest
