// The link driver's command interface: the master's loop (open, close, list, status, stop), each
// link's loop (status, stop, reset, reopen, and data to transmit through the transmit filter),
// confirmations, common status, fault reports, and the links' transmit flow control.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Korvo/BasicServices/bs.h"
#include "Korvo/BasicServices/tsl.h"
#include "Korvo/OS/tdr.h"

namespace {

constexpr uint32_t kVersion = 0x02040000;
const char kMasterIdent[] = "VLT#TSD#Tessaline-Driver Command Interface - Master#20041005#KZLNK";
const char kLinkIdent[] = "VLT#TSD#Tessaline-Driver Command Interface - Slave#20041005#KZLNK";
// Object, group and fault codes are separate number ranges that reuse the same values: 0x02100003
// is the reset command as an object but the link list as a group. Compare a constant only with the
// header word it belongs to.
constexpr uint32_t kObjOpen = 0x02100000, kObjClose = 0x02100001, kObjReset = 0x02100003,
                   kObjReopen = 0x02100004, kGroupList = 0x02100003, kGroupLinkStatus = 0x02100005,
                   kGroupCommon2 = 0x02100004, kGroupOpen = 0x02100000, kGroupLink = 0x02100001;

// Supplies the severity when a caller passes a negative one. The grade matters beyond the report:
// voidTSD_SendFaultMessage sets the record's fault flag from 2 upwards, so the codes graded 1 here
// are reported without showing up in the status. A code that is not listed counts as 2.
int32_t SeverityOf(uint32_t code) {
  switch (code) {
    case 0x02100000: case 0x02100001: case 0x02100100: case 0x02100106: case 0x02100202:
    case 0x02100206: case 0x02100207: case 0x0210020E: case 0x0210020F:
      return 1;
    case 0x02100204:
      return 3;
    case 0x02100004:
      return 4;
    default:
      return 2;
  }
}

// A macro, so that __LINE__ and __FILE__ name the place of the call. Severity -1 leaves the grade
// to SeverityOf.
#define TSD_FAULT(rec, code, sev, text) voidTSD_SendFaultMessage((rec), (code), (sev), __LINE__, __FILE__, (text))

// A fetched message. The header is a copy, but data points into the buffer held by ref, so it must
// not be used after Release.
struct Request {
  typKOS_MSG_MEM_REF ref{};
  typSTANDARDMESSAGEHEADER h{};
  const uint8_t* data = nullptr;
  uint32_t len = 0;
};

// Fetches the message of a descriptor; false (reported, discarded) when it cannot be.
bool Fetch(TsdRecord* rec, typKOS_MSG_DESCRIPTOR& d, Request& rq, uint32_t segment) {
  typSTANDARDMESSAGEHEADER* h = nullptr;
  uint32_t r = exKOS_FetchMessage(&d, &rq.ref, segment, &h, 0);
  if (r != 0) {
    // A failed fetch leaves the message with the descriptor, so it is discarded here. rq.ref stays
    // empty, and a later Release of the request does nothing.
    exKOS_DiscardMessage(&d);
    TSD_FAULT(rec, r, -1, "Error in call 'exKOS_FetchMessage'");
    return false;
  }
  rq.h = *h;
  rq.data = rq.ref.data;
  rq.len = KOS_DataLength(rq.ref.buffer);
  return true;
}

// Does nothing when no buffer is held, so the link's loop can call it after every command, also
// where the fetch failed or Transmit did its own fetching.
void Release(TsdRecord* rec, Request& rq) {
  if (rq.ref.buffer && exKOS_ReleaseMessageMemory(&rq.ref) != 0)
    TSD_FAULT(rec, kKosNoBuffer, -1, "Error in call 'exKOS_ReleaseMessageMemory'");
}

// Copies the data into a message of its own, so callers may pass stack memory. If none can be
// reserved, the requester still gets an answer: an empty one carrying the reservation's error in
// place of the intended code.
void ConfirmWith(TsdRecord* rec, const typSTANDARDMESSAGEHEADER& req, uint32_t error, const uint8_t* data,
                 uint32_t len) {
  typKOS_MSG_MEM_REF ref{};
  if (uint32_t r = exKOS_ReserveMessageMemory(&ref, len, rec->segment, int32_t(rec->resTimeout)); r != 0) {
    voidTSD_SendConfirmation(rec, nullptr, req, r);
    return;
  }
  if (len) std::memcpy(ref.data, data, len);
  voidTSD_SendConfirmation(rec, &ref, req, error);
}

// Group 0 answers with the 4-byte fault flag alone. Groups 1 and 2 answer with 96 bytes: flag,
// time stamp and one word in the first 16, then an 80-byte string. Group 1 gives version and
// identification, group 2 kind and name.
void CommonStatus(TsdRecord* rec, const typSTANDARDMESSAGEHEADER& req, const char* ident) {
  if (req.w[kHdService] != kSvcGet) return voidTSD_SendConfirmation(rec, nullptr, req, kTsdRefused);
  uint8_t d[96] = {};
  uint32_t len = 96;
  bigtime ts{};
  switch (req.w[kHdGroup]) {
    case 0:
      len = 4;
      KOS_Put32(d, rec->faultFlag);
      break;
    case 1:
    case 2:
      KOS_Put32(d, rec->faultFlag);
      exTDR_ReadTimestamp(&ts);
      KOS_Put32(d + 4, ts.low);
      KOS_Put32(d + 8, ts.high);
      KOS_Put32(d + 12, req.w[kHdGroup] == 1 ? kVersion : rec->kind);
      uintKOS_StringToPackedString(d + 16, req.w[kHdGroup] == 1 ? ident : rec->name, 80);
      break;
    default:
      return voidTSD_SendConfirmation(rec, nullptr, req, kTsdRefused);
  }
  // Reading the status clears the flag, so each answer tells of faults since the one before. The
  // flag is already in d by now, and a refused request returns earlier and leaves it set.
  rec->faultFlag = 0;
  ConfirmWith(rec, req, 0, d, len);
}

// ---- master -----------------------------------------------------------------------------------

uint32_t StopMessage(TslMaster* m, TslRow& row, uint32_t index) {
  typKOS_MSG_MEM_REF ref{};
  uint32_t r = exKOS_ReserveMessageMemory(&ref, 0, m->segment, int32_t(m->resTimeout));
  if (r != 0) return r;
  // The row index travels as the invocation number, and the master is the sender, so the link's
  // answer comes back to the master's own loop as object 1 with service 12.
  typSTANDARDMESSAGEHEADER h{{kNaLocal, row.link->component, kNaLocal, m->component, 0, 0, 1, 0, kSvcStop, index,
                              0xFFFFFFFFu}};
  r = exKOS_SendMessageIntern(&ref, &h, 0, int32_t(m->resTimeout), 0);
  // Only a message that could not be sent still belongs to this side and has to be released.
  if (r != 0) exKOS_ReleaseMessageMemory(&ref);
  return r;
}

void MasterStatus(TslMaster* m, const typSTANDARDMESSAGEHEADER& req) {
  if (req.w[kHdService] != kSvcGet) return voidTSD_SendConfirmation(m, nullptr, req, kTsdRefused);
  if (req.w[kHdGroup] != kGroupList) return CommonStatus(m, req, kMasterIdent);
  uint32_t open = 0, free = 0;
  for (uint32_t i = 0; m->table[i].link; ++i) {
    if (m->table[i].open)
      ++open;
    else if (m->table[i].link->component != kCptUnset)
      ++free;
  }
  // Five fixed words, then one word per listed link. With 2 open and 3 free links that makes 20 +
  // 4 * 5 = 40 bytes, word 3 holds 2 and word 4 holds 5. With no free link word 4 is 0, not the
  // number of open ones.
  std::vector<uint8_t> d(20 + 4 * (open + free));
  KOS_Put32(&d[0], m->fixed1);
  KOS_Put32(&d[4], m->resTimeout);
  KOS_Put32(&d[8], m->cmdTimeout);
  KOS_Put32(&d[12], open);
  KOS_Put32(&d[16], free ? open + free : 0);
  uint32_t n = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t i = 0; m->table[i].link; ++i) {
      // The first pass lists the open links and the second the free ones, so the reader can split
      // the list by the open count. A closed link without a component number is left out, just as
      // in the counting above.
      bool isOpen = m->table[i].open != 0;
      if ((pass == 0) != isOpen || (!isOpen && m->table[i].link->component == kCptUnset)) continue;
      // The bound keeps the write inside the vector should this walk find more links than the
      // count did. n runs on regardless, so the check below reports the difference.
      if (n < open + free) KOS_Put32(&d[20 + 4 * n], m->table[i].link->component);
      ++n;
    }
  if (n != open + free) TSD_FAULT(m, kTsdListCount, -1, "Link list counts inconsistent");
  ConfirmWith(m, req, 0, d.data(), uint32_t(d.size()));
}

