// The interface set-up as requests to the IP stack's servers ("ose_inet", "ose_dhcp") and
// interface requests on a socket. Requests are built byte by byte, big-endian.
#include "Startup/startinet.h"

#include <cstring>

#include "inet/inet.h"
#include "inet/netif.h"
#include "kernel/os.h"

using namespace inet::netif;

namespace {

// Longest a request waits for its answer; the stack answers at once, this only ends a wait on a
// stack that is gone.
constexpr uint32_t kAnswerMs = 5000;

void Refused(const char* what, uint32_t code, uint32_t status) {
  os::log("INET: %s refused (status %u), error 0x%06X; the setting is not taken", what, unsigned(status), unsigned(code));
}

// The first four bytes stay as allocated because they hold the signal number; the rest starts as
// zero. size must be at least 4, or the subtraction wraps.
uint8_t* NewRequest(size_t size, uint32_t number) {
  auto* p = static_cast<uint8_t*>(os::alloc(size, number));
  std::memset(p + 4, 0, size - 4);
  return p;
}

// The field keeps a final NUL: with size 16 at most 15 characters are copied. A null text leaves
// it all zero.
void PutText(uint8_t* field, const char* s, size_t size) {
  std::memset(field, 0, size);
  if (s != nullptr) std::memcpy(field, s, strnlen(s, size - 1));
}

// Sends the request to a server; false when there is none.
bool SendTo(const char* server, uint8_t* req) {
  const os::Pid pid = os::find_process(server);
  // The request is given up on both paths, freed here or owned by the receiver, so a caller must
  // not touch it after this call.
  if (pid == 0) {
    os::free_buf(req);
    return false;
  }
  os::send(req, pid);
  return true;
}

// The answer numbered `number`, or null when none came.
uint8_t* AwaitAnswer(uint32_t number) {
  // The list starts with its count, here one number, so other signals stay queued.
  const os::SigSel sel[] = {1, number};
  return static_cast<uint8_t*>(os::receive_w_tmo(kAnswerMs, sel));
}

// Sends the request and returns the answer's status word (kRefused without an answer).
uint32_t Exchange(const char* server, uint8_t* req, uint32_t answer) {
  if (!SendTo(server, req)) return kRefused;
  uint8_t* a = AwaitAnswer(answer);
  if (a == nullptr) return kRefused;
  // An answer too short to hold the status word at offset 4 counts as refused instead of being
  // read past its end.
  const uint32_t st = os::sigsize(a) >= 8 ? get32(a + 4) : kRefused;
  os::free_buf(a);
  return st;
}

// No answer is awaited, and a missing server goes unreported.
void SendIfState(const char* ifName, uint32_t number) {
  uint8_t* req = NewRequest(kIfStateSize, number);
  PutText(req + 8, ifName, 16);
  SendTo("ose_inet", req);
}

// The interface-request record with the name and, for an address, family 2 and the address.
void IfReq(uint8_t* rec, const char* ifName) {
  std::memset(rec, 0, kIfReqSize);
  PutText(rec, ifName, 16);
}
void IfReqAddr(uint8_t* rec, const char* ifName, uint32_t address) {
  IfReq(rec, ifName);
  put16(rec + 16, 2);
  put32(rec + 20, address);
}

// Sets an interface address or netmask through a socket of the given type; 1 on success.
int SetIfValue(inet::Type type, uint32_t code, const char* ifName, uint32_t value, bool cycleLink) {
  const int s = inet::socket(type);
  if (s < 0) return 0;
  uint8_t rec[kIfReqSize];
  // The address changes while the interface is down, which brings it up again afterwards.
  if (cycleLink) {
    IfReq(rec, ifName);
    if (ioctl(s, kGetIfFlags, rec) == 0 && (get16(rec + 16) & kIfUp)) {
      put16(rec + 16, uint16_t(get16(rec + 16) & ~kIfUp));
      ioctl(s, kSetIfFlags, rec);
    }
  }
  // The record is built anew because the flags used offset 16, where the address family goes.
  IfReqAddr(rec, ifName, value);
  const int set = ioctl(s, code, rec);
  // This also runs when the new value was refused, so the interface is not left down. The flags
  // are read afresh, and an interface that was down from the start comes up here too.
  if (cycleLink) {
    IfReq(rec, ifName);
    if (ioctl(s, kGetIfFlags, rec) == 0 && !(get16(rec + 16) & kIfUp)) {
      put16(rec + 16, uint16_t(get16(rec + 16) | kIfUp));
      ioctl(s, kSetIfFlags, rec);
    }
  }
  const int closed = inet::close(s);
  // Only the value itself and the close decide the result; failed flag requests do not count.
  return set == 0 && closed == 0 ? 1 : 0;
}

int GetIfValue(int s, uint32_t code, char* ifName, unsigned long* out) {
  uint8_t rec[kIfReqSize];
  IfReq(rec, ifName);
  if (ioctl(s, code, rec) != 0) return 0;
  *out = get32(rec + 20);
  return 1;
}

// The first Ethernet interface of the list: its index, or -1.
int EthernetIndex() {
  const int s = inet::socket(inet::kStream);
  if (s < 0) return -1;
  uint8_t buf[256];
  IfList list{int32_t(sizeof buf), buf};
  int index = -1;
  if (ioctl(s, kGetIfList, &list) != 0) {
    Refused("interface list", INET_ERR_IF_LIST, uint32_t(inet::error()));
  } else {
    // The length is capped to the buffer. A negative one turns into a huge size_t and is capped as
    // well.
    const size_t used = size_t(list.length) <= sizeof buf ? size_t(list.length) : sizeof buf;
    // An entry is a 16-byte name followed by a record whose first byte is its own length, so a
    // length of 20 moves on by 36. The 5 keeps the bytes up to a[4] inside the used part.
    for (size_t o = 0; o + 16 + 5 <= used;) {
      const uint8_t* a = buf + o + 16;
      if (a[1] == 18 && a[4] == 6) {
        index = get16(a + 2);
        break;
      }
      if (a[0] == 0) break;
      o += 16 + a[0];
    }
  }
  inet::close(s);
  return index;
}

}  // namespace

