// Process stacks and the context switch between them.
#include "kernel/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#if !defined(__x86_64__) || defined(KZ_FIBER_UCONTEXT)
#include <ucontext.h>
#define KZ_FIBER_PORTABLE 1
#endif

// gcc tells AddressSanitizer by the macro, clang (before 15) only by the feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KZ_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_FIBER_ASAN 1
#endif
#endif
#if defined(KZ_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

// The C++ runtime keeps the exceptions in flight and being handled per host thread; every
// process needs its own (a process unwinding from a kill may switch to another in a destructor).
namespace __cxxabiv1 {
struct __cxa_eh_globals;
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept;
}  // namespace __cxxabiv1

namespace {

struct EhGlobals {
  void* caught;
  unsigned int uncaught;
};

EhGlobals* eh() { return reinterpret_cast<EhGlobals*>(__cxxabiv1::__cxa_get_globals()); }

}  // namespace

#if !defined(KZ_FIBER_PORTABLE)
// kz_fiber_switch(save, to): pushes the callee-saved registers and the control words, stores the
// stack pointer in *save, takes `to` as the stack pointer and pops what was pushed there. Its
// call-frame information follows every push and pop, so a debugger or profiler stopped inside
// it finds the caller. kz_fiber_start: where a new context begins; calls entry(arg) from r12 and r13. Nothing
// unwinds past it.
asm(R"(
  .text
  .p2align 4
  .globl kz_fiber_switch
  .hidden kz_fiber_switch
  .type kz_fiber_switch, @function
kz_fiber_switch:
  .cfi_startproc
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbp, 0
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbx, 0
  pushq %r12
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r12, 0
  pushq %r13
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r13, 0
  pushq %r14
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r14, 0
  pushq %r15
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r15, 0
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  # From here on the frame is the one `to` pushed, laid out as above.
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  popq %r15
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r15
  popq %r14
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r14
  popq %r13
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r13
  popq %r12
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r12
  popq %rbx
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbx
  popq %rbp
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbp
  ret
  .cfi_endproc
  .size kz_fiber_switch, .-kz_fiber_switch

  .p2align 4
  .globl kz_fiber_start
  .hidden kz_fiber_start
  .type kz_fiber_start, @function
kz_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r13, %rdi
  callq *%r12
  ud2
  .cfi_endproc
  .size kz_fiber_start, .-kz_fiber_start
)");

extern "C" void kz_fiber_switch(void** save, void* to);
extern "C" void kz_fiber_start();
#endif

