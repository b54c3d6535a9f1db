// The kernel stand-in: one CPU token shared by host threads. See os.h for the model.
#include "kernel/os.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace os {
namespace {

// Keeps the simulated system's state in one Kernel behind one mutex, with tSelf telling each
// thread which process it is. A process gives up the token in block_locked, preempt_locked or
// host_call; dispatch_locked hands it to the front of the sorted ready list, and wait_token lets
// the chosen thread go on. Signals, semaphores, time-outs and interrupts change the target's Proc
// and then wake it through make_ready_locked. Timed events run inside the token holder's
// kcall_entry, or in idle_main when no process can run. boot must come first; shutdown ends the
// processes with a Killed exception, joins their threads and frees the buffers left over.
constexpr uint32_t kMagic = 0x5349474Eu;
constexpr uint32_t kFreed = 0x44454144u;
constexpr uint32_t kPoolExhausted = 0x12;
constexpr uint32_t kTooLarge = 0x5B;
constexpr uint32_t kNotAProcess = 0x5C;
constexpr uint32_t kBadBuffer = 0x5D;
constexpr int kDyingRank = -1000;
constexpr int kInterruptRank = -100;

// Sits directly in front of the data a caller sees. The 16-byte alignment makes the header's size
// a multiple of 16, so the data is as well aligned as the allocated block itself.
struct alignas(16) BufHdr {
  uint32_t magic;
  // Where the signal number lies in the data: 0 for alloc, the caller's offset for alloc_object.
  // is_object tells the two apart by this value.
  uint32_t numberOffset;
  // Bytes of data without the header; the pool is charged with this amount, and unlink_buffer
  // gives the same amount back.
  std::size_t size;
  Pid owner;
  Pid sender;
  BufHdr* prev;
  BufHdr* next;
};

inline BufHdr* hdr_of(const void* p) {
  return reinterpret_cast<BufHdr*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(BufHdr));
}
inline void* data_of(BufHdr* h) { return reinterpret_cast<char*>(h) + sizeof(BufHdr); }
// Copies the four bytes out with memcpy because numberOffset need not be aligned for a 32-bit
// read.
inline SigNo number_of(BufHdr* h) {
  uint32_t v;
  std::memcpy(&v, static_cast<char*>(data_of(h)) + h->numberOffset, 4);
  return v;
}

// Created waits for start, WaitInt is an interrupt process with nothing pending, and HostCall runs
// host code without the token. A Dead process stays in the process table until shutdown, so a
// lookup by pid can still return one.
enum class St { Created, Ready, Running, Blocked, HostCall, WaitInt, Dead };

struct Proc {
  Pid pid = 0;
  std::string name;
  ProcType type = ProcType::Prioritized;
  int prio = 31;
  uint32_t vector = 0;
  std::function<void()> body;
  St st = St::Created;
  bool started = false;
  // Set by a kill. It also moves the process to the best rank, so a ready entry must be taken out
  // and inserted again when this changes.
  bool dying = false;
  // Killed has been thrown by check_dying and the stack is being unwound; blocking calls made by
  // destructors meanwhile return at once.
  bool unwinding = false;
  std::condition_variable cv;
  std::deque<BufHdr*> q;
  // what a blocked receive waits for
  bool recvWait = false;
  // Copy of the caller's selection, count first, kept here so that a sender can test a new signal
  // against it while the receiver sleeps.
  std::vector<SigSel> sel;
  Pid from = 0;
  bool timedOut = false;
  // Event of the time-out now running, 0 for none. wake_timeout compares it with its own id, so a
  // time-out that belongs to an earlier wait does nothing.
  EventId tmo = 0;
  // Non-null while queued in that semaphore. signal_sem clears it, and this, not the wake-up
  // itself, is what ends the loop in wait_sem.
  Semaphore* semWait = nullptr;
  bool fsemWait = false;
  int fsem = 0;
  int mask = 0;
  // Interrupts raised but not yet served. It counts, so three raises before the process runs lead
  // to three runs of its body.
  int intPending = 0;
  std::map<std::string, std::string> env;
  int err = 0;
  std::thread th;
  std::vector<std::pair<Pid, SigNo>> attachers;
  // Called by kill_proc and shutdown with the kernel lock held, so it must make no kernel call
  // that takes the lock: the mutex is not recursive.
  std::function<void()> cancelHost;
};

struct Event {
  uint64_t at;
  std::function<void()> fn;
};

}  // namespace

struct Semaphore {
  // Below zero, its amount is the number of processes queued. From 1, the first wait_sem leaves 0
  // and passes, the second leaves -1 and blocks, and a signal_sem brings it to 0 and releases that
  // waiter.
  int count = 0;
  std::deque<Proc*> waiters;
};

