// Kernel stand-in internals shared by its files. Everything here is guarded by Kernel::m.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/fiber.h"
#include "kernel/os.h"

namespace os::detail {

inline constexpr uint32_t kMagic = 0x5349474Eu;
inline constexpr uint32_t kFreed = 0x44454144u;
inline constexpr uint32_t kPoolExhausted = 0x12;
inline constexpr uint32_t kTooLarge = 0x5B;
inline constexpr uint32_t kNotAProcess = 0x5C;
inline constexpr uint32_t kBadBuffer = 0x5D;
inline constexpr uint32_t kNoStack = 0x5E;
inline constexpr int kDyingRank = -1000;
inline constexpr int kInterruptRank = -100;

struct alignas(16) BufHdr {
  uint32_t magic;
  uint32_t numberOffset;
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
inline SigNo number_of(const BufHdr* h) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(h) + sizeof(BufHdr) + h->numberOffset, 4);
  return v;
}

// One state per process; a blocked process also says what it waits for.
enum class St { Ready, Running, Blocked, HostCall, Dead };
enum class On { Nothing, Start, Receive, Delay, Sem, FastSem, Interrupt, Stopped, Io };
enum class Kill { None, Pending, Unwinding };

// The signals waiting for a process, per number in arrival order; a sequence number orders them
// across numbers. A selective receive finds its signal without walking the others (a replay
// source holds a thousand empty buffers while it waits for data).
struct SigQueue {
  struct Entry {
    BufHdr* h;
    uint64_t seq;
    Pid sender;
  };
  std::unordered_map<SigNo, std::deque<Entry>> byNo;
  uint64_t next = 0;
};

// What one process, one kind of event or the idle loop has used of the processor thread
// (Config::cpuUse).
struct UseCount {
  UseKind kind = UseKind::Process;
  std::string name;
  Pid pid = 0;    // a process's
  int prio = 0;   // a process's
  uint64_t ns = 0;
  uint64_t turns = 0;
  uint64_t ended = 0;   // processes of its name and rank that ended, counted here together
};

struct Proc {
  Pid pid = 0;
  std::string name;
  ProcType type = ProcType::Prioritized;
  int prio = 31;
  uint32_t vector = 0;
  std::function<void()> body;
  St st = St::Blocked;
  On on = On::Start;
  Kill kill = Kill::None;
  bool killRan = false;  // it has held the processor since its kill (see rank)
  SigQueue q;
  std::vector<SigSel> sel;  // the selection of a blocked receive
  Pid from = 0;
  Semaphore* sem = nullptr;  // the semaphore of a blocked wait_sem
  EventId tmo = 0;           // the wake-up of a blocking call with a time-out
  int fsem = 0;
  bool stopped = false;  // held at its next kernel call until started again
  int mask = 0;
  int noUnwind = 0;       // NoUnwind stretches it is in (only the process itself counts)
  int intPending = 0;
  int polls = 0;  // register reads since its last write or other kernel call, or since it got the CPU
  std::map<std::string, std::string> env;
  int err = 0;
  Stack stack;
  Context ctx;
  std::vector<std::pair<Pid, SigNo>> attachers;
  std::function<void()> cancelHost;
  bool hostDone = false;   // the host call's function has returned
  int cancelling = 0;      // cancels of its host call that run (outside the lock)
  ErrorHandler errHandler = nullptr;  // its own, see create_error_handler
  bool inErrHandler = false;
  uint64_t io = 0;          // its wait for a host descriptor (io.cpp)
  UseCount* use = nullptr;  // its count (cpuuse.cpp)
  ~Proc();
};

using HostClock = std::chrono::steady_clock;
inline constexpr HostClock::time_point kNever = HostClock::time_point::max();

// A wait for readiness of a host descriptor: a blocked process, or a callback that runs as an
// event. fd -1 waits for the deadline only.
struct IoWait {
  uint64_t id = 0;
  int fd = -1;
  uint32_t events = 0;   // poll events
  Proc* proc = nullptr;
  std::function<void(short)> fn;
  HostClock::time_point deadline = kNever;
  short revents = 0;
  bool over = false;     // ready, timed out or forgotten
};

// A descriptor stays in the epoll set, edge-triggered, from its first wait until it is forgotten
// (closed): a wait costs no change of the set unless it waits for room to write.
struct FdEntry {
  std::vector<IoWait*> waits;
  uint32_t registered = 0;   // the events the epoll set holds for it (0: not in the set)
  short pending = 0;         // readiness seen and not yet given to a wait (errors stay)
  bool plainFile = false;    // the host cannot poll it: always ready
};

