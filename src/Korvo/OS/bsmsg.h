// The communication manager's interface and routing table: which node is reached through which
// interface (a transport driver component), the exchange that opens and closes an interface, and
// the forwarding of messages toward other nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "Korvo/BasicServices/bs.h"

struct RoutingEntry {
  uint32_t na;
  uint32_t iface;
  uint32_t kind;     // 0 primary (default route), 1 secondary, 2 route, 3 crosslink
  uint32_t status;   // 0 closed, 1 connected, 2 initialised, 3 halted
  bool fromOutside = false;   // made at the request of another node (it goes with the link session)
  uint32_t linkOpen = 0;      // learned through a link: the open of it (KOS_OpenOf) it goes with
};

inline constexpr uint32_t kRouteClosed = 0, kRouteConnected = 1, kRouteInit = 2, kRouteHalted = 3,
                          kRouteNone = 4;

class CBsMessage {
 public:
  explicit CBsMessage(CBsService& owner) : m_Owner(owner) {}

  // Leaves the table unchanged when the address has a route. False when the table is full (the
  // route to the parent always finds its place).
  bool AddRouting(const RoutingEntry& e);
  void DeleteRouting(uint32_t na);
  void DeleteInterface(uint32_t iface);
  // Routes learned through a link that has been closed since.
  void DeleteClosedLinkRoutes();
  void SetInterfaceStatus(uint32_t iface, uint32_t status);
  uint32_t GetInterfaceStatus(uint32_t iface) const;
  void CloseAllInterfaces();
  const RoutingEntry* GetRoutingFromNA(uint32_t na) const;
  const RoutingEntry* GetRoutingFromInterface(uint32_t iface) const;   // its kind-1 entry
  std::vector<RoutingEntry> GetRoutingTableFromInterface(uint32_t iface) const;
  const std::vector<RoutingEntry>& GetRoutingAll() const { return m_Routes; }

  void OpenInterface(uint32_t iface);
  void CloseInterface(uint32_t iface);
  // A message built here, toward its header's network address; owns the buffer afterwards.
  void Send(const Hdr& h, typKOS_MSG_MEM_REF& ref);
  // A received message for another node; owns the buffer afterwards.
  void Forward(typKOS_MSG_DESCRIPTOR& d, uint32_t na);
  // The interface that reaches a network address.
  uint32_t ChooseInterface(uint32_t na) const;

 private:
  void SendIfInit(uint32_t iface);

  CBsService& m_Owner;
  std::vector<RoutingEntry> m_Routes;
};

// Driver commands the table sends.
inline constexpr uint32_t kCdrNotConnected = 0x02040000, kCdrStatistics = 0x02040002, kCdrSetNa = 0x02040001,
                          kCdrClose = 0x02040002, kCdrConnected = 0x02040002;