int attachEth(unsigned long address, unsigned long netmask, char const* ifName, char const* device,
              unsigned long unit, bool autoConfig) {
  uint8_t* req = NewRequest(kAttachSize, kAttachReq);
  put32(req + 8, uint32_t(address));
  PutText(req + 12, ifName, 16);
  put32(req + 28, 6);
  PutText(req + 32, device, 24);
  put32(req + 56, uint32_t(unit));
  // Options are pairs of code and value, 8 bytes each, closed by 0xFFFFFFFF. With autoConfig three
  // pairs put the end mark at 84, without it two put it at 76.
  size_t o = 60;
  put32(req + o, 0x601), put32(req + o + 4, uint32_t(netmask)), o += 8;
  if (autoConfig) put32(req + o, 0x607), put32(req + o + 4, 10), o += 8;
  put32(req + o, 0x605), put32(req + o + 4, 16), o += 8;
  put32(req + o, 0xFFFFFFFFu);
  uint32_t st = Exchange("ose_inet", req, kAttachAns);
  if (st != 0) {
    Refused("interface attach", INET_ERR_ATTACH, st);
    return 0;
  }
  // Exchange has given the first request away, so a new one is needed. A refusal from here on
  // returns 0 without undoing the attach.
  req = NewRequest(kStackConfigSize, kStackConfigReq);
  static const uint32_t kOptions[] = {0x511, 8, 0x513, 8, 0x503, 16, 0xFFFFFFFFu};
  for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) put32(req + 8 + 4 * i, kOptions[i]);
  st = Exchange("ose_inet", req, kStackConfigAns);
  if (st != 0) {
    Refused("stack configuration", INET_ERR_CONFIG, st);
    return 0;
  }
  // Down until the link-up indication.
  SendIfState(ifName, kIfDownReq);
  return 1;
}

int configureDHCP(char const* ifName, unsigned long requested, char const* hostName) {
  uint8_t* req = NewRequest(kDhcpOptionSize, kDhcpOptionReq);
  static const uint8_t kWanted[] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 255};
  std::memcpy(req + 8, kWanted, sizeof kWanted);
  // The answer carries the request's own number. On either failure there is nothing to free:
  // SendTo has disposed of the request, or the wait returned null.
  if (!SendTo("ose_dhcp", req) || (req = AwaitAnswer(kDhcpOptionReq)) == nullptr) {
    Refused("DHCP options", INET_ERR_NO_STACK, kRefused);
    return 0;
  }
  os::free_buf(req);
  // The options must leave room for the length word: 2L + 10 <= 314.
  const size_t len = hostName != nullptr ? strnlen(hostName, 152) : 0;
  req = NewRequest(kDhcpStartSize, kDhcpStartReq);
  put32(req + 12, uint32_t(requested));
  // The options fill offsets 16 to 329, which are 314 bytes; a host name of 152 characters uses
  // them up exactly.
  uint8_t* o = req + 16;
  *o++ = 12, *o++ = uint8_t(len), std::memcpy(o, hostName, len), o += len;
  *o++ = 61, *o++ = uint8_t(len + 1), *o++ = 0, std::memcpy(o, hostName, len), o += len;
  *o++ = 55, *o++ = 2, *o++ = 1, *o++ = 3;
  *o++ = 255;
  // The 10 is two bytes ahead of the first name, three ahead of the second, four for option 55 and
  // the end mark. A name of 2 characters gives 14.
  put16(req + 330, uint16_t(2 * len + 10));
  PutText(req + 332, ifName, 16);
  const uint32_t st = Exchange("ose_dhcp", req, kDhcpStartAns);
  if (st != 0) {
    Refused("DHCP start", INET_ERR_DHCP, st);
    return 0;
  }
  return 1;
}

