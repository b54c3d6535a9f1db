#include "Korvo/OS/kos.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "kernel/os.h"

namespace {

struct Row {
  uint32_t component;
  uint32_t pid;
};

constexpr uint32_t kRows = 256, kSlots = 256, kBufLimit = 65524, kBufExtra = 64;

Row cpt_to_pid[kRows];
uint32_t uintNumberOfComponents = 0;
os::Semaphore* semaphores[kSlots];

struct BufHead {
  uint32_t sigNo;
  uint32_t segment;
  uint32_t dataLength;
  typSTANDARDMESSAGEHEADER header;
};
static_assert(sizeof(BufHead) == kKosBufHead);

BufHead* Head(void* b) { return static_cast<BufHead*>(b); }

// The word after the data (a message buffer is 8 bytes longer than its header and data need)
// holds the buffer's tag: a number that tells this message from a later one at the same address,
// and the report mark; the word after it the link session the message belongs to (0: none). Null
// for a buffer that is no message.
constexpr uint32_t kTagReport = 0x80000000u, kTagNumber = 0x7FFFFFFFu;
uint32_t g_nNextTag = 0;

uint8_t* TagOf(const void* b) {
  if (!b || !os::is_buffer(b)) return nullptr;
  uint32_t sigNo = static_cast<const BufHead*>(b)->sigNo;
  uint32_t len = static_cast<const BufHead*>(b)->dataLength;
  if ((sigNo != kKosSigData && sigNo != kKosSigNoData) || len > kBufLimit - kBufExtra ||
      os::sigsize(b) < std::size_t(len) + kBufExtra)
    return nullptr;
  return static_cast<uint8_t*>(const_cast<void*>(b)) + kKosBufHead + len;
}
uint32_t Tag(const void* b) {
  uint32_t t = 0;
  if (const uint8_t* p = TagOf(b)) std::memcpy(&t, p, 4);
  return t;
}
void SetTag(void* b, uint32_t t) {
  if (uint8_t* p = TagOf(b)) std::memcpy(p, &t, 4);
}
// Whether the buffer at `b` is still the message that had tag `tag`.
uint32_t SessionOf(const void* b) {
  uint32_t n = 0;
  if (const uint8_t* p = TagOf(b)) std::memcpy(&n, p + 4, 4);
  return n;
}
void SetSession(void* b, uint32_t n) {
  if (uint8_t* p = TagOf(b)) std::memcpy(p + 4, &n, 4);
}
bool Same(void* b, uint32_t tag) { return ((Tag(b) ^ tag) & kTagNumber) == 0 && TagOf(b); }
uint32_t Size(const void* b) { return static_cast<const BufHead*>(b)->dataLength + kBufExtra; }

// What the message layer knows of a process: the messages sent to it that it has not taken, the
// ledger of its reservations, whether it handles a report, and whether it is closed.
struct ProcState {
  std::deque<std::pair<void*, uint32_t>> queued;   // buffer, tag
  std::size_t queuedBytes = 0;
  std::size_t pruneAt = 128;   // what was freed without being taken goes when the queue grows to this
  uint32_t taken = 0;
  KOS_Ledger* charge = nullptr;
  bool report = false;
  uint32_t session = 0;   // of the message handled
  bool closed = false;
  uint32_t opens = 0;
};
std::unordered_map<uint32_t, ProcState> g_Procs;
std::unordered_set<uint32_t> g_Interfaces;

// The state of process `pid`, made when it has none; what processes that have ended left goes
// now and then.
ProcState& StateOf(uint32_t pid) {
  if (g_Procs.size() >= 256 && !g_Procs.count(pid))
    std::erase_if(g_Procs, [](const auto& e) { return e.first != 0 && !os::process_alive(e.first); });
  return g_Procs[pid];
}
ProcState& Self() { return StateOf(os::current_process()); }
ProcState* Find(uint32_t pid) {
  auto it = g_Procs.find(pid);
  return it == g_Procs.end() ? nullptr : &it->second;
}

// Drops what was freed without being taken (a queue dropped at a session end, a process gone).
void Prune(ProcState& p) {
  if (p.queued.empty()) return;
  std::deque<std::pair<void*, uint32_t>> kept;
  p.queuedBytes = 0;
  for (const auto& [b, tag] : p.queued) {
    if (!Same(b, tag)) continue;
    kept.emplace_back(b, tag);
    p.queuedBytes += Size(b);
  }
  p.queued.swap(kept);
}

// Enters a message into the queue of process `pid`. Nothing is refused here: a burst or a client
// that reads late only makes a queue long, and whoever takes messages in from outside bounds what
// it lets in by what is still held.
void Enqueue(void* b, uint32_t pid) {
  const uint8_t* at = TagOf(b);
  if (!at) return;
  uint32_t tag;
  std::memcpy(&tag, at, 4);
  ProcState& p = StateOf(pid);
  if (p.queued.size() >= p.pruneAt) {
    Prune(p);
    p.pruneAt = std::max<std::size_t>(128, 2 * p.queued.size());
  }
  p.queued.emplace_back(b, tag);
  p.queuedBytes += Size(b);
}

bool Closed(uint32_t pid) {
  const ProcState* p = Find(pid);
  return p && p->closed;
}

// The calling process has taken message `b` from its queue.
void Taken(void* b) {
  ProcState* self = Find(os::current_process());
  if (!self) return;
  ProcState& p = *self;
  ++p.taken;
  for (auto q = p.queued.begin(); q != p.queued.end(); ++q) {
    if (q->first != b) continue;
    p.queuedBytes -= Size(b);
    p.queued.erase(q);
    return;
  }
}

// A message leaves the calling process: a mark and a session of what it handles go with it.
void Outgoing(void* b) {
  ProcState* self = Find(os::current_process());
  if (!self) return;
  if (self->report) SetTag(b, Tag(b) | kTagReport);
  if (self->session != 0 && SessionOf(b) == 0) SetSession(b, self->session);
}

// The table is appended and read without any kernel call in between: the CPU stays with the
// caller for the whole look-up, so no other process sees a half-written row.
uint32_t Lookup(uint32_t component) {
  for (uint32_t i = 0; i < uintNumberOfComponents; ++i)
    if (cpt_to_pid[i].component == component) return cpt_to_pid[i].pid;
  return 0;
}

// Masked, so that reading the count and taking it are one step. Not a scoped lock: a process
// killed at the unmask must unwind from a plain call, never from a destructor.
bool TryTake(os::Semaphore* s) {
  os::intr_mask();
  bool ok = os::get_sem(s) > 0;
  if (ok) os::wait_sem(s);
  os::intr_unmask();
  return ok;
}

void GiveBack(uint32_t segment) {
  if (segment != 0 && segment < kSlots && semaphores[segment]) os::signal_sem(semaphores[segment]);
}

}  // namespace

