// The real-time kernel the firmware was written for, stood in for on a host.
//
// One CPU: every process is a fiber (a stack of its own and a user-space context switch) on one
// host thread, the processor thread, and only the holder of the single CPU token runs firmware
// code. The token passes only inside kernel calls (blocking receive, delay, semaphore waits, host
// calls, and any call that readies a process of higher priority). Interrupt processes rank above
// every prioritized process. Masking interrupts is a per-process nesting counter: while it is
// non-zero the holder keeps the token at every non-blocking call. Host threads (main, tests) may
// make kernel calls too; they never hold the token.
//
// Signals are buffers with a hidden header (size, owner, sender, where the number lives).
// Ownership passes with the buffer; nothing is ever copied.
//
// Time is a 64-bit time base. Real mode follows the host's steady clock; virtual mode (tests)
// moves time to the next deadline whenever everything is idle, up to a horizon the test sets.
//
// The stand-in lives in one file per concern (sched, fiber, process, pool, sem, events, io,
// hostcall, env, error, lifetime, testctl); the scheduling rules are explained at the end of
// sched.cpp. Host descriptors for the other stand-ins are in hostio.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace os {

using Pid = uint32_t;
using SigNo = uint32_t;

// Receive selections: sel[0] is the count, then that many signal numbers; count 0 selects all.
using SigSel = uint32_t;

inline constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

enum class ProcType { Prioritized, Interrupt };

struct Config {
  bool virtualTime = false;
  uint64_t timebaseFreq = 16'500'000;   // ticks per second (bus clock / 4)
  std::size_t poolBytes = 79'999'324;   // the signal pool
  std::size_t maxSignalBytes = 580'000; // the largest size class
  bool quiet = false;                   // no log lines (tests)
  // The program ends after shutdown: buffers still in use are kept (and stay reachable) instead
  // of freed, as at power-off, so firmware objects that live in them and own other memory are
  // not reported as leaks by the sanitizers.
  bool keepBuffersAtShutdown = false;
  // Real time only: until start_complete(), whenever the system only waits for the time base
  // (every process blocked, or the CPU holder polling a device register while no other process
  // is ready), the time base skips to the next event instead of waiting for the host's clock. The firmware sees the durations
  // the models give, in order; it starts in a fraction of the modelled time. Afterwards the time
  // base runs with the host's clock again, ahead of it by what was skipped.
  bool fastStart = false;
  // Host core the processor thread (every process and the idle loop) is kept on (-1: wherever
  // the host puts it).
  int hostCpu = -1;
  // The processor thread's time is counted by process (cpu_use); costs a clock read per switch.
  bool cpuUse = false;
};

// ---- lifetime -------------------------------------------------------------------------------
// boot() brings the kernel up and starts the processor thread; shutdown() ends every process
// (each unwinds as soon as it next holds the CPU), waits until they have ended, ends the
// processor thread and frees every buffer (or keeps them, see Config). Both are called from a
// host thread that is no process; a shutdown() that comes while another runs waits for its end.
// A process (or an event) that calls shutdown() begins the stop and returns at once: a host
// thread of its own carries the stop out, and the calling process ends as a killed one does.
// Time and events go on meanwhile, for what the destructors of killed processes wait for. Once
// nothing runs any more and nothing is due within 50 ms, or after a second of the stop whatever
// is left, killed processes that still wait end where they wait (or, polling, at their next
// kernel call). An ended process is reaped at once: its stack and state are freed.
void boot(const Config& cfg);
void shutdown();
bool running();
// Whether the host lets this program run on core `cpu` (for Config::hostCpu).
bool host_cpu_usable(int cpu);

