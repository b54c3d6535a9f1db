/*
 * Delivers kernel signals to handler objects by the handle in the top byte of the signal number.
 * Send and SendWaitForReply stamp that byte, then call Dispatcher directly or queue the signal to
 * the handler's process, where GenericMainloop receives it and Route looks the handler up in the
 * shared table. Handle 0 goes to the handler in slot 0 first, then to the table's handlers for the
 * current process. Registration sets a handler's number and process, so it comes before sending.
 */
#include "OSLayer/sighandler.h"

#include <algorithm>

CSignalHandler::Entry CSignalHandler::m_SigHandlers[CSignalHandler::kTableSize] = {};

namespace {

const uint32_t kAnySignal[] = {0};

// An object needs its virtual destructor, through which a CQueuedSignal gives back its semaphore
// unit; a raw buffer has no virtual table and can only be freed.
void DropBuffer(void* buf) {
  if (os::is_object(buf)) delete static_cast<CSignal*>(buf);
  else os::free_buf(buf);
}

}  // namespace

CSignalHandler::~CSignalHandler() {
  DeRegisterHandler(this);
  DeRegisterOSHandler(this);
}

void CSignalHandler::KillProcess() {
  uint32_t pid = m_Pid;
  m_Pid = 0;
  os::kill_proc(pid);
}

long CSignalHandler::OSDispatcher(OSSIGNAL* sig) {
  os::free_buf(sig);
  return 1;
}

void CSignalHandler::RegisterCallback(uint32_t) {}

void CSignalHandler::GetFilter(uint32_t*, uint32_t) {}

long CSignalHandler::Dispatcher(CSignal* sig) {
  if (sig->GetHandle() == 0) {
    // The wrapper lives on the stack of RouteRaw, so just the raw buffer inside it is freed.
    if (auto* raw = dynamic_cast<CRawSignal*>(sig)) os::free_buf(raw->m_pRaw);
    else delete sig;
    return 1;
  }
  AnswerOrDelete(sig, m_Pid);
  return 1;
}

long CSignalHandler::Send(CSignal* sig, Boolean reply, Boolean viaOS) {
  // Root 0x000123 for handle 5 becomes 0x05000123; an earlier handle is overwritten.
  sig->m_nSigNo = (sig->m_nSigNo & 0xFFFFFF) | m_Handle << 24;
  sig->m_nReply = reply ? 1 : 0;
  if (os::current_process() == m_Pid && !viaOS) return Dispatcher(sig);
  os::send(sig, m_Pid);
  return 0;
}

CSignal* CSignalHandler::SendWaitForReply(CSignal* sig) {
  sig->m_nSigNo = (sig->m_nSigNo & 0xFFFFFF) | m_Handle << 24;
  sig->m_nReply = 1;
  if (os::current_process() == m_Pid) {
    Dispatcher(sig);
    return sig;
  }
  // Number and process are copied before the send, because from then on the object belongs to the
  // receiver, which may change or delete it.
  const uint32_t sel[] = {1, sig->m_nSigNo};
  uint32_t target = m_Pid;
  os::send(sig, target);
  for (;;) {
    if (void* r = os::receive_from(0x7FFFFFFF, sel, target)) return static_cast<CSignal*>(r);
  }
}

long CSignalHandler::RouteRaw(void* buf) {
  uint32_t self = os::current_process();
  Entry& e0 = m_SigHandlers[0];
  if (e0.handler && e0.pid == self) {
    if (e0.handler->OSDispatcher(static_cast<OSSIGNAL*>(buf))) return 1;
  }
  // A signal object that was never stamped is offered as itself, a raw buffer in a wrapper.
  CRawSignal wrapper(buf);
  CSignal* offered = os::is_object(buf) ? static_cast<CSignal*>(buf) : &wrapper;
  // The first nonzero result ends the search, so an override that returns 0 must leave the signal
  // intact for the next handler. The default Dispatcher takes everything.
  for (uint32_t i = 1; i < kTableSize; ++i) {
    Entry& e = m_SigHandlers[i];
    if (e.handler && e.pid == self && e.handler->Dispatcher(offered)) return 1;
  }
  DropBuffer(buf);
  return 1;
}

// A requester in another process waits for this very object and gets it back; a request from
// the serving process itself, or an object that is no buffer at all, stays with its caller.
void CSignalHandler::AnswerOrDelete(CSignal* sig, uint32_t servingPid) {
  if (!sig->m_nReply) {
    delete sig;
    return;
  }
  if (os::is_buffer(sig) && os::sender(sig) != servingPid) {
    sig->m_nReply = 0;
    os::send(sig, os::sender(sig));
  }
}

long CSignalHandler::Route(void* buf, uint32_t no) {
  uint32_t h = no >> 24;
  if (h == 0) return RouteRaw(buf);
  // A raw buffer lacks the CSignal layout that a Dispatcher expects, so one with a nonzero top
  // byte is freed and counts as handled.
  if (!os::is_object(buf)) {
    os::free_buf(buf);
    return 1;
  }
  CSignal* s = static_cast<CSignal*>(buf);
  // The byte can reach 255 while the table ends at 99: 0x65000001 gives 101 and finds no handler.
  CSignalHandler* target = h < kTableSize ? m_SigHandlers[h].handler : nullptr;
  if (!target) {
    // Its handler went away while the signal was queued: answer a waiting requester, drop the rest.
    os::log("signal 0x%08x for unregistered handler %u dropped", no, h);
    AnswerOrDelete(s, os::current_process());
    return 1;
  }
  long r = target->Dispatcher(s);
  // 0 means the signal was not taken, so a Dispatcher that deletes or keeps it must return
  // nonzero.
  if (r == 0) delete s;
  return r;
}

