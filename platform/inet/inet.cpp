// The IP stack stand-in: the stack's calls on the host's POSIX sockets.
#include "inet/inet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "inet/events.h"
#include "inet/icmp.h"
#include "inet/netif.h"
#include "inet/socklimit.h"
#include "kernel/hostio.h"
#include "kernel/os.h"

namespace inet {

namespace {

os::HostMutex g_mx;
Config g_cfg;
std::map<uint16_t, uint16_t> g_ports;   // firmware port -> host port
// Stream sockets are told in g_ports once they listen, so a port found there takes connections.
std::map<int, std::pair<uint16_t, uint16_t>> g_bound;
std::set<uint16_t> g_listened;   // firmware ports a stream socket has listened on
// Per process, where it last listened: a listener that listens again on the same port once its
// client has left is not news.
std::map<uint32_t, std::pair<uint32_t, uint16_t>> g_lastListen;

// Every host socket is non-blocking: a call that has to wait waits for readiness in the kernel
// (os::wait_fd), so the simulated processor goes on meanwhile. Every call is a kernel call
// (os::io_call), one that finds data at once too. What the firmware set is kept here.
struct Mode {
  bool nonBlocking = false;
  bool stream = true;
  uint32_t rcvTimeoMs = 0;   // 0: none
  uint32_t sndTimeoMs = 0;
};
std::map<int, Mode> g_modes;
int g_shortErr = 0;          // descriptors_short
std::string g_shortWhat;

// Lines that repeat (a listener that listens again after every client) are shown at most once a
// minute each, so a flood of connections cannot grow the log; the next one shown says how many
// were held back meanwhile.
struct Repeat {
  uint64_t shown;   // time base
  uint32_t held;
};
std::map<std::string, Repeat> g_repeats;   // guarded by g_mx
constexpr uint64_t kRepeatSeconds = 60;
constexpr std::size_t kRepeatLines = 256;

void logLimited(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLimited(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  const uint64_t now = os::now_tb(), window = kRepeatSeconds * os::timebase_freq();
  uint32_t held = 0;
  {
    std::lock_guard<os::HostMutex> l(g_mx);
    auto it = g_repeats.find(line);
    if (it != g_repeats.end() && now - it->second.shown < window) {
      ++it->second.held;
      return;
    }
    if (it != g_repeats.end()) {
      held = it->second.held;
    } else if (g_repeats.size() >= kRepeatLines) {
      std::erase_if(g_repeats, [&](const auto& e) { return now - e.second.shown >= window; });
      if (g_repeats.size() >= kRepeatLines) g_repeats.clear();
    }
    g_repeats[line] = {now, 0};
  }
  if (held != 0)
    os::log("%s (%u more like this held back since it was last shown)", line, held);
  else
    os::log("%s", line);
}

int& errSlot() {
  if (os::running() && os::current_process() != 0) return *os::errno_ptr();
  thread_local int e = 0;
  return e;
}

// Host error numbers to the stack's.
int stackErrno(int e) {
  switch (e) {
    case EINTR: return kEINTR;
    case EBADF: return kEBADF;
    case EACCES: case EPERM: return kEACCES;
    case ENFILE: return kENFILE;
    case EMFILE: return kEMFILE;
    case EPIPE: return kEPIPE;
    case EAGAIN: return kEWOULDBLOCK;
    case EINPROGRESS: return kEINPROGRESS;
    case EALREADY: return kEALREADY;
    case ENOTSOCK: return kENOTSOCK;
    case EMSGSIZE: return kEMSGSIZE;
    case ENOPROTOOPT: return kENOPROTOOPT;
    case EADDRINUSE: return kEADDRINUSE;
    case EADDRNOTAVAIL: return kEADDRNOTAVAIL;
    case ENETUNREACH: return kENETUNREACH;
    case ECONNABORTED: case EPROTO: return kECONNABORTED;
    case ENETDOWN: return kENETUNREACH;
    case ECONNRESET: return kECONNRESET;
    case ENOBUFS: case ENOMEM: return kENOBUFS;
    case EISCONN: return kEISCONN;
    case ENOTCONN: return kENOTCONN;
    case ETIMEDOUT: return kETIMEDOUT;
    case ECONNREFUSED: return kECONNREFUSED;
    case EHOSTUNREACH: return kEHOSTUNREACH;
    default: return kEINVAL;
  }
}

int fail(int hostErrno) {
  errSlot() = stackErrno(hostErrno);
  return -1;
}

// A descriptor the host would not give (for descriptors_short).
void note_short(int hostErrno, const char* what) {
  if (hostErrno != EMFILE && hostErrno != ENFILE) return;
  std::lock_guard<os::HostMutex> l(g_mx);
  if (g_shortErr != 0) return;
  g_shortErr = hostErrno;
  g_shortWhat = what;
}

void fill(sockaddr_in& sa, uint32_t ip, uint16_t port) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
}

void take(const sockaddr_in& sa, Addr* a) {
  if (a == nullptr) return;
  a->ip = ntohl(sa.sin_addr.s_addr);
  a->port = ntohs(sa.sin_port);
}

// A socket the stack has not made (a host socket handed in) is taken over as it stands.
Mode modeOf(int s) {
  std::lock_guard<os::HostMutex> l(g_mx);
  auto it = g_modes.find(s);
  if (it != g_modes.end()) return it->second;
  Mode m;
  const int fl = ::fcntl(s, F_GETFL);
  if (fl < 0) return m;
  m.nonBlocking = (fl & O_NONBLOCK) != 0;
  int type = 0;
  socklen_t tl = sizeof type;
  m.stream = ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type == SOCK_STREAM;
  ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
  g_modes[s] = m;
  return m;
}

// A socket the stack made: non-blocking at the host, blocking for the firmware. Its number may
// have been closed behind the kernel's back before.
int adopt(int s, bool stream) {
  if (s < 0) return s;
  os::forget_fd(s);
  const int fl = ::fcntl(s, F_GETFL);
  if (fl >= 0) ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
  std::lock_guard<os::HostMutex> l(g_mx);
  Mode m;
  m.stream = stream;
  g_modes[s] = m;
  return s;
}

using HostClock = std::chrono::steady_clock;

HostClock::time_point deadlineOf(uint32_t ms) {
  return ms == 0 ? HostClock::time_point::max() : HostClock::now() + std::chrono::milliseconds(ms);
}

// Waits until s is ready for `events` or the deadline passes: the ready events, 0 at the
// deadline. afterTry: a call on s has just found it not ready. A process that is killed meanwhile
// shuts the socket down, as the stack does to a call it abandons.
short readiness(int s, short events, HostClock::time_point deadline, bool afterTry) {
  uint32_t ms = os::kNoTimeout;
  if (deadline != HostClock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - HostClock::now()).count();
    ms = uint32_t(std::clamp<int64_t>(left, 0, 0x7FFFFFF0));   // 0: one look
  }
  try {
    return os::wait_fd(s, events, ms, afterTry);
  } catch (os::Killed&) {
    ::shutdown(s, SHUT_RDWR);
    throw;
  }
}

// Runs a call that may have to wait: at once, and, while the host says it would block and the
// firmware's socket is blocking, again whenever the socket is ready for `events`, until the
// time-out the firmware set (0: none) has passed.
template <class F>
long waiting(int s, F fn, short events, uint32_t timeoMs) {
  const Mode m = modeOf(s);
  const HostClock::time_point deadline = deadlineOf(timeoMs);
  bool last = false;
  for (;;) {
    long r;
    do {
      r = fn();
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return r;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || m.nonBlocking || last) return fail(errno);
    const short got = readiness(s, events, deadline, true);
    if (got & POLLNVAL) return fail(EBADF);
    // At the time-out the call is tried once more: the host may have held the process past it
    // while the data came.
    last = got == 0;
  }
}

}  // namespace

