/*
 * Keeps a node's routes and runs the exchanges that open and close its interfaces toward a parent,
 * child nodes and crosslinks. Decode checks a command's service and length, then passes it to a
 * method that works on the routing table in m_Msg and answers by Reply, or by ReplyOverInterface
 * when the answer must leave on a given interface. Steps that have to wait are queued in m_PQ and
 * continue when a reply or a time-out comes, so a handler often returns before its exchange is
 * finished. Opening the primary interface comes before the address query, and the address obtained
 * there is then indicated to the parent. SessionEnd drops the waiting steps and returns the node
 * to the unassigned address.
 */
#include <cstring>

#include "Korvo/BasicServices/managers.h"

namespace {
constexpr uint32_t kObjStartup = 0x02020000, kObjRouteInd = 0x02020001, kObjHalt = 0x02020002,
                   kObjResume = 0x02020003, kObjOpen = 0x02020004, kObjClose = 0x02020005,
                   kObjDeleteRoutes = 0x02020006, kObjRoutingTable = 0x02020007, kObjEcho = 0x02020008;
// In microseconds, 20 s: both the time-out of one address query and the pause before a failed one
// is repeated.
constexpr uint32_t kAddressQueryUs = 20'000'000;
}  // namespace

CComMan::CComMan() : CBsService(kCptComMan, "VLT#BAS DECOMMAN#20020725") {}

namespace {
// What a transport driver delivers never names this node as its sender.
bool FromOutside(const Hdr& req) { return req.w[kHdSrcNa] != kNaLocal; }
}  // namespace

// The address counts as well as the component: a message for the manager of another node fails
// this test and goes to Forward, which routes it by d.na. kNaUnassigned is accepted because a node
// is spoken to that way before it has an address.
bool CComMan::Takes(const typKOS_MSG_DESCRIPTOR& d) const {
  return d.cpt == kCptComMan && (d.na == kNaLocal || d.na == kNaParent || d.na == kNaUnassigned || d.na == m_nDeviceNa);
}

void CComMan::Forward(typKOS_MSG_DESCRIPTOR& d) { m_Msg.Forward(d, d.na); }

void CComMan::Cycle() {
  m_Msg.DeleteClosedLinkRoutes();
  // Runs the expired callbacks, and with them everything queued by After. kBsNothing is no fault
  // here.
  uint32_t r = m_PQ.Check();
  if (r != 0 && r != kBsNothing) BS_FAULT(r, 1, "Pending query");
}

// The link session ended: its interface's routes, the primary interface, the assigned address
// and every exchange still waiting go; the next parent opens a clean node. So do routes and a
// primary interface that a client made to lead to a component that is no transport driver, and
// every route that another node asked for or a link's frame indicated, whatever interface it
// leads to.
void CComMan::SessionEnd() {
  m_Msg.DeleteInterface(kCptLan);
  // Walks a copy, because the deletions in the loop change the table that GetRoutingAll refers to.
  for (const RoutingEntry& e : std::vector<RoutingEntry>(m_Msg.GetRoutingAll())) {
    if (!KOS_IsInterface(e.iface))
      m_Msg.DeleteInterface(e.iface);
    else if (e.fromOutside || e.linkOpen != 0)
      m_Msg.DeleteRouting(e.na);
  }
  if (m_nPrimaryIf == kCptLan || !KOS_IsInterface(m_nPrimaryIf)) m_nPrimaryIf = kCptInterface;
  m_nDeviceNa = kNaUnassigned;
  m_PQ.Clear();
}

// A reply within the node takes the ordinary way of the base class; one for another node is
// handed, with its buffer, to the message layer, which finds the interface from the header.
uint32_t CComMan::SendReply(typKOS_MSG_MEM_REF& ref, const Hdr& h) {
  if (h.w[kHdDstNa] == kNaLocal) return CBsService::SendReply(ref, h);
  m_Msg.Send(h, ref);
  return 0;
}

