// ICMP echo for the firmware's raw sockets: the host's ICMP datagram socket or a simulated
// responder.
#include "inet/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "kernel/hostio.h"
#include "kernel/os.h"

namespace inet::icmp {

namespace {

// Carries ICMP echo messages over either a host ICMP datagram socket or one end of a local socket
// pair whose other end is written here. For a simulated socket, send_to records the request and
// builds the answer itself, at once or queued in g_late until a later send or receive finds it
// due. On the host path, send_to fixes the identifier mapping first; receive reverses it and puts
// an IPv4 header in front. g_mx guards the shared maps and queues, and is let go before a host
// send or a read.
constexpr uint8_t kEchoReply = 0, kEchoRequest = 8;
constexpr std::size_t kIcmpHeader = 8;

struct Sock {
  bool simulated = false;
  int peer = -1;            // the responder's end of a simulated socket
  bool bound = false;       // host: the identifier is fixed by the first request
  uint16_t firmwareId = 0;  // host: the identifier the firmware writes
  uint16_t hostId = 0;      // host: the identifier the kernel gave the socket
};

// An answer held until the time base reaches dueTb. It names its socket by number only, so
// closed() has to remove the entries of that socket.
struct Late {
  uint64_t dueTb;
  int s;
  std::vector<uint8_t> packet;
};

os::HostMutex g_mx;
Mode g_mode = Mode::kAuto;
std::map<int, Sock> g_socks;
std::map<uint32_t, Behaviour> g_behaviour;
std::deque<Request> g_requests;
std::vector<Late> g_late;

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// A fresh checksum over an ICMP message.
void reseal(std::vector<uint8_t>& m) {
  if (m.size() < kIcmpHeader) return;
  // The field lies inside the summed bytes, so it has to be zero while the sum is taken.
  wr16(&m[2], 0);
  wr16(&m[2], checksum(m.data(), m.size()));
}

// Drops the packet into the socket's receive queue; a full queue loses it, as a network would.
void deliverLocked(int s, const std::vector<uint8_t>& packet) {
  auto it = g_socks.find(s);
  if (it == g_socks.end() || !it->second.simulated) return;
  // Runs with g_mx held, so a send that waited for room would hold up every other call here.
  [[maybe_unused]] ssize_t n = ::send(it->second.peer, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// No timer runs this: due replies move only when a simulated send or a receive comes by. Addresses
// have their own delays, so the list is not in due order and is walked to its end.
void flushLateLocked() {
  const uint64_t now = os::now_tb();
  for (auto it = g_late.begin(); it != g_late.end();) {
    if (it->dueTb > now) {
      ++it;
      continue;
    }
    deliverLocked(it->s, it->packet);
    it = g_late.erase(it);
  }
}

long simulatedSend(int s, const uint8_t* p, std::size_t len, uint32_t ip) {
  // Recorded before any check, so requests() also shows messages that get no answer.
  g_requests.push_back({ip, std::vector<uint8_t>(p, p + len), os::now_tb()});
  while (g_requests.size() > kKeptRequests) g_requests.pop_front();
  flushLateLocked();
  if (len < kIcmpHeader || p[0] != kEchoRequest) return long(len);
  auto b = g_behaviour.find(ip);
  const Behaviour how = b == g_behaviour.end() ? Behaviour{} : b->second;
  if (how.reply == Reply::kSilent) return long(len);
  std::vector<uint8_t> reply(p, p + len);
  reply[0] = kEchoReply;
  reply[1] = 0;
  // Identifier 0x1234 comes back as 0x1235, and 0xFFFF wraps to 0.
  if (how.reply == Reply::kForeign) wr16(&reply[4], uint16_t(rd16(&reply[4]) + 1));
  reseal(reply);
  std::vector<uint8_t> packet = ipv4_packet(ip, reply, how.optionWords);
  if (how.reply == Reply::kLate)
    g_late.push_back({os::now_tb() + os::us_to_ticks(how.delayUs), s, std::move(packet)});
  else
    deliverLocked(s, packet);
  return long(len);
}

const os::Spare kStartSpare = os::Spare::Start;

int openHost() {
  int s = os::make_fd([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP); }, &kStartSpare);
  if (s < 0) return -1;
  g_socks[s] = Sock{};
  return s;
}

int openSimulated() {
  int fds[2] = {-1, -1};
  // Datagram ends keep packet boundaries, so one send is one read. socketpair returns 0 on
  // success, so the firmware's end is returned in its place.
  const auto pair = [&fds] { return ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) < 0 ? -1 : fds[0]; };
  if (os::make_fd(pair, &kStartSpare, &fds[1]) < 0) return -1;
  Sock k;
  k.simulated = true;
  k.peer = fds[1];
  g_socks[fds[0]] = k;
  return fds[0];
}

// Host: the kernel writes its own identifier into requests; the first request asks for the
// firmware's, and replies carry the firmware's back either way.
void bindHostId(int s, Sock& k, uint16_t id) {
  k.firmwareId = id;
  // Set before the attempts below, so the mapping is made once per socket, whatever their outcome.
  k.bound = true;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(id);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    // The wanted identifier was refused: port 0 lets the kernel choose one, which is read back
    // below.
    sa.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  socklen_t n = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &n) == 0) k.hostId = ntohs(sa.sin_port);
}

}  // namespace