long CSignalHandler::GenericDispatcher(CSignal* sig) {
  if (sig) return Route(sig, sig->m_nSigNo);
  void* buf = nullptr;
  while (!buf) buf = os::receive(kAnySignal);
  return Route(buf, os::signo(buf));
}

void CSignalHandler::GenericMainloop() {
  for (;;) GenericDispatcher(nullptr);
}

// Runs a small routing loop inside the caller: the wanted signal and the filter signals are
// dispatched through Route. The result is 1 once the wanted one was served, 0 on time-out.
long CSignalHandler::WaitForSignal(SIGNAL_ROOT_TYPE root, uint32_t ms) {
  const uint32_t wanted = m_Handle << 24 | (root & 0xFFFFFF);
  uint32_t sel[1 + kMaxSelection] = {1, wanted};
  for (uint32_t i = 0; i < kTableSize && sel[0] < kMaxSelection; ++i) {
    Entry& e = m_SigHandlers[i];
    if (!e.handler || e.pid != m_Pid) continue;
    uint32_t f[1 + kFilterPerHandler] = {0};
    e.handler->GetFilter(f, kFilterPerHandler);
    uint32_t n = f[0] < kFilterPerHandler ? f[0] : kFilterPerHandler;
    for (uint32_t j = 1; j <= n && sel[0] < kMaxSelection; ++j)
      sel[++sel[0]] = e.handler->m_Handle << 24 | (f[j] & 0xFFFFFF);
  }
  // The time left is measured from the start: the signals served along the way take time too,
  // and fractions of a millisecond add up (signals less than 1 ms apart never ended the wait).
  const uint32_t only[] = {1, wanted};
  const uint64_t start = CTimeout::GetTime();
  const uint64_t limitUs = uint64_t(ms) * 1000;
  for (bool first = true;; first = false) {
    void* r;
    if (ms == 0xFFFFFFFFu) {
      r = os::receive(sel);
    } else {
      // Capping at the limit keeps the unsigned subtraction below from wrapping. The wait is
      // rounded up: 1500 us left become 2 ms, and 200 us become 1 ms instead of a mere poll.
      const uint64_t us = std::min(limitUs, CTimeout::TicksToUs(CTimeout::GetTime() - start));
      // Once the time is up only the wanted signal is taken, if it is there already: filter
      // signals that keep coming do not hold the caller.
      r = !first && us >= limitUs ? os::receive_w_tmo(0, only)
                                  : os::receive_w_tmo(uint32_t((limitUs - us + 999) / 1000), sel);
    }
    if (!r) return 0;
    // Read now, because Route may delete the buffer.
    uint32_t no = os::signo(r);
    Route(r, no);
    if (no == wanted) return 1;
  }
}

// Takes at most one queued signal without dispatching it; a requester waiting in another process
// still gets its object back.
long CSignalHandler::RemoveSignal(SIGNAL_ROOT_TYPE root) {
  const uint32_t sel[] = {1, m_Handle << 24 | (root & 0xFFFFFF)};
  void* r = os::receive_w_tmo(0, sel);
  if (!r) return 0;
  if (!os::is_object(r) || (os::signo(r) >> 24) == 0) {
    DropBuffer(r);
    return 1;
  }
  AnswerOrDelete(static_cast<CSignal*>(r), m_Pid);
  return 1;
}

void CSignalHandler::RegisterHandler(CSignalHandler* h, uint32_t pid) {
  {
    os::IntLock lock;
    // A handler already in the table keeps its number and process, and RegisterCallback is not run
    // again.
    for (uint32_t i = 1; i < kTableSize; ++i)
      if (m_SigHandlers[i].handler == h) return;
    uint32_t i = 1;
    while (i < kTableSize && m_SigHandlers[i].handler) ++i;
    if (i == kTableSize) os::error(kErrTableFull, pid);
    m_SigHandlers[i] = {h, pid};
    h->m_Handle = i;
    h->m_Pid = pid;
  }
  h->RegisterCallback(pid);
}

void CSignalHandler::DeRegisterHandler(CSignalHandler* h) {
  os::IntLock lock;
  for (uint32_t i = 1; i < kTableSize; ++i) {
    if (m_SigHandlers[i].handler == h) {
      m_SigHandlers[i].handler = nullptr;
      return;
    }
  }
}

void CSignalHandler::RegisterOSHandler(CSignalHandler* h, uint32_t pid) {
  {
    os::IntLock lock;
    if (!m_SigHandlers[0].handler) m_SigHandlers[0] = {h, pid};
  }
  // A handler that RegisterHandler has bound keeps its process and gets no second callback; in the
  // reverse order RegisterCallback runs twice.
  if (h->m_Pid == 0) {
    h->m_Pid = pid;
    h->RegisterCallback(pid);
  }
}

void CSignalHandler::DeRegisterOSHandler(CSignalHandler* h) {
  os::IntLock lock;
  if (m_SigHandlers[0].handler == h) m_SigHandlers[0].handler = nullptr;
}

uint32_t CSignalHandler::CreateGenericProcess(long stack, long prio, CSignalHandler* h, const char* name) {
  uint32_t pid = os::create_process(os::ProcType::Prioritized, name ? name : "Generic",
                                    &CSignalHandler::GenericMainloop, std::size_t(stack), int(prio & 0xFF));
  if (h) RegisterHandler(h, pid);
  return pid;
}

uint32_t CSignalHandler::TryCreateGenericProcess(long stack, long prio, CSignalHandler* h, const char* name) {
  const uint32_t pid = os::try_create_process(name ? name : "Generic", &CSignalHandler::GenericMainloop,
                                              std::size_t(stack), int(prio & 0xFF));
  if (pid != 0 && h) RegisterHandler(h, pid);
  return pid;
}
