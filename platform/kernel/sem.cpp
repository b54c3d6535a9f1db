// Counting semaphores and the per-process fast semaphore.
#include <algorithm>

#include "kernel/core.h"

namespace os::detail {

void signal_sem_locked(Semaphore* s) {
  ++s->count;
  if (s->waiters.empty()) return;
  Proc* w = s->waiters.front();
  s->waiters.pop_front();
  make_ready_locked(w);
}

namespace {

void free_sem_locked(Semaphore* s) {
  auto& v = K().sems;
  v.erase(std::remove_if(v.begin(), v.end(), [s](auto& u) { return u.get() == s; }), v.end());
}

}  // namespace

// A waiter that leaves without its unit: still queued, it takes its claim back; already granted,
// it hands the unit on. A removed semaphore has nothing to give back; it goes with its last waiter.
void end_sem_wait(Proc* p, bool abandoned) {
  Semaphore* s = p->sem;
  p->sem = nullptr;
  if (s == nullptr) return;
  if (abandoned && !s->removed) {
    auto it = std::find(s->waiters.begin(), s->waiters.end(), p);
    if (it != s->waiters.end()) {
      s->waiters.erase(it);
      ++s->count;
    } else {
      signal_sem_locked(s);
    }
  }
  if (--s->refs == 0 && s->removed) free_sem_locked(s);
}

}  // namespace os::detail

namespace os {

using namespace detail;

Semaphore* create_sem(int initial) {
  Lock lk(K().m);
  K().sems.push_back(std::make_unique<Semaphore>());
  K().sems.back()->count = initial;
  return K().sems.back().get();
}

// Its waiters go on without a unit; the memory stays until none of them refers to it any more
// (one that is killed before it runs again still looks at it).
void kill_sem(Semaphore* s) {
  Lock lk(K().m);
  if (s->removed) return;
  s->removed = true;
  std::deque<Proc*> waiters;
  waiters.swap(s->waiters);
  for (Proc* w : waiters) make_ready_locked(w);
  if (s->refs == 0) free_sem_locked(s);
  kcall_entry(lk, false, false);   // not where a kill is carried out: it was none before
}

bool wait_sem(Semaphore* s) {
  Proc* p = self_proc();
  Lock lk(K().m);
  kcall_entry(lk);
  if (s->removed) return false;
  if (--s->count >= 0) return true;
  s->waiters.push_back(p);
  p->sem = s;
  ++s->refs;
  bool unit = false;   // the semaphore may be gone once the wait is over
  block_until(p, lk, On::Sem, [p, s, &unit] {
    if (std::find(s->waiters.begin(), s->waiters.end(), p) != s->waiters.end()) return false;
    unit = !s->removed;
    return true;
  }, kForever);
  return unit;
}

void signal_sem(Semaphore* s) {
  Lock lk(K().m);
  signal_sem_locked(s);
  kcall_entry(lk);
}

int get_sem(Semaphore* s) {
  Lock lk(K().m);
  return s->count;
}

void set_fsem(int value, Pid pid) {
  Lock lk(K().m);
  if (Proc* p = find_locked(pid)) {
    p->fsem = value;
    // A waiter whose count has come to zero or more goes on, as after a signal.
    if (p->on == On::FastSem && p->fsem >= 0) make_ready_locked(p);
  }
  kcall_entry(lk);
}

void wait_fsem(int count) {
  Proc* p = self_proc();
  Lock lk(K().m);
  kcall_entry(lk);
  p->fsem -= count;
  block_until(p, lk, On::FastSem, [p] { return p->fsem >= 0; }, kForever);
}

void signal_fsem(Pid pid) {
  Lock lk(K().m);
  if (Proc* p = find_locked(pid)) {
    ++p->fsem;
    if (p->on == On::FastSem && p->fsem >= 0) make_ready_locked(p);
  }
  kcall_entry(lk);
}

int get_fsem(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  return p ? p->fsem : 0;
}

}  // namespace os
