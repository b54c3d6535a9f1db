// Processes: creation, start, kill, the end of a process and its reaping; delay and interrupts.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "kernel/core.h"

namespace os::detail {

Proc* find_locked(Pid pid) {
  auto& ps = K().procs;
  auto it = ps.find(pid);
  return it == ps.end() ? nullptr : it->second.get();
}

Proc::~Proc() {
  context_free(ctx);
  stack_free(stack);
}

void finish_locked(Proc* p, bool parked) {
  Kernel& k = K();
  leave_wait(p, true);
  p->st = St::Dead;
  for (auto& [no, d] : p->q.byNo)
    for (const SigQueue::Entry& e : d) drop_locked(e.h);
  p->q.byNo.clear();
  for (auto& a : p->attachers) {
    Proc* w = find_locked(a.first);
    if (!w) continue;
    BufHdr* h = new_buffer_locked(16, 0, w->pid);
    if (!h) continue;
    std::memcpy(data_of(h), &a.second, 4);
    deliver_locked(h, w, p->pid);
  }
  for (auto& v : k.vectors)
    if (v.second == p->pid) v.second = 0;
  remove_ready(p);
  use_end_locked(p);
  // A host thread that joins this process sees the time base where it ended: the idle loop
  // runs no further ahead meanwhile.
  if (k.cfg.virtualTime && std::find(k.joining.begin(), k.joining.end(), p->pid) != k.joining.end())
    k.horizon = k.vtNow;
  // A process that could not unwind leaves its stack as it stands.
  if (parked) stack_keep(p->stack, __builtin_frame_address(0));
  // The process stands on its stack until it switches away: the next context frees it.
  auto it = k.procs.find(p->pid);
  k.ended.push_back(std::move(it->second));
  k.procs.erase(it);
  k.hostCv.notify_all();
}

void free_ended_locked() { K().ended.clear(); }

void kill_locked(Proc* p, Lock& lk) {
  if (p->kill != Kill::None) return;
  p->kill = Kill::Pending;
  switch (p->st) {
    case St::HostCall:
      // The cancel runs without the lock: it may make kernel calls. The host call does not
      // return (its frame, which the cancel may refer to, stays) until the cancel is over.
      if (p->cancelHost) {
        const std::function<void()> cancel = p->cancelHost;
        ++p->cancelling;
        lk.unlock();
        cancel();
        lk.lock();
        if (--p->cancelling == 0 && p->hostDone) make_ready_locked(p);
      }
      break;
    case St::Ready:
      remove_ready(p);
      insert_ready(p, true);
      break;
    case St::Blocked:
      make_ready_locked(p);
      break;
    default:
      break;  // running (killed from a host thread): it ends at its next kernel call
  }
}

void keep_on_host_cpu() {
  const int cpu = K().cfg.hostCpu;
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

namespace {

// The stack the processor thread runs on (a process's, or none in the idle loop and on other
// threads), for the overflow report.
thread_local const Proc* tOnStack = nullptr;
struct sigaction gOldSegv;

void say(const char* s) { [[maybe_unused]] ssize_t n = ::write(2, s, std::strlen(s)); }

// A fault in the guard page below a process's stack is that process running out of stack: told
// by name, then handled as any fault is (the sanitizers' report, or the end of the program).
void on_segv(int sig, siginfo_t* si, void* uc) {
  const Proc* p = tOnStack;
  if (p != nullptr && in_guard(p->stack, si->si_addr)) {
    say("kz720: stack overflow in process ");
    say(p->name.c_str());
    say("\n");
  }
  if ((gOldSegv.sa_flags & SA_SIGINFO) != 0 && gOldSegv.sa_sigaction != nullptr) {
    gOldSegv.sa_sigaction(sig, si, uc);
  } else if (gOldSegv.sa_handler != SIG_DFL && gOldSegv.sa_handler != SIG_IGN) {
    gOldSegv.sa_handler(sig);
  } else {
    ::signal(SIGSEGV, SIG_DFL);   // the fault comes again and ends the program
  }
}

// gcc tells AddressSanitizer by the macro, clang (before 15) only by the feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KZ_PROCESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_PROCESS_ASAN 1
#endif
#endif

// A process's stack on the host. The firmware's sizes were for its own frames on a 32-bit
// processor; here a process also runs the kernel's calls and the device models' events (an event
// runs on whatever stack holds the processor), in 64-bit frames. Over every end-to-end test the
// deepest any process went was 12 KiB (the root process), 64 KiB in the sanitizer build, whose
// frames carry red zones (an unoptimised build's frames are larger too): 64 bytes for each byte
// asked for, at least 256 KiB, four times that in those builds, keep sixteen times that and
// more. Only the pages a process touches take memory; the rest is address space, which the host
// may limit (ulimit -v).
#if defined(KZ_PROCESS_ASAN) || !defined(__OPTIMIZE__)
constexpr std::size_t kStackScale = 4;
#else
constexpr std::size_t kStackScale = 1;
#endif
constexpr std::size_t kStackLeast = std::size_t(256) << 10;
constexpr std::size_t kStackPerByte = 64;

std::size_t host_stack(std::size_t asked) {
  return std::max(kStackLeast, asked * kStackPerByte) * kStackScale;
}

// Why the host gave no stack: the host's reason, and its address-space limit if it has one.
thread_local int tNoStackErr = 0;

}  // namespace

void now_on(Proc* self) {
  use_switch_locked(self);
  held_switch_locked(self);
  tSelf = self;
  tOnStack = self;
  free_ended_locked();
}

namespace {

// The stack the overflow report runs on: the faulting stack has no room left. Threads that
// already have one (the sanitizers give every thread theirs) keep it.
struct AltStack {
  void* mem = nullptr;
  std::size_t bytes = 0;
  ~AltStack() {
    if (mem == nullptr) return;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(mem, bytes);
  }
};
thread_local AltStack tAltStack;

}  // namespace

void use_alt_stack() {
  AltStack& a = tAltStack;
  if (a.mem != nullptr) return;
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t bytes = std::max<std::size_t>(std::size_t(64) << 10, std::size_t(SIGSTKSZ));
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = mem;
  st.ss_size = bytes;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(mem, bytes);
    return;
  }
  a.mem = mem;
  a.bytes = bytes;
}

void guard_stacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = &on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &gOldSegv);
  });
}