// ---- signals ---------------------------------------------------------------------------------
// A raw signal: the number is the buffer's first 32-bit word.
void* alloc(std::size_t size, SigNo no);
// A C++ signal object: the number lives in the object at numberOffset (the first field after the
// virtual-table pointer); the kernel reads it there for selections.
void* alloc_object(std::size_t size, std::size_t numberOffset);
void free_buf(void* sig);
void send(void* sig, Pid to);
void send_w_s(void* sig, Pid to, Pid from);   // send on behalf of another sender
void* receive(const SigSel* sel);
void* receive_w_tmo(uint32_t ms, const SigSel* sel);   // ms 0 polls once
void* receive_from(uint32_t ms, const SigSel* sel, Pid from);
// The newest signal waiting for `to` (null: none, or no such process). It stays the receiver's:
// the caller may look at it, and change it before its next kernel call, nothing more.
void* last_queued(Pid to);
Pid sender(const void* sig);
Pid owner(const void* sig);
void restore(void* sig);   // the calling process takes the buffer over
std::size_t sigsize(const void* sig);
SigNo signo(const void* sig);
bool is_object(const void* sig);   // allocated with alloc_object
bool is_buffer(const void* p);     // a live signal buffer (anything else: a stack or static object)
std::size_t live_buffers();
std::size_t pool_used();
bool extend_pool(std::size_t bytes);

// ---- processes -------------------------------------------------------------------------------
// prio: lower numbers rank higher (0 first) among prioritized processes, and among interrupt
// processes, which all rank above every prioritized one.
Pid create_process(ProcType type, const char* name, void (*entry)(), std::size_t stack, int prio,
                   uint32_t vector = 0);
// A process whose body is any callable (tests and the stand-in's own processes), with the least
// stack a process gets.
Pid create_process_fn(ProcType type, const char* name, std::function<void()> body, int prio,
                      uint32_t vector = 0);
// The stack asked for is the firmware's size; the host gives a process more (see process.cpp).
// When the host gives no memory for the stack (an address-space limit, ulimit -v), the two calls
// above end the program, saying why. For a process that a client asks for (a connection's), these
// return 0 instead, and the caller turns the client away, telling why with no_stack_why() (the
// host's reason and its limit, in plain words). They make one only while the host would leave
// kRoomBesideAClient more address space beside it, for the memory the client's session takes
// (about 2 MiB for an SCPI session) and what the receiver goes on to take: under a limit, the
// stack is what the host refuses first, and the client is turned away rather than a later
// allocation ending the receiver.
inline constexpr std::size_t kRoomBesideAClient = std::size_t(16) << 20;
Pid try_create_process(const char* name, void (*entry)(), std::size_t stack, int prio);
Pid try_create_process_fn(const char* name, std::function<void()> body, int prio);
std::string no_stack_why();
// The address space a process takes for a stack of that size, its guard area included.
std::size_t process_address_space(std::size_t stack);
void start(Pid pid);   // also restarts a stopped process where it stopped
// Stops a process: it is held at its next kernel call (at once when it stops itself, when its
// blocking call returns otherwise) until start(). Interrupt processes are not stopped.
void stop(Pid pid);
bool stopped(Pid pid);
void kill_proc(Pid pid);
Pid current_process();   // 0 on a host thread that is no process
int get_pri(Pid pid);
std::string process_name(Pid pid);
Pid find_process(const char* name);   // 0 when none
bool process_alive(Pid pid);
void delay(uint32_t ms);
// Tells `watcher` (a process) with a raw signal numbered `no` when `pid` ends.
void attach(Pid watcher, Pid pid, SigNo no);

// ---- interrupts ------------------------------------------------------------------------------
void intr_mask();
void intr_unmask();
int intr_level();
// Raises the interrupt of the interrupt process installed on `vector`; it runs as soon as the
// running process reaches a kernel call with interrupts unmasked.
void raise_vector(uint32_t vector);
void raise_interrupt(Pid intProc);

// Marks a stretch a kill must not unwind through (a noexcept allocation, a destructor): a kill
// that comes inside it is carried out at the first kernel call after it, so the stretch and any
// that follow before that call run to their end. Their waits complete as any other (a lock,
// an interrupt); meanwhile the killed process has its own rank.
class NoUnwind {
 public:
  NoUnwind();
  ~NoUnwind();
  NoUnwind(const NoUnwind&) = delete;
  NoUnwind& operator=(const NoUnwind&) = delete;
};