namespace {

struct Kernel {
  std::mutex m;
  bool up = false;
  bool stopping = false;
  Config cfg;
  std::map<Pid, std::unique_ptr<Proc>> procs;
  // Not reset by boot, so a pid kept from an earlier run does not name a process of the next one.
  Pid nextPid = 0x10001;
  Proc* running = nullptr;
  std::vector<Proc*> ready;
  // Sorted by time and then by id, so events due at the same tick run in the order in which they
  // were scheduled.
  std::map<std::pair<uint64_t, EventId>, std::function<void()>> events;
  // Gives the time of a waiting event by its id, which cancel_locked needs to build the key into
  // events. Both maps must change together.
  std::unordered_map<EventId, uint64_t> eventAt;
  EventId nextEvent = 1;
  bool eventsRunning = false;
  uint64_t vtNow = 0;
  // In virtual time the idle thread may jump to events up to this tick and no further, unless
  // freeRun is set. advance_us and run_until open it and close it again.
  uint64_t horizon = 0;
  bool freeRun = false;
  std::chrono::steady_clock::time_point t0;
  std::condition_variable idleCv;
  std::condition_variable hostCv;
  std::thread idleThread;
  Proc idle;  // stands for the idle loop while it runs events
  std::size_t poolUsed = 0;
  std::size_t poolLimit = 0;
  std::size_t live = 0;
  BufHdr* liveHead = nullptr;
  std::map<uint32_t, Pid> vectors;
  std::vector<std::unique_ptr<Semaphore>> sems;
  std::function<void(uint32_t, uint32_t)> fatalHook;
  ErrorHandler errHandler = nullptr;
  uint64_t creep = 16;  // ticks a time-base read costs in virtual time (about 1 us)
};

Kernel& K() {
  static Kernel k;
  return k;
}

thread_local Proc* tSelf = nullptr;
thread_local int tHostErrno = 0;

using Lock = std::unique_lock<std::mutex>;

// A lower rank runs first. Priorities are clamped to 0..31, so interrupt processes get -100 to
// -69, ahead of the others at 0 to 31, and a dying process at -1000 goes before them all.
int rank(const Proc* p) {
  if (p->dying) return kDyingRank;
  return p->type == ProcType::Interrupt ? kInterruptRank + p->prio : p->prio;
}

// The product is formed in 128 bits, since nanoseconds times the frequency would outgrow 64 bits
// after a while. At 16,000,000 ticks a second, 1,000 ns give 16 ticks.
uint64_t now_locked() {
  Kernel& k = K();
  if (k.cfg.virtualTime) return k.vtNow;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - k.t0).count();
  return uint64_t((unsigned __int128)uint64_t(ns) * k.cfg.timebaseFreq / 1'000'000'000u);
}

// Keeps the list sorted by rank. With front the process goes before its equals, as a preempted one
// should; otherwise it goes behind them, which makes equals take turns in order of arrival.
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

// Hands the token to the best ready process, or to nobody (idle).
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

// Safe to repeat: a process already ready, running or dead is left alone, and so is one not yet
// started unless it is being killed. The token is handed out here only if nobody holds it; a
// running process gives way later, in preempt_locked.
void make_ready_locked(Proc* p) {
  Kernel& k = K();
  if (p->st == St::Ready || p->st == St::Running || p->st == St::Dead) return;
  if (!p->started && !p->dying) return;
  p->st = St::Ready;
  insert_ready(p, false);
  if (k.running == nullptr) dispatch_locked();
  k.hostCv.notify_all();
}

// Waits for the token itself and not for a wake-up, so spurious wake-ups do no harm. The wait
// releases the lock, so anything read from the kernel before the call may have changed after it.
void wait_token(Proc* p, Lock& lk) {
  Kernel& k = K();
  while (k.running != p) p->cv.wait(lk);
  p->st = St::Running;
}

// Gives the token away and waits to get it back.
void block_locked(Proc* p, Lock& lk, St st) {
  p->st = st;
  dispatch_locked();
  wait_token(p, lk);
}

// Gives way only to a strictly better rank and not while interrupts are masked. The process goes
// back in front of its equals, so an interrupt does not cost it its turn.
void preempt_locked(Proc* p, Lock& lk) {
  Kernel& k = K();
  if (p == nullptr || p->mask > 0 || k.running != p) return;
  if (!k.ready.empty() && rank(k.ready.front()) < rank(p)) {
    p->st = St::Ready;
    insert_ready(p, true);
    dispatch_locked();
    wait_token(p, lk);
  }
}

// Runs every due event. The caller holds the token; the callbacks run without the lock.
void poll_events_locked(Lock& lk) {
  Kernel& k = K();
  // A callback that makes a kernel call comes back here; it must not start a second round inside
  // the first.
  if (k.eventsRunning) return;
  k.eventsRunning = true;
  while (!k.events.empty()) {
    auto it = k.events.begin();
    if (it->first.first > now_locked()) break;
    // The event leaves both maps before its callback runs. The callback may therefore schedule or
    // cancel freely, and cancelling the event that is running reports false.
    auto fn = std::move(it->second);
    k.eventAt.erase(it->first.second);
    k.events.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
  k.eventsRunning = false;
}

Proc* find_locked(Pid pid) {
  auto& ps = K().procs;
  auto it = ps.find(pid);
  return it == ps.end() ? nullptr : it->second.get();
}

[[noreturn]] void die_here() {
  if (tSelf) {
    tSelf->dying = true;
    throw Killed{};
  }
  throw std::runtime_error("kernel call from a host thread");
}

// Throws at most once for a process. With unwinding set, later checks pass, because a second
// exception out of a destructor during unwinding would end the program.
void check_dying(Proc* p) {
  if (p->dying && !p->unwinding) {
    p->unwinding = true;
    throw Killed{};
  }
}

// A sender of 0 accepts any sender, and a selection that is empty or has count 0 accepts any
// number. With the selection 2, 7, 9 a signal numbered 9 matches and one numbered 8 does not.
bool matches(const Proc* p, const BufHdr* h) {
  if (p->from != 0 && h->sender != p->from) return false;
  if (p->sel.empty() || p->sel[0] == 0) return true;
  SigNo n = number_of(const_cast<BufHdr*>(h));
  for (std::size_t i = 1; i <= p->sel[0] && i < p->sel.size(); ++i)
    if (p->sel[i] == n) return true;
  return false;
}

// Takes the oldest signal that matches; those skipped keep their places for a later receive with
// another selection.
BufHdr* take_match(Proc* p) {
  for (auto it = p->q.begin(); it != p->q.end(); ++it) {
    if (matches(p, *it)) {
      BufHdr* h = *it;
      p->q.erase(it);
      return h;
    }
  }
  return nullptr;
}

void set_selection(Proc* p, const SigSel* sel, Pid from) {
  p->sel.clear();
  if (sel) {
    p->sel.push_back(sel[0]);
    for (uint32_t i = 1; i <= sel[0]; ++i) p->sel.push_back(sel[i]);
  }
  p->from = from;
}

EventId schedule_locked(uint64_t at, std::function<void()> fn) {
  Kernel& k = K();
  EventId id = k.nextEvent++;
  k.events.emplace(std::make_pair(at, id), std::move(fn));
  k.eventAt[id] = at;
  // The idle thread may be asleep until a later event, or with none at all, and must work out its
  // wait again.
  k.idleCv.notify_all();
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

// Runs as an event without the lock, so it looks the process up by pid again. The flag is set even
// if a signal has already made the process ready; the receive then takes the signal first.
void wake_timeout(Pid pid, EventId id) {
  Kernel& k = K();
  Lock lk(k.m);
  Proc* p = find_locked(pid);
  if (!p || p->tmo != id) return;
  p->tmo = 0;
  p->timedOut = true;
  if (p->st == St::Blocked) make_ready_locked(p);
}

void unlink_buffer(BufHdr* h) {
  Kernel& k = K();
  if (h->prev) h->prev->next = h->next; else k.liveHead = h->next;
  if (h->next) h->next->prev = h->prev;
  k.poolUsed -= h->size;
  --k.live;
}

void free_locked(BufHdr* h) {
  unlink_buffer(h);
  h->magic = kFreed;
  std::free(h);
}

BufHdr* checked(const void* sig) {
  if (sig == nullptr) error(kBadBuffer);
  BufHdr* h = hdr_of(sig);
  if (h->magic != kMagic) error(kBadBuffer, h->magic);
  return h;
}

// The last step of a process thread. Its state becomes Dead before the token is passed on, so
// nothing can make it ready again, and the signals still queued to it are freed.
void finish_process(Proc* p) {
  Kernel& k = K();
  Lock lk(k.m);
  p->st = St::Dead;
  if (p->tmo) cancel_locked(p->tmo);
  if (p->semWait) {
    auto& w = p->semWait->waiters;
    w.erase(std::remove(w.begin(), w.end(), p), w.end());
  }
  for (BufHdr* h : p->q) free_locked(h);
  p->q.clear();
  for (auto& a : p->attachers) {
    Proc* w = find_locked(a.first);
    if (!w || w->st == St::Dead) continue;
    // Built by hand because the lock is held and alloc_impl takes it. The 16 bytes are charged to
    // the pool without a test of its limit, and the dead process is entered as the sender.
    auto* h = static_cast<BufHdr*>(std::malloc(sizeof(BufHdr) + 16));
    *h = BufHdr{kMagic, 0, 16, w->pid, p->pid, nullptr, k.liveHead};
    if (k.liveHead) k.liveHead->prev = h;
    k.liveHead = h;
    ++k.live;
    k.poolUsed += 16;
    std::memset(data_of(h), 0, 16);
    std::memcpy(data_of(h), &a.second, 4);
    w->q.push_back(h);
    if (w->st == St::Blocked && w->recvWait && matches(w, h)) make_ready_locked(w);
  }
  // The vector stays known with pid 0, which raise_vector passes over.
  for (auto& v : k.vectors)
    if (v.second == p->pid) v.second = 0;
  if (k.running == p) dispatch_locked();
  remove_ready(p);
  k.hostCv.notify_all();
}

void proc_main(Proc* p) {
  tSelf = p;
  {
    Lock lk(K().m);
    wait_token(p, lk);
  }
  try {
    // A process killed before it was started gets the token only to end here, without entering its
    // body.
    if (p->dying) throw Killed{};
    if (p->type == ProcType::Interrupt) {
      for (;;) {
        {
          Lock lk(K().m);
          check_dying(p);
          // The first token an interrupt process gets comes from its first interrupt, so the count
          // is already above zero and this loop is skipped. The kill is checked again after each
          // wait, as a kill wakes the process with nothing pending.
          while (p->intPending == 0) {
            block_locked(p, lk, St::WaitInt);
            check_dying(p);
          }
          --p->intPending;
        }
        p->body();
      }
    } else {
      p->body();
    }
  } catch (Killed&) {
  }
  finish_process(p);
}

void idle_main() {
  Kernel& k = K();
  Lock lk(k.m);
  while (!k.stopping || !k.procs.empty()) {
    if (k.stopping) {
      bool any = false;
      for (auto& e : k.procs)
        if (e.second->st != St::Dead) any = true;
      if (!any) break;
    }
    if (k.running != nullptr || !k.ready.empty()) {
      k.idleCv.wait(lk);
      continue;
    }
    if (!k.events.empty()) {
      uint64_t at = k.events.begin()->first.first;
      if (at <= now_locked()) {
        k.running = &k.idle;
        poll_events_locked(lk);
        if (k.running == &k.idle) {
          k.running = nullptr;
          dispatch_locked();
        }
        continue;
      }
      if (k.cfg.virtualTime) {
        if (k.freeRun || at <= k.horizon) {
          // Virtual time jumps straight to the next event; the next turn of the loop finds it due
          // and runs it.
          k.vtNow = at;
          continue;
        }
        // The next event lies beyond the horizon. Whoever waits in advance_us or run_until is told
        // to look, and the idle thread sleeps until the horizon or the events change.
        k.hostCv.notify_all();
        k.idleCv.wait(lk);
      } else {
        uint64_t ticks = at - now_locked();
        auto ns = (unsigned __int128)ticks * 1'000'000'000u / k.cfg.timebaseFreq;
        k.idleCv.wait_for(lk, std::chrono::nanoseconds(uint64_t(ns)));
      }
      continue;
    }
    k.hostCv.notify_all();
    k.idleCv.wait(lk);
  }
}

Proc* self_proc() {
  if (!tSelf) error(kNotAProcess);
  return tSelf;
}

// Entry of a kernel call made by the token holder: due events run, interrupts may preempt.
void kcall_entry(Lock& lk) {
  // Device-model callbacks run inside a kernel call and are never preempted half way.
  if (tSelf && K().running == tSelf && !K().eventsRunning) {
    poll_events_locked(lk);
    preempt_locked(tSelf, lk);
  }
}

// Prologue of every call that may block: the usual kernel-call entry, then a pending kill ends
// the process here. False while the process unwinds, when blocking calls return at once.
bool enter_blocking(Proc* p, Lock& lk) {
  kcall_entry(lk);
  if (p->unwinding) return false;
  check_dying(p);
  return true;
}

// True when nothing can happen without help: no process runs or is ready, no callback runs and no
// event may fire yet. In virtual time an event within the horizon still counts as work to come.
bool quiescent_locked() {
  Kernel& k = K();
  if (k.running != nullptr || !k.ready.empty() || k.eventsRunning) return false;
  if (k.events.empty()) return true;
  uint64_t at = k.events.begin()->first.first;
  if (at <= now_locked()) return false;
  if (k.cfg.virtualTime) return !k.freeRun && at > k.horizon;
  return true;
}

std::atomic<bool> gQuietLog{false};

}  // namespace

// ---- lifetime -------------------------------------------------------------------------------

void boot(const Config& cfg) {
  Kernel& k = K();
  Lock lk(k.m);
  if (k.up) throw std::runtime_error("kernel already up");
  k.cfg = cfg;
  k.up = true;
  k.stopping = false;
  k.running = nullptr;
  k.ready.clear();
  // Real time gets the same treatment through t0, which is set 1 microsecond back.
  k.vtNow = 1;  // a time base of 0 means "never started" to its readers
  k.horizon = k.vtNow;
  k.freeRun = false;
  k.t0 = std::chrono::steady_clock::now() - std::chrono::microseconds(1);
  k.poolLimit = cfg.poolBytes;
  // At 16,000,000 ticks a second this gives 16; the lower bound of 1 keeps a slower time base from
  // standing still when it is read.
  k.creep = std::max<uint64_t>(1, cfg.timebaseFreq / 1'000'000);
  k.idle.name = "idle";
  k.idle.prio = 1 << 20;
  gQuietLog = cfg.quiet;
  k.idleThread = std::thread(idle_main);
}

bool running() {
  Lock lk(K().m);
  return K().up;
}

void shutdown() {
  Kernel& k = K();
  std::vector<std::thread> threads;
  {
    Lock lk(k.m);
    if (!k.up) return;
    k.stopping = true;
    for (auto& e : k.procs) {
      Proc* p = e.second.get();
      if (p->st == St::Dead) continue;
      // Set before the process is queued, because its rank in the ready list depends on it. One
      // that was ready is taken out first for the same reason.
      p->dying = true;
      if (p->tmo) { cancel_locked(p->tmo); p->tmo = 0; }
      if (p->semWait) {
        auto& w = p->semWait->waiters;
        w.erase(std::remove(w.begin(), w.end(), p), w.end());
        p->semWait = nullptr;
      }
      if (p->st == St::HostCall && p->cancelHost) p->cancelHost();
      if (p->st == St::Ready) {
        remove_ready(p);
        p->st = St::Blocked;
      }
      if (p->st != St::Running && p->st != St::HostCall) {
        p->st = St::Blocked;
        make_ready_locked(p);
      }
    }
    k.events.clear();
    k.eventAt.clear();
    k.idleCv.notify_all();
  }
  auto warnAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    Lock lk(k.m);
    bool any = false;
    for (auto& e : k.procs)
      if (e.second->st != St::Dead) any = true;
    if (!any) break;
    if (std::chrono::steady_clock::now() > warnAt) {
      warnAt += std::chrono::seconds(5);
      std::fprintf(stderr, "kz720: shutdown waits: running=%s ready=%zu\n",
                   k.running ? k.running->name.c_str() : "-", k.ready.size());
      for (auto& e : k.procs)
        std::fprintf(stderr, "  %s st=%d dying=%d started=%d\n", e.second->name.c_str(), int(e.second->st),
                     int(e.second->dying), int(e.second->started));
    }
    k.hostCv.wait_for(lk, std::chrono::milliseconds(5));
    if (k.running == nullptr && !k.ready.empty()) dispatch_locked();
  }
  {
    Lock lk(k.m);
    k.idleCv.notify_all();
  }
  if (k.idleThread.joinable()) k.idleThread.join();
  {
    Lock lk(k.m);
    for (auto& e : k.procs)
      if (e.second->th.joinable()) threads.push_back(std::move(e.second->th));
  }
  for (auto& t : threads) t.join();
  Lock lk(k.m);
  // Only after the joins: the threads use their Proc to the end, and destroying a thread object
  // that is still joinable ends the program.
  k.procs.clear();
  while (k.liveHead) free_locked(k.liveHead);
  k.sems.clear();
  k.vectors.clear();
  k.ready.clear();
  k.running = nullptr;
  k.up = false;
  k.stopping = false;
  k.fatalHook = nullptr;
  k.errHandler = nullptr;
}

// ---- signals ---------------------------------------------------------------------------------

static void* alloc_impl(std::size_t size, std::size_t off, SigNo no, bool raw) {
  Kernel& k = K();
  // Makes room for the number at its offset: a request of 6 bytes with offset 8 becomes 12, and
  // one of 0 bytes with offset 0 becomes 4.
  if (size < off + 4) size = off + 4;
  if (size > k.cfg.maxSignalBytes) error(kTooLarge, uint32_t(size));
  for (;;) {
    Lock lk(k.m);
    if (k.poolUsed + size <= k.poolLimit) {
      auto* h = static_cast<BufHdr*>(std::malloc(sizeof(BufHdr) + size));
      if (!h) error(kPoolExhausted);
      *h = BufHdr{kMagic, uint32_t(off), size, tSelf ? tSelf->pid : 0, tSelf ? tSelf->pid : 0, nullptr,
                  k.liveHead};
      if (k.liveHead) k.liveHead->prev = h;
      k.liveHead = h;
      ++k.live;
      k.poolUsed += size;
      std::memset(data_of(h), 0, size);
      if (raw) std::memcpy(data_of(h), &no, 4);
      return data_of(h);
    }
    // The handler is copied and then called without the lock, so it can call extend_pool. If it
    // returns 1 the loop tests the pool again.
    ErrorHandler eh = k.errHandler;
    lk.unlock();
    // The configured handler may extend the pool once; otherwise this is the end.
    if (!eh || eh(false, kPoolExhausted, 0) != 1) error(kPoolExhausted);
  }
}

void* alloc(std::size_t size, SigNo no) { return alloc_impl(size, 0, no, true); }
void* alloc_object(std::size_t size, std::size_t numberOffset) {
  return alloc_impl(size, numberOffset, 0, false);
}

void free_buf(void* sig) {
  if (!sig) return;
  BufHdr* h = checked(sig);
  Lock lk(K().m);
  free_locked(h);
}

static void send_impl(void* sig, Pid to, Pid from) {
  Kernel& k = K();
  BufHdr* h = checked(sig);
  Lock lk(k.m);
  Proc* t = find_locked(to);
  if (!t || t->st == St::Dead) {
    free_locked(h);  // a signal to a process that is gone is dropped
    return;
  }
  // The sender must be in place before matches is called, as a receiver may be waiting for one
  // particular sender. From here on the buffer belongs to the target.
  h->sender = from;
  h->owner = to;
  t->q.push_back(h);
  if (t->st == St::Blocked && t->recvWait && matches(t, h)) make_ready_locked(t);
  // If the signal woke a process of better rank, the caller loses the token here, before send
  // returns.
  kcall_entry(lk);
}

void send(void* sig, Pid to) { send_impl(sig, to, tSelf ? tSelf->pid : 0); }
void send_w_s(void* sig, Pid to, Pid from) { send_impl(sig, to, from); }

static void* receive_impl(uint32_t ms, const SigSel* sel, Pid from, bool timed) {
  Kernel& k = K();
  Proc* p = self_proc();
  Lock lk(k.m);
  kcall_entry(lk);
  set_selection(p, sel, from);
  if (BufHdr* h = take_match(p)) {
    h->owner = p->pid;
    return data_of(h);
  }
  // A time-out of 0 only looks into the queue and never blocks.
  if (timed && ms == 0) return nullptr;
  if (!enter_blocking(p, lk)) return nullptr;
  p->timedOut = false;
  p->tmo = 0;
  if (timed && ms != kNoTimeout) {
    Pid pid = p->pid;
    // The callback must know its own id to recognise its wait. The lock is held from here to the
    // scheduling, so no other event can take this id.
    EventId id = k.nextEvent;  // the id schedule_locked is about to hand out
    p->tmo = schedule_locked(now_locked() + ms_to_ticks(ms), [pid, id] { wake_timeout(pid, id); });
  }
  for (;;) {
    p->recvWait = true;
    block_locked(p, lk, St::Blocked);
    p->recvWait = false;
    check_dying(p);
    // The queue is looked at before the time-out flag, so a signal that came together with the
    // time-out is delivered and not left behind.
    if (BufHdr* h = take_match(p)) {
      if (p->tmo) { cancel_locked(p->tmo); p->tmo = 0; }
      h->owner = p->pid;
      return data_of(h);
    }
    if (p->timedOut) {
      p->timedOut = false;
      return nullptr;
    }
  }
}

void* receive(const SigSel* sel) { return receive_impl(kNoTimeout, sel, 0, false); }
void* receive_w_tmo(uint32_t ms, const SigSel* sel) { return receive_impl(ms, sel, 0, true); }
void* receive_from(uint32_t ms, const SigSel* sel, Pid from) { return receive_impl(ms, sel, from, true); }

Pid sender(const void* sig) { return checked(sig)->sender; }
Pid owner(const void* sig) { return checked(sig)->owner; }
void restore(void* sig) { checked(sig)->owner = tSelf ? tSelf->pid : 0; }
std::size_t sigsize(const void* sig) { return checked(sig)->size; }
SigNo signo(const void* sig) { return number_of(checked(sig)); }
bool is_object(const void* sig) { return checked(sig)->numberOffset != 0; }

std::size_t live_buffers() {
  Lock lk(K().m);
  return K().live;
}
std::size_t pool_used() {
  Lock lk(K().m);
  return K().poolUsed;
}
bool extend_pool(std::size_t bytes) {
  Lock lk(K().m);
  K().poolLimit += bytes;
  return true;
}

// ---- processes -------------------------------------------------------------------------------

Pid create_process_fn(ProcType type, const char* name, std::function<void()> body, int prio, uint32_t vector) {
  Kernel& k = K();
  Lock lk(k.m);
  auto p = std::make_unique<Proc>();
  p->pid = k.nextPid++;
  p->name = name ? name : "";
  p->type = type;
  p->prio = std::clamp(prio, 0, 31);
  p->vector = vector;
  p->body = std::move(body);
  Proc* raw = p.get();
  if (type == ProcType::Interrupt) {
    k.vectors[vector] = raw->pid;
    raw->started = true;  // interrupt processes wait for their interrupt from the start
    raw->st = St::WaitInt;
  }
  k.procs.emplace(raw->pid, std::move(p));
  raw->th = std::thread(proc_main, raw);
  return raw->pid;
}

Pid create_process(ProcType type, const char* name, void (*entry)(), std::size_t, int prio, uint32_t vector) {
  return create_process_fn(type, name, [entry] { entry(); }, prio, vector);
}

void start(Pid pid) {
  Kernel& k = K();
  Lock lk(k.m);
  Proc* p = find_locked(pid);
  if (!p || p->started) return;
  p->started = true;
  p->st = St::Blocked;
  make_ready_locked(p);
  // A started process of better rank runs before start returns to a calling process.
  kcall_entry(lk);
}

// A process that kills itself ends at once by exception. Another one is only marked and woken, and
// ends in its own thread at its next check, so it may still be alive when this returns.
void kill_proc(Pid pid) {
  Kernel& k = K();
  Lock lk(k.m);
  Proc* p = find_locked(pid);
  if (!p || p->st == St::Dead) return;
  if (p == tSelf) {
    lk.unlock();
    die_here();
  }
  p->dying = true;
  if (p->tmo) { cancel_locked(p->tmo); p->tmo = 0; }
  if (p->semWait) {
    auto& w = p->semWait->waiters;
    w.erase(std::remove(w.begin(), w.end(), p), w.end());
    // Takes back the decrement made in wait_sem: a count of 0 went to -1 when the process queued,
    // and returns to 0 now that it no longer waits.
    ++p->semWait->count;
    p->semWait = nullptr;
  }
  switch (p->st) {
    case St::HostCall:
      if (p->cancelHost) p->cancelHost();
      break;
    case St::Ready:
      remove_ready(p);
      // Queued again because dying has changed its rank; left in place, it would break the order
      // of the list.
      insert_ready(p, true);
      break;
    case St::Running:
      break;
    default:
      // Lets make_ready_locked accept a process that was created but not started.
      p->started = true;
      p->st = St::Blocked;
      make_ready_locked(p);
      break;
  }
  kcall_entry(lk);
}

Pid current_process() { return tSelf ? tSelf->pid : 0; }

int get_pri(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  return p ? p->prio : -1;
}

std::string process_name(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  return p ? p->name : std::string();
}

Pid find_process(const char* name) {
  Lock lk(K().m);
  for (auto& e : K().procs)
    if (e.second->st != St::Dead && e.second->name == name) return e.first;
  return 0;
}

bool process_alive(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  return p && p->st != St::Dead;
}

void delay(uint32_t ms) {
  Kernel& k = K();
  Proc* p = self_proc();
  Lock lk(k.m);
  if (ms == 0) {
    kcall_entry(lk);
    return;
  }
  if (!enter_blocking(p, lk)) return;
  Pid pid = p->pid;
  EventId id = k.nextEvent;
  p->timedOut = false;
  p->tmo = schedule_locked(now_locked() + ms_to_ticks(ms), [pid, id] { wake_timeout(pid, id); });
  // Waits for the flag and not for a wake-up, so nothing but the time-out or a kill ends the
  // delay.
  while (!p->timedOut) {
    block_locked(p, lk, St::Blocked);
    check_dying(p);
  }
  p->timedOut = false;
}

void attach(Pid watcher, Pid pid, SigNo no) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (p && p->st != St::Dead) p->attachers.emplace_back(watcher, no);
}

