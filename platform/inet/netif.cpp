// The simulated interface configuration of the IP stack: its two servers, the interface requests
// on a socket and the indications. One interface, one route table, kept in memory only.
#include "inet/netif.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "inet/inet.h"
#include "kernel/hostio.h"
#include "kernel/os.h"

namespace inet::netif {

namespace {

// Keeps one simulated interface and its routes in memory, with g_mx guarding the state, the
// request log and the refusal counts. Two server processes loop on their signals and share this
// state with ioctl, which callers run directly. Both paths log a request, then use up a planned
// refusal, then act. The servers release g_mx before they answer. Attach and DHCP start record
// their sender, and the inject functions later send their indications to that process.
os::HostMutex g_mx;
State g_state;
std::vector<Request> g_requests;
std::map<uint32_t, int> g_refusals;

// Under g_mx: whether the next request with this number is to be refused.
bool Refused(uint32_t number) {
  // Each match uses up one refusal: after refuse(n, 2) the next two requests numbered n fail, and
  // the second erases the entry.
  auto it = g_refusals.find(number);
  if (it == g_refusals.end() || it->second <= 0) return false;
  if (--it->second == 0) g_refusals.erase(it);
  return true;
}

// The bytes are copied because the signal is freed or sent back after it is served.
void Log(uint32_t number, const uint8_t* p, size_t n) { g_requests.push_back({number, std::vector<uint8_t>(p, p + n)}); }

std::string Text(const uint8_t* p, size_t max) {
  // A name may fill its field with no terminating zero, so the scan stops at max.
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// An address the interface cannot take: none, broadcast, multicast and above, loopback.
bool BadAddress(uint32_t a) { return a == 0 || a == 0xFFFFFFFFu || a >= 0xE0000000u || (a >> 24) == 127; }
// A netmask is a run of ones from the top.
bool BadNetmask(uint32_t m) { return m == 0 || ((~m + 1) & ~m) != 0; }

// Reads the sender from req, so call it before req is freed or sent on. The first four bytes hold
// the signal number and are left alone; size must be at least 8 for the status.
void Answer(void* req, uint32_t number, size_t size, uint32_t status) {
  os::Pid to = os::sender(req);
  auto* a = static_cast<uint8_t*>(os::alloc(size, number));
  std::memset(a + 4, 0, size - 4);
  put32(a + 4, status);
  os::send(a, to);
}

// Under g_mx: the default route through `gateway`; the status of the route-add.
uint32_t AddDefaultRoute(uint32_t gateway) {
  if (BadAddress(gateway)) return kRefused;
  // A default route on this interface is changed in place, so a new gateway replaces the old one.
  // Only the same gateway again gives kRouteExists.
  for (Route& r : g_state.routes)
    if (r.destination == 0 && r.index == kEthIndex) {
      if (r.gateway == gateway) return kRouteExists;
      r.gateway = gateway;
      return 0;
    }
  g_state.routes.push_back({0, gateway, kEthIndex});
  return 0;
}

// Under g_mx: the attach request; its status.
uint32_t Attach(const uint8_t* p, size_t n, os::Pid from) {
  if (n < kAttachSize || get32(p + 28) != 6) return kRefused;
  uint32_t mask = 0;
  bool autoConfig = false;
  // Options are 8-byte pairs of code and value from offset 60. The end mark needs only 4 bytes,
  // hence the two size checks: with n = 72, one pair fills 60 to 67 and the mark 68 to 71. A pair
  // cut short refuses the request.
  for (size_t o = 60; o + 4 <= n && get32(p + o) != 0xFFFFFFFFu; o += 8) {
    if (o + 8 > n) return kRefused;
    if (get32(p + o) == 0x601) mask = get32(p + o + 4);
    if (get32(p + o) == 0x607) autoConfig = true;
  }
  const uint32_t address = get32(p + 8);
  // Address 0 is allowed here, but a mask is required: without option 0x601 it stays 0 and is
  // refused. 0xFFFFFF00 passes, while 0xFF00FF00 leaves 0x00FF0000 in the test and fails. Nothing
  // is stored before this point, so a refused attach changes no state.
  if ((address != 0 && BadAddress(address)) || BadNetmask(mask)) return kRefused;
  g_state.attached = true;
  g_state.address = address;
  g_state.netmask = mask;
  g_state.name = Text(p + 12, 16);
  g_state.device = Text(p + 32, 24);
  g_state.unit = get32(p + 56);
  g_state.autoConfig = autoConfig;
  g_state.up = true;
  g_state.attacher = from;
  return 0;
}

// Sends the route table in answers of up to 64 entries (without g_mx: a send may hand the
// processor to the requester).
void RouteTable(void* req, const std::vector<Route>& routes) {
  const os::Pid to = os::sender(req);
  size_t i = 0;
  // An answer with fewer than 64 entries marks the end. 70 routes go out as 64 and 6; exactly 64
  // need a second, empty answer, and an empty table still gets one.
  for (;;) {
    auto* a = static_cast<uint8_t*>(os::alloc(kRouteTableSize, kRouteTableAns));
    std::memset(a + 4, 0, kRouteTableSize - 4);
    uint32_t count = 0;
    for (; i < routes.size() && count < kRouteEntries; ++i, ++count) {
      uint8_t* e = a + 12 + 20 * count;
      put32(e, routes[i].destination);
      put32(e + 4, routes[i].gateway);
      put32(e + 16, routes[i].index);
    }
    put32(a + 8, count);
    os::send(a, to);
    if (count < kRouteEntries) return;
  }
}

// A request as a server takes it: logged, and whether it is to be refused.
struct Taken {
  // The constructor returns with g_mx held, and the handler must unlock before it sends. Logging
  // comes first, so refused requests show in the log too.
  explicit Taken(void* sig)
      : no(os::signo(sig)), p(static_cast<uint8_t*>(sig)), n(os::sigsize(sig)), l(g_mx) {
    Log(no, p, n);
    refused = Refused(no);
  }
  uint32_t no;
  uint8_t* p;
  size_t n;
  std::unique_lock<os::HostMutex> l;
  bool refused = false;
};

void ServeInet(void* sig) {
  Taken t(sig);
  auto& [no, p, n, l, refused] = t;
  switch (no) {
    case kAttachReq: {
      uint32_t st = refused ? kRefused : Attach(p, n, os::sender(sig));
      l.unlock();
      Answer(sig, kAttachAns, 8, st);
      break;
    }
    case kStackConfigReq:
      l.unlock();
      Answer(sig, kStackConfigAns, 8, refused || n < kStackConfigSize ? kRefused : 0);
      break;
    case kIfDownReq:
    case kIfUpReq:
      // These two requests get no answer; a wrong name or a short signal is dropped silently.
      if (!refused && n >= kIfStateSize && g_state.attached && Text(p + 8, 16) == g_state.name) g_state.up = no == kIfUpReq;
      break;
    case kRouteAddReq: {
      uint32_t st = refused || n < kRouteAddSize ? kRefused : AddDefaultRoute(get32(p + 12));
      l.unlock();
      Answer(sig, kRouteAddAns, 8, st);
      break;
    }
    case kRouteTableReq:
      if (refused) {
        l.unlock();
        // 12 bytes rather than 8, so that the entry count at offset 8 is there and reads 0.
        Answer(sig, kRouteTableAns, 12, kRefused);
      } else {
        // The copy lets the answers go out without the lock, unaffected by later route changes.
        const std::vector<Route> routes = g_state.routes;
        l.unlock();
        RouteTable(sig, routes);
      }
      break;
    default:
      break;
  }
  if (l.owns_lock()) l.unlock();
  os::free_buf(sig);
}

void ServeDhcp(void* sig) {
  Taken t(sig);
  auto& [no, p, n, l, refused] = t;
  if (no == kDhcpOptionReq) {
    // The option list is taken and the request comes back.
    l.unlock();
    // The signal now belongs to its sender, so this path must return before free_buf.
    os::send(sig, os::sender(sig));
    return;
  }
  if (no == kDhcpStartReq) {
    uint32_t st = kRefused;
    if (!refused && n >= kDhcpStartSize) {
      // The options take 314 bytes, from offset 16 up to this length at 330. A 5-letter host name
      // needs a length of at least 7: code, size and the letters.
      const uint16_t len = get16(p + 330);
      // The host name is the option 12 at the start of the options.
      if (len <= 314 && p[16] == 12 && size_t(p[17]) + 2 <= len) {
        g_state.hostName = std::string(reinterpret_cast<const char*>(p + 18), p[17]);
        g_state.dhcp = true;
        g_state.dhcpClient = os::sender(sig);
        st = 0;
      }
    }
    l.unlock();
    Answer(sig, kDhcpStartAns, 8, st);
  }
  if (l.owns_lock()) l.unlock();
  os::free_buf(sig);
}

// The handler owns each signal it is given and must free it or send it on.
void Serve(void (*serve)(void*)) {
  const os::SigSel all[] = {0};
  for (;;) serve(os::receive(all));
}

// Callers hold g_mx, so the send is left to a scheduled callback. That runs later, so fill must
// capture by value, and the process is checked only then.
void Tell(uint32_t pid, uint32_t no, size_t size, const std::function<void(uint8_t*)>& fill) {
  if (!os::running()) return;
  os::schedule_in(0, [=] {
    if (pid == 0 || !os::process_alive(pid)) return;
    auto* s = static_cast<uint8_t*>(os::alloc(size, no));
    std::memset(s + 4, 0, size - 4);
    fill(s);
    os::send(s, pid);
  });
}

void PutName(uint8_t* p, const std::string& name) {
  // At most 15 characters are copied, which keeps the last byte zero.
  std::memset(p, 0, 16);
  std::memcpy(p, name.data(), std::min<size_t>(name.size(), 15));
}

// Interface-list entry: name, then a link-layer address {length, family 18, index, type}.
size_t PutLink(uint8_t* p, const std::string& name, uint16_t index, uint8_t type) {
  PutName(p, name);
  uint8_t* a = p + 16;
  std::memset(a, 0, 20);
  a[0] = 20;
  a[1] = 18;
  put16(a + 2, index);
  a[4] = type;
  return 36;
}

}  // namespace

void ose_inet() { Serve(&ServeInet); }
void ose_dhcp() { Serve(&ServeDhcp); }

void start_servers() {
  // A server that already exists is left as it is, so a repeated call starts nothing twice.
  if (os::find_process("ose_dhcp") == 0) os::start(os::create_process(os::ProcType::Prioritized, "ose_dhcp", &ose_dhcp, 2000, 11));
  if (os::find_process("ose_inet") == 0) os::start(os::create_process(os::ProcType::Prioritized, "ose_inet", &ose_inet, 1024, 10));
}

int ioctl(int s, uint32_t code, void* record) {
  // Checked before the log and the refusals: a bad descriptor leaves no entry and uses up no
  // refusal.
  if (s < 0 || ::fcntl(s, F_GETFD) < 0) {
    *os::errno_ptr() = kEBADF;
    return -1;
  }
  auto* r = static_cast<uint8_t*>(record);
  std::lock_guard<os::HostMutex> l(g_mx);
  // The list request's record is an IfList, not the kIfReqSize record of the others, so no bytes
  // of it are logged.
  const size_t logged = code == kGetIfList ? 0 : kIfReqSize;
  Log(code, r, logged);
  auto fail = [](int e) {
    *os::errno_ptr() = e;
    return -1;
  };
  if (Refused(code)) return fail(kEINVAL);
  if (code == kGetIfList) {
    auto* list = static_cast<IfList*>(record);
    // Room for two entries of 36 bytes: the loopback and, once attached, the interface.
    uint8_t entries[72];
    size_t used = PutLink(entries, "lo0", 1, 24);
    if (g_state.attached) used += PutLink(entries + used, g_state.name, kEthIndex, 6);
    // length is the buffer's room on entry and the bytes used on return, 36 or 72. A buffer too
    // small gets nothing.
    if (list->buffer == nullptr || list->length < int32_t(used)) return fail(kEINVAL);
    std::memcpy(list->buffer, entries, used);
    list->length = int32_t(used);
    return 0;
  }
  // From here on the record starts with the interface's name; lo0 is listed above but gives kENXIO
  // here, unless the interface was attached under that name.
  if (!g_state.attached || Text(r, 16) != g_state.name) return fail(kENXIO);
  switch (code) {
    case kGetIfAddr:
    case kGetIfNetmask:
      std::memset(r + 16, 0, 16);
      put16(r + 16, 2);
      put32(r + 20, code == kGetIfAddr ? g_state.address : g_state.netmask);
      return 0;
    case kSetIfAddr:
      // The address record has its family, 2, at offset 16 and the address at 20. Unlike in an
      // attach, address 0 is refused.
      if (get16(r + 16) != 2 || BadAddress(get32(r + 20))) return fail(kEINVAL);
      g_state.address = get32(r + 20);
      return 0;
    case kSetIfNetmask:
      if (get16(r + 16) != 2 || BadNetmask(get32(r + 20))) return fail(kEINVAL);
      g_state.netmask = get32(r + 20);
      return 0;
    case kGetIfFlags:
      put16(r + 16, g_state.up ? kIfUp : 0);
      return 0;
    case kSetIfFlags:
      g_state.up = (get16(r + 16) & kIfUp) != 0;
      return 0;
    default:
      return fail(kEINVAL);
  }
}

State state() {
  std::lock_guard<os::HostMutex> l(g_mx);
  return g_state;
}

std::vector<Request> requests() {
  std::lock_guard<os::HostMutex> l(g_mx);
  return g_requests;
}

void refuse(uint32_t number, int times) {
  std::lock_guard<os::HostMutex> l(g_mx);
  // Calls add up: refuse(n, 1) twice refuses two requests.
  g_refusals[number] += times;
}

void add_route(uint32_t destination, uint32_t gateway, uint32_t index) {
  std::lock_guard<os::HostMutex> l(g_mx);
  g_state.routes.push_back({destination, gateway, index});
}

void inject_link(bool up) {
  std::lock_guard<os::HostMutex> l(g_mx);
  // Copied by value, since the callback runs after this lock is gone.
  const std::string name = g_state.name;
  Tell(g_state.attacher, up ? kLinkUp : kLinkDown, 24, [name](uint8_t* s) { PutName(s + 8, name); });
}

void inject_dhcp(uint32_t status, uint32_t address, uint32_t netmask, uint32_t router) {
  std::lock_guard<os::HostMutex> l(g_mx);
  // Statuses that carry no lease (the client's progress and failures) leave the interface alone.
  static const uint32_t kNoLease[] = {1, 2, 5, 8, 9, 10, 12};
  // A status not listed above counts as a lease. The client is told in either case, even when the
  // address or mask is unfit and the interface keeps its own.
  const bool lease = std::find(std::begin(kNoLease), std::end(kNoLease), status) == std::end(kNoLease);
  if (lease && g_state.attached && !BadAddress(address) && !BadNetmask(netmask)) {
    g_state.address = address;
    g_state.netmask = netmask;
    // The result is ignored: an unfit or already known router does not undo the new address.
    if (router != 0) AddDefaultRoute(router);
  }
  Tell(g_state.dhcpClient, kDhcpResponse, kDhcpResponseSize, [=](uint8_t* s) {
    put32(s + 4, status);
    put32(s + 8, address);
    put32(s + 12, netmask);
    put32(s + 16, router);
  });
}

void reset() {
  std::lock_guard<os::HostMutex> l(g_mx);
  // Also forgets the attacher and the DHCP client, so later injections reach nobody until a
  // process registers again. The server processes keep running.
  g_state = State();
  g_requests.clear();
  g_refusals.clear();
}

}  // namespace inet::netif
