// Fibers: every process has a stack of its own and a saved context, and the processor thread
// switches between them in user space. A switch saves and restores only what the calling
// convention asks a function to keep (callee-saved registers, the stack pointer, the SSE and x87
// control words), plus what the host keeps per thread but a process must keep for itself: the
// host errno and the C++ runtime's exception state.
#pragma once

#include <cstddef>

namespace os::detail {

inline constexpr std::size_t kGuardBytes = 64 << 10;

// A process stack with an inaccessible guard area below it.
struct Stack {
  char* map = nullptr;      // the mapping, guard area first
  std::size_t mapped = 0;
  std::size_t guard = 0;
  char* lo() const { return map + guard; }
  char* hi() const { return map + mapped; }
  std::size_t size() const { return mapped - guard; }
};

struct Context {
  void* sp = nullptr;             // the stack pointer while switched out
  const void* bottom = nullptr;   // the stack's bounds, for AddressSanitizer
  std::size_t size = 0;
  void* fake = nullptr;           // AddressSanitizer's fake stack while switched out
  int err = 0;                    // the host errno
  void* ehCaught = nullptr;       // exceptions caught and being handled
  unsigned ehUncaught = 0;        // exceptions thrown and not yet caught
#if !defined(__x86_64__) || defined(KZ_FIBER_UCONTEXT)
  void* uc = nullptr;             // the portable fallback's context
#endif
};

// 0, or the host's reason (ENOMEM) when it gives no memory for the stack, or when the stacks in
// use would pass the bound set by stack_limit.
int stack_alloc(Stack& s, std::size_t usable);
void stack_free(Stack& s);
// The address space a stack of `usable` bytes takes, its guard area included.
std::size_t stack_mapping(std::size_t usable);
// Whether the host would map that much more address space now (a look: nothing stays mapped;
// always so without an address-space limit).
bool address_space_left(std::size_t bytes);
// The stacks of processes together may take at most `bytes` (0: what the host gives), and what
// they take now; the stacks of processes that ended and are kept for the next do not count.
void stack_limit(std::size_t bytes);
std::size_t stacks_in_use();
// The stack of a process that ended where it stood (it could not unwind; sp is where it stood) is
// kept for good, as the objects on it may still be referred to; what it refers to stays reachable.
void stack_keep(Stack& s, const void* sp);
// Whether addr lies in the guard page of s.
inline bool in_guard(const Stack& s, const void* addr) {
  return static_cast<const char*>(addr) >= s.map && static_cast<const char*>(addr) < s.map + s.guard;
}

// The context of the running host thread (the processor thread's own stack).
void context_of_thread(Context& c);
// Prepares c to run entry(arg) on s when it is first switched to. entry never returns.
void context_init(Context& c, Stack& s, void (*entry)(void*), void* arg);
void context_free(Context& c);
// Switches from `from` to `to`; returns when something switches back to `from`. `ending`: `from`
// is never switched to again.
void context_switch(Context& from, Context& to, bool ending);
// The first thing a fiber does: completes the switch that started it.
void context_started(Context& self);

}  // namespace os::detail