namespace os::detail {

namespace {

// Freed stacks kept for the next processes, as the host keeps the stacks of ended threads: a
// server that makes a process per connection maps and unmaps nothing (an unmap interrupts every
// core the program runs on), and the memory stays flat.
constexpr std::size_t kKeptStacks = 64;
std::mutex gKeptMx;
std::vector<Stack> gKept;
std::size_t gInUse = 0;   // guarded by gKeptMx, as the bound
std::size_t gLimit = 0;

std::size_t page_size() { return std::size_t(sysconf(_SC_PAGESIZE)); }

// Wide enough that a frame with a sizeable array cannot step over it.
std::size_t guard_size() { return std::max<std::size_t>(page_size(), kGuardBytes); }

std::size_t usable_size(std::size_t usable) { return (usable + page_size() - 1) / page_size() * page_size(); }

#if defined(KZ_FIBER_ASAN)
// The shadow bytes of [lo, lo + size) lie in [beg, end).
void shadow_of(const char* lo, std::size_t size, uintptr_t& beg, uintptr_t& end, std::size_t& scale,
               std::size_t& offset) {
  __asan_get_shadow_mapping(&scale, &offset);
  beg = (uintptr_t(lo) >> scale) + offset;
  end = ((uintptr_t(lo) + size) >> scale) + offset;
}

// The frames left their marks in AddressSanitizer's shadow of the stack; the next mapping here
// must not inherit them. The shadow's whole pages are given back (they read as zero again, and
// most were never touched), the ends are cleared.
void clear_shadow(char* lo, std::size_t size) {
  uintptr_t beg = 0, end = 0;
  std::size_t scale = 0, offset = 0;
  shadow_of(lo, size, beg, end, scale, offset);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t pbeg = (beg + page - 1) & ~(page - 1), pend = end & ~(page - 1);
  if (pbeg >= pend) {
    ASAN_UNPOISON_MEMORY_REGION(lo, size);
    return;
  }
  char* const midLo = reinterpret_cast<char*>((pbeg - offset) << scale);
  char* const midHi = reinterpret_cast<char*>((pend - offset) << scale);
  ASAN_UNPOISON_MEMORY_REGION(lo, std::size_t(midLo - lo));
  ASAN_UNPOISON_MEMORY_REGION(midHi, std::size_t(lo + size - midHi));
  ::madvise(reinterpret_cast<void*>(pbeg), pend - pbeg, MADV_DONTNEED);
}

// The same for a stack that is used again: only shadow pages in memory can hold marks, the others
// read as zero.
void clear_used_shadow(char* lo, std::size_t size) {
  uintptr_t beg = 0, end = 0;
  std::size_t scale = 0, offset = 0;
  shadow_of(lo, size, beg, end, scale, offset);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t pbeg = beg & ~(page - 1), pend = (end + page - 1) & ~(page - 1);
  std::vector<unsigned char> resident((pend - pbeg) / page);
  if (::mincore(reinterpret_cast<void*>(pbeg), pend - pbeg, resident.data()) != 0) {
    ASAN_UNPOISON_MEMORY_REGION(lo, size);
    return;
  }
  for (std::size_t i = 0; i < resident.size(); ++i) {
    if ((resident[i] & 1) == 0) continue;
    char* from = std::max(lo, reinterpret_cast<char*>((pbeg + i * page - offset) << scale));
    char* to = std::min(lo + size, reinterpret_cast<char*>((pbeg + (i + 1) * page - offset) << scale));
    if (to > from) ASAN_UNPOISON_MEMORY_REGION(from, std::size_t(to - from));
  }
}
#endif

}  // namespace

std::size_t stack_mapping(std::size_t usable) { return usable_size(usable) + guard_size(); }

bool address_space_left(std::size_t bytes) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur == RLIM_INFINITY) return true;
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

void stack_limit(std::size_t bytes) {
  std::lock_guard<std::mutex> l(gKeptMx);
  gLimit = bytes;
}

std::size_t stacks_in_use() {
  std::lock_guard<std::mutex> l(gKeptMx);
  return gInUse;
}

int stack_alloc(Stack& s, std::size_t usable) {
  const std::size_t guard = guard_size();
  usable = usable_size(usable);
  {
    std::lock_guard<std::mutex> l(gKeptMx);
    if (gLimit != 0 && gInUse + usable + guard > gLimit) return ENOMEM;
    for (auto it = gKept.rbegin(); it != gKept.rend(); ++it) {
      if (it->mapped != usable + guard) continue;
      s = *it;
      gKept.erase(std::next(it).base());
      gInUse += s.mapped;
      return 0;
    }
  }
  void* p = ::mmap(nullptr, usable + guard, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return errno;
  if (::mprotect(p, guard, PROT_NONE) != 0) {
    const int e = errno;
    ::munmap(p, usable + guard);
    return e;
  }
  s.map = static_cast<char*>(p);
  s.mapped = usable + guard;
  s.guard = guard;
  std::lock_guard<std::mutex> l(gKeptMx);
  gInUse += s.mapped;
  return 0;
}

void stack_free(Stack& s) {
  if (s.map == nullptr) return;
  {
    std::lock_guard<std::mutex> l(gKeptMx);
    gInUse -= s.mapped;
    if (gKept.size() < kKeptStacks) {
#if defined(KZ_FIBER_ASAN)
      clear_used_shadow(s.lo(), s.size());
#endif
      gKept.push_back(s);
      s = Stack{};
      return;
    }
  }
#if defined(KZ_FIBER_ASAN)
  clear_shadow(s.lo(), s.size());
#endif
  ::munmap(s.map, s.mapped);
  s = Stack{};
}

void stack_keep(Stack& s, const void* sp) {
#if defined(KZ_FIBER_ASAN)
  // What lies below the stack pointer is dead.
  const char* from = std::clamp(static_cast<const char*>(sp), static_cast<const char*>(s.lo()),
                                static_cast<const char*>(s.hi()));
  __lsan_register_root_region(from, std::size_t(s.hi() - from));
#else
  (void)sp;
#endif
  s = Stack{};
}

void context_of_thread(Context& c) {
  context_free(c);   // what an earlier boot left
  c = Context{};
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&a, &addr, &size) == 0) {
      c.bottom = addr;
      c.size = size;
    }
    pthread_attr_destroy(&a);
  }
}

