// What the in-process benchmarks share: the simulated kernel and IP stack started quietly on
// ephemeral host ports, and plain host sockets on loopback for the floors they compare with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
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

// A loopback TCP connection to port, with no delay on small writes; -1 when refused.
inline int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends q and reads until `lines` line feeds arrived; false on an end or 5 s without them.
inline bool RoundTrip(int fd, const char* q, size_t n, int lines = 1) {
  if (::send(fd, q, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
  char buf[8192];
  int seen = 0;
  while (seen < lines) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    for (ssize_t i = 0; i < r; ++i) seen += buf[i] == '\n';
  }
  return true;
}

// Round trips per second of `clients` loopback connections to port, each sending the one-line
// query and waiting for its one-line answer, all at once for `seconds`.
inline double RoundTripRate(uint16_t port, const char* query, int clients, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(Connect(port));
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  const size_t n = std::strlen(query);
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      long k = 0;
      while (std::chrono::steady_clock::now() < end) {
        if (fd < 0 || !RoundTrip(fd, query, n)) {
          failed = true;
          break;
        }
        ++k;
      }
      total += k;
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (failed) std::fprintf(stderr, "a connection failed on port %u\n", port);
  return static_cast<double>(total) / elapsed;
}

// A plain TCP echo server on loopback (a thread per connection, blocking reads and writes, every
// byte read goes straight back): the floor that loopback itself sets. Returns its port; it runs
// until the program ends.
inline uint16_t StartEcho() {
  uint16_t port = 0;
  const int s = LoopbackListener(port, 16);
  std::thread([s] {
    for (;;) {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([c] {
        char buf[4096];
        for (;;) {
          const ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0 || ::send(c, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) break;
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return port;
}

}  // namespace kzbench
