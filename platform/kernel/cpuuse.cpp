// Processor time by process: where the one simulated processor's time goes under a load.
#include <time.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kernel/core.h"

namespace os::detail {

namespace {

// Charges the processor thread's CPU time to one count per process, per event callback type and
// for the idle loop. use_switch_locked and use_events_locked pick the next count, and switch_count
// closes the running stretch and opens the new one; use_back_locked returns to the count an event
// interrupted. The shared state is in the Kernel: useOn is the count being charged, useMark the
// thread clock when its stretch began. Apart from this, the held functions add up time-base ticks
// for a range of process ranks. cpu_use copies the counts out and cpu_use_lines turns them into
// text.
uint64_t thread_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

UseCount* new_count(UseKind kind, std::string name, Pid pid = 0, int prio = 0) {
  UseCount c;
  c.kind = kind;
  c.name = std::move(name);
  c.pid = pid;
  c.prio = prio;
  K().use.push_back(std::move(c));
  return &K().use.back();
}

// The time since the last mark goes to what had the thread; from now on `to` counts.
UseCount* switch_count(UseCount* to) {
  Kernel& k = K();
  const uint64_t now = thread_ns();
  UseCount* was = k.useOn;
  // With no count before (after a reset), the time up to now is charged to nobody. Otherwise a
  // stretch from mark 1000 to 1500 adds 500 ns to the old count.
  if (was != nullptr) was->ns += now - k.useMark;
  k.useMark = now;
  k.useOn = to;
  if (to != nullptr && to != was) ++to->turns;
  return was;
}

// The clock is the calling thread's own, so a reading from another thread could not be compared
// with useMark.
bool counting() { return K().cfg.cpuUse && on_cpu_thread(); }

}  // namespace

std::string short_type_name(const std::string& type) {
  std::string out;
  for (std::size_t i = 0; i < type.size(); ++i) {
    out += type[i];
    // Only a parenthesis right after a letter, digit or underscore opens a parameter list, so
    // "(anonymous namespace)" stays whole.
    const bool params = type[i] == '(' && i > 0 && (std::isalnum(static_cast<unsigned char>(type[i - 1])) || type[i - 1] == '_');
    if (!params || i + 1 >= type.size() || type[i + 1] == ')') continue;
    int depth = 1;
    std::size_t j = i + 1;
    for (; j < type.size() && depth > 0; ++j) depth += type[j] == '(' ? 1 : type[j] == ')' ? -1 : 0;
    if (depth != 0) continue;   // unbalanced: left as it is
    out += "...)";
    // Goes on behind the closing parenthesis: in "f(int)::g" j ends at 6, i becomes 5, and the
    // loop's increment moves to the first colon.
    i = j - 1;
  }
  return out;
}

void use_reset_locked() {
  Kernel& k = K();
  // This destroys the counts, so the pointers to them below are cleared too. A Proc's own use
  // pointer is not, so no process that has a count may run on past this.
  k.use.clear();
  k.useOfEvent.clear();
  k.useEnded.clear();
  k.useIdle = nullptr;
  k.useOn = nullptr;
  k.heldFrom = -1;
  k.heldIn = false;
  k.heldTicks = 0;
}

namespace {

// With heldFrom 20 a prioritized process of prio 25 counts and one of 19 does not.
bool held_by_one_counted(const Proc* p) {
  return p != nullptr && p->type == ProcType::Prioritized && p->prio >= K().heldFrom;
}

}  // namespace

// The time base is read only where the processor passes into or out of the ranks counted.
void held_switch_locked(Proc* p) {
  Kernel& k = K();
  if (k.heldFrom < 0) return;
  const bool in = held_by_one_counted(p);
  if (in == k.heldIn) return;
  const uint64_t now = now_locked();
  if (k.heldIn) k.heldTicks += now - k.heldMark;
  k.heldMark = now;
  k.heldIn = in;
}

UseCount* use_switch_locked(Proc* p) {
  if (!counting()) return nullptr;
  UseCount* to;
  if (p == nullptr) {
    if (K().useIdle == nullptr) K().useIdle = new_count(UseKind::Idle, "idle loop");
    to = K().useIdle;
  } else {
    if (p->use == nullptr)
      p->use = new_count(p->type == ProcType::Interrupt ? UseKind::Interrupt : UseKind::Process, p->name, p->pid,
                         p->prio);
    to = p->use;
  }
  return switch_count(to);
}

// Each kind of event apart: the callback's type names the model that scheduled it.
UseCount* use_events_locked(const std::function<void()>& fn) {
  if (!counting()) return nullptr;
  const char* type = fn.target_type().name();
  // The key is the name's address, so the demangling below is done once per type. new_count leaves
  // this map alone, which keeps the reference valid.
  UseCount*& c = K().useOfEvent[type];
  if (c == nullptr) {
    int status = 0;
    char* plain = abi::__cxa_demangle(type, nullptr, nullptr, &status);
    c = new_count(UseKind::Events, short_type_name(status == 0 && plain != nullptr ? plain : type));
    std::free(plain);
  }
  return switch_count(c);
}

void use_back_locked(UseCount* was) {
  if (counting()) switch_count(was);
}

void use_end_locked(Proc* p) {
  Kernel& k = K();
  UseCount* c = p->use;
  if (c == nullptr) return;
  p->use = nullptr;
  UseCount*& ended = k.useEnded[{int(c->kind), c->prio, c->name}];
  if (ended == nullptr) ended = new_count(c->kind, c->name, 0, c->prio);
  ended->ns += c->ns;
  ended->turns += c->turns;
  ++ended->ended;
  // It may still hold the thread until the next switch: that time goes there too.
  if (k.useOn == c) k.useOn = ended;
  k.use.remove_if([c](const UseCount& u) { return &u == c; });
}

}  // namespace os::detail

