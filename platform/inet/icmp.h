// ICMP echo for the firmware's raw ICMP sockets (inet::kRawIcmp).
//
// The firmware writes whole ICMP messages and reads whole IPv4 packets, as a raw socket gives
// them. The stand-in takes the host's unprivileged ICMP datagram socket where the host allows it
// (the kernel then owns the identifier; replies get it back and an IPv4 header in front), and
// otherwise a simulated responder behind a local socket pair. Tests choose the simulated one and
// tell it how each address behaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inet/inet.h"

namespace inet::icmp {

enum class Mode {
  kAuto,        // the host's ICMP datagram socket if it opens, else the responder
  kSimulated,   // always the responder
};
void set_mode(Mode m);

// How the simulated responder treats echo requests to one address.
enum class Reply {
  kAnswer,    // an echo reply at once
  kSilent,    // nothing
  kLate,      // an echo reply once `delayUs` of kernel time have passed
  kForeign,   // an echo reply carrying another identifier, as someone else's ping gets
};
struct Behaviour {
  Reply reply = Reply::kAnswer;
  uint64_t delayUs = 0;
  uint8_t optionWords = 0;   // IPv4 header options (32-bit words) in front of the reply
};
void respond(uint32_t ip, const Behaviour& b);
void respond(uint32_t ip, Reply r);
// All addresses answer at once again; the recorded requests are forgotten.
void reset_responder();

// What the responder was sent: the address and the ICMP bytes as the firmware wrote them.
struct Request {
  uint32_t ip;
  std::vector<uint8_t> bytes;
  uint64_t tb;   // kernel time base when it was sent
};
std::vector<Request> requests();   // the latest ones, oldest first
inline constexpr std::size_t kKeptRequests = 1000;

// Hands a whole packet (IPv4 header included) to every simulated socket, as if it had arrived.
void inject(const std::vector<uint8_t>& packet);

// An IPv4 packet around an ICMP message, from `src`, with `optionWords` option words.
std::vector<uint8_t> ipv4_packet(uint32_t src, const std::vector<uint8_t>& icmp, uint8_t optionWords = 0);
// The Internet checksum (the one's complement of the one's complement sum, in network order).
uint16_t checksum(const uint8_t* data, std::size_t n);

// ---- the socket calls inet:: hands over for its ICMP sockets --------------------------------------
// A socket for inet::socket(kRawIcmp); -1 with the host's errno on failure.
int open();
bool owns(int s);
// Host-style results: -1 with the host's errno on failure.
long send_to(int s, const void* buf, std::size_t len, uint32_t ip);
long receive(int s, void* buf, std::size_t len, int flags, Addr* from);
int bind(int s, uint32_t ip);
void closed(int s);

}  // namespace inet::icmp