// ---- interrupts ------------------------------------------------------------------------------

void intr_mask() {
  if (tSelf) ++tSelf->mask;
}

// Masks nest: after two calls of intr_mask only the second unmask has an effect. Interrupt
// processes that became ready meanwhile get the token in this kernel call. Unmasking at level 0
// does nothing.
void intr_unmask() {
  if (!tSelf || tSelf->mask == 0) return;
  if (--tSelf->mask == 0) {
    Lock lk(K().m);
    kcall_entry(lk);
  }
}

int intr_level() { return tSelf ? tSelf->mask : 0; }

void raise_interrupt(Pid intProc) {
  Kernel& k = K();
  Lock lk(k.m);
  Proc* p = find_locked(intProc);
  if (!p || p->type != ProcType::Interrupt || p->st == St::Dead) return;
  ++p->intPending;
  if (p->st == St::WaitInt) make_ready_locked(p);
  // The holder of the token notices at its next kernel call; events raise from inside one.
}

void raise_vector(uint32_t vector) {
  Pid pid = 0;
  {
    Lock lk(K().m);
    auto it = K().vectors.find(vector);
    if (it != K().vectors.end()) pid = it->second;
  }
  // Called after the lock is released, because raise_interrupt takes it itself.
  if (pid) raise_interrupt(pid);
}

