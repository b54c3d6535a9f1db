#include "Korvo/OS/cst.h"

#include <cstring>
#include <deque>
#include <vector>

#include "Korvo/BasicServices/bs.h"
#include "OSLayer/inputpace.h"
#include "inet/inet.h"

namespace {
CstBlock* g_pBlock = nullptr;
// Plain text, padded so the 20 bytes that the identification query reads are defined.
const char kIdent[20] = "CST#VLT#20010322";

void Fault(CDR_CNTRL* rec, uint32_t id, uint32_t line, const char* text) {
  voidBAS_RegisterFault_Internal(rec->component, rec->txSegment, id, 2, __FILE__, line, text, int32_t(rec->timeout),
                                 kCptBiteMan);
}

// Reads exactly n bytes; false when the connection ended or failed.
bool RecvAll(int s, uint8_t* p, uint32_t n) {
  while (n > 0) {
    long r = inet::recv(s, p, n);
    if (r <= 0) return false;
    p += r;
    n -= uint32_t(r);
  }
  return true;
}

// The next peer from the listening socket, set up for its session; -1 when none could be taken.
int Take(int ls) {
  int cs = inet::accept(ls, nullptr);
  if (cs >= 0) {
    inet::setsockopt(cs, inet::kIpProtoTcp, inet::kTcpNoDelay, 1);
    // A peer that vanishes without closing ends the session too.
    inet::setsockopt(cs, inet::kSolSocket, inet::kSoKeepAlive, 1);
  }
  return cs;
}

// Accepts one peer on the listening socket `ls`, which it opens first if there is none. Any
// failure closes the listening socket and tries again a second later.
int Accept(CDR_CNTRL* rec, int& ls) {
  for (;;) {
    const char* failed = nullptr;
    if (ls < 0) {
      ls = inet::socket(inet::kStream);
      if (ls < 0) {
        failed = "socket create failed";
      } else {
        inet::setsockopt(ls, inet::kSolSocket, inet::kSoReuseAddr, 1);
        if (inet::bind(ls, {inet::kAny, kCstPort}) < 0)
          failed = "socket bind failed";
        else if (inet::listen(ls, kCstListenBacklog, "the binary protocol") < 0)
          failed = "socket listen failed";
      }
    }
    if (!failed) {
      if (int cs = Take(ls); cs >= 0) return cs;
      failed = "socket accept failed";
    }
    if (ls >= 0) inet::close(ls);
    ls = -1;
    Fault(rec, kCdrMissingOp, __LINE__, failed);
    os::delay(1000);
  }
}

// Looks at the peers the stack has connected already: one that has closed without sending anything
// is done with at once, as the stack's reset would have done; one that has closed after sending goes
// to `queued`, to be read to its end in turn, and so do the first kCstQueuedPeers still connected;
// any more are turned away. `connected` counts those still connected, taken now and before.
std::size_t TakeWaiting(int ls, std::deque<int>& queued, std::size_t& connected) {
  inet::set_nonblocking(ls, true);
  // The looks end however fast peers come.
  for (int n = 0; n <= kCstListenBacklog; ++n) {
    const int q = Take(ls);
    if (q < 0) break;
    uint8_t b;
    bool keep;
    if (inet::peer_closed(q) != 0)
      keep = inet::recv(q, &b, 1, inet::kMsgPeek | inet::kMsgDontWait) > 0 && queued.size() < kCstTakenMost;
    else
      keep = ++connected <= kCstQueuedPeers;
    if (keep)
      queued.push_back(q);
    else
      inet::close(q);
  }
  inet::set_nonblocking(ls, false);
  return connected;
}

// Gives the listening socket up while a peer is served, so that no other one connects. What the
// stack has connected already is taken first: closing resets it.
void StopListening(int& ls, std::deque<int>& queued, std::size_t& connected) {
  // No wait from the last look to the close: one that connects later is refused.
  TakeWaiting(ls, queued, connected);
  inet::close(ls);
  ls = -1;
}

// Waits while the session's share is used: the next frame could take a whole largest message.
// False when the peer closed or the connection failed first (what the peer sent and was not read
// goes with the session).
bool AwaitShare(KOS_Ledger& session, int s) {
  for (;;) {
    std::size_t held = 0, backlog = 0;
    uint32_t n = session.Held(&held);
    uint32_t queued = KOS_QueuedMessages(kCptLan, &backlog);
    if (n < kCstShareMessages && held + kCstMaxLength + 16 <= kCstShareBytes && queued < kCstBacklogMessages &&
        backlog < kCstBacklogBytes)
      return true;
    if (inet::peer_closed(s) != 0) return false;
    os::delay(2);
  }
}

// A process that took nothing while a frame waited for it for kCstStuckMs, and what it had taken
// by then: it cannot take now (it waits for something else, or for ever).
struct Stuck {
  uint32_t component = 0;
  uint32_t taken = 0;
};

// Waits while the process the message is for holds its part of the share untaken: 0 when it has
// room, kKosNoComponent when it is stuck (the frame is refused, as is every further frame for it
// until it takes again), kCstEnded when the peer closed or the connection failed first.
uint32_t AwaitTaker(CDR_CNTRL* rec, int s, const typKOS_MSG_MEM_REF& ref, Stuck& stuck) {
  typSTANDARDMESSAGEHEADER h = *KOS_Header(ref.buffer);
  const uint32_t to = CDR_RxDestination(rec, h);
  if (to == 0) return 0;   // refused at delivery
  const std::size_t size = KOS_DataLength(ref.buffer) + kKosBufHead + 4;
  uint32_t taken = KOS_TakenMessages(to);
  uint64_t since = os::now_tb();
  for (;;) {
    std::size_t bytes = 0;
    if (KOS_QueuedMessages(to, &bytes) < kCstQueueMessages && bytes + size <= kCstQueueBytes) return 0;
    if (stuck.component == to && stuck.taken == taken) return kKosNoComponent;
    if (inet::peer_closed(s) != 0) return kCstEnded;
    os::delay(2);
    if (const uint32_t now = KOS_TakenMessages(to); now != taken) {
      taken = now;
      since = os::now_tb();
    } else if (os::now_tb() - since >= os::ms_to_ticks(kCstStuckMs)) {
      stuck = {to, taken};
    }
  }
}

// One frame into a message, delivered; false ends the connection. The task works at the driver's
// rank, above the web server, on what it reads; a wait for the peer is none of its work.
bool ReadFrame(CDR_CNTRL* rec, int s, Stuck& stuck, CInputPace& pace) {
  typKOS_MSG_MEM_REF ref{};
  const auto read = [s, &pace](uint8_t* p, uint32_t n) {
    pace.Idle();
    const bool ok = RecvAll(s, p, n);
    pace.Busy();
    return ok;
  };
  uint32_t r = CST_ReadFrame(rec, read, &ref);
  if (r == kCdrLinkFault) Fault(rec, r, __LINE__, "bad frame length");
  if (r != 0 && r != kCstEnded && r != kCdrLinkFault) Fault(rec, r, __LINE__, "exKOS_ReserveMessageMemory() failed");
  if (r != 0) return false;
  r = AwaitTaker(rec, s, ref, stuck);
  if (r != 0) {
    exKOS_ReleaseMessageMemory(&ref);
    if (r == kCstEnded) return false;
    voidCDR_SendFaultMessage(rec, r, 0xFFFFFFFFu, __LINE__, __FILE__, "delivery failed");
    return true;
  }
  KOS_SetSession(&ref, rec->session);
  exCDR_SendRxPacket(rec, &ref);
  return true;
}
}  // namespace

