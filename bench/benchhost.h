// What the in-process benchmarks share: the simulated kernel and IP stack started quietly on
// ephemeral host ports, and plain host sockets on loopback for the floors they compare with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "support/hostboot.h"
#include "support/hostthreads.h"
#include "support/udpbind.h"

namespace kzbench {

// The last host core this program may use, when it may use two or more; -1 otherwise.
inline int LastCore() {
  const std::vector<int> cores = kztest::HostCores();
  return cores.size() >= 2 ? cores.back() : -1;
}

// The kernel and IP stack, in real time unless virtual time is asked for; nHostCpu >= 0 keeps
// the processes on that host core.
inline void Boot(bool bVirtualTime = false, int nHostCpu = -1) {
  kztest::BootKernel(bVirtualTime, false, false, nHostCpu);
}

// A host socket of the type bound to loopback at a port the host picks; port gets it.
inline int LoopbackSocket(int nType, uint16_t& port) { return kztest::BindHost(nType, INADDR_LOOPBACK, &port); }

// A listening loopback TCP socket; port gets its port.
inline int LoopbackListener(uint16_t& port, int nBacklog = 1) {
  const int fd = LoopbackSocket(SOCK_STREAM, port);
  ::listen(fd, nBacklog);
  return fd;
}

// The address of a loopback port, for connect and sendto.
inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace kzbench