// A timer made from a pending query: the id is fresh and no request is sent with it, so the entry
// runs out and fn is called from Check. The resolution is therefore that of the service loop, and
// a session end discards fn without calling it.
void CComMan::After(uint32_t us, std::function<void()> fn) {
  m_PQ.Add(us, NextInvocation(), [fn](bool, const Hdr*, const uint8_t*, uint32_t) { fn(); });
}

// The caller supplies the source address, since a node without an assigned one must send as
// kNaUnassigned, and the invocation id, so that it can register a query for the reply. A result
// other than 0 means that nothing was sent.
uint32_t CComMan::ToInterface(uint32_t iface, uint32_t dstNa, uint32_t object, uint32_t service, uint32_t srcNa,
                              const uint8_t* data, uint32_t len, uint32_t invocation) {
  Hdr h;
  BS_PrepareHeader(h, kCptComMan, dstNa, kCptComMan, object, service, invocation);
  h.w[kHdSrcNa] = srcNa;
  return OverInterface(h, data, len, iface);
}

// As the message layer does (CBsMessage::Send): only a transport driver carries a message on.
uint32_t CComMan::OverInterface(const Hdr& h, const uint8_t* data, uint32_t len, uint32_t iface) {
  return KOS_IsInterface(iface) ? SendToInterface(h, data, len, iface) : kKosNoComponent;
}

void CComMan::ReplyOverInterface(const Hdr& req, uint32_t iface, uint32_t dstCpt, uint32_t error,
                                 const uint8_t* data, uint32_t len) {
  Hdr h{};
  voidBSOE_SwapMessageHeaders(req, h);
  h.w[kHdDstCpt] = dstCpt;
  h.w[kHdGroup] = error;
  if (OverInterface(h, data, len, iface) != 0) BS_FAULT(kBsIfNotReady, 2, "Reply to IF");
}

void CComMan::Decode(const Hdr& req, const uint8_t* data, uint32_t len) {
  m_Msg.DeleteClosedLinkRoutes();   // a link closed since the last cycle
  auto need = [&](uint32_t s) { return NeedService(req, s); };
  switch (req.w[kHdObject]) {
    case kObjStartup:
      if (need(kSvcGet)) StartupAnswer(req);
      break;
    case kObjRouteInd:
      if (need(kSvcNotify) && !Short(req, len, 4, false)) RouteIndication(req, data, len);
      break;
    case kObjHalt:
      if (need(kSvcSet) && !Short(req, len, 4, true)) HaltResume(req, KOS_Get32(data), kRouteHalted);
      break;
    case kObjResume:
      if (need(kSvcSet) && !Short(req, len, 4, true)) HaltResume(req, KOS_Get32(data), kRouteInit);
      break;
    case kObjOpen:
      if (need(kSvcAction) && !Short(req, len, 8, true)) Open(req, data);
      break;
    case kObjClose:
      if (need(kSvcAction) && !Short(req, len, 4, true)) Close(req, KOS_Get32(data));
      break;
    case kObjDeleteRoutes:
      if (need(kSvcNotify) && !Short(req, len, 4, false)) {
        // The test below divides the length instead of multiplying n: 12 bytes hold (12 - 4) / 4 =
        // 2 addresses, whereas 4 * n would wrap to 0 for n = 0x40000000 and let it pass.
        uint32_t n = KOS_Get32(data);
        // n is checked against what arrived before any address is read
        if (!Short(req, (len - 4) / 4, n, false)) DeleteRoutes(data, n);
      }
      break;
    case kObjRoutingTable:
      if (need(kSvcGet)) RoutingTable(req);
      break;
    case kObjEcho:
      if (need(kSvcGet) && !Short(req, len, 8, true)) {
        uint8_t out[16];
        PutStamp(out);
        std::memcpy(out + 8, data, 8);
        Reply(req, 0, out, 16);
      }
      break;
    default:
      InvalidCommand();
  }
}

// Halt and resume differ only in the status written. While the primary interface is halted,
// PollPrimary keeps its answer back.
void CComMan::HaltResume(const Hdr& req, uint32_t iface, uint32_t status) {
  if (m_Msg.GetInterfaceStatus(iface) == kRouteNone) {
    Reply(req, kBsIfUnknown);
    return;
  }
  m_Msg.SetInterfaceStatus(iface, status);
  Reply(req, 0);
}