void configure(const Config& cfg) {
  std::lock_guard<os::HostMutex> l(g_mx);
  g_cfg = cfg;
  g_ports.clear();
  g_bound.clear();
  g_listened.clear();
  g_lastListen.clear();
  g_repeats.clear();
  g_shortErr = 0;
  g_shortWhat.clear();
}

const Config& config() { return g_cfg; }

uint16_t host_port(uint16_t firmwarePort) {
  std::lock_guard<os::HostMutex> l(g_mx);
  auto it = g_ports.find(firmwarePort);
  return it == g_ports.end() ? 0 : it->second;
}

bool parse_ip(const char* text, uint32_t* ip) {
  if (text == nullptr) return false;
  in_addr a;
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  if (ip != nullptr) *ip = ntohl(a.s_addr);
  return true;
}

std::string ip_text(uint32_t ip) {
  char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = htonl(ip);
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool host_address(uint32_t ip) {
  if (ip == kAny || (ip >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next)
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
      found = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == ip;
  ::freeifaddrs(list);
  return found;
}

int socket(Type type) {
  os::io_call(false);
  if (socklimit::reached()) return fail(ENOBUFS);
  int s = -1;
  // The start's own sockets may take the spares kept for them: clients that connect meanwhile
  // hold descriptors too.
  static const os::Spare kStart = os::Spare::Start;
  switch (type) {
    case kStream: s = os::make_fd([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }, &kStart); break;
    case kDgram: s = os::make_fd([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }, &kStart); break;
    case kRawIcmp: s = icmp::open(); break;
    default: errno = EINVAL;
  }
  if (s < 0) {
    const int e = errno;
    note_short(e, type == kStream ? "a stream socket" : type == kDgram ? "a datagram socket" : "an ICMP socket");
    return fail(e);
  }
  if (type == kStream) {
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);   // restarts within TIME_WAIT
  }
  socklimit::made(s);
  return adopt(s, type == kStream);
}

namespace {

// Binds a host socket where the firmware's address asks, with the configured listen address,
// offset and move of refused ports. The host's error number (0: bound); `ip` and `port` tell
// where it tried last, `moved` whether the port was moved.
int hostBind(int s, const Addr& local, uint32_t& ip, uint32_t& port, bool& moved) {
  Config cfg;
  {
    std::lock_guard<os::HostMutex> l(g_mx);
    cfg = g_cfg;
  }
  ip = local.ip;
  if (ip == kAny && !parse_ip(cfg.listenAddress.c_str(), &ip)) ip = kLoopback;
  port = 0;
  moved = false;
  if (local.port != 0 && !cfg.ephemeralPorts) {
    port = uint32_t(local.port) + uint32_t(cfg.portOffset);
    if (port > 65535) return EADDRNOTAVAIL;
  }
  sockaddr_in sa;
  fill(sa, ip, uint16_t(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EACCES || port == 0 || port >= 1024) return errno;
  moved = true;
  port += 8000;
  fill(sa, ip, uint16_t(port));
  return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

}  // namespace

int bind(int s, const Addr& local) {
  os::io_call(false);
  if (icmp::owns(s)) return icmp::bind(s, local.ip) < 0 ? fail(errno) : 0;
  uint32_t ip = 0, port = 0;
  bool moved = false;
  int e = hostBind(s, local, ip, port, moved);
  if (e != 0) return fail(e);
  if (moved) logLimited("inet: port %u refused by the host, bound at %u instead", port - 8000, port);
  if (local.port != 0) {
    sockaddr_in got;
    socklen_t n = sizeof got;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&got), &n);
    int type = 0;
    socklen_t tl = sizeof type;
    ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &tl);
    std::lock_guard<os::HostMutex> l(g_mx);
    if (type == SOCK_STREAM)
      g_bound[s] = {local.port, ntohs(got.sin_port)};
    else
      g_ports[local.port] = ntohs(got.sin_port);
  }
  return 0;
}

