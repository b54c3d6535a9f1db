/*
 * Gives the basic services their common frame: the message loop, replies and reports, fault
 * registration, open queries with time-outs and the ring of fault records. Run alternates Read and
 * Cycle; Read hands a fetched message to Handle, which serves status and stop requests, passes
 * replies to OnReply and leaves other objects to Decode. Whoever reserves a message buffer must
 * release it when the send fails, and must not touch it after a successful send. Marked reports
 * are also entered in one common ledger, which bounds how many are under way.
 */
#include "Korvo/BasicServices/bs.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "OSLayer/inputpace.h"
#include "kernel/os.h"

namespace {
constexpr int32_t kBsTimeout = 100000;
constexpr uint32_t kObjFaultBite = 0x02020104, kObjFaultDebug = 0x02020301;
// Reserve, header and the tag words of a message buffer besides its data.
constexpr std::size_t kBsBufferExtra = kKosBufHead + 8;

// Every report sent and not yet freed, whoever holds it now.
KOS_Ledger g_Reports;
// The last wait for room saw nothing freed: whoever holds the reports takes none now.
bool g_bReportsStuck = false;

bool ReportFits(std::size_t bytes, std::size_t& held) {
  // The count is taken before the new report is added, hence the strict comparison, while the byte
  // sum already includes it. `held` is set even when the answer is no, and ReportRoom's wait
  // relies on that.
  const uint32_t n = g_Reports.Held(&held);
  return n < kBsReportsMost && held + bytes <= kBsReportBytesMost;
}

// Room for a report of `len` data bytes. When there is none, those that hold reports (the
// communication manager, a transport driver, at the sender's rank) get their turn to pass them on
// or drop them, and the sender waits as long as some are freed within the reservation's time-out
// (a client that reads takes them all, however slowly); once none were freed for that long the
// report fails, and so do the next ones at once, until some are freed.
bool ReportRoom(uint32_t len) {
  const std::size_t bytes = len + kBsBufferExtra;
  std::size_t held = 0;
  if (ReportFits(bytes, held)) {
    g_bReportsStuck = false;
    return true;
  }
  // The flag is cleared by a later call that finds room in the first check above, so one stuck
  // receiver costs a single wait and not one per report.
  if (g_bReportsStuck) return false;
  CInputPace::AwaitTurn(uint32_t(kBsTimeout / 1000));
  uint64_t since = os::now_tb();
  // Each pass compares the bytes held with those of the pass before. A drop restarts the clock, so
  // the wait ends after 100 ms without a drop, not 100 ms after it began.
  for (std::size_t before = held;; before = held) {
    if (ReportFits(bytes, held)) return true;
    if (held < before) {
      since = os::now_tb();
    } else if (os::now_tb() - since >= os::ms_to_ticks(kBsTimeout / 1000)) {
      g_bReportsStuck = true;
      return false;
    }
    os::delay(2);
  }
}
}  // namespace

void BAS_ComposeFaultText(char out[80], const char* file, uint32_t line, const char* text) {
  std::string s;
  if (file) {
    const char* base = std::strrchr(file, '/');
    s = base ? base + 1 : file;
    if (s.size() > 78) s.resize(78);
  }
  // At most 72 characters, a space and five digits make 78; with the '#' that is 79, which leaves
  // the last of the 80 bytes for the terminating zero.
  if (line != 0 && s.size() < 73) {
    if (!s.empty()) s += ' ';
    s += std::to_string(line > 99999 ? 99999 : line);
  }
  if (!s.empty()) s += '#';
  if (text) s += text;
  if (s.size() > 79) s.resize(79);
  std::memcpy(out, s.c_str(), s.size() + 1);
}

