// A host socket bound to a loopback address of the test's choice, at a port the host picks (or
// the one asked for).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace kztest {

// A socket of the type (SOCK_DGRAM, SOCK_STREAM) bound to ulAddress:usWant, usWant 0 letting the
// host pick, with SO_REUSEADDR when bReuse; the socket (-1 on failure), *pPort gets its port.
inline int BindHost(int nType, uint32_t ulAddress, uint16_t* pPort, uint16_t usWant = 0, bool bReuse = false) {
  const int fd = ::socket(AF_INET, nType, 0);
  if (bReuse) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(usWant);
  a.sin_addr.s_addr = htonl(ulAddress);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (pPort != nullptr) *pPort = ntohs(a.sin_port);
  return fd;
}

// A UDP socket on ulAddress at a port the host picks.
inline int BindUdp(uint32_t ulAddress, uint16_t* pPort) { return BindHost(SOCK_DGRAM, ulAddress, pPort); }

}  // namespace kztest