void set_mode(Mode m) {
  std::lock_guard<os::HostMutex> l(g_mx);
  g_mode = m;
}

void respond(uint32_t ip, const Behaviour& b) {
  std::lock_guard<os::HostMutex> l(g_mx);
  g_behaviour[ip] = b;
}

// Replaces the whole entry, so an earlier delay or option words for the address go back to 0.
void respond(uint32_t ip, Reply r) { respond(ip, Behaviour{r, 0, 0}); }

void reset_responder() {
  std::lock_guard<os::HostMutex> l(g_mx);
  g_behaviour.clear();
  g_requests.clear();
  g_late.clear();
}

std::vector<Request> requests() {
  std::lock_guard<os::HostMutex> l(g_mx);
  return {g_requests.begin(), g_requests.end()};
}

void inject(const std::vector<uint8_t>& packet) {
  std::lock_guard<os::HostMutex> l(g_mx);
  for (const auto& [s, k] : g_socks)
    if (k.simulated) deliverLocked(s, packet);
}

std::vector<uint8_t> ipv4_packet(uint32_t src, const std::vector<uint8_t>& icmp, uint8_t optionWords) {
  // Two option words give 20 + 8 = 28 bytes and a first byte of 0x47. Callers must stay at 10
  // words or fewer, as the header length field has four bits.
  const std::size_t head = 20 + 4 * std::size_t(optionWords & 0x0F ? optionWords : 0);
  std::vector<uint8_t> p(head, 0);
  p[0] = uint8_t(0x40 | (head / 4));
  wr16(&p[2], uint16_t(head + icmp.size()));
  p[8] = 64;   // time to live
  p[9] = 1;    // ICMP
  for (int i = 0; i < 4; ++i) p[12 + i] = uint8_t(src >> (24 - 8 * i));
  p[16] = 127;
  p[19] = 1;
  for (std::size_t i = 20; i < head; ++i) p[i] = 1;   // no-operation options
  // Covers the header alone, and its own two bytes are still zero here.
  wr16(&p[10], checksum(p.data(), head));
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

uint16_t checksum(const uint8_t* data, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n & 1) sum += uint32_t(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The bytes 08 00 00 00 12 34 00 01 sum to 0x1A35, which gives 0xE5CA.
  return uint16_t(~sum);
}

int open() {
  std::lock_guard<os::HostMutex> l(g_mx);
  if (g_mode == Mode::kAuto) {
    // A refusal by the host is no failure yet: the simulated pair is tried next.
    int s = openHost();
    if (s >= 0) return s;
  }
  return openSimulated();
}

bool owns(int s) {
  std::lock_guard<os::HostMutex> l(g_mx);
  return g_socks.count(s) != 0;
}

long send_to(int s, const void* buf, std::size_t len, uint32_t ip) {
  std::unique_lock<os::HostMutex> l(g_mx);
  auto it = g_socks.find(s);
  if (it == g_socks.end()) {
    errno = EBADF;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  if (it->second.simulated) return simulatedSend(s, p, len, ip);
  Sock& k = it->second;
  // The identifier is in bytes 4 and 5, so a message shorter than the header leaves the socket
  // unbound for a later one.
  if (!k.bound && len >= kIcmpHeader) bindHostId(s, k, rd16(p + 4));
  l.unlock();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  return long(::sendto(s, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

long receive(int s, void* buf, std::size_t len, int flags, Addr* from) {
  bool simulated = false;
  uint16_t firmwareId = 0, hostId = 0;
  {
    std::lock_guard<os::HostMutex> l(g_mx);
    auto it = g_socks.find(s);
    if (it == g_socks.end()) {
      errno = EBADF;
      return -1;
    }
    simulated = it->second.simulated;
    firmwareId = it->second.firmwareId;
    hostId = it->second.hostId;
    // Done before the read, so a reply that has just come due is found by it.
    flushLateLocked();
  }
  const int f = (flags & kMsgPeek) ? MSG_PEEK : 0;
  if (simulated) {
    long r = ::recv(s, buf, len, f);
    if (r >= 0 && from != nullptr) {
      const auto* p = static_cast<const uint8_t*>(buf);
      // The source address ends at byte 15; a shorter read reports 0.
      from->ip = r >= 16 ? uint32_t(p[12]) << 24 | uint32_t(p[13]) << 16 | uint32_t(p[14]) << 8 | p[15] : 0;
      from->port = 0;
    }
    return r;
  }
  // The whole message is needed to renew its checksum, however small the caller's buffer is.
  std::vector<uint8_t> m(65536);
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  long r = ::recvfrom(s, m.data(), m.size(), f, reinterpret_cast<sockaddr*>(&sa), &n);
  if (r < 0) return r;
  m.resize(std::size_t(r));
  // With firmware identifier 0x1234 and kernel identifier 7, a reply carrying 7 is turned back to
  // 0x1234. Equal identifiers need no rewrite.
  if (m.size() >= kIcmpHeader && rd16(&m[4]) == hostId && hostId != firmwareId) {
    wr16(&m[4], firmwareId);
    reseal(m);
  }
  const uint32_t src = ntohl(sa.sin_addr.s_addr);
  const std::vector<uint8_t> packet = ipv4_packet(src, m);
  const std::size_t got = packet.size() < len ? packet.size() : len;
  std::memcpy(buf, packet.data(), got);
  if (from != nullptr) *from = Addr{src, 0};
  return long(got);
}

int bind(int s, uint32_t ip) {
  std::lock_guard<os::HostMutex> l(g_mx);
  if (g_socks.count(s) == 0) {
    errno = EBADF;
    return -1;
  }
  // No interface of the simulated stack has another address than these.
  if (ip == kAny || ip == kLoopback) return 0;
  errno = EADDRNOTAVAIL;
  return -1;
}

void closed(int s) {
  std::lock_guard<os::HostMutex> l(g_mx);
  auto it = g_socks.find(s);
  if (it == g_socks.end()) return;
  // Only the responder's end is closed here; inet::close closes s itself afterwards.
  if (it->second.peer >= 0) os::close_fd(it->second.peer);
  g_socks.erase(it);
  // The host may give the same number to a new socket, which must not receive these replies.
  for (auto k = g_late.begin(); k != g_late.end();) k = k->s == s ? g_late.erase(k) : k + 1;
}

}  // namespace inet::icmp
