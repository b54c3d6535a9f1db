// A local SNTP server for the tests: a host thread on a UDP port of 127.0.0.1 that answers each
// request as its mode says (good, short, wrong mode, zero time, from a foreign port, silent...).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

namespace ntptest {

// Except for Good and Silent, each mode spoils one property of an otherwise good answer, so a test
// that fails points at a single check in the client.
enum class Answer { Good, Short, WrongMode, ZeroTime, Stratum0, Stratum16, Leap3, Foreign, Silent, BeforeEpoch };

class Server {
 public:
  // The defaults are NTP time, counted from 1900: 3900000000 less 2208988800 gives Unix second
  // 1691011200, and 0x40000000 / 2^32 adds 0.25 s. The thread starts last, once both sockets are
  // bound, so Port() is valid as soon as the constructor returns.
  explicit Server(Answer a, uint32_t seconds = 3'900'000'000u, uint32_t fraction = 0x40000000u)
      : m_Answer(a), m_ulSeconds(seconds), m_ulFraction(fraction) {
    m_nSock = Bound(&m_usPort);
    m_nForeign = Bound(nullptr);
    m_Thread = std::thread([this] { Run(); });
  }
  // The join comes before the closes because Run() still uses both sockets until it returns.
  ~Server() {
    m_bStop = true;
    m_Thread.join();
    ::close(m_nSock);
    ::close(m_nForeign);
  }
  uint16_t Port() const { return m_usPort; }
  int Requests() const { return m_nRequests; }
  // The request bytes of the last query.
  uint8_t m_aLast[48] = {};
  std::atomic<int> m_nLastLength{0};

 private:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  static int Bound(uint16_t* port) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t n = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &n);
    if (port) *port = ntohs(sa.sin_port);
    return s;
  }
  static void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
  }
  void Run() {
    while (!m_bStop) {
      pollfd pfd{m_nSock, POLLIN, 0};
      // The 20 ms timeout lets the loop see m_bStop, so the destructor's join does not hang when
      // no request comes.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      uint8_t req[128];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const long n = ::recvfrom(m_nSock, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::memcpy(m_aLast, req, n < 48 ? size_t(n) : 48);
      // Stored after the copy: a reader that loads the new length also sees the bytes in m_aLast.
      m_nLastLength = int(n);
      // Counted before the mode is looked at, so Silent requests count too.
      ++m_nRequests;
      uint8_t ans[48] = {};
      ans[0] = 0x24;  // no leap warning, version 4, server
      ans[1] = 1;
      std::memcpy(ans + 24, req + 40, 8);  // originate = the client's transmit time
      Put32(ans + 32, m_ulSeconds);
      Put32(ans + 40, m_ulSeconds);
      Put32(ans + 44, m_ulFraction);
      size_t len = sizeof ans;
      int out = m_nSock;
      switch (m_Answer) {
        case Answer::Good: break;
        case Answer::Short: len = 47; break;
        // The low three bits are the mode: 3 is a client, 4 a server.
        case Answer::WrongMode: ans[0] = 0x23; break;
        case Answer::ZeroTime: std::memset(ans + 40, 0, 8); break;
        case Answer::Stratum0: ans[1] = 0; break;
        case Answer::Stratum16: ans[1] = 16; break;
        // 0xE4 sets the top two bits, leap 3, and keeps version 4 and server mode.
        case Answer::Leap3: ans[0] = 0xE4; break;
        case Answer::Foreign: out = m_nForeign; break;
        // Goes on with the while loop, past the sendto.
        case Answer::Silent: continue;
        // Below 2208988800, hence before 1970.
        case Answer::BeforeEpoch: Put32(ans + 40, 1'000'000'000u); break;
      }
      ::sendto(out, ans, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  Answer m_Answer;
  uint32_t m_ulSeconds, m_ulFraction;
  int m_nSock = -1, m_nForeign = -1;
  uint16_t m_usPort = 0;
  std::atomic<int> m_nRequests{0};
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
};

}  // namespace ntptest