void voidBAS_RegisterFault_Internal(uint32_t reporter, uint32_t segment, uint32_t code, uint32_t severity,
                                    const char* file, uint32_t line, const char* text, int32_t timeout,
                                    uint32_t destination, bool ofReport) {
  if (destination != kCptBiteMan && destination != kCptDebugMan) return;
  // Whatever a report causes where it arrives (a refusal, a confirmation, a failed forward) is a
  // fault of that report.
  ofReport = ofReport || KOS_HandlingReport();
  typKOS_MSG_MEM_REF ref{};
  // A fault that gets no buffer within the time-out is dropped silently; registering a fault about
  // that would need a buffer as well.
  if (exKOS_ReserveMessageMemory(&ref, kFaultRecordBytes, segment, timeout) != 0) return;
  char composed[80];
  BAS_ComposeFaultText(composed, file, line, text);
  uint8_t* d = ref.data;
  bigtime ts{};
  exTDR_ReadTimestamp(&ts);
  KOS_Put32(d + 0, kNaLocal);
  KOS_Put32(d + 4, reporter);
  KOS_Put32(d + 8, ts.low);
  KOS_Put32(d + 12, ts.high);
  KOS_Put32(d + 16, code);
  KOS_Put32(d + 20, severity);
  uintKOS_StringToPackedString(d + 24, composed, 80);
  Hdr h{};
  h.w[kHdDstNa] = kNaLocal;
  h.w[kHdDstCpt] = destination;
  h.w[kHdSrcNa] = kNaLocal;
  h.w[kHdSrcCpt] = reporter;
  h.w[kHdObject] = destination == kCptBiteMan ? kObjFaultBite : kObjFaultDebug;
  // CBiteMan::Register reads this mark and logs such a fault without triggering a report.
  h.w[kHdGroup] = ofReport ? kBsFaultOfReport : 0;
  h.w[kHdService] = kSvcNotify;
  h.w[kHdEnd] = 0xFFFFFFFF;
  if (exKOS_SendMessageIntern(&ref, &h, 0, timeout, 0) != 0) exKOS_ReleaseMessageMemory(&ref);
}

void BS_PrepareHeader(Hdr& h, uint32_t srcCpt, uint32_t dstNa, uint32_t dstCpt, uint32_t object, uint32_t service,
                      uint32_t invocation) {
  h = Hdr{};
  h.w[kHdDstNa] = dstNa;
  h.w[kHdDstCpt] = dstCpt;
  h.w[kHdSrcNa] = kNaLocal;
  h.w[kHdSrcCpt] = srcCpt;
  h.w[kHdObject] = object;
  h.w[kHdService] = service;
  h.w[kHdInvoke] = invocation;
  h.w[kHdEnd] = 0xFFFFFFFF;
}

void voidBSOE_SwapMessageHeaders(const Hdr& req, Hdr& reply) {
  reply.w[kHdDstNa] = req.w[kHdSrcNa];
  reply.w[kHdDstCpt] = req.w[kHdSrcCpt];
  reply.w[kHdSrcNa] = req.w[kHdDstNa];
  reply.w[kHdSrcCpt] = req.w[kHdDstCpt];
  reply.w[kHdRes4] = req.w[kHdRes4];
  reply.w[kHdRes5] = req.w[kHdRes5];
  reply.w[kHdObject] = req.w[kHdObject];
  reply.w[kHdGroup] = 0;
  // Services 0 to 5 become their replies 7 to 12, so 2 gives 9, the range Handle recognises as
  // replies. Other values turn into a notification.
  reply.w[kHdService] = req.w[kHdService] <= 5 ? req.w[kHdService] + 7 : kSvcNotify;
  reply.w[kHdInvoke] = req.w[kHdInvoke];
  reply.w[kHdEnd] = 0xFFFFFFFF;
}

// ---- pending queries ------------------------------------------------------------------------------

void CPendingQueries::AddTo(uint32_t timeoutUs, uint32_t invocation, uint32_t na, uint32_t cpt, Callback cb) {
  // The sender is checked in Lookup only for queries to the local address; for others kCptUnset
  // accepts a reply from whichever component sends it.
  AddRun(timeoutUs, invocation, 1, cb, na == kNaLocal ? cpt : kCptUnset);
}

