// The time base, events on it for device models, and the idle loop that runs them.
#include <algorithm>

#include <pthread.h>

#include "kernel/compute.h"
#include "kernel/core.h"

namespace os::detail {

uint64_t now_locked() {
  Kernel& k = K();
  if (k.cfg.virtualTime) return k.vtNow;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - k.t0).count();
  return uint64_t((unsigned __int128)uint64_t(ns) * k.cfg.timebaseFreq / 1'000'000'000u) + k.skipped;
}

// While a host call runs, the system is not only waiting for the time base. A call on a helper
// thread comes back by itself, however long a loaded host takes for it; a wait for a descriptor
// that has just begun (a client that was answered asks again) counts for moments only, as a
// listener may wait for ever.
bool host_call_fresh_locked() {
  Kernel& k = K();
  return k.hostJobs > 0 ||
         (k.hostCalls > 0 && std::chrono::steady_clock::now() - k.lastHostCall < std::chrono::milliseconds(20));
}

void skip_to_next_event_locked(uint64_t most) {
  Kernel& k = K();
  if (!k.fastStart || k.events.empty()) return;
  uint64_t at = k.events.begin()->first.first, now = now_locked();
  if (at > now) k.skipped += std::min(at - now, most);
}

EventId schedule_locked(uint64_t at, std::function<void()> fn) {
  Kernel& k = K();
  EventId id = k.nextEvent++;
  k.events.emplace(std::make_pair(at, id), std::move(fn));
  k.eventAt[id] = at;
  // A running process runs the event at its next kernel call, and the idle loop looks again
  // when the CPU falls idle; only an idle loop already waiting may have to wait less.
  wake_cpu_locked();
  return id;
}

bool cancel_locked(EventId id) {
  Kernel& k = K();
  auto it = k.eventAt.find(id);
  if (it == k.eventAt.end()) return false;
  k.events.erase(std::make_pair(it->second, id));
  k.eventAt.erase(it);
  return true;
}

void poll_events_locked(Lock& lk) {
  Kernel& k = K();
  if (k.eventsRunning) return;
  struct NoProcess {
    Proc* saved = tSelf;
    NoProcess() { tSelf = nullptr; }
    ~NoProcess() { tSelf = saved; }
  } none;
  k.eventsRunning = true;
  UseCount* was = nullptr;
  bool counted = false;
  while (!k.events.empty()) {
    auto it = k.events.begin();
    if (it->first.first > now_locked()) break;
    auto fn = std::move(it->second);
    UseCount* before = use_events_locked(fn);
    if (!counted) {
      was = before;
      counted = true;
    }
    k.eventAt.erase(it->first.second);
    k.events.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
  if (counted) use_back_locked(was);
  k.eventsRunning = false;
}

bool quiescent_locked() {
  Kernel& k = K();
  if (k.running != nullptr || !k.ready.empty() || k.eventsRunning) return false;
  if (k.events.empty()) return true;
  uint64_t at = k.events.begin()->first.first;
  if (at <= now_locked()) return false;
  if (k.cfg.virtualTime) return !k.freeRun && at > k.horizon;
  return true;
}

namespace {

constexpr auto kLinger = std::chrono::microseconds(50);

// Waits for the host: a descriptor, a wake from another thread, or ns nanoseconds (-1: no end).
void idle_wait(Lock& lk, int64_t ns) {
  K().hostCv.notify_all();
  io_poll_locked(lk, ns);
}

// Events run in the idle loop stand for nobody.
void run_events_idle(Lock& lk) {
  Kernel& k = K();
  k.running = &k.idle;
  poll_events_locked(lk);
  if (k.running == &k.idle) k.running = nullptr;
}

}  // namespace

// The processor thread: runs the processes (switch_away hands the CPU to them and comes back when
// none is ready), then the events that are due, and waits for the next deadline or for the host.
void cpu_main() {
  pthread_setname_np(pthread_self(), "processor");
  use_alt_stack();
  keep_on_host_cpu();
  Kernel& k = K();
  Lock lk(k.m);
  context_of_thread(k.idleCtx);
  now_on(nullptr);
  HostClock::time_point lastRan{};
  for (;;) {
    if (!k.ready.empty()) {
      switch_away(nullptr, lk);
      lastRan = HostClock::now();
      continue;
    }
    if (k.stopping && k.procs.empty()) break;
    if (k.events.empty()) {
      idle_wait(lk, -1);
      continue;
    }
    // One reading of the clock: a second one could already lie past the event.
    const uint64_t at = k.events.begin()->first.first, now = now_locked();
    // Whatever keeps the idle loop from waiting, the descriptors are looked at now and then.
    // While the system stops, virtual time runs on for what the destructors of killed processes
    // wait for (their delays, device events).
    const bool busy = at <= now || (k.cfg.virtualTime && (k.freeRun || k.stopping || at <= k.horizon)) ||
                      (!k.cfg.virtualTime && k.fastStart && !host_call_fresh_locked());
    if (busy && io_poll_if_due_locked(lk, HostClock::now())) continue;   // what it found comes first
    if (at <= now) {
      run_events_idle(lk);
    } else if (k.cfg.virtualTime) {
      if (busy)
        k.vtNow = at;
      else
        idle_wait(lk, -1);
    } else if (busy) {
      skip_to_next_event_locked();
    } else {
      const uint64_t ticks = at - now;
      int64_t ns = int64_t(std::min<unsigned __int128>((unsigned __int128)ticks * 1'000'000'000u / k.cfg.timebaseFreq,
                                                       uint64_t(1) << 62));
      // A host call that began moments ago may end the fast start's wait soon.
      if (k.fastStart) ns = std::min<int64_t>(ns, 2'000'000);
      // A client that was just answered asks again within microseconds: looking for it a
      // little while spares the host putting this thread to sleep and waking it again.
      if (HostClock::now() - lastRan < kLinger && ns > 0) {
        io_poll_locked(lk, 0);
        continue;
      }
      idle_wait(lk, ns);
    }
  }
  free_ended_locked();
  now_on(nullptr);
  context_free(k.idleCtx);   // nothing switches to the idle loop any more
}

}  // namespace os::detail

namespace os {

using namespace detail;

uint64_t timebase() {
  Kernel& k = K();
  Lock lk(k.m);
  if (tSelf && k.running == tSelf) {
    if (k.cfg.virtualTime) k.vtNow += k.creep;
    kcall_entry(lk, true);
  }
  return now_locked();
}

void hw_poll() {
  Kernel& k = K();
  if (!tSelf) return;
  Lock lk(k.m);
  if (k.running != tSelf) return;
  if (k.cfg.virtualTime) {
    k.vtNow += 1;
  } else if (++tSelf->polls >= kPollStreak && (k.ready.empty() || rank(k.ready.front()) > rank(tSelf)) &&
             !host_call_fresh_locked()) {
    // A single CPU spinning on a register lets the same time pass: nobody else could run before
    // the next event, so the time base goes straight there, no further. That event runs before
    // the poller goes on, and whoever it readies takes over as it would have. A few reads in a
    // row are no poll (a driver re-arming a timer reads its registers once): skipping there
    // would make every timer due as soon as it is set, and its process would never let go.
    // A poll may also wait for its own time-out, which is no event: steps stay short enough
    // that it ends about when it would have.
    skip_to_next_event_locked(k.cfg.timebaseFreq / kPollStepsPerSecond);
  }
  kcall_entry(lk, true);
}

void hw_write() {
  if (tSelf) tSelf->polls = 0;  // only its own thread touches the count
}

void compute_us(uint64_t us) {
  Kernel& k = K();
  if (!k.cfg.virtualTime) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < end) {
    }
    return;
  }
  Lock lk(k.m);
  if (tSelf && k.running == tSelf) k.vtNow += us_to_ticks(us);
}