typSTANDARDMESSAGEHEADER* KOS_Header(void* buffer) { return &Head(buffer)->header; }
uint32_t KOS_DataLength(const void* buffer) { return static_cast<const BufHead*>(buffer)->dataLength; }
uint8_t* KOS_Data(void* buffer) {
  return Head(buffer)->dataLength ? static_cast<uint8_t*>(buffer) + kKosBufHead : nullptr;
}
uint32_t KOS_ComponentPid(uint32_t component) { return Lookup(component); }

void KOS_ResetTables() {
  g_Procs.clear();
  g_Interfaces.clear();
  uintNumberOfComponents = 0;
  std::memset(cpt_to_pid, 0, sizeof cpt_to_pid);
  for (auto& s : semaphores) s = nullptr;   // the kernel that held them is gone
}

uint32_t exKOS_ReserveMessageMemory(typKOS_MSG_MEM_REF* ref, uint32_t dataLength, uint32_t segment,
                                    int32_t timeout) {
  // Compared without adding, so no length wraps past the limit.
  if (dataLength > kBufLimit - kBufExtra) return kKosTooLong;
  if (segment != 0) {
    if (segment >= kSlots || !semaphores[segment]) return kKosBadSegment;
    os::Semaphore* s = semaphores[segment];
    if (timeout < 0) {
      if (timeout != -1) return kKosBadTimeout;
      os::wait_sem(s);
    } else {
      uint32_t remaining = uint32_t(timeout);
      while (!TryTake(s)) {
        if (remaining == 0) return kKosNoSlot;
        if (remaining < 5000) {
          os::delay(remaining / 1000);
          remaining = 0;
        } else {
          os::delay(5);
          remaining -= 5000;
        }
      }
    }
  }
  uint32_t sigNo = dataLength ? kKosSigData : kKosSigNoData;
  void* b = os::alloc(dataLength + kBufExtra, sigNo);
  // Every byte starts at zero: nothing of an earlier message can leave in a reply.
  std::memset(b, 0, dataLength + kBufExtra);
  BufHead* h = Head(b);
  h->sigNo = sigNo;
  h->segment = segment;
  h->dataLength = dataLength;
  g_nNextTag = (g_nNextTag + 1) & kTagNumber;
  if (g_nNextTag == 0) g_nNextTag = 1;
  std::memcpy(static_cast<uint8_t*>(b) + kKosBufHead + dataLength, &g_nNextTag, 4);
  if (ProcState* self = Find(os::current_process())) {
    SetSession(b, self->session);   // an answer made while a session's message is handled is that session's
    if (self->charge) self->charge->Add(b);
  }
  ref->buffer = b;
  ref->data = dataLength ? static_cast<uint8_t*>(b) + kKosBufHead : nullptr;
  return 0;
}