void CPendingQueries::AddRun(uint32_t timeoutUs, uint32_t first, uint32_t count, const Callback& cb, uint32_t from) {
  const uint64_t deadline = TDR_ToU64(bigtimeTDR_AddBigtimer(bigtimeTDR_ReadBigtimer(), TDR_FromU64(timeoutUs)));
  while (count > 0) {
    // a record's ids fit its bits and do not wrap
    const uint32_t n = uint32_t(std::min<uint64_t>({count, kRunMost, (uint64_t(1) << 32) - first}));
    // The sequence number keeps keys with the same deadline apart and shows which record is older.
    // m_Queries and m_ByFirst describe the same records, so an entry must be added to or removed
    // from both.
    const Key key{deadline, m_nSeq++};
    // Bit i of the mask stands for id first + i, so three ids give (1 << 3) - 1 = 7. A full run is
    // set separately because shifting a 64-bit value by 64 is undefined.
    m_Queries.emplace(key, Query{first, n, n == kRunMost ? ~uint64_t(0) : (uint64_t(1) << n) - 1, cb, from});
    m_ByFirst.emplace(first, key);
    m_nOpen += n;
    first += n;
    count -= n;
  }
}

uint32_t CPendingQueries::Lookup(const Hdr& reply, const uint8_t* data, uint32_t len) {
  const uint32_t inv = reply.w[kHdInvoke];
  // A record that holds the id starts at most kRunMost - 1 ids before it; of several, the one
  // added first takes the reply.
  auto it = m_ByFirst.lower_bound({inv < kRunMost ? 0 : inv - (kRunMost - 1), Key{}});
  auto found = m_ByFirst.end();
  auto query = m_Queries.end();
  for (; it != m_ByFirst.end() && it->first <= inv; ++it) {
    auto q = m_Queries.find(it->second);
    const uint32_t i = inv - q->second.first;
    // An id already answered has its bit cleared, so a second reply to it finds nothing here.
    if (i >= q->second.count || !(q->second.open >> i & 1)) continue;
    if (q->second.from != kCptUnset && (reply.w[kHdSrcNa] != kNaLocal || reply.w[kHdSrcCpt] != q->second.from))
      continue;
    if (found == m_ByFirst.end() || it->second.seq < found->second.seq) {
      found = it;
      query = q;
    }
  }
  if (found == m_ByFirst.end()) return kBsNothing;
  const uint64_t bit = uint64_t(1) << (inv - query->second.first);
  Callback cb;
  if (query->second.open == bit) {   // its last id: the record goes before the call, which may add queries
    cb = std::move(query->second.cb);
    m_Queries.erase(query);
    m_ByFirst.erase(found);
  } else {
    query->second.open &= ~bit;
    // The callback is copied because the call may change the queries, even remove this record. The
    // open count is lowered before the call for the same reason.
    cb = query->second.cb;
  }
  --m_nOpen;
  if (cb) cb(false, &reply, data, len);
  return 0;
}

// Calls the callback once for each id still open in an expired record, with the time-out flag true
// and null for header and data. Records without a callback are removed too and make the result
// kBsNoCallback.
uint32_t CPendingQueries::Check() {
  uint32_t result = 0;
  const uint64_t now = TDR_ToU64(bigtimeTDR_ReadBigtimer());
  // Earliest deadline first, each record taken out before its calls; what they add expires
  // after now, so the pass ends.
  while (!m_Queries.empty() && m_Queries.begin()->first.deadline < now) {
    // The extracted node keeps the record and its callback alive during the calls, although both
    // maps no longer hold it.
    auto node = m_Queries.extract(m_Queries.begin());
    const Query& q = node.mapped();
    m_ByFirst.erase({q.first, node.key()});
    const int n = std::popcount(q.open);
    m_nOpen -= std::size_t(n);
    for (int i = 0; i < n; ++i) {
      if (q.cb)
        q.cb(true, nullptr, nullptr, 0);
      else
        result = kBsNoCallback;
    }
  }
  return result;
}

// The callbacks are not called, so whoever waits for an answer learns nothing of the removal.
void CPendingQueries::Clear() {
  m_Queries.clear();
  m_ByFirst.clear();
  m_nOpen = 0;
}

// ---- service ----------------------------------------------------------------------------------------

CBsService::CBsService(uint32_t component, const char* ident)
    : m_nComponent(component), m_nDeviceNa(component == kCptComMan ? kNaUnassigned : kNaLocal), m_pIdent(ident) {}

