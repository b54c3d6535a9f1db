// Processor time by process: where the one simulated processor's time goes under a load.
#include <time.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "kernel/core.h"

namespace os::detail {

namespace {

uint64_t thread_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

UseCount* count_of(const std::string& name) { return &K().use[name]; }

// The time since the last mark goes to what had the thread; from now on `to` counts.
UseCount* switch_count(UseCount* to) {
  Kernel& k = K();
  const uint64_t now = thread_ns();
  UseCount* was = k.useOn;
  if (was != nullptr) was->ns += now - k.useMark;
  k.useMark = now;
  k.useOn = to;
  if (to != nullptr && to != was) ++to->turns;
  return was;
}

bool counting() { return K().cfg.cpuUse && on_cpu_thread(); }

}  // namespace

UseCount* use_switch_locked(Proc* p) {
  if (!counting()) return nullptr;
  UseCount* to;
  if (p == nullptr) {
    to = count_of("[idle]");
  } else {
    if (p->use == nullptr) p->use = count_of(p->name);
    to = p->use;
  }
  return switch_count(to);
}

// Each kind of event apart: the callback's type names the model that scheduled it.
UseCount* use_events_locked(const std::function<void()>& fn) {
  if (!counting()) return nullptr;
  const char* type = fn.target_type().name();
  UseCount*& c = K().useOfEvent[type];
  if (c == nullptr) {
    int status = 0;
    char* plain = abi::__cxa_demangle(type, nullptr, nullptr, &status);
    c = count_of(std::string("[events] ") + (status == 0 && plain != nullptr ? plain : type));
    std::free(plain);
  }
  return switch_count(c);
}

void use_back_locked(UseCount* was) {
  if (counting()) switch_count(was);
}

}  // namespace os::detail

namespace os {

using namespace detail;

std::vector<CpuUse> cpu_use(bool reset) {
  Kernel& k = K();
  Lock lk(k.m);
  std::vector<CpuUse> out;
  if (!k.cfg.cpuUse) return out;
  for (auto& e : k.use) {
    if (e.second.ns == 0 && e.second.turns == 0) continue;
    out.push_back(CpuUse{e.first, e.second.ns, e.second.turns});
    if (reset) e.second = UseCount{};
  }
  std::sort(out.begin(), out.end(), [](const CpuUse& a, const CpuUse& b) { return a.ns > b.ns; });
  return out;
}

std::string cpu_use_line(const std::vector<CpuUse>& use, uint64_t wallNs, std::size_t top) {
  uint64_t total = 0;
  for (const CpuUse& u : use) total += u.ns;
  const double wall = wallNs > 0 ? double(wallNs) : 1.0;
  char part[160];
  std::snprintf(part, sizeof part, "processor time %.3f s of %.3f s (%.0f %%):", double(total) / 1e9, wall / 1e9,
                100.0 * double(total) / wall);
  std::string line = part;
  for (std::size_t i = 0; i < use.size() && i < top; ++i) {
    std::snprintf(part, sizeof part, " %.1f %% (%llu turns)%s", 100.0 * double(use[i].ns) / wall,
                  (unsigned long long)use[i].turns, i + 1 < use.size() && i + 1 < top ? "," : "");
    line += " " + use[i].name + part;   // a name may be long (an event's callback)
  }
  return line;
}

}  // namespace os