uint32_t exKOS_SendMessageIntern(typKOS_MSG_MEM_REF* ref, const typSTANDARDMESSAGEHEADER* header,
                                 uint32_t component, int32_t, uint32_t mode) {
  if (!ref || !ref->buffer) return kKosNoBuffer;
  BufHead* h = Head(ref->buffer);
  if (header) h->header = *header;
  uint32_t dst = component;
  if (mode == 0) dst = h->header.w[kHdDstNa] == kNaLocal ? h->header.w[kHdDstCpt] : kCptComMan;
  uint32_t pid = Lookup(dst);
  if (pid == 0 || Closed(pid)) return kKosNoComponent;
  void* b = ref->buffer;
  Enqueue(b, pid);
  Outgoing(b);
  ref->buffer = nullptr;
  ref->data = nullptr;
  os::send(b, pid);
  return 0;
}

uint32_t exKOS_ConvertMessage(void* buffer, typKOS_MSG_DESCRIPTOR* d) {
  if (!buffer) return kKosNoReceive;
  Taken(buffer);
  if (ProcState* self = Find(os::current_process())) self->session = SessionOf(buffer);
  const typSTANDARDMESSAGEHEADER& h = Head(buffer)->header;
  d->buffer = buffer;
  d->na = h.w[kHdDstNa];
  d->cpt = h.w[kHdDstCpt];
  d->object = h.w[kHdObject];
  d->group = h.w[kHdGroup];
  d->service = h.w[kHdService];
  d->invocation = h.w[kHdInvoke];
  return 0;
}

uint32_t exKOS_WaitForMessage(typKOS_MSG_DESCRIPTOR* d, uint32_t component, int32_t timeout) {
  static const os::SigSel sel[] = {3, kKosSigData, kKosSigNoData, kKosSigSessionEnd};
  uint32_t pid = Lookup(component);
  if (pid == 0 || pid != os::current_process()) return kKosNoComponent;
  KOS_EndOfMessage();
  void* b;
  if (timeout == -1) {
    b = os::receive(sel);
    if (!b) return kKosNoReceive;
  } else if (timeout < 0) {
    d->buffer = nullptr;
    return kKosBadTimeout;
  } else {
    b = os::receive_w_tmo(uint32_t(timeout) / 1000, sel);
    if (!b) {
      d->buffer = nullptr;
      return timeout == 0 ? kKosPollEmpty : kKosTimeout;
    }
  }
  if (os::signo(b) == kKosSigSessionEnd) {
    os::free_buf(b);
    d->buffer = nullptr;
    return kKosSessionEnded;
  }
  if (KOS_IsReport(b)) Self().report = true;
  return exKOS_ConvertMessage(b, d);
}