void OpenConnection(TslMaster* m, Request& rq) {
  const typSTANDARDMESSAGEHEADER& req = rq.h;
  if (req.w[kHdService] != kSvcAction || req.w[kHdGroup] != kGroupOpen || rq.len < kTslOpenBytes)
    return voidTSD_SendConfirmation(m, nullptr, req, kTsdRefused);
  TslRow* row = nullptr;
  for (uint32_t i = 0; m->table[i].link && !row; ++i)
    if (!m->table[i].open) row = &m->table[i];
  if (!row) return voidTSD_SendConfirmation(m, nullptr, req, kTsdNoFreeLink);
  // The request is copied because counters in it are changed before it is handed to the open
  // operation.
  uint8_t open[kTslOpenBytes];
  std::memcpy(open, rq.data, kTslOpenBytes);
  // Client links reach only the requester's own address unless any destination is allowed.
  if (KOS_Get32(open + 8) != 0 && !TSL_DestinationAllowed(KOS_Get32(open + 8), req))
    return voidTSD_SendConfirmation(m, nullptr, req, kTsdRefused);
  uint32_t routeMode = KOS_Get32(open + 20 + 4 * kRtMode), filterMode = KOS_Get32(open + 68 + 4 * kRtMode);
  // The running counter of each numbering mode starts at 0 whatever the client sent: C1 in mode 1,
  // C2 in modes 2 and 3. The other counter keeps the client's value, which InSequence then demands
  // unchanged of every message.
  if (routeMode == 1) KOS_Put32(open + 20 + 4 * kRtC1, 0);
  if (routeMode == 2 || routeMode == 3) KOS_Put32(open + 20 + 4 * kRtC2, 0);
  if (filterMode == 1) KOS_Put32(open + 68 + 4 * kRtC1, 0);
  if (filterMode == 2 || filterMode == 3) KOS_Put32(open + 68 + 4 * kRtC2, 0);
  TslLink* l = row->link;
  l->master = m->component;
  l->rxBytes = l->rxFrames = l->rxErrors = 0;
  l->txReserved = l->txPackets = l->txErrors = 0;
  // The row is marked open only after the operation has succeeded, so a failed open leaves the
  // link free for the next request.
  uint32_t r = m->open(m, &req, open, l);
  if (r != 0) return voidTSD_SendConfirmation(m, nullptr, req, r);
  row->open = 1;
  uint8_t d[4];
  KOS_Put32(d, l->component);
  ConfirmWith(m, req, 0, d, 4);
}

