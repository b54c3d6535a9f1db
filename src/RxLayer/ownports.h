// The TCP ports the receiver listens on, and whether a LAN port would put one on another.
#pragma once

#include <array>
#include <cstdint>

// Measured data over TCP listens this far above the LAN port (the SCPI port).
inline constexpr uint16_t kDataPortOffset = 10;

struct OwnPort {
  const char* name;   // as the start-up check names it
  uint16_t port;      // the firmware's port, before the host's offset
};

// Every listener's port with the LAN port given: web pages, SCPI, measured data, binary protocol,
// replay.
std::array<OwnPort, 5> OwnPorts(uint16_t lanPort);

// The port of another listener that the SCPI or the measured-data port of lanPort falls on, as
// the firmware numbers it or as the host does (a port the host refused is moved); null when
// none does.
const OwnPort* LanPortClash(uint16_t lanPort);
