// A host UDP socket bound to a loopback address of the test's choice, at a port the host picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace kztest {

// The socket (-1 on failure); *pPort gets its port.
inline int BindUdp(uint32_t ulAddress, uint16_t* pPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ulAddress);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (pPort != nullptr) *pPort = ntohs(a.sin_port);
  return fd;
}

}  // namespace kztest
