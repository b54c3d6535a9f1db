/*
 * Keeps the routes of this node in one vector and uses them to pick the interface a message leaves
 * by. Opening an interface runs a chain of requests to its driver: a status query whose reply
 * starts SendIfInit, whose reply in turn marks the interface initialised. Replies arrive through
 * callbacks in the owner's pending list, matched by invocation number, so this object must outlive
 * its open requests. Send and Forward share the lookup and the halted check, but work on different
 * kinds of buffer.
 */
#include "Korvo/OS/bsmsg.h"

#include <algorithm>

#define FAULT(code, sev, text) m_Owner.RegisterFault((code), (sev), (text), __LINE__, __FILE__)

// An address that already has a route counts as success, and the old entry stays even if e names
// another interface. To move an address, call DeleteRouting first.
bool CBsMessage::AddRouting(const RoutingEntry& e) {
  if (GetRoutingFromNA(e.na)) return true;
  if (!BS_TableTakes(m_Routes.size(), kBsRouteCapacity, e.na == kNaParent, GetRoutingFromNA(kNaParent) != nullptr))
    return false;
  m_Routes.push_back(e);
  return true;
}

void CBsMessage::DeleteRouting(uint32_t na) {
  std::erase_if(m_Routes, [na](const RoutingEntry& e) { return e.na == na; });
}

void CBsMessage::DeleteInterface(uint32_t iface) {
  std::erase_if(m_Routes, [iface](const RoutingEntry& e) { return e.iface == iface; });
}

// A route with linkOpen 0 belongs to no link session and is kept. Any other stays only while the
// interface still reports the same open as the one recorded.
void CBsMessage::DeleteClosedLinkRoutes() {
  std::erase_if(m_Routes, [](const RoutingEntry& e) { return e.linkOpen != 0 && KOS_OpenOf(e.iface) != e.linkOpen; });
}

// Status is stored in each route, so every route of the interface must be written;
// GetInterfaceStatus reads just the first match.
void CBsMessage::SetInterfaceStatus(uint32_t iface, uint32_t status) {
  for (auto& e : m_Routes)
    if (e.iface == iface) e.status = status;
}

uint32_t CBsMessage::GetInterfaceStatus(uint32_t iface) const {
  for (const auto& e : m_Routes)
    if (e.iface == iface) return e.status;
  return kRouteNone;
}

void CBsMessage::CloseAllInterfaces() {
  for (auto& e : m_Routes) e.status = kRouteClosed;
}

// The pointer refers into m_Routes, so it must not be kept across a call that adds or deletes
// routes.
const RoutingEntry* CBsMessage::GetRoutingFromNA(uint32_t na) const {
  for (const auto& e : m_Routes)
    if (e.na == na) return &e;
  return nullptr;
}

const RoutingEntry* CBsMessage::GetRoutingFromInterface(uint32_t iface) const {
  for (const auto& e : m_Routes)
    if (e.iface == iface && e.kind == 1) return &e;
  return nullptr;
}

std::vector<RoutingEntry> CBsMessage::GetRoutingTableFromInterface(uint32_t iface) const {
  std::vector<RoutingEntry> out;
  for (const auto& e : m_Routes)
    if (e.iface == iface) out.push_back(e);
  return out;
}

void CBsMessage::OpenInterface(uint32_t iface) {
  Hdr h;
  uint32_t inv = m_Owner.NextInvocation();
  BS_PrepareHeader(h, kCptComMan, kNaLocal, iface, 0, kSvcGet, inv);
  h.w[kHdGroup] = kCdrStatistics;
  // The callback is registered before the query is sent, so that a reply finds it waiting. Byte 8
  // of the data is the third word of the driver's statistics reply, its state; a shorter reply
  // counts as not connected.
  m_Owner.Pending().Add(1'000'000, inv, [this, iface](bool expired, const Hdr*, const uint8_t* d, uint32_t len) {
    if (expired)
      FAULT(kBsIfNotReady, 2, "IF timeout, connect expected");
    else if (len >= 12 && KOS_Get32(d + 8) == kCdrConnected) {
      SetInterfaceStatus(iface, kRouteConnected);
      SendIfInit(iface);
    } else {
      FAULT(kBsIfNotReady, 2, "IF not connected");
    }
  });
  if (m_Owner.SendToComponent(h, nullptr, 0) != 0) FAULT(kBsIfNotReady, 2, "IF status query");
}