// ---- semaphores ------------------------------------------------------------------------------

Semaphore* create_sem(int initial) {
  Lock lk(K().m);
  K().sems.push_back(std::make_unique<Semaphore>());
  K().sems.back()->count = initial;
  return K().sems.back().get();
}

void kill_sem(Semaphore* s) {
  Lock lk(K().m);
  auto& v = K().sems;
  v.erase(std::remove_if(v.begin(), v.end(), [s](auto& u) { return u.get() == s; }), v.end());
}

void wait_sem(Semaphore* s) {
  Kernel& k = K();
  Proc* p = self_proc();
  Lock lk(k.m);
  if (!enter_blocking(p, lk)) return;
  // The decrement comes first, so a count of 0 or more afterwards means that a unit was free and
  // is now taken.
  if (--s->count >= 0) return;
  s->waiters.push_back(p);
  p->semWait = s;
  while (p->semWait) {
    block_locked(p, lk, St::Blocked);
    check_dying(p);
  }
}

void signal_sem(Semaphore* s) {
  Kernel& k = K();
  Lock lk(k.m);
  ++s->count;
  if (!s->waiters.empty()) {
    Proc* w = s->waiters.front();
    s->waiters.pop_front();
    // The unit goes straight to the longest waiter. A process that calls wait_sem before that one
    // runs finds the count already used and cannot take it.
    w->semWait = nullptr;
    make_ready_locked(w);
  }
  kcall_entry(lk);
}