uint32_t CBsService::NextInvocation() {
  // The id 0xFFFFFFFF is never handed out: after 0xFFFFFFFE the count starts again at 0.
  if (m_nInvocation > 0xFFFFFFFEu) m_nInvocation = 0;
  return m_nInvocation++;
}

void CBsService::RegisterFault(uint32_t code, uint32_t severity, const char* text, uint32_t line,
                               const char* file, bool ofReport) {
  // A fault must not overwrite kBsStop, or Run would go on after a stop request. Otherwise the
  // service stays faulted until a status reply has gone out.
  m_nStatus = m_nStatus == kBsStop ? kBsStop : kBsFaulted;
  voidBAS_RegisterFault_Internal(m_nComponent, 0, code, severity, file, line, text, kBsTimeout, kCptBiteMan,
                                 ofReport);
}

void CBsService::Run() {
  m_nStatus = kBsRunning;
  while (m_nStatus != kBsStop) {
    Read(10000);
    KOS_EndOfMessage();   // the cycle's faults are its own
    // The stop request may have come in during Read, and then no further cycle is run.
    if (m_nStatus != kBsStop) Cycle();
  }
}

void CBsService::Read(int32_t timeoutUs) {
  typKOS_MSG_DESCRIPTOR d{};
  uint32_t r = exKOS_WaitForMessage(&d, m_nComponent, timeoutUs);
  // An idle wait is no fault; returning lets Run reach Cycle about every 10 ms even without
  // messages.
  if (r == kKosTimeout || r == kKosPollEmpty) return;
  if (r == kKosSessionEnded) {
    SessionEnd();
    return;
  }
  if (r != 0) {
    BS_FAULT(r, 1, "Wait Msg");
    return;
  }
  // Takes is asked on the descriptor, before the message is fetched, so that Forward still has it
  // unfetched.
  if (!Takes(d)) {
    Forward(d);
    return;
  }
  typKOS_MSG_MEM_REF ref{};
  Hdr* h = nullptr;
  if (exKOS_FetchMessage(&d, &ref, 0, &h, 0) != 0) {
    BS_FAULT(kKosNothing, 2, "Fetch Msg");
    exKOS_DiscardMessage(&d);
    return;
  }
  Hdr copy = *h;
  // `data` points into the message buffer, which is released right after this call, so a handler
  // must copy what it wants to keep, as the log and the workload table do.
  Handle(copy, ref.data, KOS_DataLength(ref.buffer));
  if (exKOS_ReleaseMessageMemory(&ref) != 0) BS_FAULT(kKosNoBuffer, 2, "Release Msg");
}

void CBsService::Handle(const Hdr& h, const uint8_t* data, uint32_t len) {
  uint32_t svc = h.w[kHdService];
  // Replies are told apart by service before the object is looked at, as they carry the object of
  // their request and a reply for object 0 would otherwise be taken as a status query.
  if (svc >= 7 && svc <= 12) {
    OnReply(h, data, len);
    return;
  }
  switch (h.w[kHdObject]) {
    case 0:
      if (svc != kSvcGet) return WrongService();
      return StatusQuery(h);
    case 1:
      if (svc != kSvcStop) return WrongService();
      // The status is set before OnStop and the reply, so faults registered by them cannot keep
      // the loop alive.
      m_nStatus = kBsStop;
      OnStop();
      Reply(h, 0);
      return;
    default:
      Decode(h, data, len);
  }
}

