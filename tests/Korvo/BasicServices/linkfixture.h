// The link driver on a booted kernel with the managers, and a test peer that opens links, sends
// messages to them and collects everything that comes back; host sockets stand for the programs
// at the other end of the links.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "../korvofixture.h"
#include "Korvo/BasicServices/tsl.h"
#include "inet/inet.h"

namespace linktest {

using namespace korvotest;

inline constexpr uint32_t kMaster = kCptLinkMaster;
inline constexpr uint32_t kEnd = 0xFFFFFFFFu;

struct Route {
  uint32_t w[kRtWords];
};
inline Route ToPeer(uint32_t mode = 0, uint32_t c1 = 0, uint32_t c2 = 0) {
  return {{kNaLocal, kPeer, 0x4711, 0x22, kSvcNotify, mode, c1, c2, 0, 0, 0xFFFFFFFFu}};
}
inline Route AnyFilter(uint32_t mode = 0) {
  return {{kNaUnset, kCptUnset, 0xFFFFFF, 0xFFFFFF, 0xFFFF, mode, 0, 0, 0, 0, 0}};
}

inline std::vector<uint8_t> OpenRecord(uint32_t role, uint32_t addr, uint32_t port, uint32_t transport,
                                       const Route& route, uint32_t budget = 0, const Route& filter = AnyFilter()) {
  std::vector<uint8_t> d(kTslOpenBytes);
  KOS_Put32(&d[4], role);
  KOS_Put32(&d[8], addr);
  KOS_Put32(&d[12], port);
  KOS_Put32(&d[16], transport);
  for (uint32_t i = 0; i < kRtWords; ++i) {
    KOS_Put32(&d[20 + 4 * i], route.w[i]);
    KOS_Put32(&d[68 + 4 * i], filter.w[i]);
  }
  KOS_Put32(&d[64], budget);
  return d;
}

// Everything the peer receives, in order; requests are matched to their replies here.
class Peer {
 public:
  bool Next(Got& g, int32_t us = 2'000'000) {
    if (!m_Inbox.empty()) {
      g = m_Inbox.front();
      m_Inbox.pop_front();
      return true;
    }
    return korvotest::Next(kPeer, g, us);
  }
  // The next message that pred accepts; others stay in the inbox.
  template <class P>
  bool WaitFor(P pred, Got& g, int32_t us = 30'000'000) {
    for (auto it = m_Inbox.begin(); it != m_Inbox.end(); ++it)
      if (pred(*it)) {
        g = *it;
        m_Inbox.erase(it);
        return true;
      }
    Got x;
    while (korvotest::Next(kPeer, x, us)) {
      if (pred(x)) {
        g = x;
        return true;
      }
      m_Inbox.push_back(x);
    }
    return false;
  }
  bool Request(uint32_t dst, uint32_t obj, uint32_t svc, uint32_t group, Got& g, const std::vector<uint8_t>& data = {},
               int32_t us = 8'000'000) {
    uint32_t inv = ++m_nInv;
    korvotest::Send(kPeer, kNaLocal, dst, obj, svc, group, data, inv);
    return WaitFor([&](const Got& x) { return x.h.w[kHdInvoke] == inv && x.h.w[kHdService] >= 7; }, g, us);
  }
  // Opens a link; its component, or 0 with the error word in `error`.
  uint32_t Open(const std::vector<uint8_t>& rec, uint32_t* error = nullptr) {
    Got g;
    if (!Request(kMaster, 0x02100000, kSvcAction, 0x02100000, g, rec)) return 0;
    if (error) *error = g.h.w[kHdGroup];
    return g.h.w[kHdGroup] == 0 && g.data.size() == 4 ? Word(g.data, 0) : 0;
  }
  // Closes a link: the close reply's error word, or 0xDEAD when none came.
  uint32_t Close(uint32_t cpt) {
    Got g;
    if (!Request(kMaster, 0x02100001, kSvcAction, 0x02100000, g, Words({cpt}))) return 0xDEAD;
    return g.h.w[kHdGroup];
  }
  std::deque<Got>& Inbox() { return m_Inbox; }

 private:
  std::deque<Got> m_Inbox;
  uint32_t m_nInv = 0x100;
};

// Host sockets, their blocking calls made without the CPU token.
// A socket bound to a loopback port the host picks.
inline int HostBound(int type, uint16_t& port) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(s, 4);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return s;
}
inline int HostListen(uint16_t& port) { return HostBound(SOCK_STREAM, port); }
inline int HostUdp(uint16_t& port) { return HostBound(SOCK_DGRAM, port); }
inline int HostAccept(int ls, int ms = 30'000) {
  int c = -1;
  os::host_call([&] {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, ms) == 1) c = ::accept(ls, nullptr, nullptr);
  });
  return c;
}
inline int HostConnect(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = -1;
  os::host_call([&] { r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a); });
  if (r != 0) {
    ::close(s);
    return -1;
  }
  return s;
}
inline void HostSend(int s, const std::vector<uint8_t>& b) {
  os::host_call([&] {
    std::size_t done = 0;
    while (done < b.size()) {
      long r = ::send(s, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (r <= 0) return;
      done += std::size_t(r);
    }
  });
}
inline void HostSendTo(int s, uint16_t port, const std::vector<uint8_t>& b) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}
// Exactly n bytes within ms, or fewer.
inline std::vector<uint8_t> HostRecv(int s, std::size_t n, int ms = 30'000) {
  std::vector<uint8_t> b(n);
  std::size_t got = 0;
  os::host_call([&] {
    while (got < n) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) break;
      long r = ::recv(s, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += std::size_t(r);
    }
  });
  b.resize(got);
  return b;
}
// One datagram within ms; empty when none.
inline std::vector<uint8_t> HostRecvDatagram(int s, int ms = 30'000) {
  std::vector<uint8_t> b(70000);
  long r = -1;
  os::host_call([&] {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, ms) == 1) r = ::recv(s, b.data(), b.size(), 0);
  });
  b.resize(r > 0 ? std::size_t(r) : 0);
  return b;
}

// A frame of `length` bytes: head and a running payload.
inline std::vector<uint8_t> Frame(uint32_t length, uint8_t seed = 0) {
  std::vector<uint8_t> f(length);
  KOS_Put32(&f[0], kTslSync);
  KOS_Put32(&f[4], length / 4);
  for (uint32_t i = 8; i < length; ++i) f[i] = uint8_t(seed + i);
  return f;
}

class LinkSim : public KorvoSim {
 protected:
  void SetUp() override {
    sim::Boot(false);   // sockets: real time
    fpga.Attach();
    kzclient::StartServices(false);
    ASSERT_TRUE(sim::RunInProcess([] { exTS_INIT_TESSALINE(kMaster, 40, 5, 0, 22); }));
  }
  // The peer's body, run as a process registered for the peer component.
  void Run(const std::function<void(Peer&)>& fn) {
    AsPeer([&] {
      Peer p;
      fn(p);
    });
  }
};

}  // namespace linktest