int get_sem(Semaphore* s) {
  Lock lk(K().m);
  return s->count;
}

void set_fsem(int value, Pid pid) {
  Lock lk(K().m);
  if (Proc* p = find_locked(pid)) p->fsem = value;
}

// Takes count units of the caller's own semaphore at once. From 0, wait_fsem(2) leaves -2, and the
// process goes on after two signals have brought it back to 0.
void wait_fsem(int count) {
  Kernel& k = K();
  Proc* p = self_proc();
  Lock lk(k.m);
  if (!enter_blocking(p, lk)) return;
  p->fsem -= count;
  while (p->fsem < 0) {
    p->fsemWait = true;
    block_locked(p, lk, St::Blocked);
    p->fsemWait = false;
    check_dying(p);
  }
}

void signal_fsem(Pid pid) {
  Kernel& k = K();
  Lock lk(k.m);
  Proc* p = find_locked(pid);
  if (!p) return;
  ++p->fsem;
  if (p->fsemWait && p->fsem >= 0 && p->st == St::Blocked) make_ready_locked(p);
  kcall_entry(lk);
}

int get_fsem(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  return p ? p->fsem : 0;
}

// ---- environment -----------------------------------------------------------------------------

bool set_env(Pid pid, const char* name, const char* value) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (!p || !name) return false;
  p->env[name] = value ? value : "";
  return true;
}