void CloseConnection(TslMaster* m, Request& rq) {
  const typSTANDARDMESSAGEHEADER& req = rq.h;
  if (req.w[kHdService] != kSvcAction || req.w[kHdGroup] != kGroupOpen || rq.len < 4)
    return voidTSD_SendConfirmation(m, nullptr, req, kTsdRefused);
  uint32_t cpt = KOS_Get32(rq.data);
  for (uint32_t i = 0; m->table[i].link; ++i) {
    TslRow& row = m->table[i];
    if (!row.open || row.link->component != cpt) continue;
    if (uint32_t r = StopMessage(m, row, i); r != 0) return voidTSD_SendConfirmation(m, nullptr, req, r);
    // The requester gets no answer yet. Its address and invocation number wait in the row until
    // TerminateConfirmation handles the link's stop reply. Storing them after the send is early
    // enough, because that reply is read by this same loop. The row stays open until then.
    row.closeNa = req.w[kHdSrcNa];
    row.closeCpt = req.w[kHdSrcCpt];
    row.closeInv = req.w[kHdInvoke];
    return;
  }
  voidTSD_SendConfirmation(m, nullptr, req, kTsdNotOpen);
}

// A link's stop reply comes from the link's own transmit task, once the link has stopped: nothing
// else (a client that names the link as its sender, a link's frames routed here) closes a link in
// the table while its tasks run on.
void TerminateConfirmation(TslMaster* m, const Request& rq) {
  const typSTANDARDMESSAGEHEADER& msg = rq.h;
  for (uint32_t i = 0; m->table[i].link; ++i) {
    TslRow& row = m->table[i];
    if (!row.open || row.link->component != msg.w[kHdSrcCpt]) continue;
    if (msg.w[kHdSrcNa] != kNaLocal || os::sender(rq.ref.buffer) != row.link->ss->txPid) {
      TSD_FAULT(m, kTsdNotOpen, -1, "Stop reply not from the link");
      return;
    }
    // An unset closeNa means that no close request is waiting, as when another component stopped
    // the link. The row is then closed without an answer to anybody.
    if (row.closeNa != kNaUnset) {
      // Rebuilds the close request with the waiting client as its source, since
      // voidTSD_SendConfirmation answers to the source. The link's result, carried in the group
      // word of its reply, becomes the result of the close.
      typSTANDARDMESSAGEHEADER req{{kNaLocal, m->component, row.closeNa, row.closeCpt, 0, 0, kObjClose, 0, kSvcAction,
                                    row.closeInv, 0xFFFFFFFFu}};
      voidTSD_SendConfirmation(m, nullptr, req, msg.w[kHdGroup]);
    }
    row.open = 0;
    row.closeNa = kNaUnset;
    return;
  }
  TSD_FAULT(m, kTsdNotOpen, -1, "Stop reply from a link that is not open");
}