int descriptors_short(std::string* what) {
  std::lock_guard<os::HostMutex> l(g_mx);
  if (what != nullptr) *what = g_shortWhat;
  return g_shortErr;
}

bool has_listened(uint16_t firmwarePort) {
  std::lock_guard<os::HostMutex> l(g_mx);
  return g_listened.count(firmwarePort) != 0;
}

std::string check_listen(uint16_t firmwarePort, uint16_t* hostPort) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("no socket: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  uint32_t ip = 0, port = 0;
  bool moved = false;
  int e = hostBind(s, Addr{kAny, firmwarePort}, ip, port, moved);
  if (e == 0 && ::listen(s, 1) < 0) e = errno;
  ::close(s);
  if (e == 0) {
    if (hostPort != nullptr) *hostPort = uint16_t(port);
    return "";
  }
  std::string where = ip_text(ip) + " port " + std::to_string(port);
  if (moved) where += " (port " + std::to_string(port - 8000) + " needs privileges)";
  return where + ": " + std::strerror(e);
}

int listen(int s, int backlog, const char* service) {
  os::io_call(false);
  if (::listen(s, backlog) < 0) return fail(errno);
  sockaddr_in got;
  socklen_t n = sizeof got;
  if (!g_cfg.quiet && ::getsockname(s, reinterpret_cast<sockaddr*>(&got), &n) == 0) {
    const std::pair<uint32_t, uint16_t> where{ntohl(got.sin_addr.s_addr), ntohs(got.sin_port)};
    const uint32_t self = os::running() ? uint32_t(os::current_process()) : 0;
    bool again = false;
    {
      std::lock_guard<os::HostMutex> l(g_mx);
      auto [it, fresh] = g_lastListen.try_emplace(self, where);
      again = !fresh && it->second == where;
      it->second = where;
    }
    if (!again)
      logLimited("inet: listening on %s:%u%s%s", ip_text(where.first).c_str(), unsigned(where.second),
                 service != nullptr ? " for " : "", service != nullptr ? service : "");
  }
  // The port counts as listening once its line is out: the program's ready line, which waits
  // for every port, then comes after all of them.
  std::lock_guard<os::HostMutex> l(g_mx);
  auto it = g_bound.find(s);
  if (it != g_bound.end()) {
    g_ports[it->second.first] = it->second.second;
    g_listened.insert(it->second.first);
  }
  return 0;
}