void CBsService::StatusQuery(const Hdr& req) {
  uint8_t flag = m_nStatus == kBsFaulted ? 1 : 0;
  std::vector<uint8_t> out;
  switch (req.w[kHdGroup]) {
    case 0:
      Put32(out, flag);
      break;
    case 1:
      // The flag is at offset 0, the stamp at 4 to 11, the version at 12 and the identification in
      // the 80 bytes from 16, together 96.
      out.resize(96);
      KOS_Put32(&out[0], flag);
      PutStamp(&out[4]);
      KOS_Put32(&out[12], m_nVersion);
      uintKOS_StringToPackedString(&out[16], m_pIdent, 80);
      break;
    case 2: {
      std::vector<uint8_t> cfg;
      if (Configuration(cfg)) {
        out.resize(8);
        PutStamp(&out[0]);
        out.insert(out.end(), cfg.begin(), cfg.end());
        break;
      }
      // A service without a configuration treats this group like an unknown one: it registers a
      // fault and sends no reply.
      [[fallthrough]];
    }
    default:
      BS_FAULT(kBsWrongGroup, 1, "Wrong datagroup");
      return;
  }
  // Once the reply is out the fault counts as reported, and the next query gives flag 0 unless a
  // new fault came in. If sending failed, the flag stays for the next query.
  if (Reply(req, 0, out.data(), uint32_t(out.size())) && m_nStatus != kBsStop) m_nStatus = kBsReported;
}

void CBsService::OnReply(const Hdr& reply, const uint8_t* data, uint32_t len) {
  uint32_t r = m_PQ.Lookup(reply, data, len);
  if (r == kBsNothing)
    BS_FAULT(kBsNothing, 1, "Unknown Conf");
  else if (r != 0)
    BS_FAULT(r, 2, "Lookup Conf");
}

// Expires overdue queries; an override must call it, as CBiteMan::Cycle does, or time-outs are
// never delivered.
void CBsService::Cycle() {
  uint32_t r = m_PQ.Check();
  if (r != 0 && r != kBsNothing) BS_FAULT(r, 1, "Pending query");
}

void CBsService::Forward(typKOS_MSG_DESCRIPTOR& d) {
  exKOS_DiscardMessage(&d);
  BS_FAULT(kBsInvalidCommand, m_nGhostSeverity, m_pGhostText);
}

uint32_t CBsService::SendReply(typKOS_MSG_MEM_REF& ref, const Hdr& h) {
  return exKOS_SendMessageIntern(&ref, &h, 0, kBsTimeout, 0);
}

// The error code travels in the group word of the reply, 0 meaning success. On false the buffer
// has been released and a fault registered, so callers can keep their data for another try.
bool CBsService::Reply(const Hdr& req, uint32_t error, const uint8_t* data, uint32_t len) {
  Hdr h{};
  voidBSOE_SwapMessageHeaders(req, h);
  h.w[kHdGroup] = error;
  typKOS_MSG_MEM_REF ref{};
  if (exKOS_ReserveMessageMemory(&ref, len, 0, kBsTimeout) != 0) {
    BS_FAULT(kKosNoSlot, 2, "Reserve reply");
    return false;
  }
  if (len) std::memcpy(ref.data, data, len);
  uint32_t r = SendReply(ref, h);
  if (r != 0) {
    exKOS_ReleaseMessageMemory(&ref);
    BS_FAULT(r, 2, "Send to CPT");
    return false;
  }
  return true;
}

uint32_t CBsService::SendToComponent(const Hdr& h, const uint8_t* data, uint32_t len) {
  return SendToInterface(h, data, len, 0);
}

uint32_t CBsService::SendMarkedReport(const Hdr& h, const uint8_t* data, uint32_t len) {
  // Waiting for room comes before reserving, so a sender held up here occupies no buffer
  // meanwhile.
  if (!ReportRoom(len)) return kKosNoSlot;
  return SendToInterface(h, data, len, 0, true);
}

uint32_t CBsService::ReportsHeld(std::size_t* bytes) { return g_Reports.Held(bytes); }

uint32_t CBsService::SendToInterface(const Hdr& h, const uint8_t* data, uint32_t len, uint32_t iface, bool report) {
  typKOS_MSG_MEM_REF ref{};
  uint32_t r = exKOS_ReserveMessageMemory(&ref, len, 0, kBsTimeout);
  if (r != 0) return r;
  if (len) std::memcpy(ref.data, data, len);
  // Marking and counting must come before the send, since afterwards the buffer is the receiver's
  // and may already be freed.
  if (report) {
    KOS_MarkReport(&ref);
    g_Reports.Add(ref.buffer);
  }
  r = exKOS_SendMessageIntern(&ref, &h, iface, kBsTimeout, iface ? 1 : 0);
  // A failed send is registered as a fault here only if the release fails too; otherwise the
  // caller learns of it from the result alone.
  if (r != 0 && exKOS_ReleaseMessageMemory(&ref) != 0) BS_FAULT(r, 2, iface ? "Send to IF" : "Send to CPT");
  return r;
}

