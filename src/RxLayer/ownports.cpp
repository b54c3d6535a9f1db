// The receiver's own listening ports.
#include "RxLayer/ownports.h"

#include "Korvo/OS/cst.h"
#include "Replay/sourcecontrol.h"
#include "WebServer/websi.h"
#include "inet/inet.h"

namespace {

// The listeners whose ports do not move with the LAN port.
constexpr OwnPort kFixedPorts[] = {
    {"HTTP", Websi::kPort}, {"binary-protocol", kCstPort}, {"replay", CSourceControlLan::kPort}};

// The host port a firmware port is bound at, or, not bound yet, the one it will take.
uint32_t HostPortOf(uint16_t port) {
  const uint16_t bound = inet::host_port(port);
  return bound != 0 ? bound : uint32_t(port) + uint32_t(inet::config().portOffset);
}

}  // namespace

std::array<OwnPort, 5> OwnPorts(uint16_t lanPort) {
  return {{kFixedPorts[0],
           {"SCPI", lanPort},
           {"measured-data", uint16_t(lanPort + kDataPortOffset)},
           kFixedPorts[1],
           kFixedPorts[2]}};
}

const OwnPort* LanPortClash(uint16_t lanPort) {
  for (const OwnPort& fixed : kFixedPorts)
    for (const uint16_t mine : {lanPort, uint16_t(lanPort + kDataPortOffset)})
      if (mine == fixed.port || HostPortOf(mine) == HostPortOf(fixed.port)) return &fixed;
  return nullptr;
}