namespace os {

using namespace detail;

void count_held_from(int prio) {
  Kernel& k = K();
  Lock lk(k.m);
  const uint64_t now = now_locked();
  // Closes the open stretch under the old threshold before the new one applies. heldTicks is not
  // cleared, so a measurement is the difference of two held_ticks readings.
  if (k.heldIn) k.heldTicks += now - k.heldMark;
  k.heldFrom = prio;
  k.heldMark = now;
  k.heldIn = held_by_one_counted(k.running);
}

uint64_t held_ticks() {
  Kernel& k = K();
  Lock lk(k.m);
  return k.heldTicks + (k.heldIn ? now_locked() - k.heldMark : 0);
}

// The stretch still running is not included: switch_count adds it at the next switch.
std::vector<CpuUse> cpu_use(bool reset) {
  Kernel& k = K();
  Lock lk(k.m);
  std::vector<CpuUse> out;
  if (!k.cfg.cpuUse) return out;
  for (UseCount& c : k.use) {
    if (c.ns != 0 || c.turns != 0 || c.ended != 0)
      out.push_back(CpuUse{c.kind, c.name, c.pid, c.prio, c.ns, c.turns, c.ended});
    // Counts are zeroed but stay in the list, since processes and the kernel keep pointers to
    // them.
    if (reset) c.ns = c.turns = c.ended = 0;
  }
  std::stable_sort(out.begin(), out.end(), [](const CpuUse& a, const CpuUse& b) {
    // Interrupt processes are sorted among the ordinary ones, by time used.
    const auto group = [](UseKind kind) { return kind == UseKind::Interrupt ? int(UseKind::Process) : int(kind); };
    if (group(a.kind) != group(b.kind)) return group(a.kind) < group(b.kind);
    return a.ns > b.ns;
  });
  return out;
}

std::vector<std::string> cpu_use_lines(const std::vector<CpuUse>& use, uint64_t wallNs) {
  uint64_t total = 0;
  for (const CpuUse& u : use) total += u.ns;
  // Avoids a division by zero. With 2 s of wall time, a count of 0.5 s shows as 25.0 %.
  const double wall = wallNs > 0 ? double(wallNs) : 1.0;
  std::vector<std::string> lines;
  char text[160];
  std::snprintf(text, sizeof text, "processor time over the last %.3f s: %.3f s used (%.1f %%)", wall / 1e9,
                double(total) / 1e9, 100.0 * double(total) / wall);
  lines.emplace_back(text);
  // Indexed by the numeric value of UseKind, so the order must match that enum.
  static const char* const kKinds[] = {"process", "interrupt", "events", "idle"};
  for (const CpuUse& u : use) {
    std::snprintf(text, sizeof text, "  %-9s %5.1f %% %8.3f s %8llu turns  ", kKinds[int(u.kind)],
                  100.0 * double(u.ns) / wall, double(u.ns) / 1e9, (unsigned long long)u.turns);
    std::string line = text;
    if (u.kind == UseKind::Process || u.kind == UseKind::Interrupt) {
      // Pid 0 marks the sum of ended processes that use_end_locked made.
      if (u.pid == 0)
        std::snprintf(text, sizeof text, "%llu ended, rank %d  ", (unsigned long long)u.ended, u.prio);
      else
        std::snprintf(text, sizeof text, "pid 0x%x rank %d  ", unsigned(u.pid), u.prio);
      line += text;
    }
    lines.push_back(line + u.name);   // a name may be long (an event's callback)
  }
  return lines;
}

}  // namespace os
