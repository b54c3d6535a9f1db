// The fake trace server (tests/e2e/common/traceserver.py) as a child process: its ports' offset
// and the lines it prints, one per message it got.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kztest {

// Forks a Python server with pipes on its stdin and stdout, and collects what it prints. The
// constructor blocks until the server reports its port offset, so Ready must be checked before
// Offset is used. WaitFor and Stop both read through NextLine and append to one list, so lines
// seen while waiting are still in Stop's result. That result refers to a member and lives only as
// long as the object.
class CTraceServer {
 public:
  explicit CTraceServer(const std::string& keys = "", bool bClose = false) {
    const std::string src = __FILE__;
    // Cuts this header's path at its last "/tests/": "/w/tests/debug/traceserver.h" gives "/w", to
    // which the script's path is added.
    const std::string script = src.substr(0, src.rfind("/tests/")) + "/tests/e2e/common/traceserver.py";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    m_Pid = ::fork();
    if (m_Pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // The child's own pid picks a block of 50 ports, so that servers running together rarely
      // meet: pid 1234 gives 20000 + 34 * 50 = 21700.
      const std::string base = std::to_string(20000 + (::getpid() % 200) * 50);
      std::vector<const char*> argv{"/usr/bin/python3", script.c_str(), "--base", base.c_str()};
      if (!keys.empty()) {
        argv.push_back("--keys");
        argv.push_back(keys.c_str());
      }
      if (bClose) argv.push_back("--close");
      argv.push_back(nullptr);
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_nIn = in[1];
    m_nOut = out[0];
    const std::string first = NextLine(10000);
    // Without a "ready" line within 10 s the offset stays -1 and Ready is false.
    if (first.rfind("ready ", 0) == 0) m_nOffset = std::stoi(first.substr(6));
  }
  ~CTraceServer() { Stop(); }

  bool Ready() const { return m_nOffset >= 0; }
  int Offset() const { return m_nOffset; }

  // Stops the server; every line it printed.
  const std::vector<std::string>& Stop() {
    if (m_nIn >= 0) {
      ::close(m_nIn);
      m_nIn = -1;
      // Reads to the end before waitpid, since a child blocked on a full pipe would never exit. A
      // second Stop skips all this and returns the same list.
      for (std::string l; !(l = NextLine(5000)).empty();) m_Lines.push_back(l);
      ::close(m_nOut);
      m_nOut = -1;
      if (m_Pid > 0) ::waitpid(m_Pid, nullptr, 0);
    }
    return m_Lines;
  }
  // Waits (in real time) until a line printed so far passes the test.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& fn, int ms = 30'000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!fn(m_Lines)) {
      // Worked out anew each round, so ms limits the whole wait and not the gap between lines.
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      std::string l = NextLine(left);
      if (!l.empty()) m_Lines.push_back(l);
    }
    return true;
  }
  bool WaitForLine(const std::string& line, int ms = 30'000) {
    return WaitFor([&](const std::vector<std::string>& v) {
      for (const auto& l : v)
        if (l == line) return true;
      return false;
    }, ms);
  }
  const std::vector<std::string>& Lines() const { return m_Lines; }

 private:
  // The next line, "" at the end or after ms.
  std::string NextLine(int ms) {
    for (;;) {
      const size_t nl = m_Buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = m_Buf.substr(0, nl);
        m_Buf.erase(0, nl + 1);
        return l;
      }
      pollfd p{m_nOut, POLLIN, 0};
      if (m_nOut < 0 || ::poll(&p, 1, ms) <= 0) return "";
      char b[65536];
      const ssize_t n = ::read(m_nOut, b, sizeof b);
      if (n <= 0) return "";
      // One read may bring several lines or part of one; the rest stays in m_Buf for the next
      // call.
      m_Buf.append(b, size_t(n));
    }
  }

  pid_t m_Pid = -1;
  int m_nIn = -1, m_nOut = -1;
  int m_nOffset = -1;
  std::string m_Buf;
  std::vector<std::string> m_Lines;
};

inline std::string HexOf(const std::string& s) {
  std::string h;
  char t[3];
  // Unsigned, because a negative char would be widened to eight digits and cut to "ff".
  for (unsigned char c : s) {
    std::snprintf(t, sizeof t, "%02x", c);
    h += t;
  }
  return h;
}

}  // namespace kztest