uint32_t CST_ReadFrame(CDR_CNTRL* rec, const std::function<bool(uint8_t*, uint32_t)>& read,
                       typKOS_MSG_MEM_REF* ref) {
  uint8_t lw[4];
  if (!read(lw, 4)) return kCstEnded;
  // Checked before anything is reserved: no length can wrap the data size below zero.
  uint32_t length = KOS_Get32(lw);
  if (length < kCstMinLength || length > kCstMaxLength) return kCdrLinkFault;
  uint32_t r = exKOS_ReserveMessageMemory(ref, length - kCstMinLength, rec->rxSegment, int32_t(rec->timeout));
  if (r != 0) return r;
  uint8_t head[kCstMinLength];
  if (!read(head, kCstMinLength) || (ref->data && !read(ref->data, length - kCstMinLength))) {
    exKOS_ReleaseMessageMemory(ref);   // a frame cut off by the peer is dropped
    return kCstEnded;
  }
  typSTANDARDMESSAGEHEADER* h = KOS_Header(ref->buffer);
  for (uint32_t i = 0; i < kHdWords; ++i) h->w[i] = KOS_Get32(head + 4 * i);
  return 0;
}

CDR_CNTRL* CST_Record() { return g_pBlock ? &g_pBlock->sig->m_Rec : nullptr; }

uint32_t exCST_TransmitMorvaneData(CDR_CNTRL* rec, typKOS_MSG_MEM_REF* msg) {
  CstBlock* blk = static_cast<CstBlock*>(rec->priv);
  uint32_t dataLength = KOS_DataLength(msg->buffer);
  uint32_t length = kCstMinLength + dataLength;
  std::vector<uint8_t> frame(length + 4);
  KOS_Put32(frame.data(), length);
  const typSTANDARDMESSAGEHEADER* h = KOS_Header(msg->buffer);
  for (uint32_t i = 0; i < kHdWords; ++i) KOS_Put32(frame.data() + 4 + 4 * i, h->w[i]);
  if (dataLength) std::memcpy(frame.data() + 48, msg->data, dataLength);
  const int s = blk->sock;
  const uint32_t session = rec->session;
  const uint32_t of = KOS_SessionOf(msg->buffer);
  bool ok = s >= 0 && (of == 0 || of == session);   // nothing of a session before reaches this peer
  std::size_t done = 0;
  // A session that ends while the send waits closes its connection: the number may be another
  // socket's, of the next session, by the time the send would go on.
  while (ok && done < frame.size() && blk->sock == s && rec->session == session) {
    long r = inet::send(s, frame.data() + done, frame.size() - done);
    if (r <= 0) ok = false;
    else done += std::size_t(r);
  }
  if (!ok || done < frame.size()) {
    Fault(rec, kCdrLinkFault, __LINE__, "socket send failed");
    return kCdrLinkFault;
  }
  return 0;
}

