// Signal buffers: the pool, send and the receive calls.
#include <cstdlib>

#include "kernel/core.h"

namespace os::detail {

namespace {

// Signal buffers are single malloc blocks, a header with the data behind it, counted against a
// byte limit and linked into one list of live buffers. Sending checks the header and appends the
// buffer to the receiver's queue for its number; receiving stores a selection in the process and
// blocks until a queued entry fits it. The pool, the list and the queues are shared state under
// the kernel lock, which functions ending in _locked expect their caller to hold.
void unlink_buffer(BufHdr* h) {
  Kernel& k = K();
  if (h->prev) h->prev->next = h->next; else k.liveHead = h->next;
  if (h->next) h->next->prev = h->prev;
  k.poolUsed -= h->size;
  --k.live;
  k.liveData.erase(data_of(h));
}

constexpr std::size_t kKeptQueues = 64;

// The oldest waiting signal the selection takes: the oldest match of each selected number, the
// oldest of those.
BufHdr* take_match(Proc* p) {
  SigQueue& q = p->q;
  std::deque<SigQueue::Entry>* from = nullptr;
  std::deque<SigQueue::Entry>::iterator at;
  uint64_t oldest = ~uint64_t(0);
  auto consider = [&](std::deque<SigQueue::Entry>& d) {
    // Entries are appended with rising seq, so the first sender match is the oldest in its queue.
    // With 7 as the best so far, a queue that starts at 9 is left at once, while a match at 3
    // replaces it.
    for (auto it = d.begin(); it != d.end() && it->seq < oldest; ++it) {
      if (p->from != 0 && it->sender != p->from) continue;
      from = &d;
      at = it;
      oldest = it->seq;
      return;
    }
  };
  if (p->sel.empty() || p->sel[0] == 0) {
    for (auto& [no, d] : q.byNo) consider(d);
  } else {
    for (std::size_t i = 1; i <= p->sel[0] && i < p->sel.size(); ++i) {
      auto it = q.byNo.find(p->sel[i]);
      if (it != q.byNo.end()) consider(it->second);
    }
  }
  if (from == nullptr) return nullptr;
  BufHdr* h = at->h;
  from->erase(at);
  // The numbers a process meets are few; should one take many, their empty queues go.
  if (from->empty() && q.byNo.size() > kKeptQueues)
    for (auto it = q.byNo.begin(); it != q.byNo.end();) it = it->second.empty() ? q.byNo.erase(it) : std::next(it);
  return h;
}

// The selection is a count followed by that many numbers: {2, 10, 20} selects 10 and 20. It is
// kept in the process because deliver_locked tests it from the sender's side.
void set_selection(Proc* p, const SigSel* sel, Pid from) {
  p->sel.clear();
  if (sel) {
    p->sel.push_back(sel[0]);
    for (uint32_t i = 1; i <= sel[0]; ++i) p->sel.push_back(sel[i]);
  }
  p->from = from;
}

void* alloc_impl(std::size_t size, std::size_t off, SigNo no, bool raw) {
  Kernel& k = K();
  // The 4-byte number must fit at its offset: size 2 with offset 8 becomes 12.
  if (size < off + 4) size = off + 4;
  if (size > k.cfg.maxSignalBytes) error(kTooLarge, uint32_t(size));
  for (;;) {
    Lock lk(k.m);
    if (k.poolUsed + size <= k.poolLimit) {
      BufHdr* h = new_buffer_locked(size, off, tSelf ? tSelf->pid : 0);
      if (!h) {
        lk.unlock();
        error(kPoolExhausted);
      }
      if (raw) std::memcpy(data_of(h), &no, 4);
      return data_of(h);
    }
    // The handler is called without the lock because it may call extend_pool, which takes it. The
    // loop then tests the new limit.
    ErrorHandler eh = k.errHandler;
    lk.unlock();
    // The configured handler may extend the pool once; otherwise this is the end.
    if (!eh || eh(false, kPoolExhausted, 0) != 1) error(kPoolExhausted);
  }
}

void send_impl(void* sig, Pid to, Pid from) {
  BufHdr* h = checked(sig);
  Lock lk(K().m);
  if (Proc* t = find_locked(to)) deliver_locked(h, t, from);
  else drop_locked(h);  // a signal to a process that is gone is dropped
  kcall_entry(lk);
}

void* receive_impl(uint32_t ms, const SigSel* sel, Pid from, bool timed) {
  Proc* p = self_proc();
  Lock lk(K().m);
  set_selection(p, sel, from);
  uint64_t deadline = timed && ms != kNoTimeout ? now_locked() + ms_to_ticks(ms) : kForever;
  BufHdr* got = nullptr;
  // The condition itself removes the match from its queue and leaves it in got, so got stays null
  // when the time runs out first.
  block_until(p, lk, On::Receive, [&] { return (got = take_match(p)) != nullptr; }, deadline);
  if (!got) return nullptr;
  got->owner = p->pid;
  return data_of(got);
}

}  // namespace

// The pool limit is not tested here but in alloc_impl; the signals finish_locked makes are counted
// without being held to it. Null means malloc failed.
BufHdr* new_buffer_locked(std::size_t size, std::size_t numberOffset, Pid owner) {
  Kernel& k = K();
  auto* h = static_cast<BufHdr*>(std::malloc(sizeof(BufHdr) + size));
  if (!h) return nullptr;
  *h = BufHdr{kMagic, uint32_t(numberOffset), size, owner, owner, nullptr, k.liveHead};
  // The new header already points to the old head, whose back link must be set before liveHead
  // changes.
  if (k.liveHead) k.liveHead->prev = h;
  k.liveHead = h;
  ++k.live;
  k.poolUsed += size;
  k.liveData.insert(data_of(h));
  std::memset(data_of(h), 0, size);
  return h;
}

void free_locked(BufHdr* h) {
  unlink_buffer(h);
  h->magic = kFreed;
  std::free(h);
}

void drop_locked(BufHdr* h) {
  Kernel& k = K();
  // A stop that keeps the buffers in use keeps these too: the objects they carry (a change set
  // on its way, say) own memory of their own that nothing else points to.
  if (k.stopping && k.cfg.keepBuffersAtShutdown) return;
  free_locked(h);
}

BufHdr* checked(const void* sig) {
  if (sig == nullptr) error(kBadBuffer);
  BufHdr* h = hdr_of(sig);
  if (h->magic != kMagic) error(kBadBuffer, h->magic);
  return h;
}

// This must accept just what take_match accepts, or a receiver would sleep on beside a signal it
// selected.
bool matches(const Proc* p, SigNo n, Pid sender) {
  if (p->from != 0 && sender != p->from) return false;
  if (p->sel.empty() || p->sel[0] == 0) return true;
  for (std::size_t i = 1; i <= p->sel[0] && i < p->sel.size(); ++i)
    if (p->sel[i] == n) return true;
  return false;
}

void deliver_locked(BufHdr* h, Proc* to, Pid from) {
  h->sender = from;
  h->owner = to->pid;
  const SigNo no = number_of(h);
  // One counter serves all of a process's queues, so seq gives the order of arrival across
  // different numbers.
  to->q.byNo[no].push_back({h, to->q.next++, from});
  // A receiver that is not blocked needs no wake-up: take_match finds the entry at its next
  // receive.
  if (to->st == St::Blocked && to->on == On::Receive && matches(to, no, from)) make_ready_locked(to);
}

}  // namespace os::detail