// ---- link ---------------------------------------------------------------------------------------

void LinkStatus(TslLink* l, const typSTANDARDMESSAGEHEADER& req) {
  if (req.w[kHdService] != kSvcGet) return voidTSD_SendConfirmation(l, nullptr, req, kTsdRefused);
  if (req.w[kHdGroup] == kGroupLinkStatus) {
    uint32_t size = 0;
    if (l->statusData) {
      if (uint32_t r = l->statusData(l, &size); r != 0) return voidTSD_SendConfirmation(l, nullptr, req, r);
    }
    // This driver's links have no specific status data; the record alone follows.
    std::vector<uint8_t> d(kTslStatusBytes + size);
    // The array must hold all that is gathered below: 10 words here, the route, the budget, the
    // filter and 16 more. That leaves 22 of the 49 for route and filter together. A new word needs
    // room here and in kTslStatusBytes.
    uint32_t w[49] = {l->component, l->resTimeout, l->segment, l->rxSegment, l->txSegment, l->cmdTimeout,
                      l->role, l->addr, l->port, l->transport};
    uint32_t n = 10;
    for (uint32_t x : l->route) w[n++] = x;
    w[n++] = l->budget;
    for (uint32_t x : l->filter) w[n++] = x;
    for (uint32_t x : {0u, l->rxBytes, l->rxFrames, l->rxErrors, 0u, l->txReserved, l->txPackets, l->txErrors,
                       l->stcp.peerNa, l->stcp.peerCpt, l->stcp.expected, l->stcp.acks, l->stcp.window, l->reqNa,
                       l->reqCpt, l->reqInv})
      w[n++] = x;
    for (uint32_t i = 0; i < n; ++i) KOS_Put32(&d[4 * i], w[i]);
    // Frame, packet and error counts start again with each status read, while rxBytes and
    // txReserved run on until ClearCounters or the next open.
    l->rxFrames = l->rxErrors = l->txPackets = l->txErrors = 0;
    return ConfirmWith(l, req, 0, d.data(), uint32_t(d.size()));
  }
  // Works on a copy in which the link's own group number is turned into the common group 2. The
  // requester does not see the change, as a confirmation carries the error code in the group word.
  typSTANDARDMESSAGEHEADER r = req;
  if (r.w[kHdGroup] == kGroupCommon2) r.w[kHdGroup] = 2;
  CommonStatus(l, r, kLinkIdent);
}

void ClearCounters(TslLink* l) {
  l->rxBytes = l->rxFrames = l->rxErrors = 0;
  l->txReserved = l->txPackets = l->txErrors = 0;
}

// Numbering check of the transmit filter; false: out of sequence.
bool InSequence(TslLink* l, const typSTANDARDMESSAGEHEADER& h) {
  // The filter holds the numbers expected next, and they move on only when a message is accepted.
  // After a refusal the same number is still awaited.
  uint32_t* f = l->filter;
  uint32_t w9 = h.w[kHdInvoke], w10 = h.w[kHdEnd];
  bool close = h.w[kHdObject] == kStcpObject && h.w[kHdService] == kSvcStop;
  switch (f[kRtMode]) {
    case 0:
      return true;
    case 1:
      // Mode 1 counts in the invocation word from message to message, and the end word must keep
      // its fixed value.
      if (w9 != f[kRtC1] || w10 != f[kRtC2]) return false;
      f[kRtC1] = w9 + 1;
      return true;
    case 2:
      // Mode 2 keeps the invocation word fixed and counts blocks in the end word, with 0xFFFFFFFF
      // for the last one. With C2 at 3, a block numbered 3 moves it to 4; 0xFFFFFFFF is then
      // accepted and sets it back to 0 for the next series.
      if (w9 != f[kRtC1] || (w10 != f[kRtC2] && w10 != 0xFFFFFFFFu)) return false;
      f[kRtC2] = (w10 == 0xFFFFFFFFu || close) ? 0 : f[kRtC2] + 1;
      return true;
    case 3:
      // Mode 3 marks the last block with the top bit and keeps its number in the lower 31 bits.
      // With C2 at 3, 0x80000003 is accepted as the last block and C2 returns to 0, while
      // 0x80000002 is out of sequence.
      if (w9 != f[kRtC1] || (w10 & 0x7FFFFFFFu) != (f[kRtC2] & 0x7FFFFFFFu)) return false;
      f[kRtC2] = ((w10 & 0x80000000u) || close) ? 0 : f[kRtC2] + 1;
      return true;
    default:
      return false;
  }
}