bool get_env(Pid pid, const char* name, std::string& out) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (!p || !name) return false;
  auto it = p->env.find(name);
  if (it == p->env.end()) return false;
  out = it->second;
  return true;
}

// Each process has its own error number, although its kernel calls and host code share the
// program; host threads get one per thread.
int* errno_ptr() { return tSelf ? &tSelf->err : &tHostErrno; }

// ---- errors ----------------------------------------------------------------------------------

void log(const char* fmt, ...) {
  if (gQuietLog) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "kz720: %s\n", buf);
}

void error(uint32_t code, uint32_t extra) {
  // The hook is copied so that it runs without the lock and may make kernel calls. If it returns,
  // the caller still does not go on: die_here throws.
  std::function<void(uint32_t, uint32_t)> hook;
  {
    Lock lk(K().m);
    hook = K().fatalHook;
  }
  std::string who = tSelf ? tSelf->name : std::string("host");
  if (hook) {
    hook(code, extra);
    die_here();
  }
  std::fprintf(stderr, "kz720: fatal error 0x%08x (extra 0x%08x) in %s\n", code, extra, who.c_str());
  // _Exit skips the normal clean-up at the end of a program, so the output is flushed by hand.
  std::fflush(stderr);
  std::_Exit(3);
}

void set_error_handler(ErrorHandler h) {
  Lock lk(K().m);
  K().errHandler = h;
}

