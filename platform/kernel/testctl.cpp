// Control of the kernel from host threads: tests and the program's main.
#include <algorithm>

#include "kernel/core.h"

namespace os {

using namespace detail;

// In virtual time this raises the horizon, wakes the processor thread and waits until the system
// is quiescent with no event left at or before the target. Without virtual time it just sleeps.
void advance_us(uint64_t us) {
  Kernel& k = K();
  if (!k.cfg.virtualTime) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return;
  }
  Lock lk(k.m);
  uint64_t target = k.vtNow + us_to_ticks(us);
  k.horizon = std::max(k.horizon, target);
  wake_cpu_locked();
  while (!(quiescent_locked() && (k.events.empty() || k.events.begin()->first.first > target)))
    k.hostCv.wait_for(lk, std::chrono::milliseconds(2));
  // The last event may lie before the target, so the clock is set to it here; the horizon then
  // comes back to the present.
  if (k.vtNow < target) k.vtNow = target;
  k.horizon = k.vtNow;
}

void free_run(bool on) {
  Lock lk(K().m);
  K().freeRun = on;
  if (!on) K().horizon = K().vtNow;
  wake_cpu_locked();
}

// The predicate is called with the kernel lock released, so it may make kernel calls that take the
// lock itself.
bool run_until(const std::function<bool()>& pred, uint64_t maxUs) {
  Kernel& k = K();
  auto realEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(maxUs);
  auto hostEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Lock lk(k.m);
  uint64_t target = k.vtNow + us_to_ticks(maxUs);
  if (k.cfg.virtualTime) {
    k.horizon = std::max(k.horizon, target);
    wake_cpu_locked();
  }
  bool ok = false;
  for (;;) {
    lk.unlock();
    ok = pred();
    lk.lock();
    if (ok) break;
    if (k.cfg.virtualTime) {
      // A process waiting for the host may still wake the system; wait for it in real time.
      if (outside_locked() && std::chrono::steady_clock::now() < hostEnd) {
        k.hostCv.wait_for(lk, std::chrono::milliseconds(2));
        continue;
      }
      // The system may have come to rest after the predicate was last asked, so it is asked once
      // more before giving up.
      if (quiescent_locked()) {
        lk.unlock();
        ok = pred();
        lk.lock();
        break;
      }
    } else if (std::chrono::steady_clock::now() >= realEnd) {
      break;
    }
    k.hostCv.wait_for(lk, std::chrono::milliseconds(2));
  }
  if (k.cfg.virtualTime) k.horizon = k.vtNow;
  return ok;
}

// Leaves the horizon alone: it waits for work already due, and returns at once when there is none.
void settle() {
  Kernel& k = K();
  Lock lk(k.m);
  for (;;) {
    bool due = !k.events.empty() && k.events.begin()->first.first <= now_locked();
    if (k.running == nullptr && k.ready.empty() && !due && !k.eventsRunning) return;
    k.hostCv.wait_for(lk, std::chrono::milliseconds(2));
  }
}

bool join(Pid pid, uint64_t maxUs) {
  Kernel& k = K();
  {
    Lock lk(k.m);
    k.joining.push_back(pid);
  }
  const bool ended = run_until([pid] { return !process_alive(pid); }, maxUs);
  Lock lk(k.m);
  // Erases a single entry, so another join on the same pid keeps its own.
  k.joining.erase(std::find(k.joining.begin(), k.joining.end(), pid));
  return ended;
}

}  // namespace os