void Transmit(TslLink* l, typKOS_MSG_DESCRIPTOR& d) {
  uint32_t* f = l->filter;
  uint32_t r = 0;
  // A datagroup or service that differs decides the code, whatever the object.
  if (f[kRtObject] != 0xFFFFFF && f[kRtObject] != d.object) r = kTsdUnknownCmd;
  if ((f[kRtGroup] != 0xFFFFFF && f[kRtGroup] != d.group) || (f[kRtService] != 0xFFFF && f[kRtService] != d.service))
    r = kTsdRefused;
  if (r != 0) {
    exKOS_DiscardMessage(&d);
    voidTSD_SendFaultMessage_withManagement(l, r, -1, __LINE__, __FILE__, &l->txBlock);
    return;
  }
  typKOS_MSG_MEM_REF ref{};
  typSTANDARDMESSAGEHEADER* h = nullptr;
  r = exKOS_FetchMessage(&d, &ref, l->txSegment, &h, int32_t(l->resTimeout));
  if (r != 0) {
    exKOS_DiscardMessage(&d);
    voidTSD_SendFaultMessage_withManagement(l, r, -1, __LINE__, __FILE__, &l->txBlock);
    return;
  }
  // The source is checked before the numbering, because InSequence moves the counter: a message
  // from a wrong source must not use up a number.
  if ((f[kRtNa] != kNaUnset && f[kRtNa] != h->w[kHdSrcNa]) || (f[kRtCpt] != kCptUnset && f[kRtCpt] != h->w[kHdSrcCpt]))
    r = kTsdWrongSource;
  else if (!InSequence(l, *h))
    r = kTsdSequence;
  if (r != 0) {
    voidTSD_SendFaultMessage_withManagement(l, r, -1, __LINE__, __FILE__, &l->txBlock);
    // A wrong source is reported but not counted as a transmit error.
    if (r == kTsdSequence) ++l->txErrors;
  } else if (exSTCP_IncomingPacket(&l->stcp, &ref, l) == 0) {
    ++l->txPackets;
  } else {
    ++l->txErrors;
  }
  // The buffer is released only if the reference still holds one after the transmit path has had
  // it.
  if (ref.buffer) exKOS_ReleaseMessageMemory(&ref);
}

// Whether a limited report goes out now (otherwise it is only counted); when it does, its text
// and the start of the next one-second window.
bool LimiterDue(TsdLimiter* b, bool force, char t[80]) {
  // Times are in microseconds. A fault reported at 5.0 s sets next to 6.0 s; three more before
  // that are only counted, and the first one after it goes out with a count of 3. A forced report
  // also starts a new window and clears the count.
  uint64_t now = TDR_ToU64(bigtimeTDR_ReadBigtimer());
  if (now < b->next && !force) {
    ++b->count;
    return false;
  }
  TSD_LimitedText(t, b->text, b->count);
  b->next = now + 1'000'000;
  b->count = 0;
  return true;
}

}  // namespace

// Appends the number of suppressed faults, shown as 999 at most, and cuts the whole to 79
// characters so that the terminator fits into out. The count stands at the end, so a long text
// loses it first.
void TSD_LimitedText(char out[80], const char* text, uint32_t count) {
  std::string s = std::string(text ? text : "").substr(0, 80);
  s += " (" + std::to_string(count > 999 ? 999 : count) + " faults suppressed)";
  s.resize(std::min<std::size_t>(s.size(), 79));
  std::memcpy(out, s.c_str(), s.size() + 1);
}

void voidTSD_SendFaultMessage(TsdRecord* rec, uint32_t code, int32_t severity, uint32_t line, const char* file,
                              const char* text) {
  if (severity < 0) severity = SeverityOf(code);
  // The flag stays set until CommonStatus has reported it.
  if (severity > 1) rec->faultFlag = 1;
  voidBAS_RegisterFault_Internal(rec->component, rec->segment, code, uint32_t(severity), file, line, text,
                                 int32_t(rec->resTimeout), kCptBiteMan);
}

void voidTSD_SendFaultMessage_withManagement(TsdRecord* rec, uint32_t code, int32_t severity, uint32_t line,
                                             const char* file, TsdLimiter* block) {
  char t[80];
  // The report carries the limiter's text, not one for the single fault. A suppressed fault only
  // raises the count and does not set the record's fault flag.
  if (LimiterDue(block, false, t)) voidTSD_SendFaultMessage(rec, code, severity, line, file, t);
}

