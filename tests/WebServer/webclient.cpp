/*
 * Talks to a running web server over real loopback sockets and hands back its raw replies as
 * strings. Exchange chains Connect, SendAll and ReadAll, and Parse then splits the text it
 * returns. The fixture boots the simulated kernel, starts the server process and waits for the
 * host port that the client calls need. Websi's timing settings are static, so they outlive a test
 * and are put back in TearDown.
 */
#include "webclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "WebServer/vfs.h"
#include "WebServer/websi.h"
#include "inet/inet.h"
#include "support/sim.h"

namespace webtest {

int Connect(uint16_t port, const char* from, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles the window scale during the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (from != nullptr) {
    ::inet_pton(AF_INET, from, &sa.sin_addr);
    // The port is still 0 here, so the system picks the source port; the same struct then becomes
    // the destination.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ::close(fd);
      return -1;
    }
  }
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

std::string ReadAll(int fd, int timeoutMs, bool* reset) {
  if (reset != nullptr) *reset = false;
  std::string out;
  // One deadline covers the whole call, so a server that trickles bytes cannot extend it.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && reset != nullptr) *reset = errno == ECONNRESET;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string Exchange(uint16_t port, const std::vector<std::string>& pieces, int pauseMs, int timeoutMs,
                     const char* from) {
  int fd = Connect(port, from);
  if (fd < 0) return "<no connection>";
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Three pieces with a pause of 100 wait 200 ms in total, none of it before the first.
    if (i > 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    SendAll(fd, pieces[i]);
  }
  std::string r = ReadAll(fd, timeoutMs);
  ::close(fd);
  return r;
}

std::string Get(uint16_t port, const std::string& path, const char* from) {
  return Exchange(port, {"GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n"}, 0, 15000, from);
}

Response Parse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.header = raw;
    r.statusLine = raw.substr(0, raw.find("\r\n"));
    return r;
  }
  // Keeps the last line's CRLF, so the Content-type search finds a line end even when that header
  // comes last.
  r.header = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  r.statusLine = raw.substr(0, raw.find("\r\n"));
  size_t ct = r.header.find("Content-type: ");
  // With "HTTP/1.0 200 OK" first, ct is 17 and the line end 40, so 40 - 17 - 14 = 9 characters:
  // "text/html".
  if (ct != std::string::npos) r.contentType = r.header.substr(ct + 14, r.header.find("\r\n", ct) - ct - 14);
  size_t cl = r.header.find("Content-length: ");
  if (cl != std::string::npos) r.contentLength = std::stoll(r.header.substr(cl + 16));
  return r;
}

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status != nullptr) *status = st;
  return out;
}

bool HaveCurl() {
  // Stays -1 if popen fails, since Shell then leaves the status untouched.
  int st = -1;
  Shell("command -v curl >/dev/null 2>&1", &st);
  return st == 0;
}

void WebServerTest::SetUp() {
  sim::Boot(false);
  inet::Config c;
  c.ephemeralPorts = true;
  c.quiet = true;
  inet::configure(c);
  vfsCluster.expRamThere(false);
  Websi::ClearCGIs();
  m_Server = os::create_process(os::ProcType::Prioritized, "ose_websi", ose_websi, 3000, 25);
  os::start(m_Server);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A host port of 0 means not bound yet.
  while ((m_nPort = inet::host_port(Websi::kPort)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(m_nPort, 0) << "the web server did not bind";
  // The listener is up once listen() ran; a connection made before is queued anyway.
}

void WebServerTest::TearDown() {
  sim::Halt();
  inet::reset();
  Websi::m_nReadTimeoutMs = 3000;
  Websi::m_nLingerMs = 1000;
  Websi::m_nRefuseWaitMs = 300;
  Websi::m_nSendTimeoutMs = 10000;
  Websi::m_nStallMs = 1000;
  Websi::m_nCgiPeriodMs = 1000;
  Websi::m_nCgiLingerMs = 10000;
}

std::string WebServerTest::FileText(const char* name) {
  VfsFileHandle* h = vfsCluster.getVfsFileHandle(name);
  // The marker tells an absent file from an empty one, which gives "".
  if (h == nullptr) return "<missing>";
  std::string s(size_t(h->getSize()), '\0');
  h->read(s.data(), int(s.size()));
  delete h;
  return s;
}

}  // namespace webtest