class IntLock {
 public:
  IntLock() { intr_mask(); }
  // A destructor must not throw: a kill that arrives at the unmask waits for the next call.
  ~IntLock() {
    NoUnwind nu;
    intr_unmask();
  }
  IntLock(const IntLock&) = delete;
  IntLock& operator=(const IntLock&) = delete;
};

// ---- semaphores ------------------------------------------------------------------------------
struct Semaphore;
Semaphore* create_sem(int initial);
// Its waiters go on without a unit (wait_sem tells them); it is gone once none refers to it.
void kill_sem(Semaphore* s);
bool wait_sem(Semaphore* s);   // false: the semaphore was removed, no unit taken
void signal_sem(Semaphore* s);
int get_sem(Semaphore* s);   // negative: that many processes wait
void set_fsem(int value, Pid pid);
void wait_fsem(int count);
void signal_fsem(Pid pid);
int get_fsem(Pid pid);

// ---- environment -----------------------------------------------------------------------------
bool set_env(Pid pid, const char* name, const char* value);
bool get_env(Pid pid, const char* name, std::string& out);
int* errno_ptr();   // per process

// ---- errors ----------------------------------------------------------------------------------
// The error call: logs the code and ends the program with a non-zero status. A test may install
// a hook instead; the calling process then ends (a host thread gets std::runtime_error).
[[noreturn]] void error(uint32_t code, uint32_t extra = 0);
using ErrorHandler = int (*)(bool userCalled, uint32_t code, uint32_t extra);
void set_error_handler(ErrorHandler h);   // consulted on pool exhaustion (kernel errors)
// A process's own error handler (one per process; returns the one it replaces): an error call in
// that process calls it first, userCalled false for the kernel's own errors, and the error then
// takes its course whatever it returns. An error inside the handler goes straight on. The stack
// size is accepted and not used.
ErrorHandler create_error_handler(Pid pid, ErrorHandler h, std::size_t stack = 0);
void set_fatal_hook(std::function<void(uint32_t code, uint32_t extra)> hook);

// ---- the log ---------------------------------------------------------------------------------
// A line to stderr: "kz720: " and the text (none with Config::quiet).
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Whole lines (each ending in a newline) to stdout (fd 1) or stderr (2), whatever the quiet flag.
// Written by the caller until log_start() (and after it, when the host gives the log no thread);
// from then on they go into a bounded buffer that a host thread writes, so that no caller waits
// for the log's reader (a pipe nobody reads on, a terminal held). Lines that find the buffer full
// are dropped and counted; the next one that finds room follows a line that tells how many were
// dropped. The descriptors stay as they are.
void log_write(int fd, const std::string& text);
void log_start();
// Writes what the buffer holds until `end` at the latest; then later lines are written by their
// callers again, or, when the reader still took nothing, dropped (a caller would wait for it), and
// what the buffer held counts as dropped too. The end never waits for such a reader: a writer
// that has not ended by `last` (inside a write that waits, or held from the processor on a loaded
// host) is left to the program's end.
void log_stop_by(std::chrono::steady_clock::time_point end, std::chrono::steady_clock::time_point last);
// The same for at most `ms` from now, a writer that has not ended left after 5 s more.
void log_stop(uint32_t ms);

// ---- time ------------------------------------------------------------------------------------
uint64_t timebase();   // a kernel call: due events run, interrupts may preempt, virtual time creeps
uint64_t timebase_freq();
// The time base as device models see it: no kernel call, no creep.
uint64_t now_tb();
uint64_t ms_to_ticks(uint64_t ms);
uint64_t us_to_ticks(uint64_t us);
// Preemption point for device-register reads: due events run; virtual time creeps one tick.
void hw_poll();
// A device-register write: the CPU is at work, not polling. Not a kernel call.
void hw_write();
// The system has started: a fast start (Config::fastStart) ends here. Harmless when none runs.
void start_complete();
// Whether start_complete() has run; once true, its line is in the log.
bool start_completed();
// Ticks the time base skipped during the fast start.
uint64_t skipped_ticks();