// Answers a request by swapping its addresses. A null reply means an answer without data. A reply
// passed in is given up by the caller: it is sent, or released here when sending fails, so the
// caller must not release it again.
void voidTSD_SendConfirmation(TsdRecord* rec, typKOS_MSG_MEM_REF* reply, const typSTANDARDMESSAGEHEADER& req,
                              uint32_t error) {
  typKOS_MSG_MEM_REF own{};
  if (!reply) {
    if (uint32_t r = exKOS_ReserveMessageMemory(&own, 0, rec->segment, int32_t(rec->resTimeout)); r != 0) {
      TSD_FAULT(rec, r, -1, "Error in call 'exKOS_ReserveMessageMemory'");
      return;
    }
    reply = &own;
  }
  uint32_t svc = req.w[kHdService];
  // The error code takes the place of the group, and services up to 5 are answered with the
  // service plus 7. A stop is thus answered with 12, the value by which the master's loop knows a
  // stop reply.
  typSTANDARDMESSAGEHEADER h{{req.w[kHdSrcNa], req.w[kHdSrcCpt], kNaLocal, rec->component, 0, 0, req.w[kHdObject],
                              error, svc <= 5 ? svc + 7 : kSvcNotify, req.w[kHdInvoke], 0xFFFFFFFFu}};
  if (uint32_t r = exKOS_SendMessageIntern(reply, &h, 0, int32_t(rec->resTimeout), 0); r != 0) {
    exKOS_ReleaseMessageMemory(reply);
    TSD_FAULT(rec, r, -1, "Error in call 'exKOS_SendMessageIntern'");
  }
}

void voidTSM_startCmdInterface(TslMaster* m) {
  if (!m->open) {
    TSD_FAULT(m, kTsdNoOpenOp, 4, "No open operation");
    return;
  }
  m->faultFlag = 0;
  // After the master's own stop a link may still be on its way to stopping: it stays open until
  // its stop reply comes, or an open would take it while its tasks run on. A link whose transmit
  // task has stopped (or never ran) is closed.
  for (uint32_t i = 0; m->table[i].link; ++i) {
    TslLink* l = m->table[i].link;
    if (!l->terminate || os::stopped(l->ss->txPid)) m->table[i].open = 0;
  }
  for (;;) {
    typKOS_MSG_DESCRIPTOR d{};
    uint32_t r = exKOS_WaitForMessage(&d, m->component, -1);
    // The end of a session is no fault for the master, which simply waits for the next message.
    if (r == kKosSessionEnded) continue;
    if (r != 0) {
      TSD_FAULT(m, r, -1, "Error in call 'exKOS_WaitForMessage'");
      // The pause keeps an error that persists from turning this loop into a busy one that floods
      // the fault log.
      os::delay(10);
      continue;
    }
    Request rq;
    if (!Fetch(m, d, rq, m->segment)) continue;
    const typSTANDARDMESSAGEHEADER& h = rq.h;
    bool stop = false;
    switch (h.w[kHdObject]) {
      case 0:
        MasterStatus(m, h);
        break;
      case kObjOpen:
        OpenConnection(m, rq);
        break;
      case kObjClose:
        CloseConnection(m, rq);
        break;
      // Object 1 carries both the stop request to the master and the stop replies of its links;
      // only the service tells them apart.
      case 1:
        if (h.w[kHdService] == kSvcStop)
          stop = true;
        else if (h.w[kHdService] == 12)
          TerminateConfirmation(m, rq);
        else
          voidTSD_SendConfirmation(m, nullptr, h, kTsdRefused);
        break;
      default:
        // An unknown object is reported but not answered.
        TSD_FAULT(m, kTsdUnknownCmd, -1, "Unknown command");
        break;
    }
    if (stop) {
      // The links are told to stop, but their replies are not awaited. Their rows stay marked
      // open, which the scan at the next start of this loop sorts out.
      for (uint32_t i = 0; m->table[i].link; ++i)
        if (m->table[i].open) StopMessage(m, m->table[i], i);
      voidTSD_SendConfirmation(m, nullptr, h, 0);
      Release(m, rq);
      return;
    }
    Release(m, rq);
  }
}