uint32_t exKOS_FetchMessage(typKOS_MSG_DESCRIPTOR* d, typKOS_MSG_MEM_REF* ref, uint32_t,
                            typSTANDARDMESSAGEHEADER** header, int32_t) {
  if (!d || !d->buffer) return kKosNothing;
  void* b = d->buffer;
  d->buffer = nullptr;
  ref->buffer = b;
  ref->data = KOS_Data(b);
  if (header) *header = &Head(b)->header;
  return 0;
}

uint32_t exKOS_ReleaseMessageMemory(typKOS_MSG_MEM_REF* ref) {
  if (!ref || !ref->buffer) return kKosNoBuffer;
  GiveBack(Head(ref->buffer)->segment);
  os::free_buf(ref->buffer);
  ref->buffer = nullptr;
  ref->data = nullptr;
  return 0;
}

uint32_t exKOS_DiscardMessage(typKOS_MSG_DESCRIPTOR* d) {
  if (!d || !d->buffer) return kKosNoBuffer;
  typKOS_MSG_MEM_REF r{d->buffer, nullptr};
  d->buffer = nullptr;
  return exKOS_ReleaseMessageMemory(&r);
}

uint32_t exKOS_ForwardMessage(void** holder, uint32_t component, int32_t) {
  if (!holder || !*holder) return kKosNothing;
  uint32_t pid = Lookup(component);
  if (pid == 0 || Closed(pid)) return kKosNoComponent;
  void* b = *holder;
  Enqueue(b, pid);
  Outgoing(b);
  *holder = nullptr;
  os::send(b, pid);
  return 0;
}

uint32_t exKOS_ReserveDataMemory(void** p, uint32_t size, uint32_t segment, int32_t timeout) {
  if (segment != 0) return kKosBadSegment;
  if (timeout != 0) return kKosBadTimeout;
  *p = os::alloc(size < 4 ? 4 : size, 0);
  std::memset(*p, 0, size < 4 ? 4 : size);
  return 0;
}

uint32_t exKOS_ReleaseDataMemory(void** p, uint32_t segment) {
  if (segment != 0) return kKosBadSegment;
  if (!p || !*p) return kKosNoBuffer;
  os::free_buf(*p);
  *p = nullptr;
  return 0;
}

uint32_t exKOS_CreateMemorySegment(uint32_t slots) {
  for (uint32_t i = 1; i < kSlots; ++i) {
    if (!semaphores[i]) {
      semaphores[i] = os::create_sem(int(slots));
      return i;
    }
  }
  return 0;
}

uint32_t exKOS_KillMemorySegment(uint32_t segment) {
  if (segment == 0 || segment >= kSlots) return kKosBadSegment;
  if (semaphores[segment]) os::kill_sem(semaphores[segment]);
  semaphores[segment] = nullptr;
  return 0;
}

uint32_t KOS_SegmentFree(uint32_t segment) {
  if (segment == 0 || segment >= kSlots || !semaphores[segment]) return 0;
  const int n = os::get_sem(semaphores[segment]);
  return n > 0 ? uint32_t(n) : 0;
}

uint32_t exKOS_RegisterTask(uint32_t component, uint32_t pid) {
  if (uintNumberOfComponents == 0) std::memset(cpt_to_pid, 0, sizeof cpt_to_pid);
  if (uintNumberOfComponents >= kRows) return kKosTableFull;
  cpt_to_pid[uintNumberOfComponents++] = {component, pid};
  return 0;
}