int ChangeIPAddress(char const* ifName, unsigned long address) {
  return SetIfValue(inet::kDgram, kSetIfAddr, ifName, uint32_t(address), true);
}

// Unlike the address, the netmask is set without taking the interface down.
int ChangeSubnetmask(char const* ifName, unsigned long netmask) {
  return SetIfValue(inet::kStream, kSetIfNetmask, ifName, uint32_t(netmask), false);
}

int ChangeDefaultGateway(char const* ifName, unsigned long gateway) {
  uint8_t* req = NewRequest(kRouteAddSize, kRouteAddReq);
  put32(req + 8, 0);
  put32(req + 12, uint32_t(gateway));
  put32(req + 16, 0xFFFFFFFFu);
  put32(req + 24, 0xFFFFFFFFu);
  const uint32_t st = Exchange("ose_inet", req, kRouteAddAns);
  // A route that exists already counts as success, so the call can be repeated at each link-up.
  if (st != 0 && st != kRouteExists) {
    Refused("default route", INET_ERR_ROUTE_ADD, st);
    return 0;
  }
  return 1;
}

int ChangeMTUSize(char const*, unsigned long) { return 0; }

// The values are written as they arrive, so after a return of 0 some may be set already. A gateway
// of 0 with a return of 1 means that no default route was found for the interface.
int GetLANIPAddress(char* ifName, unsigned long* address, unsigned long* netmask, unsigned long* gateway) {
  int s = inet::socket(inet::kDgram);
  if (s < 0) return 0;
  if (!GetIfValue(s, kGetIfAddr, ifName, address) || !GetIfValue(s, kGetIfNetmask, ifName, netmask)) {
    inet::close(s);
    return 0;
  }
  inet::close(s);
  *gateway = 0;
  // Route entries name their interface by index, so the index is needed to pick the right default
  // route.
  const int index = EthernetIndex();
  if (index < 0) return 0;
  uint8_t* req = NewRequest(kRouteTableSize, kRouteTableReq);
  if (!SendTo("ose_inet", req)) return 0;
  // One request can bring several answers. A full one, with kRouteEntries entries, means that
  // another follows; a shorter one ends the table.
  for (;;) {
    uint8_t* a = AwaitAnswer(kRouteTableAns);
    if (a == nullptr) return 0;
    const size_t size = os::sigsize(a);
    const uint32_t st = size >= 12 ? get32(a + 4) : kRefused;
    if (st != 0) {
      os::free_buf(a);
      Refused("route table", INET_ERR_ROUTE_TABLE, st);
      return 0;
    }
    const uint32_t count = get32(a + 8);
    // The reported count is not enough as a bound, so the signal size limits the loop too: 52
    // bytes hold the 12-byte head and two entries of 20.
    for (uint32_t i = 0; i < count && i < kRouteEntries && 12 + 20 * (i + 1) <= size; ++i) {
      const uint8_t* e = a + 12 + 20 * i;
      // Destination 0 is the default route; if several match, the last one stays.
      if (get32(e) == 0 && get32(e + 16) == uint32_t(index)) *gateway = get32(e + 4);
    }
    os::free_buf(a);
    if (count < kRouteEntries) return 1;
  }
}

void HandleEthernetInterfaceUp(char const* ifName, unsigned long gateway) {
  // The route comes first and its result is ignored, so the interface goes up even if the route is
  // refused. The wait for the answer can delay this by up to kAnswerMs.
  ChangeDefaultGateway(ifName, gateway);
  SendIfState(ifName, kIfUpReq);
}

void HandleEthernetInterfaceDown(char const* ifName) { SendIfState(ifName, kIfDownReq); }