void voidTSS_startCmdInterface(TslLink* l) {
  // Each start begins without a flow control connection, for which the unset peer address is the
  // mark. The flow control shares txBlock with the transmit filter, so faults of both fall into
  // the same one-second window and the same count.
  l->stcp.base = kTsdStcpBase;
  l->stcp.peerNa = kNaUnset;
  l->stcp.peerCpt = kCptUnset;
  l->stcp.block = &l->txBlock;
  l->stcp.transmit = l->sendData;
  l->stcp.back = l;
  l->stcp.expected = 0;
  l->rxBlock = {0, 0, "Fault RX"};
  l->txBlock = {0, 0, "Fault TX"};
  l->faultFlag = 0;
  for (;;) {
    typKOS_MSG_DESCRIPTOR d{};
    uint32_t r = exKOS_WaitForMessage(&d, l->component, -1);
    if (r != 0) {
      TSD_FAULT(l, r, 3, "Error in call 'exKOS_WaitForMessage'");
      os::delay(10);
      continue;
    }
    Request rq;
    // A link command's object with a service that asks for nothing (a notification, an answer) is
    // no command: a refusal of it would go back to its sender, which answers in turn (the echo, a
    // component that refuses it, another link), and a link whose route leads there would pass
    // answers to and fro for ever. It is dropped and reported as a refusal is.
    const bool command = d.object == 0 || d.object == 1 || d.object == kObjReset || d.object == kObjReopen;
    if (command && d.service > kSvcStop) {
      exKOS_DiscardMessage(&d);
      voidTSD_SendFaultMessage_withManagement(l, kTsdRefused, -1, __LINE__, __FILE__, &l->txBlock);
      continue;
    }
    switch (d.object) {
      case 1: {
        if (!Fetch(l, d, rq, l->txSegment)) break;
        if (rq.h.w[kHdService] != kSvcStop) {
          voidTSD_SendConfirmation(l, nullptr, rq.h, kTsdRefused);
          break;
        }
        // The link is shut down before the reply is sent, so that the reply can carry the result.
        // A link without a terminate operation reports success.
        uint32_t result = l->terminate ? l->terminate(l) : 0;
        // Masked from the stop reply on to the task's self-stop (the transmit task unmasks after
        // it): an open that follows the reply at once starts a stopped task, never one on its
        // way to stopping.
        os::intr_mask();
        voidTSD_SendConfirmation(l, nullptr, rq.h, result);
        // Whoever stopped the link, the master learns it unless the stop was its own: a link
        // stopped by another component of the node would stay open in its table for good.
        if (rq.h.w[kHdSrcNa] != kNaLocal || rq.h.w[kHdSrcCpt] != l->master) {
          // A copy of the stop request that names the master as its source, so the confirmation
          // goes there and TerminateConfirmation can close the row.
          typSTANDARDMESSAGEHEADER toMaster = rq.h;
          toMaster.w[kHdSrcNa] = kNaLocal;
          toMaster.w[kHdSrcCpt] = l->master;
          voidTSD_SendConfirmation(l, nullptr, toMaster, 0);
        }
        Release(l, rq);
        return;
      }
      case 0:
        if (!Fetch(l, d, rq, l->segment)) break;
        LinkStatus(l, rq.h);
        break;
      case kObjReset:
      case kObjReopen: {
        if (!Fetch(l, d, rq, l->txSegment)) break;
        bool reset = d.object == kObjReset;
        if (rq.h.w[kHdGroup] != kGroupLink || rq.h.w[kHdService] != kSvcAction) {
          // A refused reset is answered, while a refused reopen shows in the fault report only.
          if (reset)
            voidTSD_SendConfirmation(l, nullptr, rq.h, kTsdRefused);
          else
            TSD_FAULT(l, kTsdRefused, -1, "Reopen refused");
          break;
        }
        uint32_t result = 0;
        if (reset) {
          if (l->reset) result = l->reset(l);
        } else {
          // The requester is stored before the reopen operation runs, so it is already in the
          // link's record for it. LinkStatus reports the same three words.
          l->reqNa = rq.h.w[kHdSrcNa];
          l->reqCpt = rq.h.w[kHdSrcCpt];
          l->reqInv = rq.h.w[kHdInvoke];
          if (l->reopen) result = l->reopen(l, &rq.h, rq.data);
        }
        voidTSD_SendConfirmation(l, nullptr, rq.h, result);
        // The counters are cleared after a reset or reopen whatever its result was.
        ClearCounters(l);
        break;
      }
      default:
        Transmit(l, d);
        break;
    }
    Release(l, rq);
  }
}

// ---- transmit flow control --------------------------------------------------------------------

uint32_t exSTCP_IncomingPacket(StcpState* st, typKOS_MSG_MEM_REF* msg, TslLink* l) {
  const typSTANDARDMESSAGEHEADER h = *KOS_Header(msg->buffer);
  bool open = st->peerNa != kNaUnset;
  // Messages without flow control pass only while no connection is open. During a connection they
  // are refused with result 1, whoever sends them.
  if (h.w[kHdObject] != kStcpObject) {
    if (open) {
      voidSTCP_SendFaultMessage_withManagement(st, 1, __LINE__);
      return 1;
    }
    // Without a connection, expected counts the plain messages let through. It skips 0 on
    // overflow, because 0 means that none has passed.
    st->expected = st->expected + 1 == 0 ? 1 : st->expected + 1;
    return st->transmit(l, msg);
  }
  uint32_t number = h.w[kHdEnd];
  auto send = [&]() -> uint32_t {
    uint32_t r = st->transmit(l, msg);
    if (r != 0) voidSTCP_SendFaultMessage_withManagement(st, 2, __LINE__);
    return r;
  };
  if (!open) {
    if (number != 0) {
      voidSTCP_SendFaultMessage_withManagement(st, 5, __LINE__);
      return 5;
    }
    // A count other than 0 means that plain messages went through since the start or the last
    // close. That is reported with the lowest severity, and the connection opens all the same.
    if (st->expected != 0) voidSTCP_SendFaultMessage_withManagement(st, 0, __LINE__);
    st->peerNa = h.w[kHdSrcNa];
    st->peerCpt = h.w[kHdSrcCpt];
    st->acks = 0;
    st->expected = 1;
    return send();
  }
  if (h.w[kHdSrcNa] == st->peerNa && h.w[kHdSrcCpt] == st->peerCpt) {
    // The opening message has number 0, so the next must carry 1, then 2 and so on. A stop may
    // carry 0xFFFFFFFF at any point. The number counts as used even if the transmit then fails.
    // The connection itself ends in exSTCP_PacketProcessed, not here.
    if (number == st->expected || (number == 0xFFFFFFFFu && h.w[kHdService] == kSvcStop)) {
      ++st->expected;
      return send();
    }
    voidSTCP_SendFaultMessage_withManagement(st, 3, __LINE__);
    return 3;
  }
  // Another sender during a connection gets 4 if it tries to open one with number 0, and 6 for any
  // other number.
  uint32_t result = number == 0 ? 4 : 6;
  voidSTCP_SendFaultMessage_withManagement(st, result, __LINE__);
  return result;
}