void voidInitKOSOSE() {
  for (auto& s : semaphores) s = nullptr;
}

uint32_t uintKOS_StringToPackedString(uint8_t* dst, const char* src, uint32_t n) {
  if (n == 0) return 0;
  // At most n - 1 characters, the rest of the n bytes 0.
  uint32_t len = uint32_t(strnlen(src, n - 1));
  std::memset(dst, 0, n);
  std::memcpy(dst, src, len);
  for (uint32_t w = 0; w < (len + 3) / 4 && w * 4 + 3 < n; ++w) {
    uint8_t* p = dst + w * 4;
    uint8_t a = p[0], b = p[1];
    p[0] = p[3]; p[1] = p[2]; p[2] = b; p[3] = a;
  }
  return len + 1;
}

uint32_t uintKOS_PackedStringToString(char* dst, const uint8_t* src, uint32_t n) {
  if (n == 0) return 0;
  std::memcpy(dst, src, n);
  dst[n - 1] = 0;
  return uint32_t(std::strlen(dst)) + 1;
}

void voidKOS_TaskSleep(uint32_t us) { os::delay(us < 1000 ? 1 : us / 1000); }

uint32_t cptKOS_GetCPT_ID_PrimaryInterface() { return kCptUnset; }

uint32_t kos_mem_typeKOS_Get_BS_MSG_MEM_TYPE(uint32_t) { return 0; }

void KOS_SetClosed(uint32_t pid, bool closed) {
  ProcState& p = StateOf(pid);
  if (!closed) ++p.opens;
  p.closed = closed;
}

uint32_t KOS_OpenOf(uint32_t component) {
  const uint32_t pid = Lookup(component);
  const ProcState* p = pid ? Find(pid) : nullptr;
  return p && !p->closed ? p->opens : 0;
}

void KOS_MarkInterface(uint32_t component) { g_Interfaces.insert(component); }

bool KOS_IsInterface(uint32_t component) { return g_Interfaces.count(component) != 0; }

uint32_t KOS_QueuedMessages(uint32_t component, std::size_t* bytes) {
  ProcState* p = Lookup(component) ? Find(Lookup(component)) : nullptr;
  if (bytes) *bytes = 0;
  if (!p) return 0;
  Prune(*p);
  if (bytes) *bytes = p->queuedBytes;
  return uint32_t(p->queued.size());
}

uint32_t KOS_TakenMessages(uint32_t component) {
  const uint32_t pid = Lookup(component);
  const ProcState* p = pid ? Find(pid) : nullptr;
  return p ? p->taken : 0;
}

void KOS_Ledger::Add(void* buffer) {
  if (TagOf(buffer)) m_Entries.push_back({buffer, Tag(buffer), Size(buffer)});
}

uint32_t KOS_Ledger::Held(std::size_t* bytes) {
  std::size_t n = 0;
  std::erase_if(m_Entries, [](const Entry& e) { return !Same(e.buffer, e.tag); });
  for (const Entry& e : m_Entries) n += e.size;
  if (bytes) *bytes = n;
  return uint32_t(m_Entries.size());
}

void KOS_ChargeReservations(KOS_Ledger* ledger) { Self().charge = ledger; }

void KOS_MarkReport(typKOS_MSG_MEM_REF* ref) {
  if (ref && ref->buffer) SetTag(ref->buffer, Tag(ref->buffer) | kTagReport);
}

bool KOS_IsReport(const void* buffer) { return (Tag(buffer) & kTagReport) != 0; }

bool KOS_HandlingReport() {
  ProcState* self = Find(os::current_process());
  return self && self->report;
}

void KOS_EndOfMessage() {
  if (ProcState* self = Find(os::current_process())) {
    self->report = false;
    self->session = 0;
  }
}

void KOS_SetSession(typKOS_MSG_MEM_REF* ref, uint32_t session) {
  if (ref && ref->buffer) SetSession(ref->buffer, session);
}

uint32_t KOS_SessionOf(const void* buffer) { return SessionOf(buffer); }