void CBsMessage::SendIfInit(uint32_t iface) {
  Hdr h;
  uint32_t inv = m_Owner.NextInvocation();
  BS_PrepareHeader(h, kCptComMan, kNaLocal, iface, kCdrSetNa, kSvcAction, inv);
  h.w[kHdGroup] = kCdrNotConnected;
  uint8_t d[4];
  KOS_Put32(d, m_Owner.DeviceNa());
  m_Owner.Pending().Add(1'000'000, inv, [this, iface](bool expired, const Hdr* r, const uint8_t*, uint32_t) {
    // The expired test must come first, as r is read only for a real reply. A confirmation carries
    // its error code in the group word, 0 meaning success.
    if (!expired && r->w[kHdGroup] == 0)
      SetInterfaceStatus(iface, kRouteInit);
    else
      FAULT(kBsIfNotReady, 2, "IF Init");
  });
  if (m_Owner.SendToComponent(h, d, 4) != 0) FAULT(kBsIfNotReady, 2, "IF Init");
}

void CBsMessage::CloseInterface(uint32_t iface) {
  // Marked closed at once, without waiting for the driver: the pending entry has no callback, and
  // the routes themselves stay in the table.
  SetInterfaceStatus(iface, kRouteClosed);
  Hdr h;
  uint32_t inv = m_Owner.NextInvocation();
  BS_PrepareHeader(h, kCptComMan, kNaLocal, iface, kCdrClose, kSvcAction, inv);
  h.w[kHdGroup] = kCdrNotConnected;
  m_Owner.Pending().Add(2'000'000, inv, nullptr);
  m_Owner.SendToComponent(h, nullptr, 0);
}

// An address without a route goes to the primary interface, so the result can be kCptUnset while
// no primary is defined.
uint32_t CBsMessage::ChooseInterface(uint32_t na) const {
  const RoutingEntry* e = GetRoutingFromNA(na);
  return e ? e->iface : m_Owner.PrimaryIf();
}

// A route names its interface as a client gave it. Only a transport driver carries a message on to
// another node; any other component would take it as its own and answer whoever it names as its
// sender, which the route may lead back to it: such an interface is refused as one that is missing.
void CBsMessage::Send(const Hdr& h, typKOS_MSG_MEM_REF& ref) {
  uint32_t iface = ChooseInterface(h.w[kHdDstNa]);
  // A halted interface drops the message without a fault, unlike Forward, which reports one. An
  // interface with no route gives kRouteNone and passes this test.
  if (GetInterfaceStatus(iface) == kRouteHalted) {
    exKOS_ReleaseMessageMemory(&ref);
    return;
  }
  // After a successful send the buffer is no longer ours; on any error it is still held here and
  // must be released.
  uint32_t r = KOS_IsInterface(iface) ? exKOS_SendMessageIntern(&ref, &h, iface, 0, 1) : kKosNoComponent;
  if (r != 0) {
    exKOS_ReleaseMessageMemory(&ref);
    FAULT(r, 2, "Send to IF");
  }
}

// A report that cannot be forwarded (its client has gone) is logged as a fault of that report (the
// message layer knows this process handles one), which reports nothing again.
void CBsMessage::Forward(typKOS_MSG_DESCRIPTOR& d, uint32_t na) {
  uint32_t r;
  if (na == m_Owner.DeviceNa()) {
    r = exKOS_ForwardMessage(&d.buffer, d.cpt, 0);
    if (r != 0) FAULT(r, 2, "Forward internal");
  } else {
    uint32_t iface = ChooseInterface(na);
    if (GetInterfaceStatus(iface) == kRouteHalted) {
      r = kBsIfNotReady;
      FAULT(r, 1, "IF halted");
    } else if (iface == kCptUnset) {
      r = kBsIfNotReady;
      FAULT(r, 3, "Primary IF undef");
    } else {
      r = KOS_IsInterface(iface) ? exKOS_ForwardMessage(&d.buffer, iface, 0) : kKosNoComponent;
      if (r != 0) FAULT(r, 2, "Forward to IF");
    }
  }
  // Each failing branch leaves its code in r, so this one discard serves them all. It is skipped
  // when the descriptor holds no buffer any more.
  if (r != 0 && d.buffer && exKOS_DiscardMessage(&d) != 0) FAULT(r, 3, "Discard Msg");
}
