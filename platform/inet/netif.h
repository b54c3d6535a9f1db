// The IP stack's interface configuration, simulated: nothing here touches the host's interfaces,
// routes or DHCP. The stack's two servers, "ose_inet" and "ose_dhcp", are processes that take
// request signals and answer them as the stack does; the interface requests on a socket go
// through ioctl. Tests read what the firmware asked and inject the stack's indications.
//
// Request signals are raw signals: word 0 is the signal number (the kernel's), every other word
// is 32-bit big-endian at the offsets the stack defines (see the request numbers below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace inet::netif {

// ---- request and answer numbers ------------------------------------------------------------------
inline constexpr uint32_t kStackConfigReq = 32204, kStackConfigAns = 32205;
inline constexpr uint32_t kAttachReq = 32206, kAttachAns = 32207;
inline constexpr uint32_t kRouteTableReq = 32214, kRouteTableAns = 32215;
inline constexpr uint32_t kIfDownReq = 32216, kIfUpReq = 32218;
inline constexpr uint32_t kRouteAddReq = 32220, kRouteAddAns = 32221;
inline constexpr uint32_t kDhcpStartReq = 31704, kDhcpStartAns = 31705, kDhcpOptionReq = 31706;
// Indications to the process that attached the interface (link) or started DHCP (lease).
inline constexpr uint32_t kDhcpResponse = 31701, kLinkUp = 32217, kLinkDown = 32219;

// Sizes of the requests.
inline constexpr size_t kAttachSize = 104, kStackConfigSize = 44, kIfStateSize = 24, kRouteAddSize = 28,
                        kRouteTableSize = 1292, kDhcpOptionSize = 512, kDhcpStartSize = 348;
// The DHCP indication: status word at 4, leased address at 8, netmask at 12, router at 16.
inline constexpr size_t kDhcpResponseSize = 20;
// Route-table answers: status 4, count 8, then entries of 20 bytes from 12.
inline constexpr uint32_t kRouteEntries = 64;
// Status of a route-add that found the route there already (counts as success).
inline constexpr uint32_t kRouteExists = 0x700B;
// Status of a refused request.
inline constexpr uint32_t kRefused = 22;

// ---- interface requests on a socket --------------------------------------------------------------
inline constexpr uint32_t kGetIfAddr = 0xC020690D, kGetIfNetmask = 0xC0206919, kSetIfAddr = 0x8020690C,
                          kSetIfNetmask = 0x8020691A, kGetIfFlags = 0xC0206911, kSetIfFlags = 0x80206910,
                          kGetIfList = 0xC0086914;
// The interface-request record: name (16 bytes), then the flags (16-bit at 16) or an address
// (16-bit family 2 at 16, 32-bit address at 20); big-endian.
inline constexpr size_t kIfReqSize = 32;
inline constexpr uint16_t kIfUp = 1;
// The interface list: the caller's buffer and its size; the stack sets the size used.
struct IfList {
  int32_t length;
  uint8_t* buffer;
};
// The stack's request on a socket; 0 or -1 with the error number set.
int ioctl(int s, uint32_t code, void* record);

// ---- the stack's servers --------------------------------------------------------------------------
void ose_inet();
void ose_dhcp();
// Creates and starts both servers unless they run already (tests without the static processes).
void start_servers();

// ---- what tests see and do ------------------------------------------------------------------------
struct Route {
  uint32_t destination;
  uint32_t gateway;
  uint32_t index;
};
struct State {
  bool attached = false;
  std::string name;        // interface name ("le0")
  std::string device;      // link driver's device name
  uint32_t unit = 0;
  uint32_t address = 0;
  uint32_t netmask = 0;
  bool up = false;
  bool autoConfig = false;  // option 0x607 at attach
  bool dhcp = false;        // the DHCP client runs
  std::string hostName;     // sent with DHCP
  uint32_t attacher = 0;    // the process told of link changes
  uint32_t dhcpClient = 0;  // the process told of leases
  std::vector<Route> routes;
};
State state();
// Every request the servers and ioctl took, in order: number (or ioctl code) and the bytes.
struct Request {
  uint32_t number;
  std::vector<uint8_t> bytes;
};
std::vector<Request> requests();
// The servers refuse the next request with this number (status kRefused, or -1 for ioctl) as
// often as `times` says.
void refuse(uint32_t number, int times = 1);
// Extra routes in the route table (tests of the table read).
void add_route(uint32_t destination, uint32_t gateway, uint32_t index);
// Indications: the link, and a DHCP answer whose accepted statuses give the interface the lease.
void inject_link(bool up);
void inject_dhcp(uint32_t status, uint32_t address, uint32_t netmask, uint32_t router);
// Forgets the interface, the requests and the refusals.
void reset();

// Ethernet interface index the stack gives the one interface; the loopback is 1.
inline constexpr uint16_t kEthIndex = 2;

// Big-endian words in a buffer.
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace inet::netif