struct Kernel {
  std::mutex m;
  bool up = false;
  bool stopping = false;
  bool abandonWaits = false;  // the stop gives up what killed processes still wait for (shutdown)
  uint64_t stopsDone = 0;     // shutdowns that have ended
  uint64_t stopAt = 0;        // the time base when the stop began
  Config cfg;
  std::map<Pid, std::unique_ptr<Proc>> procs;  // only processes that have not ended
  std::vector<std::unique_ptr<Proc>> ended;     // ended on their own stack: freed by the next context
  Pid nextPid = 0x10001;
  Proc* running = nullptr;
  std::vector<Proc*> ready;
  std::map<std::pair<uint64_t, EventId>, std::function<void()>> events;
  std::unordered_map<EventId, uint64_t> eventAt;
  EventId nextEvent = 1;
  bool eventsRunning = false;
  uint64_t vtNow = 0;
  uint64_t horizon = 0;
  bool freeRun = false;
  std::vector<Pid> joining;   // virtual time stops where one of these ends (join)
  std::chrono::steady_clock::time_point t0;
  std::condition_variable hostCv;
  std::thread cpu;           // the processor thread: every process runs on it, and the idle loop
  std::thread::id cpuId;
  Context idleCtx;           // the idle loop's context (the processor thread's own stack)
  Proc idle;  // stands for the idle loop while it runs events
  // Host descriptors (io.cpp).
  int epoll = -1;
  int wakeFd = -1;           // an eventfd: wakes the processor thread from its wait
  bool cpuSleeping = false;  // the processor thread waits in the epoll set
  bool wakeSent = false;
  std::unordered_map<uint64_t, std::unique_ptr<IoWait>> ioWaits;
  std::unordered_map<int, FdEntry> fds;
  std::map<std::pair<HostClock::time_point, uint64_t>, IoWait*> ioDeadlines;
  HostClock::time_point lastIoPoll;
  // Host calls (hostcall.cpp).
  std::vector<std::thread> helpers;
  std::deque<std::function<void()>> jobs;
  int idleHelpers = 0;
  bool helpersStop = false;
  std::condition_variable jobCv;
  std::deque<std::function<void()>> asyncJobs;   // host_async: one at a time, in order
  bool asyncBusy = false;
  std::size_t poolUsed = 0;
  std::size_t poolLimit = 0;
  std::size_t live = 0;
  BufHdr* liveHead = nullptr;
  std::unordered_set<const void*> liveData;  // answers is_buffer without touching the memory
  std::map<uint32_t, Pid> vectors;
  std::vector<std::unique_ptr<Semaphore>> sems;
  std::function<void(uint32_t, uint32_t)> fatalHook;
  ErrorHandler errHandler = nullptr;
  uint64_t creep = 16;  // ticks a time-base read costs in virtual time (about 1 us)
  bool fastStart = false;  // see Config::fastStart
  bool started = false;    // start_complete() has run, its line told
  uint64_t skipped = 0;    // real time: ticks the time base is ahead of the host's clock
  int hostCalls = 0;       // processes in a host call or waiting for a host descriptor
  int hostJobs = 0;        // of those, processes whose host call runs on a helper thread
  std::chrono::steady_clock::time_point lastHostCall;  // when the latest one began
  // Processor time (cpuuse.cpp): list nodes stay where they are, so a Proc keeps a pointer. A
  // process that ends adds its count to the one of its name and rank: a count for each SCPI
  // session a long run opened would grow without end.
  std::list<UseCount> use;
  std::unordered_map<const char*, UseCount*> useOfEvent;   // by the callback's type name
  std::map<std::tuple<int, int, std::string>, UseCount*> useEnded;   // by kind, rank and name
  UseCount* useIdle = nullptr;
  UseCount* useOn = nullptr;   // the count the processor thread's time goes to now
  uint64_t useMark = 0;        // the thread's clock when it began to
  // The time base's ticks prioritized processes ranked from heldFrom down have held the
  // processor (cpuuse.cpp; -1: not counted).
  int heldFrom = -1;
  bool heldIn = false;     // one of them holds it now
  uint64_t heldTicks = 0;
  uint64_t heldMark = 0;   // the time base when it took it
};

using Lock = std::unique_lock<std::mutex>;

Kernel& K();
// Fast start: the time base jumps to the next event when it lies ahead, by `most` ticks at most.
void skip_to_next_event_locked(uint64_t most = ~uint64_t(0));
// Register reads in a row, with no write and no other kernel call between, after which a process
// counts as polling rather than reading (the timer interrupt reads one register once per timer).
inline constexpr int kPollStreak = 64;
// The longest step of the time base for one read of a polling process: 100 us.
inline constexpr uint64_t kPollStepsPerSecond = 10'000;
// A host call began moments ago and is still running.
bool host_call_fresh_locked();
// The running process on the processor thread (null in the idle loop, in events and on every
// other host thread).
extern thread_local Proc* tSelf;
extern std::atomic<bool> gQuietLog;