void set_fatal_hook(std::function<void(uint32_t, uint32_t)> hook) {
  Lock lk(K().m);
  K().fatalHook = std::move(hook);
}

// ---- time ------------------------------------------------------------------------------------

uint64_t timebase() {
  Kernel& k = K();
  Lock lk(k.m);
  if (tSelf && k.running == tSelf) {
    if (k.cfg.virtualTime) k.vtNow += k.creep;
    kcall_entry(lk);
  }
  return now_locked();
}

void hw_poll() {
  Kernel& k = K();
  if (!tSelf) return;
  Lock lk(k.m);
  if (k.running != tSelf) return;
  // One tick for each poll, so that a process waiting in a loop for a device moves virtual time
  // towards the device's next event.
  if (k.cfg.virtualTime) k.vtNow += 1;
  kcall_entry(lk);
}

uint64_t timebase_freq() { return K().cfg.timebaseFreq; }
uint64_t now_tb() {
  Lock lk(K().m);
  return now_locked();
}
// Takes no lock, because receive_impl and delay call it with the lock held. At 16,000,000 ticks a
// second, 5 ms give 80,000 ticks; fractions are cut off.
uint64_t ms_to_ticks(uint64_t ms) {
  return uint64_t((unsigned __int128)ms * K().cfg.timebaseFreq / 1000u);
}
uint64_t us_to_ticks(uint64_t us) {
  return uint64_t((unsigned __int128)us * K().cfg.timebaseFreq / 1'000'000u);
}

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