int accept(int s, Addr* peer) {
  os::io_call();
  sockaddr_in sa;
  socklen_t n = sizeof sa;
  long r = waiting(s, [&] {
    n = sizeof sa;
    // Never in place of a spare: what is kept for the receiver's own work stays kept.
    return long(os::make_fd([&] { return ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &n, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
  }, POLLIN, modeOf(s).rcvTimeoMs);
  // Out of descriptors, the request that waits would be told again at once, for ever.
  const int e = r < 0 ? errSlot() : 0;
  if (e == kEMFILE || e == kENFILE || e == kENOBUFS)
    events::rearm_later(s);
  else
    events::rearm(s);
  // Past the limit the stack has no room for the connection: it is dropped.
  if (r >= 0 && socklimit::reached()) {
    ::close(int(r));
    return fail(ENOBUFS);
  }
  if (r >= 0) {
    socklimit::made(int(r));
    adopt(int(r), true);
    take(sa, peer);
  }
  return int(r);
}

int connect(int s, const Addr& remote) {
  os::io_call();
  sockaddr_in sa;
  fill(sa, remote.ip, remote.port);
  int r;
  do {
    r = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  const Mode m = modeOf(s);
  if (errno != EINPROGRESS || m.nonBlocking) return fail(errno);
  // A blocking connect waits for the outcome, no longer than the send time-out.
  if (readiness(s, POLLOUT, deadlineOf(m.sndTimeoMs), true) == 0) return fail(EINPROGRESS);
  int e = 0;
  socklen_t el = sizeof e;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &el) < 0) return fail(errno);
  return e == 0 ? 0 : fail(e);
}

namespace {
// The host's receive flags for the stack's; the host's MSG_TRUNC would discard stream data.
int recvFlags(int s, int flags) {
  int f = (flags & kMsgPeek) ? MSG_PEEK : 0;
  if ((flags & kMsgTrunc) && !modeOf(s).stream) f |= MSG_TRUNC;
  return f;
}
}  // namespace

long recv(int s, void* buf, size_t len, int flags) {
  os::io_call();
  int f = MSG_NOSIGNAL | recvFlags(s, flags);
  long r;
  if (flags & kMsgDontWait) {
    r = ::recv(s, buf, len, f);
    if (r < 0) r = fail(errno);
  } else {
    r = waiting(s, [&] { return long(::recv(s, buf, len, f)); }, POLLIN, modeOf(s).rcvTimeoMs);
  }
  events::rearm(s);
  return r;
}

long send(int s, const void* buf, size_t len, int flags) {
  os::io_call();
  if (flags & kMsgDontWait) {
    long r = ::send(s, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    return r < 0 ? fail(errno) : r;
  }
  const Mode m = modeOf(s);
  if (m.nonBlocking || !m.stream)
    return waiting(s, [&] { return long(::send(s, buf, len, MSG_NOSIGNAL)); }, POLLOUT, m.sndTimeoMs);
  // A blocking stream send returns once everything is queued; at the time-out or an error it
  // tells what went.
  const auto* p = static_cast<const char*>(buf);
  const HostClock::time_point deadline = deadlineOf(m.sndTimeoMs);
  size_t done = 0;
  for (;;) {
    long r = ::send(s, p + done, len - done, MSG_NOSIGNAL);
    if (r >= 0) {
      done += size_t(r);
      if (done >= len) return long(done);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return done > 0 ? long(done) : fail(errno);
    const short got = readiness(s, POLLOUT, deadline, true);
    if (got == 0) return done > 0 ? long(done) : fail(EWOULDBLOCK);
    if (got & POLLNVAL) return done > 0 ? long(done) : fail(EBADF);
  }
}

long recvfrom(int s, void* buf, size_t len, int flags, Addr* from) {
  os::io_call();
  if (icmp::owns(s)) {
    long r = waiting(s, [&] { return icmp::receive(s, buf, len, flags, from); }, POLLIN, modeOf(s).rcvTimeoMs);
    events::rearm(s);
    return r;
  }
  sockaddr_in sa{};   // a connected stream socket leaves it unwritten: the sender reads as 0
  socklen_t n = sizeof sa;
  const int f = recvFlags(s, flags);
  long r = waiting(s, [&] {
    n = sizeof sa;
    return long(::recvfrom(s, buf, len, f, reinterpret_cast<sockaddr*>(&sa), &n));
  }, POLLIN, modeOf(s).rcvTimeoMs);
  events::rearm(s);
  if (r >= 0) take(sa, from);
  return r;
}

long sendto(int s, const void* buf, size_t len, int flags, const Addr& to) {
  os::io_call();
  if (icmp::owns(s)) {
    long r = icmp::send_to(s, buf, len, to.ip);
    return r < 0 ? fail(errno) : r;
  }
  sockaddr_in sa;
  fill(sa, to.ip, to.port);
  return waiting(s, [&] {
    return long(::sendto(s, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  }, POLLOUT, modeOf(s).sndTimeoMs);
}

int shutdown(int s, int how) {
  os::io_call(false);
  int h = how == kShutRead ? SHUT_RD : how == kShutWrite ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(s, h) < 0 ? fail(errno) : 0;
}

int close(int s) {
  os::io_call(false);
  socklimit::closed(s);
  events::forget(s);
  icmp::closed(s);
  os::forget_fd(s);
  {
    std::lock_guard<os::HostMutex> l(g_mx);
    g_bound.erase(s);
    g_modes.erase(s);
  }
  if (os::close_fd(s) < 0) return fail(errno);
  events::descriptor_freed();
  return 0;
}

int set_nonblocking(int s, bool on) {
  os::io_call(false);
  if (::fcntl(s, F_GETFL) < 0) return fail(errno);
  modeOf(s);
  std::lock_guard<os::HostMutex> l(g_mx);
  g_modes[s].nonBlocking = on;
  return 0;
}

int local_addr(int s, Addr* a) {
  os::io_call(false);
  sockaddr_in sa;
  socklen_t n = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &n) < 0) return fail(errno);
  take(sa, a);
  return 0;
}

int peer_addr(int s, Addr* a) {
  os::io_call(false);
  sockaddr_in sa;
  socklen_t n = sizeof sa;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &n) < 0) return fail(errno);
  take(sa, a);
  return 0;
}

int wait_readable(int s, uint32_t ms) {
  if (::fcntl(s, F_GETFL) < 0) return fail(errno);
  const HostClock::time_point deadline =
      ms > 0x7FFFFFFFu ? HostClock::time_point::max() : HostClock::now() + std::chrono::milliseconds(ms);
  const short got = readiness(s, POLLIN, deadline, false);
  if (got & POLLNVAL) return fail(EBADF);
  return got != 0 ? 1 : 0;
}

int peer_closed(int s) {
  os::io_call(false);
  pollfd p{s, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return fail(errno);
  if (p.revents & POLLNVAL) return fail(EBADF);
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

int error() { return errSlot(); }

int setsockopt(int s, int level, int option, int value) {
  os::io_call(false);
  auto sys = [&](int lv, int opt, int v) {
    return ::setsockopt(s, lv, opt, &v, sizeof v) < 0 ? fail(errno) : 0;
  };
  // The time-outs of blocking calls are the stack's to keep: the host's sockets never block.
  auto timeo = [&](uint32_t Mode::*field) {
    if (::fcntl(s, F_GETFL) < 0) return fail(errno);
    modeOf(s);
    std::lock_guard<os::HostMutex> l(g_mx);
    g_modes[s].*field = uint32_t(value);
    return 0;
  };
  if (level == kSolSocket) {
    switch (option) {
      case kSoReuseAddr: return sys(SOL_SOCKET, SO_REUSEADDR, value);
      case kSoKeepAlive: return sys(SOL_SOCKET, SO_KEEPALIVE, value);
      case kSoBroadcast: return sys(SOL_SOCKET, SO_BROADCAST, value);
      case kSoSndBuf: return sys(SOL_SOCKET, SO_SNDBUF, value);
      case kSoRcvBuf: return sys(SOL_SOCKET, SO_RCVBUF, value);
      case kSoSndTimeo: return value < 0 ? fail(EINVAL) : timeo(&Mode::sndTimeoMs);
      case kSoRcvTimeo: return value < 0 ? fail(EINVAL) : timeo(&Mode::rcvTimeoMs);
      case kSoEventOwner: return events::set_owner(s, uint32_t(value)) ? 0 : fail(EBADF);
      case kSoEvents:
      case kSoEvents2: return events::set_on(s, value != 0) ? 0 : fail(EBADF);
      default: return fail(ENOPROTOOPT);
    }
  }
  if (level == kIpProtoTcp) {
    switch (option) {
      case kTcpNoDelay: return sys(IPPROTO_TCP, TCP_NODELAY, value);
      case kTcpKeepTime:
      case kTcpKeepInit: return ::fcntl(s, F_GETFL) < 0 ? fail(EBADF) : 0;
      default: return fail(ENOPROTOOPT);
    }
  }
  return fail(ENOPROTOOPT);
}

int getsockopt(int s, int level, int option, int* value) {
  os::io_call(false);
  if (value == nullptr) return fail(EINVAL);
  auto sys = [&](int lv, int opt) {
    int v = 0;
    socklen_t n = sizeof v;
    if (::getsockopt(s, lv, opt, &v, &n) < 0) return fail(errno);
    *value = v;
    return 0;
  };
  if (level == kSolSocket) {
    switch (option) {
      case kSoReuseAddr: return sys(SOL_SOCKET, SO_REUSEADDR);
      case kSoKeepAlive: return sys(SOL_SOCKET, SO_KEEPALIVE);
      case kSoBroadcast: return sys(SOL_SOCKET, SO_BROADCAST);
      case kSoSndBuf: return sys(SOL_SOCKET, SO_SNDBUF);
      case kSoRcvBuf: return sys(SOL_SOCKET, SO_RCVBUF);
      case kSoError: {
        if (sys(SOL_SOCKET, SO_ERROR) < 0) return -1;
        if (*value != 0) *value = stackErrno(*value);
        return 0;
      }
      case kSoEventOwner: *value = int(events::owner(s)); return 0;
      default: return fail(ENOPROTOOPT);
    }
  }
  if (level == kIpProtoTcp && option == kTcpNoDelay) return sys(IPPROTO_TCP, TCP_NODELAY);
  return fail(ENOPROTOOPT);
}

void reset() {
  socklimit::reset();
  events::stop();
  netif::reset();
  std::lock_guard<os::HostMutex> l(g_mx);
  g_ports.clear();
  g_bound.clear();
  g_listened.clear();
  g_lastListen.clear();
  g_modes.clear();
  g_shortErr = 0;
  g_shortWhat.clear();
}

}  // namespace inet