namespace {

void fiber_main(void* arg) {
  Proc* p = static_cast<Proc*>(arg);
  context_started(p->ctx);
  Kernel& k = K();
  std::function<void()> body;
  try {
    {
      Lock lk(k.m, std::adopt_lock);
      now_on(p);
      body = std::move(p->body);
      resume(p, lk);
    }
    if (p->type == ProcType::Interrupt) {
      for (;;) {
        {
          Lock lk(k.m);
          block_until(p, lk, On::Interrupt, [p] { return p->intPending > 0; }, kForever);
          --p->intPending;
        }
        body();
      }
    } else {
      body();
    }
  } catch (Killed&) {
  }
  body = nullptr;  // its captures may make kernel calls as they go
  Lock lk(k.m);
  finish_locked(p, false);
  switch_for_good(p, lk);
}

}  // namespace
}  // namespace os::detail

namespace os {

using namespace detail;

bool host_cpu_usable(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  return cpu >= 0 && cpu < CPU_SETSIZE && sched_getaffinity(0, sizeof set, &set) == 0 && CPU_ISSET(cpu, &set);
}

namespace {

// 0 when the host gives no stack and the caller may do without the process; otherwise that ends
// the program, with a line that says why in plain words.
Pid make_process(ProcType type, const char* name, std::function<void()> body, std::size_t stack, int prio,
                 uint32_t vector, bool mayRefuse) {
  Kernel& k = K();
  auto p = std::make_unique<Proc>();
  Proc* raw = p.get();
  const int err = mayRefuse && !address_space_left(kRoomBesideAClient) ? ENOMEM : stack_alloc(p->stack, host_stack(stack));
  if (err != 0) {
    tNoStackErr = err;
    if (mayRefuse) return 0;
    log_write(2, std::string("kz720: no process ") + (name ? name : "") + ": " + no_stack_why() + "\n");
    error(kNoStack);
  }
  context_init(p->ctx, p->stack, &fiber_main, raw);
  p->name = name ? name : "";
  p->type = type;
  p->prio = std::clamp(prio, 0, 31);
  p->vector = vector;
  p->body = std::move(body);
  p->on = type == ProcType::Interrupt ? On::Interrupt : On::Start;
  Lock lk(k.m);
  p->pid = k.nextPid++;
  k.procs.emplace(raw->pid, std::move(p));
  if (type == ProcType::Interrupt) k.vectors[vector] = raw->pid;
  // A process that its creator makes while the system stops (the creator's own kill takes effect
  // at its next kernel call) ends at once; shutdown would otherwise wait for it to be started.
  if (k.stopping) kill_locked(raw, lk);
  return raw->pid;
}

}  // namespace

Pid create_process_fn(ProcType type, const char* name, std::function<void()> body, int prio, uint32_t vector) {
  return make_process(type, name, std::move(body), 0, prio, vector, false);
}

Pid create_process(ProcType type, const char* name, void (*entry)(), std::size_t stack, int prio, uint32_t vector) {
  return make_process(type, name, [entry] { entry(); }, stack, prio, vector, false);
}

Pid try_create_process(const char* name, void (*entry)(), std::size_t stack, int prio) {
  return make_process(ProcType::Prioritized, name, [entry] { entry(); }, stack, prio, 0, true);
}

Pid try_create_process_fn(const char* name, std::function<void()> body, int prio) {
  return make_process(ProcType::Prioritized, name, std::move(body), 0, prio, 0, true);
}

std::string no_stack_why() {
  const int err = tNoStackErr != 0 ? tNoStackErr : ENOMEM;
  std::string why = std::string("the host gives no memory for a process's stack (") + std::strerror(err);
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    why += "; its address-space limit, ulimit -v, is " + std::to_string(rl.rlim_cur / 1024) + " kB";
  return why + ")";
}

std::size_t process_address_space(std::size_t stack) { return stack_mapping(host_stack(stack)); }

void limit_stacks(std::size_t bytes) { stack_limit(bytes); }

std::size_t stacks_in_use() { return detail::stacks_in_use(); }

void start(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (p) {
    p->stopped = false;
    if (p->st == St::Blocked && (p->on == On::Start || p->on == On::Stopped)) make_ready_locked(p);
  }
  kcall_entry(lk);
}

void stop(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (!p || p->type == ProcType::Interrupt) return;
  p->stopped = true;
  kcall_entry(lk);   // a process that stops itself is held right here
}

bool stopped(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  return p && p->stopped;
}

void kill_proc(Pid pid) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (!p) return;
  if (p == tSelf) {
    // A process that unwinds already (a destructor that kills its own process) goes on unwinding.
    if (p->kill == Kill::Unwinding) return;
    // Inside a stretch it ends at its first kernel call after it, as after any kill.
    if (p->noUnwind > 0) {
      p->kill = Kill::Pending;
      return;
    }
    lk.unlock();
    die_here();
  }
  kill_locked(p, lk);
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
    if (e.second->name == name) return e.first;
  return 0;
}