// ---- host calls ------------------------------------------------------------------------------

void host_call(const std::function<void()>& fn, const std::function<void()>& cancel) {
  Kernel& k = K();
  Proc* p = tSelf;
  if (!p) {
    fn();
    return;
  }
  {
    Lock lk(k.m);
    check_dying(p);
    p->cancelHost = cancel;
    p->st = St::HostCall;
    dispatch_locked();
  }
  fn();
  Lock lk(k.m);
  p->cancelHost = nullptr;
  p->st = St::Blocked;
  // The host call may end while another process runs, so the caller queues by its rank like any
  // other and waits for its turn.
  make_ready_locked(p);
  wait_token(p, lk);
  check_dying(p);
}

// ---- test and app control --------------------------------------------------------------------

void advance_us(uint64_t us) {
  Kernel& k = K();
  if (!k.cfg.virtualTime) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return;
  }
  Lock lk(k.m);
  // From tick 1 at 16,000,000 ticks a second, 1,000 microseconds give the target 16,001. Opening
  // the horizon up to it lets the idle thread run the events on the way.
  uint64_t target = k.vtNow + us_to_ticks(us);
  k.horizon = std::max(k.horizon, target);
  k.idleCv.notify_all();
  while (!(quiescent_locked() && (k.events.empty() || k.events.begin()->first.first > target)))
    k.hostCv.wait_for(lk, std::chrono::milliseconds(2));
  // Processes that read the time base may have moved time past the target already, and it must not
  // go back.
  if (k.vtNow < target) k.vtNow = target;
  k.horizon = k.vtNow;
}

void free_run(bool on) {
  Lock lk(K().m);
  K().freeRun = on;
  if (!on) K().horizon = K().vtNow;
  K().idleCv.notify_all();
}

bool run_until(const std::function<bool()>& pred, uint64_t maxUs) {
  Kernel& k = K();
  // maxUs limits real time only when the clock is real; in virtual time it sets the horizon, and
  // hostEnd limits the waiting for host calls.
  auto realEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(maxUs);
  auto hostEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Lock lk(k.m);
  uint64_t target = k.vtNow + us_to_ticks(maxUs);
  if (k.cfg.virtualTime) {
    k.horizon = std::max(k.horizon, target);
    k.idleCv.notify_all();
  }
  bool ok = false;
  for (;;) {
    // The condition is tested without the lock, since it may make kernel calls of its own, as the
    // one from join does.
    lk.unlock();
    ok = pred();
    lk.lock();
    if (ok) break;
    if (k.cfg.virtualTime) {
      // A process inside a host call may still wake the system; wait for it in real time.
      bool outside = std::any_of(k.procs.begin(), k.procs.end(),
                                 [](auto& e) { return e.second->st == St::HostCall; });
      if (outside && std::chrono::steady_clock::now() < hostEnd) {
        k.hostCv.wait_for(lk, std::chrono::milliseconds(2));
        continue;
      }
      // Nothing more can happen within the horizon. The condition gets one last look, because the
      // final steps may have come after the test above.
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
  // Closes the horizon, so that virtual time does not run on towards the old target after the
  // return.
  if (k.cfg.virtualTime) k.horizon = k.vtNow;
  return ok;
}

// Waits for the work that is due now to finish, without moving virtual time. Events still in the
// future and processes inside host calls are not waited for.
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
  return run_until([pid] { return !process_alive(pid); }, maxUs);
}

}  // namespace os