namespace os {

using namespace detail;

void* alloc(std::size_t size, SigNo no) { return alloc_impl(size, 0, no, true); }
void* alloc_object(std::size_t size, std::size_t numberOffset) { return alloc_impl(size, numberOffset, 0, false); }

void free_buf(void* sig) {
  if (!sig) return;
  BufHdr* h = checked(sig);
  Lock lk(K().m);
  free_locked(h);
}

void send(void* sig, Pid to) { send_impl(sig, to, tSelf ? tSelf->pid : 0); }
void send_w_s(void* sig, Pid to, Pid from) { send_impl(sig, to, from); }

void* receive(const SigSel* sel) { return receive_impl(kNoTimeout, sel, 0, false); }
void* receive_w_tmo(uint32_t ms, const SigSel* sel) { return receive_impl(ms, sel, 0, true); }
void* receive_from(uint32_t ms, const SigSel* sel, Pid from) { return receive_impl(ms, sel, from, true); }

// The buffer stays queued and belongs to the receiver, so the pointer holds only until that
// process takes and frees it.
void* last_queued(Pid to) {
  Lock lk(K().m);
  Proc* p = find_locked(to);
  if (p == nullptr) return nullptr;
  const SigQueue::Entry* last = nullptr;
  for (const auto& [no, d] : p->q.byNo)
    if (!d.empty() && (last == nullptr || d.back().seq > last->seq)) last = &d.back();
  return last != nullptr ? data_of(last->h) : nullptr;
}

Pid sender(const void* sig) { return checked(sig)->sender; }
Pid owner(const void* sig) { return checked(sig)->owner; }
void restore(void* sig) { checked(sig)->owner = tSelf ? tSelf->pid : 0; }
std::size_t sigsize(const void* sig) { return checked(sig)->size; }
SigNo signo(const void* sig) { return number_of(checked(sig)); }
bool is_object(const void* sig) { return checked(sig)->numberOffset != 0; }

// The address is only looked up, not read through, so unlike checked this can be asked about any
// pointer.
bool is_buffer(const void* p) {
  Lock lk(K().m);
  return K().liveData.count(p) != 0;
}

std::size_t live_buffers() {
  Lock lk(K().m);
  return K().live;
}

std::size_t pool_used() {
  Lock lk(K().m);
  return K().poolUsed;
}

// Only the limit rises; no memory is set aside.
bool extend_pool(std::size_t bytes) {
  Lock lk(K().m);
  K().poolLimit += bytes;
  return true;
}

}  // namespace os