void start_complete() {
  Kernel& k = K();
  Lock lk(k.m);
  if (!k.fastStart) {
    k.started = true;
    return;
  }
  k.fastStart = false;
  const double f = double(k.cfg.timebaseFreq), now = double(now_locked()), skipped = double(k.skipped);
  lk.unlock();
  log("started in %.2f s of the board's time (%.2f s on the host)", now / f, (now - skipped) / f);
  lk.lock();
  k.started = true;
}

bool start_completed() {
  Lock lk(K().m);
  return K().started;
}

uint64_t skipped_ticks() {
  Lock lk(K().m);
  return K().skipped;
}

uint64_t timebase_freq() { return K().cfg.timebaseFreq; }

uint64_t now_tb() {
  Lock lk(K().m);
  return now_locked();
}

uint64_t ms_to_ticks(uint64_t ms) { return uint64_t((unsigned __int128)ms * K().cfg.timebaseFreq / 1000u); }
uint64_t us_to_ticks(uint64_t us) { return uint64_t((unsigned __int128)us * K().cfg.timebaseFreq / 1'000'000u); }

EventId schedule_at(uint64_t tb, std::function<void()> fn) {
  Lock lk(K().m);
  return schedule_locked(tb, std::move(fn));
}

EventId schedule_in(uint64_t ticks, std::function<void()> fn) {
  Lock lk(K().m);
  return schedule_locked(now_locked() + ticks, std::move(fn));
}

bool cancel_event(EventId id) {
  Lock lk(K().m);
  return cancel_locked(id);
}

}  // namespace os
