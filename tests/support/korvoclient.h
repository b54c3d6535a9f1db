// A host-side client of the binary protocol on TCP (plain POSIX sockets, as a real client would
// run): frames, the link handshake and the parent's side of opening the node. Header only; used
// by the real-time tests and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kzclient {

struct Frame {
  uint32_t w[11];
  std::vector<uint8_t> data;
};

class Link {
 public:
  ~Link() { Close(); }
  bool Connect(uint16_t port) {
    m_nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_nFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    int one = 1;
    ::setsockopt(m_nFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  void Close() {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = -1;
  }
  int Fd() const { return m_nFd; }

  bool SendRaw(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t r = ::send(m_nFd, c, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      c += r;
      n -= size_t(r);
    }
    return true;
  }
  bool Send(const uint32_t (&w)[11], const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> f(48 + data.size());
    Put(&f[0], uint32_t(44 + data.size()));
    for (int i = 0; i < 11; ++i) Put(&f[4 + 4 * i], w[i]);
    if (!data.empty()) std::memcpy(&f[48], data.data(), data.size());
    return SendRaw(f.data(), f.size());
  }
  // The next frame within `ms` (by default long enough for a loaded host); false on time-out or
  // close.
  bool Recv(Frame& f, int ms = 30'000) {
    uint8_t head[48];
    if (!Read(head, 48, ms)) return false;
    uint32_t len = Get(head);
    if (len < 44) return false;
    for (int i = 0; i < 11; ++i) f.w[i] = Get(head + 4 + 4 * i);
    f.data.resize(len - 44);
    return f.data.empty() || Read(f.data.data(), f.data.size(), ms);
  }
  // True when the peer closed the connection within `ms`.
  bool ClosedByPeer(int ms) {
    uint8_t b;
    pollfd p{m_nFd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    return ::recv(m_nFd, &b, 1, 0) <= 0;
  }

  // Handshake, open primary, address answer; then echoes until the node is open.
  bool Open(uint32_t na) { return Handshake(1) && OpenNode(na); }
  // The link handshake; true when its own reply is the next frame.
  bool Handshake(uint32_t inv) {
    Frame f;
    return Send({0xFFFFFF21, 0xFFFFFFF0, 0xFFFFFF20, 0xFFFFFFF0, 0, 0, 0x02040000, 0x02040000, 3, inv, 0xFFFFFFFF}) &&
           Recv(f) && f.w[8] == 10 && f.w[9] == inv;
  }
  // After the handshake: open primary, address answer, echoes until the node is open.
  bool OpenNode(uint32_t na) {
    Frame f;
    std::vector<uint8_t> d(8);
    Put(&d[0], 0x7FFFFF9B);
    Put(&d[4], 0xFFFFFF20);
    Send({0xFFFFFF21, 0x7FFFFF9B, 0xFFFFFF20, 0x7FFFFF9B, 0, 0, 0x02020004, 0, 3, 2, 0xFFFFFFFF}, d);
    bool indicated = false, replied = false;
    while (!(indicated && replied) && Recv(f)) {
      if (f.w[6] == 0x02020000 && f.w[8] == 0) {
        std::vector<uint8_t> a(4);
        Put(&a[0], na);
        Send({0xFFFFFF21, 0x7FFFFF9B, 0xFFFFFF20, 0x7FFFFF9B, 0, 0, 0x02020000, 0, 7, f.w[9], 0xFFFFFFFF}, a);
      }
      indicated |= f.w[6] == 0x02020001;
      replied |= f.w[6] == 0x02020004 && f.w[8] == 10;
    }
    m_nNa = na;
    for (uint32_t inv = 0x7000; inv < 0x7100; ++inv) {
      Send({na, 62, 0xFFFFFF20, 0x100, 0, 0, 1, 0, 6, inv, 0xFFFFFFFF});
      while (Recv(f, 50))
        if (f.w[9] == inv) return true;
    }
    return false;
  }
  // One echo round trip; false when it did not come back intact.
  bool Echo(uint32_t inv, const std::vector<uint8_t>& data) {
    if (!Send({m_nNa, 62, 0xFFFFFF20, 0x100, 0, 0, 0x1234, 0, 6, inv, 0xFFFFFFFF}, data)) return false;
    Frame f;
    return Recv(f) && f.w[9] == inv && f.w[3] == 62 && f.data == data;
  }

  static void Put(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
  }
  static uint32_t Get(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

 private:
  bool Read(uint8_t* p, size_t n, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      pollfd pf{m_nFd, POLLIN, 0};
      if (left <= 0 || ::poll(&pf, 1, left) <= 0) return false;
      ssize_t r = ::recv(m_nFd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  int m_nFd = -1;
  uint32_t m_nNa = 0;
};

}  // namespace kzclient