void CComMan::RoutingTable(const Hdr& req) {
  const auto& all = m_Msg.GetRoutingAll();
  if (all.empty()) {
    BS_FAULT(kBsNothing, 1, "RoutingTable empty");
    return;
  }
  // A count and four words for each route: three routes give 4 + 3 * 16 = 52 bytes. The limit
  // kBsRouteCapacity keeps the whole table within one message.
  std::vector<uint8_t> out;
  Put32(out, uint32_t(all.size()));
  for (const auto& e : all) {
    Put32(out, e.na);
    Put32(out, e.iface);
    Put32(out, e.kind);
    Put32(out, e.status);
  }
  Reply(req, 0, out.data(), uint32_t(out.size()));
}

// The other end of QueryAddress: the asking node has no address yet, so it is identified by the
// interface its query came in on, and is told the address of the route found for that interface.
void CComMan::StartupAnswer(const Hdr& req) {
  uint32_t iface = req.w[kHdSrcCpt];
  const RoutingEntry* e = m_Msg.GetRoutingFromInterface(iface);
  if (!e) {
    ReplyOverInterface(req, iface, kCptComMan, kBsIfUnknown);
    return;
  }
  uint8_t d[4];
  KOS_Put32(d, e->na);
  ReplyOverInterface(req, iface, kCptComMan, 0, d, 4);
}

void CComMan::RouteIndication(const Hdr& req, const uint8_t* data, uint32_t len) {
  uint32_t na = KOS_Get32(data);
  // A route that the table cannot hold is not passed on either: nothing here leads below.
  // One that a link's frame indicated goes when the link closes.
  const uint32_t linkOpen = FromOutside(req) ? 0 : KOS_OpenOf(req.w[kHdSrcCpt]);
  if (!m_Msg.AddRouting({na, req.w[kHdSrcCpt], 2, kRouteInit, FromOutside(req), linkOpen})) {
    BS_FAULT(kKosTableFull, 1, "Routing table full");
    return;
  }
  // Up toward the parent, over a transport driver only: a primary interface that a client opened
  // as component 0 (which hands it to its destination, this manager), as this manager or as the
  // echo task would hand it back, and the two would pass it to each other for ever.
  Hdr h = req;
  h.w[kHdSrcCpt] = kCptComMan;
  if (OverInterface(h, data, len, m_nPrimaryIf) != 0) BS_FAULT(kBsIfNotReady, 2, "Route indication");
}

// The header's group word selects the kind of opening. Group 2 only enters a route of kind 2 and
// opens no interface; it is refused once a route to the parent exists.
void CComMan::Open(const Hdr& req, const uint8_t* data) {
  uint32_t iface = KOS_Get32(data), na = KOS_Get32(data + 4);
  switch (req.w[kHdGroup]) {
    case 0:
      return OpenPrimary(req);
    case 1:
      return OpenSecondary(req, iface, na);
    case 2:
      if (m_Msg.GetRoutingFromNA(kNaParent)) {
        Reply(req, kBsRouteExists);
        return;
      }
      Reply(req, m_Msg.AddRouting({na, iface, 2, kRouteInit, FromOutside(req)}) ? 0 : kKosTableFull);
      return;
    case 3:
      return OpenCrosslink(req, iface, na);
    default:
      BS_FAULT(kBsWrongGroup, 1, "Wrong datagroup");
      Reply(req, kBsWrongGroup);
  }
}