// Events on the time base, for device models: the callback runs with the CPU token held (in
// whatever process holds it, or in the idle loop), must not block, and may raise interrupts.
using EventId = uint64_t;
EventId schedule_at(uint64_t tb, std::function<void()> fn);
EventId schedule_in(uint64_t ticks, std::function<void()> fn);
bool cancel_event(EventId id);

// ---- processor time --------------------------------------------------------------------------
// The time-base ticks that prioritized processes ranked at `prio` or lower (numbers from prio up)
// hold the processor are counted from this call on, for telling whether the lower ranks get their
// share; one count per system (a new call moves it), a time-base read at each switch into or out
// of those ranks.
void count_held_from(int prio);
// Those ticks so far, the stretch of the one that holds the processor now included (0 while
// nothing is counted).
uint64_t held_ticks();

// The processor thread's own CPU time (the host's thread clock: time the host gave other work is
// not counted), with Config::cpuUse: by process (processes of one name, the SCPI sessions'
// "Generic" ones, apart while they run; those that ended together by name and rank), by kind of
// device-model event (the callback's type) and the idle loop's own work (host descriptors,
// wake-ups).
enum class UseKind { Process, Interrupt, Events, Idle };
struct CpuUse {
  UseKind kind = UseKind::Process;
  std::string name;     // a process's name, an event's callback type, "idle loop"
  Pid pid = 0;          // a process's; 0 for those that ended
  int prio = 0;         // a process's
  uint64_t ns = 0;      // CPU time
  uint64_t turns = 0;   // times it got the processor
  uint64_t ended = 0;   // processes of the name and rank that ended (pid 0), since the last reset
};
// Processes first, then events, then the idle loop; most first within each. reset: counting starts
// again from now. Empty without Config::cpuUse.
std::vector<CpuUse> cpu_use(bool reset = false);
// The log's lines for it (without the "kz720: " each log line begins with), each a share of
// `wallNs` of host time: a header with the interval and the total, then one line for each entry:
//   processor time over the last 1.000 s: 0.412 s used (41.2 %)
//     process    12.3 %    0.123 s     1234 turns  pid 0x10003 rank 11  kz720p1p
//     process     4.0 %    0.040 s     5120 turns  398 ended, rank 6  Generic
//     events      3.1 %    0.031 s      300 turns  board::(anonymous namespace)::arm(...)::{lambda()#1}
//     idle        0.5 %    0.005 s       10 turns  idle loop
std::vector<std::string> cpu_use_lines(const std::vector<CpuUse>& use, uint64_t wallNs);

// ---- host calls ------------------------------------------------------------------------------
// Runs a host operation that may block (one that cannot wait for a descriptor's readiness, see
// hostio.h) on a helper thread while the calling process is blocked, and takes the token back
// afterwards. `cancel` is called if the process is killed meanwhile and must make fn return; the
// kill is carried out once fn has returned. A host thread that is no process calls fn itself.
void host_call(const std::function<void()>& fn, const std::function<void()>& cancel = {});

// ---- test and app control (host threads) ------------------------------------------------------
// Virtual mode: lets time run to now + us while the system is idle, returns when it got there and
// everything is idle again.
void advance_us(uint64_t us);
// Waits until pred() holds (checked whenever the system changes) or, in virtual mode, until the
// system is idle with nothing due before now + maxUs. Returns pred().
bool run_until(const std::function<bool()>& pred, uint64_t maxUs);
// Virtual mode: time runs to every next deadline whenever the system is idle (for tests that
// wait on real sockets rather than on the clock).
void free_run(bool on);
// Waits until no process is ready or running and nothing is due (time does not move).
void settle();
// The stacks of the processes together may take at most `bytes` (0: what the host gives), as on a
// host whose address space has run out; stacks_in_use() is what they take now.
void limit_stacks(std::size_t bytes);
std::size_t stacks_in_use();
// Ends when `pid` has ended (virtual time runs freely meanwhile, up to maxUs).
bool join(Pid pid, uint64_t maxUs = 3'600'000'000ull);

// Unwinds a killed process's stack; never caught by firmware code.
struct Killed {};


}  // namespace os