// scheduler (sched.cpp)
int rank(const Proc* p);
void insert_ready(Proc* p, bool front);
void remove_ready(Proc* p);
bool make_ready_locked(Proc* p);
// On the processor thread: hands the CPU to the best ready process, or to the idle loop when none
// is ready, and returns when `self` (null: the idle loop) has it again.
void switch_away(Proc* self, Lock& lk);
// The current process ends here: the CPU goes on and never comes back.
[[noreturn]] void switch_for_good(Proc* self, Lock& lk);
// unwind false: a kill that is pending is left for the process's next kernel call that may unwind.
void resume(Proc* p, Lock& lk, bool unwind = true);
bool on_cpu_thread();
// The processor thread now runs `self` (null: the idle loop); what ended before is freed.
void now_on(Proc* self);
// `polling`: a register read or a time-base read, which keeps a poll streak going. `unwind`
// false: a call that is over at once (a socket call that does not wait) does not carry out a kill.
void kcall_entry(Lock& lk, bool polling = false, bool unwind = true);
void carry_out_kill(Proc* p, Lock& lk);
void hold_if_stopped(Proc* p, Lock& lk, bool unwind = true);
[[noreturn]] void park(Proc* p, Lock& lk);
// The one blocking primitive. See the notes at the end of sched.cpp.
enum class Wait { Met, Timeout };
Wait block_until(Proc* p, Lock& lk, On on, const std::function<bool()>& met, uint64_t deadline);
inline constexpr uint64_t kForever = ~uint64_t(0);
void leave_wait(Proc* p, bool abandoned);
Proc* self_proc();
[[noreturn]] void die_here();

// processes (process.cpp)
Proc* find_locked(Pid pid);
void finish_locked(Proc* p, bool parked);
void free_ended_locked();  // frees the processes that ended on their own stacks
void keep_on_host_cpu();  // the calling thread stays on Config::hostCpu, when one is set
void kill_locked(Proc* p, Lock& lk);   // may let the lock go meanwhile (a host call's cancel)
void guard_stacks();     // a stack overflow is told by process name (once per program)
void use_alt_stack();    // the calling thread (one that runs firmware code) reports faults on a stack of its own

// buffers (pool.cpp)
BufHdr* checked(const void* sig);
BufHdr* new_buffer_locked(std::size_t size, std::size_t numberOffset, Pid owner);  // null: no memory
void free_locked(BufHdr* h);
// A signal that will never be taken (its receiver is gone or ends): freed, or kept with the
// buffers in use at a stop that keeps them.
void drop_locked(BufHdr* h);
bool matches(const Proc* p, SigNo no, Pid sender);
void deliver_locked(BufHdr* h, Proc* to, Pid from);

// semaphores (sem.cpp)
// The end of a wait_sem (Proc::sem); abandoned: without the unit (a time-out, a kill).
void end_sem_wait(Proc* p, bool abandoned);
void signal_sem_locked(Semaphore* s);

// time and events (events.cpp)
uint64_t now_locked();
EventId schedule_locked(uint64_t at, std::function<void()> fn);
bool cancel_locked(EventId id);
void poll_events_locked(Lock& lk);
bool quiescent_locked();
void cpu_main();
// Wakes the processor thread when it waits for host descriptors (something changed for it).
void wake_cpu_locked();

// processor time (cpuuse.cpp), on the processor thread only: from now on its time counts for p
// (null: the idle loop), or for the device-model events; returns the count it counted for before.
UseCount* use_switch_locked(Proc* p);
// A new kernel counts from nothing.
void use_reset_locked();
// From now on p holds the processor (null: the idle loop), for held_ticks.
void held_switch_locked(Proc* p);
// A demangled type with its functions' parameter lists left out: "a::f(...)::{lambda()#1}".
std::string short_type_name(const std::string& type);
UseCount* use_events_locked(const std::function<void()>& fn);
void use_back_locked(UseCount* was);
// A process that ends hands its count over to the one of the ended processes of its name and rank.
void use_end_locked(Proc* p);

// host descriptors (io.cpp)
void io_open_locked();
void io_close_locked();
// Looks at the descriptors: ready waits go on, expired ones time out. timeoutNs: how long to
// wait for one (0: only look; -1: until something happens); the lock is let go meanwhile.
void io_poll_locked(Lock& lk, int64_t timeoutNs);
// Looks at the descriptors once more if it has been a while (processes that keep the CPU busy);
// true when it looked.
bool io_poll_if_due_locked(Lock& lk, HostClock::time_point now);
HostClock::time_point io_next_deadline_locked();
void io_drop_locked(uint64_t id);
// Blocks p until fd is ready for events or the deadline passes: the ready events, 0 on time-out.
// afterTry: p has just found fd not ready, so only what comes from now on counts.
short io_wait_locked(Proc* p, Lock& lk, int fd, uint32_t events, HostClock::time_point deadline, bool afterTry);
bool outside_locked();   // a process waits for the host (a host call or a descriptor)

// host calls (hostcall.cpp)
void helpers_start_locked();
void helpers_stop();   // called without the lock, once every process has ended

}  // namespace os::detail

struct os::Semaphore {
  int count = 0;
  std::deque<os::detail::Proc*> waiters;
  bool removed = false;  // kill_sem: kept until no process refers to it (Proc::sem)
  int refs = 0;          // processes whose Proc::sem it is
};
