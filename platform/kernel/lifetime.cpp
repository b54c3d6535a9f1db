// Bring-up and shutdown of the kernel.
#include <cstdio>
#include <stdexcept>

#include "kernel/core.h"

namespace os {

using namespace detail;

void boot(const Config& cfg) {
  Kernel& k = K();
  Lock lk(k.m);
  if (k.up) throw std::runtime_error("kernel already up");
  k.cfg = cfg;
  k.up = true;
  k.stopping = false;
  k.abandonWaits = false;
  k.running = nullptr;
  k.ready.clear();
  k.vtNow = 1;  // a time base of 0 means "never started" to its readers
  k.horizon = k.vtNow;
  k.freeRun = false;
  k.fastStart = cfg.fastStart && !cfg.virtualTime;
  k.started = false;
  k.skipped = 0;
  k.t0 = std::chrono::steady_clock::now() - std::chrono::microseconds(1);
  k.poolLimit = cfg.poolBytes;
  k.creep = std::max<uint64_t>(1, cfg.timebaseFreq / 1'000'000);
  k.idle.name = "idle";
  k.idle.prio = 1 << 20;
  gQuietLog = cfg.quiet;
  k.ended.clear();
  use_reset_locked();
  io_open_locked();
  helpers_start_locked();
  guard_stacks();
  k.cpu = std::thread(cpu_main);
  k.cpuId = k.cpu.get_id();
}

bool running() {
  Lock lk(K().m);
  return K().up;
}

namespace {

// Waits until every process has ended, then ends the processor thread and frees what is left.
void finish_stop();

}  // namespace

void shutdown() {
  Kernel& k = K();
  {
    Lock lk(k.m);
    if (!k.up) return;
    // One stop at a time: another caller waits for the end of the one that runs. On the processor
    // thread (a process, an event) nothing could end meanwhile: that caller only goes on.
    if (k.stopping) {
      if (on_cpu_thread()) return;
      const uint64_t done = k.stopsDone;
      k.hostCv.wait(lk, [&] { return k.stopsDone != done; });
      return;
    }
    k.stopping = true;
    std::vector<Pid> all;
    for (auto& e : k.procs) all.push_back(e.first);
    for (Pid pid : all)
      if (Proc* p = find_locked(pid)) kill_locked(p, lk);
    k.stopAt = now_locked();
    wake_cpu_locked();
  }
  if (!on_cpu_thread()) {
    finish_stop();
    return;
  }
  // Called from a process (or an event): the rest of the stop waits for this very thread, so a
  // host thread of its own carries it out. A process that stops the system is killed with the
  // others and ends here, or at the end of its stretch.
  std::thread(finish_stop).detach();
  if (tSelf) kill_proc(tSelf->pid);
}

namespace {

// What a destructor of a killed process waits for that is due this soon keeps the stop going:
// its delay, the device's event it polls for, a time-out.
constexpr uint64_t kStopGraceMs = 50;
// The longest a stop lets the destructors of killed processes run (a periodic device event is
// always due soon, a poll may never end): then whatever they still wait for is given up.
constexpr uint64_t kStopBoundMs = 1000;

bool due_soon_locked() {
  Kernel& k = K();
  if (!k.events.empty() && k.events.begin()->first.first <= now_locked() + ms_to_ticks(kStopGraceMs)) return true;
  return io_next_deadline_locked() <= HostClock::now() + std::chrono::milliseconds(kStopGraceMs);
}

// From now on the waits of killed processes end where they are (block_until, kcall_entry).
void abandon_waits_locked(bool overdue) {
  Kernel& k = K();
  k.abandonWaits = true;
  std::string names;
  for (auto& e : k.procs) {
    Proc* p = e.second.get();
    names += (names.empty() ? "" : ", ") + p->name;
    if (p->st == St::Blocked) make_ready_locked(p);
  }
  if (overdue && !gQuietLog)
    log_write(2, "kz720: the stop gives up what these processes still wait for after " +
                     std::to_string(kStopBoundMs) + " ms: " + names + "\n");
}

void finish_stop() {
  Kernel& k = K();
  auto warnAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    Lock lk(k.m);
    if (k.procs.empty()) break;
    // Killed processes that still wait once nothing runs any more and nothing is due soon (a
    // signal from a process that has ended, a lock whose holder is gone, a long delay) would wait
    // long or for ever: they end there. So does whatever is left once the stop's bound is over.
    if (!k.abandonWaits) {
      const bool overdue = now_locked() - k.stopAt > ms_to_ticks(kStopBoundMs);
      if (overdue || (k.running == nullptr && k.ready.empty() && k.hostJobs == 0 && !due_soon_locked()))
        abandon_waits_locked(overdue);
    }
    if (std::chrono::steady_clock::now() > warnAt) {
      warnAt += std::chrono::seconds(5);
      char line[256];
      std::snprintf(line, sizeof line, "kz720: shutdown waits: running=%s ready=%zu\n",
                    k.running ? k.running->name.c_str() : "-", k.ready.size());
      std::string text = line;
      for (auto& e : k.procs) {
        std::snprintf(line, sizeof line, "  %s st=%d on=%d kill=%d\n", e.second->name.c_str(), int(e.second->st),
                      int(e.second->on), int(e.second->kill));
        text += line;
      }
      log_write(2, text);
    }
    k.hostCv.wait_for(lk, std::chrono::milliseconds(5));
  }
  {
    Lock lk(k.m);
    wake_cpu_locked();
  }
  if (k.cpu.joinable()) k.cpu.join();
  helpers_stop();
  // Events nobody ran go with their captures, outside the lock (one may cancel another).
  std::map<std::pair<uint64_t, EventId>, std::function<void()>> events;
  {
    Lock lk(k.m);
    events.swap(k.events);
    k.eventAt.clear();
  }
  events.clear();
  Lock lk(k.m);
  free_ended_locked();
  io_close_locked();
  k.cpuId = std::thread::id();
  if (k.cfg.keepBuffersAtShutdown) {
    // Chained after what earlier runs kept; the chain stays reachable to the end of the program.
    static BufHdr* kept = nullptr;
    BufHdr* last = k.liveHead;
    while (last && last->next) last = last->next;
    if (last) {
      last->next = kept;
      kept = k.liveHead;
    }
    k.liveHead = nullptr;
  }
  while (k.liveHead) free_locked(k.liveHead);
  k.sems.clear();
  k.vectors.clear();
  k.ready.clear();
  k.running = nullptr;
  k.up = false;
  k.stopping = false;
  k.abandonWaits = false;
  k.fatalHook = nullptr;
  k.errHandler = nullptr;
  ++k.stopsDone;
  k.hostCv.notify_all();
}

}  // namespace

}  // namespace os
