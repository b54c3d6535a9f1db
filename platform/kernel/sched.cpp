// The scheduler: the CPU token, the ready list, preemption, kill, and the one blocking primitive.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unistd.h>

#include "kernel/core.h"

namespace os::detail {

Kernel& K() {
  static Kernel k;
  return k;
}

thread_local Proc* tSelf = nullptr;

int rank(const Proc* p) {
  if (p->kill != Kill::None) return kDyingRank;
  return p->type == ProcType::Interrupt ? kInterruptRank + p->prio : p->prio;
}

void insert_ready(Proc* p, bool front) {
  auto& r = K().ready;
  int rk = rank(p);
  auto it = r.begin();
  if (front) {
    while (it != r.end() && rank(*it) < rk) ++it;
  } else {
    while (it != r.end() && rank(*it) <= rk) ++it;
  }
  r.insert(it, p);
}

void remove_ready(Proc* p) {
  auto& r = K().ready;
  r.erase(std::remove(r.begin(), r.end(), p), r.end());
}

void dispatch_locked() {
  Kernel& k = K();
  if (!k.ready.empty()) {
    Proc* n = k.ready.front();
    k.ready.erase(k.ready.begin());
    k.running = n;
    n->st = St::Running;
    n->cv.notify_all();
  } else {
    k.running = nullptr;
    k.idleCv.notify_all();
  }
  k.hostCv.notify_all();
}

bool make_ready_locked(Proc* p) {
  Kernel& k = K();
  if (p->st != St::Blocked && p->st != St::HostCall) return false;
  p->st = St::Ready;
  insert_ready(p, false);
  if (k.running == nullptr) dispatch_locked();
  k.hostCv.notify_all();
  return true;
}

void resume(Proc* p, Lock& lk) {
  while (K().running != p) p->cv.wait(lk);
  p->st = St::Running;
  p->polls = 0;
  if (p->kill == Kill::Pending) carry_out_kill(p, lk);
  hold_if_stopped(p, lk);
}

// A stopped process gives the token up at the kernel call it is in and waits for start(); what
// it waited for before is waited for again afterwards. A kill still ends it.
void hold_if_stopped(Proc* p, Lock& lk) {
  while (p->stopped && p->kill == Kill::None) {
    On was = p->on;
    p->on = On::Stopped;
    p->st = St::Blocked;
    dispatch_locked();
    while (K().running != p) p->cv.wait(lk);
    p->st = St::Running;
    p->on = was;
  }
  if (p->kill == Kill::Pending) carry_out_kill(p, lk);
}

void carry_out_kill(Proc* p, Lock& lk) {
  leave_wait(p, true);
  if (p->kill == Kill::Unwinding || p->noUnwind > 0 || std::uncaught_exceptions() > 0) park(p, lk);
  p->kill = Kill::Unwinding;
  throw Killed{};
}

void park(Proc* p, Lock& lk) {
  finish_locked(p, true);
  tSelf = nullptr;
  lk.unlock();
  for (;;) pause();
}

namespace {

void preempt_locked(Proc* p, Lock& lk) {
  Kernel& k = K();
  if (p->mask > 0 || k.ready.empty() || rank(k.ready.front()) >= rank(p)) return;
  p->st = St::Ready;
  insert_ready(p, true);
  dispatch_locked();
  resume(p, lk);
}

void wake(Pid pid) {
  Lock lk(K().m);
  if (Proc* p = find_locked(pid)) make_ready_locked(p);
}

}  // namespace

void kcall_entry(Lock& lk, bool polling) {
  Proc* p = tSelf;
  if (!p || K().running != p) return;
  if (!polling) p->polls = 0;
  poll_events_locked(lk);
  if (p->kill == Kill::Pending) carry_out_kill(p, lk);
  hold_if_stopped(p, lk);
  preempt_locked(p, lk);
}

void leave_wait(Proc* p, bool abandoned) {
  if (p->tmo) {
    cancel_locked(p->tmo);
    p->tmo = 0;
  }
  if (p->sem && abandoned) drop_sem_waiter(p);
  p->sem = nullptr;
  p->on = On::Nothing;
  p->sel.clear();
  p->from = 0;
}

Wait block_until(Proc* p, Lock& lk, On on, const std::function<bool()>& met, uint64_t deadline) {
  for (;;) {
    kcall_entry(lk);
    if (met()) {
      leave_wait(p, false);
      return Wait::Met;
    }
    if (deadline != kForever && now_locked() >= deadline) {
      leave_wait(p, true);
      return Wait::Timeout;
    }
    if (p->kill == Kill::Unwinding) park(p, lk);
    if (deadline != kForever && p->tmo == 0) {
      Pid pid = p->pid;
      p->tmo = schedule_locked(deadline, [pid] { wake(pid); });
    }
    p->on = on;
    p->st = St::Blocked;
    dispatch_locked();
    resume(p, lk);
  }
}

Proc* self_proc() {
  if (!tSelf) error(kNotAProcess);
  return tSelf;
}

void die_here() {
  if (!tSelf) throw std::runtime_error("kernel call from a host thread");
  Lock lk(K().m);
  if (tSelf->kill == Kill::None) tSelf->kill = Kill::Pending;
  carry_out_kill(tSelf, lk);
  throw Killed{};  // not reached: carry_out_kill throws or parks
}

}  // namespace os::detail

namespace os {

NoUnwind::NoUnwind() {
  if (detail::tSelf) ++detail::tSelf->noUnwind;
}
NoUnwind::~NoUnwind() {
  if (detail::tSelf) --detail::tSelf->noUnwind;
}

}  // namespace os

// Notes on the scheduling rules
//
// One token. A process runs firmware code only while K().running points at it. The token moves
// in dispatch_locked() and nowhere else; a process that is handed the token is woken on its own
// condition variable and takes up where it waited (resume).
//
// Ranks. A killed process ranks above everything (it should be gone at once), interrupt processes
// rank above every prioritized one, and lower numbers rank higher within each group. A preempted
// process goes back to the front of its rank, a readied one to the back.
//
// Blocking. Every call that may wait goes through block_until(): run due events, let a higher rank
// or a pending kill take over, then check the condition and block only if it does not hold, all
// under the kernel lock with nothing in between. Wakers (send, signal_sem, a time-out, an
// interrupt, kill) only make a blocked process ready; the sleeper checks its own condition again
// when it next holds the token, so a wake-up can never be lost and a stray one costs one loop.
//
// Kill. The victim is made ready at the top rank and carries the kill out as soon as it next holds
// the token: it throws Killed from the kernel call it is in, so its stack unwinds and it never
// runs firmware code again. Inside a NoUnwind stretch, or while an exception is already in flight,
// it cannot unwind; then the process ends where it is and its host thread stays parked for good.
// A process that is already unwinding never blocks again: a call that would block ends it there,
// so loops that retry a receive cannot spin.
//
// Reaping. An ended process gives back its queue and time-outs, tells its watchers and is freed at
// once; its host thread is joined by the next process creation or by shutdown, which waits for the
// list of processes to empty and then joins what is left.
//
// Events. Device-model callbacks run from inside a kernel call of the token holder, or from the
// idle loop when nobody holds it, and always with no current process: what they send has no
// sender, and they are never preempted half way.