void CComMan::OpenPrimary(const Hdr& req) {
  if (m_Msg.GetRoutingFromNA(kNaParent)) {
    BS_FAULT(kBsRouteExists, 2, "Primary IF exists");
    Reply(req, kBsRouteExists);
    return;
  }
  // The interface is the component that sent the request; the two data words are not used for a
  // primary opening.
  uint32_t iface = req.w[kHdSrcCpt];
  // The result needs no check, because the table keeps a row free for the route to the parent.
  m_Msg.AddRouting({kNaParent, iface, 0, kRouteInit});
  m_nPrimaryIf = iface;
  PollPrimary(req, 10'000);
  QueryAddress();
}

// Answers the opening once the parent route has status kRouteInit. OpenPrimary enters it with that
// status, so the answer normally goes out after 10 ms; otherwise the poll repeats every 100 ms and
// ends without an answer when the route is gone.
void CComMan::PollPrimary(const Hdr& req, uint32_t delayUs) {
  After(delayUs, [this, req] {
    const RoutingEntry* e = m_Msg.GetRoutingFromNA(kNaParent);
    if (!e) return;
    if (e->status == kRouteInit)
      ReplyOverInterface(req, e->iface, kCptComMan, 0);
    else
      PollPrimary(req, 100'000);
  });
}

void CComMan::QueryAddress() {
  uint32_t inv = NextInvocation();
  if (ToInterface(m_nPrimaryIf, kNaParent, kObjStartup, kSvcGet, kNaUnassigned, nullptr, 0, inv) != 0) {
    // The parent may come back: ask again in the next period instead of giving up.
    BS_FAULT(kBsIfNotReady, 2, "Address query");
    After(kAddressQueryUs, [this] { QueryAddress(); });
    return;
  }
  m_PQ.Add(kAddressQueryUs, inv,
           [this](bool expired, const Hdr* r, const uint8_t* d, uint32_t len) { AddressConfirmed(expired, r, d, len); });
}

void CComMan::AddressConfirmed(bool expired, const Hdr* r, const uint8_t* d, uint32_t len) {
  // On expiry r is null, so this test must come first. The 20 s have already passed, so the query
  // is repeated at once; a bad answer below waits a full period instead, or the two nodes would
  // exchange messages without pause.
  if (expired) {
    QueryAddress();
    return;
  }
  if (r->w[kHdGroup] != 0 || len < 4) {
    BS_FAULT(kBsNothing, 1, "Address answer");
    After(kAddressQueryUs, [this] { QueryAddress(); });
    return;
  }
  // From here on Takes also accepts messages sent to this address.
  m_nDeviceNa = KOS_Get32(d);
  m_nStatus = kBsReported;
  uint8_t out[4];
  KOS_Put32(out, m_nDeviceNa);
  if (ToInterface(m_nPrimaryIf, kNaParent, kObjRouteInd, kSvcNotify, kNaUnassigned, out, 4, NextInvocation()) != 0)
    BS_FAULT(kBsIfNotReady, 2, "Route indication");
  m_Msg.OpenInterface(m_nPrimaryIf);
}

void CComMan::OpenSecondary(const Hdr& req, uint32_t iface, uint32_t na) {
  if (m_Msg.GetRoutingFromNA(na)) {
    Reply(req, kBsRouteExists);
    return;
  }
  Hdr kept = req;
  // A request from an unassigned address came in over the very interface to be opened, so the
  // interface is the sender and the first data word names the component to be answered: the two
  // change places.
  bool relayed = req.w[kHdSrcNa] == kNaUnassigned;
  if (relayed) {
    kept.w[kHdSrcCpt] = iface;
    iface = req.w[kHdSrcCpt];
  }
  if (!m_Msg.AddRouting({na, iface, 1, kRouteClosed, FromOutside(req)})) {
    Reply(req, kKosTableFull);
    return;
  }
  m_Msg.OpenInterface(iface);
  uint32_t requesterCpt = kept.w[kHdSrcCpt];
  // The interface gets 200 ms to bring its route from kRouteClosed to kRouteInit. The lambda holds
  // copies, as the request's own header is gone by then.
  After(200'000, [this, kept, iface, na, relayed, requesterCpt] {
    if (m_Msg.GetInterfaceStatus(iface) != kRouteInit) {
      Reply(kept, kBsIfNotReady);
      return;
    }
    if (!relayed) Reply(kept, 0);
    // Decode at the other node refuses an opening with less than 8 bytes of data, so both words
    // are sent.
    uint8_t d[8];
    KOS_Put32(d, kCptComMan);
    KOS_Put32(d + 4, kNaParent);
    uint32_t inv = NextInvocation();
    if (ToInterface(iface, kNaUnassigned, kObjOpen, kSvcAction, kNaParent, d, 8, inv) != 0) {
      BS_FAULT(kBsIfNotReady, 2, "Open child primary");
      return;
    }
    m_PQ.Add(1'000'000, inv, [this, kept, na, relayed, requesterCpt](bool expired, const Hdr*, const uint8_t*, uint32_t) {
      if (expired) {
        BS_FAULT(kBsNoChildConfirm, 2, "Child primary IF");
        return;
      }
      if (!relayed) return;
      Hdr h = kept;
      // Reply swaps source and destination, so putting na here sends the answer along the route
      // just added instead of to the unassigned address.
      h.w[kHdSrcNa] = na;
      h.w[kHdSrcCpt] = requesterCpt;
      Reply(h, 0);
    });
  });
}

// Unlike a secondary opening, an existing route to na is replaced, not refused. The reply waits
// until the interface reports kRouteInit, looked at after 10 ms and then every 500 ms.
void CComMan::OpenCrosslink(const Hdr& req, uint32_t iface, uint32_t na) {
  m_Msg.DeleteRouting(na);
  if (!m_Msg.AddRouting({na, iface, 3, kRouteClosed, FromOutside(req)})) {
    Reply(req, kKosTableFull);
    return;
  }
  m_Msg.OpenInterface(iface);
  struct Poller {
    static void Arm(CComMan* self, Hdr req, uint32_t iface, uint32_t us) {
      self->After(us, [self, req, iface] {
        if (self->m_Msg.GetInterfaceStatus(iface) == kRouteInit)
          self->Reply(req, 0);
        else
          Arm(self, req, iface, 500'000);
      });
    }
  };
  Poller::Arm(this, req, iface, 10'000);
}

void CComMan::Close(const Hdr& req, uint32_t iface) {
  // Taken before the interface is deleted, because the addresses are still needed for the
  // notification to the parent.
  std::vector<RoutingEntry> entries = m_Msg.GetRoutingTableFromInterface(iface);
  if (entries.empty()) {
    BS_FAULT(kBsIfUnknown, 1, "Close unknown IF");
    Reply(req, kBsIfUnknown);
    return;
  }
  bool withRoutes = req.w[kHdGroup] == 1;
  if (!withRoutes) Reply(req, 0);   // while the interface still routes it
  m_Msg.CloseInterface(iface);
  if (withRoutes) {
    // The layout DeleteRoutes reads: two routes a and b give {2, a, b}, 12 bytes.
    std::vector<uint8_t> out;
    Put32(out, uint32_t(entries.size()));
    for (const auto& e : entries) Put32(out, e.na);
    ToInterface(m_nPrimaryIf, kNaParent, kObjDeleteRoutes, kSvcNotify, kNaUnassigned, out.data(),
                uint32_t(out.size()), NextInvocation());
  }
  m_Msg.DeleteInterface(iface);
  if (withRoutes) Reply(req, 0);
}

// Decode has made sure that n addresses follow the count. After the local deletions the same list
// goes on to the parent, so that the nodes above drop these routes too; an empty list ends here.
void CComMan::DeleteRoutes(const uint8_t* data, uint32_t n) {
  if (n == 0) return;
  for (uint32_t i = 0; i < n; ++i) m_Msg.DeleteRouting(KOS_Get32(data + 4 + 4 * i));
  Hdr h;
  BS_PrepareHeader(h, kCptComMan, kNaParent, kCptComMan, kObjDeleteRoutes, kSvcNotify, NextInvocation());
  h.w[kHdSrcNa] = kNaUnassigned;
  typKOS_MSG_MEM_REF ref{};
  if (exKOS_ReserveMessageMemory(&ref, 4 + 4 * n, 0, 100000) != 0) return;
  std::memcpy(ref.data, data, 4 + 4 * n);
  m_Msg.Send(h, ref);
}

void BS_DeComMan() { BS_ServiceProcess<CComMan>(); }