// Returns true when data is missing, and the caller must then stop. Pass replyDue as false for
// notifications, whose sender expects no answer.
bool CBsService::Short(const Hdr& req, uint32_t len, uint32_t need, bool replyDue) {
  if (len >= need) return false;
  BS_FAULT(kBsNothing, 1, "Data missing");
  if (replyDue) Reply(req, kBsNothing);
  return true;
}

void CBsLog::DropOldest() {
  if (m_nCount == 0) return;
  m_nFirst = (m_nFirst + 1) % kBsLogCapacity;
  --m_nCount;
}

void CBsLog::Append(const uint8_t* record, uint32_t na) {
  // The ring takes its full size with the first record, so a log that stays empty needs no memory
  // for it.
  if (m_Ring.empty()) m_Ring.resize(std::size_t(kBsLogCapacity) * kFaultRecordBytes);
  if (m_nCount == kBsLogCapacity) DropOldest();
  // The slot wraps at the end: with the oldest record in the last slot and one record held, the
  // new one goes to slot 0.
  uint8_t* at = &m_Ring[(m_nFirst + m_nCount) % kBsLogCapacity * kFaultRecordBytes];
  std::memcpy(at, record, kFaultRecordBytes);
  // The record's own address word is replaced by the address from the message header, as a sender
  // writes its address as local.
  KOS_Put32(at, na);
  ++m_nCount;
}

void CBsLog::Report(uint32_t lost, std::vector<uint8_t>& out) const {
  out.resize(16 + m_nCount * kFaultRecordBytes);
  CBsService::PutStamp(out.data());
  KOS_Put32(&out[8], lost);
  KOS_Put32(&out[12], uint32_t(m_nCount));
  // The records from the oldest to the end of the ring, then those from its start.
  const std::size_t tail = std::min(m_nCount, kBsLogCapacity - m_nFirst);
  if (tail) std::memcpy(&out[16], &m_Ring[m_nFirst * kFaultRecordBytes], tail * kFaultRecordBytes);
  if (m_nCount > tail)
    std::memcpy(&out[16 + tail * kFaultRecordBytes], m_Ring.data(), (m_nCount - tail) * kFaultRecordBytes);
}

void CBsService::PutStamp(uint8_t* p) {
  bigtime ts{};
  exTDR_ReadTimestamp(&ts);
  KOS_Put32(p, ts.low);
  KOS_Put32(p + 4, ts.high);
}

void CBsService::Put32(std::vector<uint8_t>& v, uint32_t w) {
  std::size_t n = v.size();
  v.resize(n + 4);
  KOS_Put32(&v[n], w);
}

// ---- session ends -------------------------------------------------------------------------------------

void KOS_AwaitSessionEnd() {
  // The first element is the number of signals that follow.
  static const os::SigSel sel[] = {3, kKosSigData, kKosSigNoData, kKosSigSessionEnd};
  for (;;) {
    void* b = os::receive(sel);
    if (os::signo(b) == kKosSigSessionEnd) {
      os::free_buf(b);
      return;
    }
    // What the stopped service is sent in that session is dropped, its segment's count given back:
    // a sender whose replies came here would run out of buffers for good.
    typKOS_MSG_MEM_REF ref{b, nullptr};
    exKOS_ReleaseMessageMemory(&ref);
  }
}

void BS_NotifySessionEnd() {
  static const uint32_t kServices[] = {kCptComMan, kCptBiteMan, kCptDebugMan, kCptLan, kCptTimeMan, kCptTimeDrv,
                                      kCptLinkMaster};
  for (uint32_t cpt : kServices) {
    // A component without a process is skipped. Each receiver gets a signal of its own, because
    // sending hands the buffer over and the receiver frees it.
    uint32_t pid = KOS_ComponentPid(cpt);
    if (pid == 0) continue;
    void* s = os::alloc(4, kKosSigSessionEnd);
    os::send(s, pid);
  }
}