// Acknowledges a processed message to the peer. Messages without flow control or from anyone but
// the current peer need no acknowledgement and return 0.
uint32_t exSTCP_PacketProcessed(StcpState* st, typKOS_MSG_MEM_REF* msg) {
  const typSTANDARDMESSAGEHEADER& h = *KOS_Header(msg->buffer);
  if (h.w[kHdObject] != kStcpObject || h.w[kHdSrcNa] != st->peerNa || h.w[kHdSrcCpt] != st->peerCpt) return 0;
  uint32_t number = h.w[kHdEnd];
  bool close = h.w[kHdService] == kSvcStop;
  // A window of 0 counts as 1, as the remainder below would otherwise divide by zero.
  uint32_t window = st->window ? st->window : 1;
  // With a window of 4, the numbers 1, 5, 9 and so on are acknowledged. Number 0 needs its own
  // test: 0 - 1 wraps to 0xFFFFFFFF, whose remainder by 4 is 3. A stop is acknowledged whatever
  // its number.
  if (!((number - 1) % window == 0 || (number == 0 && st->acks == 0) || close)) return 0;
  // Skips 0 on overflow, since 0 stands for a connection in which nothing has been acknowledged
  // yet.
  st->acks = st->acks + 1 == 0 ? 1 : st->acks + 1;
  TslLink* l = st->back;
  typKOS_MSG_MEM_REF ref{};
  uint32_t r = exKOS_ReserveMessageMemory(&ref, close ? 0 : 4, l->segment, int32_t(l->resTimeout));
  if (r != 0) return r;
  if (!close) KOS_Put32(ref.data, st->window);
  typSTANDARDMESSAGEHEADER a{{st->peerNa, st->peerCpt, kNaLocal, l->component, 0, 0, kStcpAck, h.w[kHdGroup],
                              close ? 12u : 9u, h.w[kHdInvoke], 0xFFFFFFFFu}};
  // The peer is forgotten only after its address has gone into the header above. This comes before
  // the send, so the connection is closed even if the acknowledgement cannot be sent.
  if (close) {
    st->expected = 0;
    st->peerNa = kNaUnset;
  }
  r = exKOS_SendMessageIntern(&ref, &a, 0, int32_t(l->resTimeout), 0);
  if (r != 0) {
    exKOS_ReleaseMessageMemory(&ref);
    voidSTCP_SendFaultMessage_withManagement(st, r, __LINE__);
  }
  return r;
}

void voidSTCP_SendFaultMessage_withManagement(StcpState* st, uint32_t result, uint32_t line) {
  // Indexed by the results 0 to 6, which are reported as base plus result. A larger value is taken
  // as a complete fault code with severity 3. A further flow control result needs an entry here
  // and a higher limit below.
  static const uint32_t kSeverity[] = {1, 2, 3, 2, 2, 2, 2};
  bool flow = result <= 6;
  uint32_t code = flow ? st->base + result : result;
  uint32_t severity = flow ? kSeverity[result] : 3;
  TslLink* l = st->back;
  // The flag is set before the limiter is asked, so a suppressed fault still shows in the link's
  // status.
  if (severity > 1) l->faultFlag = 1;
  char t[80];
  // Severity 3, which is a failed transmit (result 2) or a foreign fault code, is reported at once
  // even within the one-second window.
  if (!LimiterDue(st->block, severity > 2, t)) return;
  voidBAS_RegisterFault_Internal(l->component, l->segment, code, severity, __FILE__, line, t, 0, kCptBiteMan);
}