uint32_t exCST_Reset(CDR_CNTRL* rec) {
  if (rec->state != kCdrStNotConnected) rec->state = kCdrStConnected;
  return 0;
}

// The receive task sees the connection end, closes it and listens again.
uint32_t exCST_Terminate(CDR_CNTRL* rec) {
  CstBlock* blk = static_cast<CstBlock*>(rec->priv);
  int s = blk->sock;
  if (s >= 0) inet::shutdown(s, inet::kShutBoth);
  return 0;
}

void voidCST_rxTask() {
  CCSTSignal* sig = static_cast<CCSTSignal*>(os::receive(nullptr));
  CDR_CNTRL* rec = &sig->m_Rec;
  CstBlock* blk = static_cast<CstBlock*>(rec->priv);
  KOS_Ledger session;
  KOS_ChargeReservations(&session);
  int ls = -1;
  std::deque<int> queued;
  uint32_t ends = 0;
  // A pour of frames, whatever they cause (frames for another node, refused ones, driver
  // commands), leaves the ranks below the driver their turn.
  CInputPace pace;
  pace.SetTurnProcess(CInputPace::TurnProcess());
  for (;;) {
    int s;
    if (queued.empty()) {
      s = Accept(rec, ls);
      // A peer that has closed already is only read to its end: the listening socket stays, and
      // the next peer, connected behind it, waits there. What waits there is looked at now, though:
      // the stack drops connection requests unanswered once its queue is full.
      std::size_t connected = 0;
      if (inet::peer_closed(s) == 0 || TakeWaiting(ls, queued, connected) != 0)
        StopListening(ls, queued, connected);
    } else {
      s = queued.front();
      queued.pop_front();
      std::size_t connected = 0;
      if (ls >= 0 && inet::peer_closed(s) == 0) StopListening(ls, queued, connected);
    }
    // What the last session's frames still cause is told from this one's by the number.
    rec->session = rec->session + 1 == 0 ? 1 : rec->session + 1;
    blk->sock = s;
    session.Clear();   // what an earlier peer left behind is not this one's
    Stuck stuck;
    while (AwaitShare(session, s) && ReadFrame(rec, s, stuck, pace)) pace.Pace();
    pace.Idle();
    blk->sock = -1;
    rec->state = kCdrStNotConnected;
    inet::shutdown(s, inet::kShutBoth);
    inet::close(s);
    Fault(rec, kCdrLinkFault, __LINE__, "connection lost");
    BS_NotifySessionEnd();
    // The next session starts once the command process has met this end: what it still does for
    // this session (a reply, a terminate) then finds no connection rather than the next one's.
    // The wait ends: the end is queued behind a bounded number of messages for the command process
    // (this session's share and backlog), the connection is shut, so that a write for the link
    // fails at once, and nothing the command process does waits longer than the record's time-out
    // (reservations, local sends, fault reports); after a terminate it waits for this very end.
    ++ends;
    while (int32_t(rec->sessionEnds - ends) < 0) os::delay(1);
  }
}

void StartLANDriver() {
  static CstBlock block;
  CCSTSignal* sig = new CCSTSignal();
  block = CstBlock{0, -1, sig};   // a new start has no session yet
  CDR_CNTRL& r = sig->m_Rec;
  r.component = kCptLan;
  r.na = kNaLocal;
  r.state = kCdrStNotConnected;
  r.kind = 0x1001;
  r.ident = kIdent;
  r.timeout = 2'000'000;
  r.reset = &exCST_Reset;
  r.terminate = &exCST_Terminate;
  r.transmit = &exCST_TransmitMorvaneData;
  r.priv = &block;
  g_pBlock = &block;
  exKOS_RegisterTask(kCptLan, os::current_process());
  os::Pid rx = os::create_process(os::ProcType::Prioritized, "CST_rxTask", &voidCST_rxTask, 1024, 20);
  os::start(rx);
  sig->m_nReply = 0;
  os::send(sig, rx);
  // After a terminate the command interface serves again once the session has ended.
  for (;;) {
    voidCDR_StartCMD_Interface(&r);
    KOS_AwaitSessionEnd();
    r.sessionEnds = r.sessionEnds + 1;
  }
}