#if !defined(KZ_FIBER_PORTABLE)

void context_init(Context& c, Stack& s, void (*entry)(void*), void* arg) {
  c = Context{};
  c.bottom = s.lo();
  c.size = s.size();
  // The frame kz_fiber_switch pops: control words, r15, r14, r13 (arg), r12 (entry), rbx, rbp,
  // then the return address. kz_fiber_start is entered with a 16-byte aligned stack, as a
  // function's caller has it just before the call.
  auto top = reinterpret_cast<uintptr_t>(s.hi()) & ~uintptr_t(15);
  auto* frame = reinterpret_cast<uint64_t*>(top - 16 - 64);
  std::memset(frame, 0, 64);
  const uint32_t mxcsr = 0x1F80;   // all exceptions masked, round to nearest
  const uint16_t fpucw = 0x037F;   // the same for the x87 unit, extended precision
  std::memcpy(reinterpret_cast<char*>(frame), &mxcsr, 4);
  std::memcpy(reinterpret_cast<char*>(frame) + 4, &fpucw, 2);
  frame[3] = reinterpret_cast<uint64_t>(arg);
  frame[4] = reinterpret_cast<uint64_t>(entry);
  frame[7] = reinterpret_cast<uint64_t>(&kz_fiber_start);
  c.sp = frame;
}

void context_free(Context&) {}

namespace {
inline void raw_switch(Context& from, Context& to) { kz_fiber_switch(&from.sp, to.sp); }
}  // namespace

#else

namespace {

void portable_entry(unsigned hiEntry, unsigned loEntry, unsigned hiArg, unsigned loArg) {
  auto entry = reinterpret_cast<void (*)(void*)>((uintptr_t(hiEntry) << 16 << 16) | loEntry);
  void* arg = reinterpret_cast<void*>((uintptr_t(hiArg) << 16 << 16) | loArg);
  entry(arg);
}

ucontext_t* uc_of(Context& c) {
  if (c.uc == nullptr) c.uc = new ucontext_t{};
  return static_cast<ucontext_t*>(c.uc);
}

inline void raw_switch(Context& from, Context& to) { swapcontext(uc_of(from), uc_of(to)); }

}  // namespace

void context_init(Context& c, Stack& s, void (*entry)(void*), void* arg) {
  c = Context{};
  c.bottom = s.lo();
  c.size = s.size();
  ucontext_t* u = uc_of(c);
  getcontext(u);
  u->uc_stack.ss_sp = s.lo();
  u->uc_stack.ss_size = s.size();
  u->uc_link = nullptr;
  const auto e = reinterpret_cast<uintptr_t>(entry), a = reinterpret_cast<uintptr_t>(arg);
  makecontext(u, reinterpret_cast<void (*)()>(&portable_entry), 4, unsigned(e >> 16 >> 16), unsigned(e),
              unsigned(a >> 16 >> 16), unsigned(a));
}

void context_free(Context& c) {
  delete static_cast<ucontext_t*>(c.uc);
  c.uc = nullptr;
}

#endif

void context_switch(Context& from, Context& to, bool ending) {
  from.err = errno;
  EhGlobals* g = eh();
  from.ehCaught = g->caught;
  from.ehUncaught = g->uncaught;
  g->caught = to.ehCaught;
  g->uncaught = to.ehUncaught;
#if defined(KZ_FIBER_ASAN)
  __sanitizer_start_switch_fiber(ending ? nullptr : &from.fake, to.bottom, to.size);
#else
  (void)ending;
#endif
  raw_switch(from, to);
#if defined(KZ_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(from.fake, nullptr, nullptr);
#endif
  errno = from.err;
}

void context_started(Context& self) {
#if defined(KZ_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  (void)self;
  errno = 0;
}

}  // namespace os::detail