bool process_alive(Pid pid) {
  Lock lk(K().m);
  return find_locked(pid) != nullptr;
}

void delay(uint32_t ms) {
  Proc* p = self_proc();
  Lock lk(K().m);
  if (ms == 0) {
    kcall_entry(lk);
    return;
  }
  block_until(p, lk, On::Delay, [] { return false; }, now_locked() + ms_to_ticks(ms));
}

void attach(Pid watcher, Pid pid, SigNo no) {
  Lock lk(K().m);
  if (Proc* p = find_locked(pid)) p->attachers.emplace_back(watcher, no);
}

// ---- interrupts ------------------------------------------------------------------------------

void intr_mask() {
  if (tSelf) ++tSelf->mask;
}

void intr_unmask() {
  if (!tSelf || tSelf->mask == 0) return;
  if (--tSelf->mask == 0) {
    Lock lk(K().m);
    kcall_entry(lk);
  }
}

int intr_level() { return tSelf ? tSelf->mask : 0; }

void raise_interrupt(Pid intProc) {
  Lock lk(K().m);
  Proc* p = find_locked(intProc);
  if (!p || p->type != ProcType::Interrupt) return;
  ++p->intPending;
  if (p->on == On::Interrupt) make_ready_locked(p);
  // The holder of the token notices at its next kernel call; events raise from inside one.
}

void raise_vector(uint32_t vector) {
  Pid pid = 0;
  {
    Lock lk(K().m);
    auto it = K().vectors.find(vector);
    if (it != K().vectors.end()) pid = it->second;
  }
  if (pid) raise_interrupt(pid);
}

}  // namespace os
