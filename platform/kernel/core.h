// Kernel stand-in internals shared by its files. Everything here is guarded by Kernel::m.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/os.h"

namespace os::detail {

inline constexpr uint32_t kMagic = 0x5349474Eu;
inline constexpr uint32_t kFreed = 0x44454144u;
inline constexpr uint32_t kPoolExhausted = 0x12;
inline constexpr uint32_t kTooLarge = 0x5B;
inline constexpr uint32_t kNotAProcess = 0x5C;
inline constexpr uint32_t kBadBuffer = 0x5D;
inline constexpr uint32_t kNoThread = 0x5E;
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
enum class On { Nothing, Start, Receive, Delay, Sem, FastSem, Interrupt, Stopped };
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
  std::condition_variable cv;
  SigQueue q;
  std::vector<SigSel> sel;  // the selection of a blocked receive
  Pid from = 0;
  Semaphore* sem = nullptr;  // the semaphore of a blocked wait_sem
  EventId tmo = 0;           // the wake-up of a blocking call with a time-out
  int fsem = 0;
  bool stopped = false;  // held at its next kernel call until started again
  int mask = 0;
  int noUnwind = 0;
  int intPending = 0;
  int polls = 0;  // register reads since its last write or other kernel call, or since it got the CPU
  std::map<std::string, std::string> env;
  int err = 0;
  std::thread th;
  std::vector<std::pair<Pid, SigNo>> attachers;
  std::function<void()> cancelHost;
  ErrorHandler errHandler = nullptr;  // its own, see create_error_handler
  bool inErrHandler = false;
};

struct Kernel {
  std::mutex m;
  bool up = false;
  bool stopping = false;
  Config cfg;
  std::map<Pid, std::unique_ptr<Proc>> procs;  // only processes that have not ended
  std::vector<std::thread> ended;               // host threads of ended processes, not yet joined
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
  std::condition_variable idleCv;
  std::condition_variable hostCv;
  std::thread idleThread;
  Proc idle;  // stands for the idle loop while it runs events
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
  uint64_t skipped = 0;    // real time: ticks the time base is ahead of the host's clock
  int hostCalls = 0;       // processes in a host call
  std::chrono::steady_clock::time_point lastHostCall;  // when the latest one began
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
extern thread_local Proc* tSelf;
extern std::atomic<bool> gQuietLog;

// scheduler (sched.cpp)
int rank(const Proc* p);
void insert_ready(Proc* p, bool front);
void remove_ready(Proc* p);
void dispatch_locked();
bool make_ready_locked(Proc* p);
void resume(Proc* p, Lock& lk);
// `polling`: a register read or a time-base read, which keeps a poll streak going.
void kcall_entry(Lock& lk, bool polling = false);
void carry_out_kill(Proc* p, Lock& lk);
void hold_if_stopped(Proc* p, Lock& lk);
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
void join_ended();  // joins the host threads of ended processes; called without the lock
void keep_on_host_cpu();  // the calling thread stays on Config::hostCpu, when one is set
void kill_locked(Proc* p);

// buffers (pool.cpp)
BufHdr* checked(const void* sig);
BufHdr* new_buffer_locked(std::size_t size, std::size_t numberOffset, Pid owner);  // null: no memory
void free_locked(BufHdr* h);
bool matches(const Proc* p, SigNo no, Pid sender);
void deliver_locked(BufHdr* h, Proc* to, Pid from);

// semaphores (sem.cpp)
void drop_sem_waiter(Proc* p);
void signal_sem_locked(Semaphore* s);

// time and events (events.cpp)
uint64_t now_locked();
EventId schedule_locked(uint64_t at, std::function<void()> fn);
bool cancel_locked(EventId id);
void poll_events_locked(Lock& lk);
bool quiescent_locked();
void idle_main();

}  // namespace os::detail

struct os::Semaphore {
  int count = 0;
  std::deque<os::detail::Proc*> waiters;
};
