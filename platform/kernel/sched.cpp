// The scheduler: the CPU token, the ready list, preemption, kill, and the one blocking primitive.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "kernel/core.h"

namespace os::detail {

Kernel& K() {
  static Kernel k;
  return k;
}

thread_local Proc* tSelf = nullptr;
thread_local int tHostMutexes = 0;

// A killed process ranks first until it next holds the processor, where it carries the kill out
// at once or runs on to the end of a stretch; from then on it gives way as before to whatever it
// may wait for.
int rank(const Proc* p) {
  if (p->kill == Kill::Pending && !p->killRan) return kDyingRank;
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

bool on_cpu_thread() { return std::this_thread::get_id() == K().cpuId; }

bool make_ready_locked(Proc* p) {
  if (p->st != St::Blocked && p->st != St::HostCall) return false;
  p->st = St::Ready;
  insert_ready(p, false);
  wake_cpu_locked();
  return true;
}

namespace {

Proc* take_next_locked() {
  Kernel& k = K();
  Proc* n = nullptr;
  if (!k.ready.empty()) {
    n = k.ready.front();
    k.ready.erase(k.ready.begin());
    n->st = St::Running;
  }
  k.running = n;
  k.hostCv.notify_all();
  return n;
}

}  // namespace

void switch_away(Proc* self, Lock&) {
  Kernel& k = K();
  assert((self == nullptr || tHostMutexes == 0) && "a stand-in's mutex is held across a switch");
  Proc* n = take_next_locked();
  if (n == self) return;
  context_switch(self ? self->ctx : k.idleCtx, n ? n->ctx : k.idleCtx, false);
  now_on(self);
}

void switch_for_good(Proc* self, Lock&) {
  Kernel& k = K();
  assert(tHostMutexes == 0 && "a stand-in's mutex is held across a switch");
  Proc* n = take_next_locked();
  context_switch(self->ctx, n ? n->ctx : k.idleCtx, true);
  std::abort();  // nothing switches back to an ended process
}

// A kill that comes inside a NoUnwind stretch is carried out at the first kernel call after it:
// the stretch (a destructor giving something back) runs to its end, and so does every stretch
// entered before that call (the destructors that follow), however many.
bool kill_due(const Proc* p) { return p->kill == Kill::Pending && p->noUnwind == 0; }

void resume(Proc* p, Lock& lk, bool unwind) {
  p->st = St::Running;
  p->polls = 0;
  if (p->kill != Kill::None) p->killRan = true;
  if (unwind && kill_due(p)) carry_out_kill(p, lk);
  hold_if_stopped(p, lk, unwind);
}

// A stopped process gives the token up at the kernel call it is in and waits for start(); what
// it waited for before is waited for again afterwards. A kill still ends it.
void hold_if_stopped(Proc* p, Lock& lk, bool unwind) {
  while (p->stopped && p->kill == Kill::None) {
    On was = p->on;
    p->on = On::Stopped;
    p->st = St::Blocked;
    switch_away(p, lk);
    p->st = St::Running;
    p->on = was;
  }
  if (unwind && kill_due(p)) carry_out_kill(p, lk);
}

void carry_out_kill(Proc* p, Lock& lk) {
  leave_wait(p, true);
  if (p->kill == Kill::Unwinding || p->noUnwind > 0 || std::uncaught_exceptions() > 0) park(p, lk);
  p->kill = Kill::Unwinding;
  throw Killed{};
}

void park(Proc* p, Lock& lk) {
  finish_locked(p, true);
  switch_for_good(p, lk);
}

namespace {

void preempt_locked(Proc* p, Lock& lk, bool unwind) {
  Kernel& k = K();
  if (p->mask > 0 || k.ready.empty() || rank(k.ready.front()) >= rank(p)) return;
  p->st = St::Ready;
  insert_ready(p, true);
  switch_away(p, lk);
  resume(p, lk, unwind);
}

void wake(Pid pid) {
  Lock lk(K().m);
  if (Proc* p = find_locked(pid)) make_ready_locked(p);
}

}  // namespace

void kcall_entry(Lock& lk, bool polling, bool unwind) {
  Proc* p = tSelf;
  if (!p || K().running != p) return;
  if (!polling) p->polls = 0;
  if (p->kill != Kill::None) p->killRan = true;   // killed from a host thread while it ran
  io_poll_if_due_locked(lk, HostClock::now());
  poll_events_locked(lk);
  if (unwind && kill_due(p)) carry_out_kill(p, lk);
  // The stop gave up on killed processes: one that polls instead of waiting ends here.
  if (p->kill != Kill::None && K().abandonWaits) park(p, lk);
  hold_if_stopped(p, lk, unwind);
  preempt_locked(p, lk, unwind);
}

void leave_wait(Proc* p, bool abandoned) {
  if (p->tmo) {
    cancel_locked(p->tmo);
    p->tmo = 0;
  }
  end_sem_wait(p, abandoned);
  if (p->io) io_drop_locked(p->io);
  p->io = 0;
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
    // A killed process waits like any other (a destructor's lock, its interrupt), but once the
    // system stops and gives its wait up (see shutdown), it ends there.
    if (p->kill != Kill::None && K().abandonWaits) park(p, lk);
    if (deadline != kForever && p->tmo == 0) {
      Pid pid = p->pid;
      p->tmo = schedule_locked(deadline, [pid] { wake(pid); });
    }
    p->on = on;
    p->st = St::Blocked;
    switch_away(p, lk);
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
// One processor. Every process is a fiber: a stack of its own and a saved context, on the one
// processor thread. The idle loop runs on that thread's own stack (cpu_main in events.cpp). A
// hand-over is a context switch inside the thread, made under the kernel lock; the thread lets
// the lock go only in the idle loop's wait and while firmware code runs between kernel calls, so
// host threads (tests, helper threads, main) can still make kernel calls in between.
//
// One token. A process runs firmware code only while K().running points at it. The token moves
// in switch_away() and switch_for_good() and nowhere else, and only on the processor thread: the
// running process hands it to the best ready process, or to the idle loop when none is ready.
// A process that is handed the token takes up where it switched away (resume). Host threads only
// make processes ready; they wake the processor thread when it waits.
//
// Ranks. A killed process ranks above everything until it next holds the token (it should be gone
// at once); from then on (unwinding, running on to the end of a stretch, or after a socket call
// that does not wait) it has its own rank again, so what it waits for (an interrupt, the holder
// of a lock) gets the processor. Interrupt processes rank
// above every prioritized one, and lower numbers rank higher within each group. A preempted
// process goes back to the front of its rank, a readied one to the back.
//
// Blocking. Every call that may wait goes through block_until(): run due events, let a higher rank
// or a pending kill take over, then check the condition and block only if it does not hold, all
// under the kernel lock with nothing in between. Wakers (send, signal_sem, a time-out, an
// interrupt, kill, a ready host descriptor) only make a blocked process ready; the sleeper checks
// its own condition again when it next holds the token, so a wake-up can never be lost and a
// stray one costs one loop. Nothing on the processor thread waits for the host: calls that would
// (sockets, the serial line) wait for readiness as a blocked process and retry without blocking,
// and what cannot be made so runs on a helper thread while the process is blocked (host_call).
//
// Preemption only at kernel calls. Firmware code between kernel calls runs to the next one; a
// process that makes none keeps the processor thread (as it kept the one CPU of the board).
//
// Kill. The victim is made ready at the top rank and carries the kill out as soon as it next holds
// the token: it throws Killed from the kernel call it is in, so its stack unwinds to the fiber's
// entry and it never runs firmware code again. A kill that comes inside a NoUnwind stretch waits
// for the first kernel call after the stretch (dying inside the stretch would skip the
// destructors of the frames around it, a file handle among them); every stretch before that call
// runs to its end, however many there are. A killed process, in a stretch or unwinding, waits
// like any other: a destructor that takes a lock another process holds, or waits for an
// interrupt, gets it and goes on; since it has its own rank meanwhile, a process that polls
// instead of waiting lets the others run as before and never spins. At a stop, time and events
// go on, so a destructor's delay, its time-out or the device event it polls for still come. Only
// when nothing runs any more and nothing is due soon (a reply from a process that has ended, a
// lock whose holder is gone), or once the stop's bound of a second is over (a periodic event, a
// poll that never ends), are the waits of killed processes given up: such a process ends where it
// waits or at its next kernel call, its stack kept for good. So does a kill that comes while
// another exception is in flight. Each fiber has its own exception state, so an unwinding process
// that switches away in a destructor leaves the others undisturbed. Socket calls that do not wait
// never carry a kill out (io_call): a destructor may send what it holds with one, and a throw out
// of a destructor would end the program.
//
// Reaping. An ended process gives back its queue and time-outs, tells its watchers and is freed by
// the next context that runs (it cannot free the stack it stands on); its stack is unmapped then.
//
// Events. Device-model callbacks and host-descriptor callbacks run from inside a kernel call of
// the token holder, or from the idle loop when nobody holds it, and always with no current
// process: what they send has no sender, and they are never preempted half way.
//
// Virtual time. The time base moves only in kernel calls and in the idle loop, so a run in virtual
// time repeats exactly; host descriptors and host calls are outside it and are waited for in the
// host's time.
