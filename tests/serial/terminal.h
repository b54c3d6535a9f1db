// The far end of the serial line, as a terminal program opens it: raw, non-blocking.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace serialtest {

class Terminal {
 public:
  explicit Terminal(const std::string& path) {
    m_nFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (m_nFd >= 0 && ::tcgetattr(m_nFd, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(m_nFd, TCSANOW, &t);
    }
  }
  ~Terminal() {
    if (m_nFd >= 0) ::close(m_nFd);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  int fd() const { return m_nFd; }

  void Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::write(m_nFd, s.data() + off, s.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Reads until n bytes have come or nothing more comes for quietMs (by default long enough for
  // a loaded host: bytes that never come end only a test that fails anyway).
  std::string Read(size_t n, int quietMs = 30'000) {
    std::string s;
    while (s.size() < n) {
      pollfd p{m_nFd, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) break;
      char buf[4096];
      const size_t want = n - s.size() < sizeof buf ? n - s.size() : sizeof buf;
      const ssize_t k = ::read(m_nFd, buf, want);
      if (k > 0) s.append(buf, static_cast<size_t>(k));
    }
    return s;
  }
  // Up to `lines` line feeds, or what came before the time ran out.
  std::string ReadLines(int lines = 1, int ms = 30'000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string s;
    int seen = 0;
    while (seen < lines) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{m_nFd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char c;
      while (seen < lines && ::read(m_nFd, &c, 1) == 1) {
        s.push_back(c);
        seen += c == '\n';
      }
    }
    return s;
  }
  std::string Query(const std::string& q, int lines = 1) {
    Write(q);
    return ReadLines(lines);
  }

 private:
  int m_nFd = -1;
};

}  // namespace serialtest
