#include "board/modelshare.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>

#include "kernel/os.h"

namespace board {
namespace {

// Of the time the processor thread runs, the models' part.
constexpr uint64_t kRunNum = 1, kRunDen = 2;
// The host's share of the processor the thread gets while it runs without sleeping is followed
// over about this much of such time.
constexpr double kHostShareNs = 200e6;

struct ShareState {
  int64_t credit = 0;   // ns of work the models may still do (below 0: overdrawn)
  bool looked = false;
  pthread_t thread{};
  uint64_t wallNs = 0, cpuNs = 0;
  long sleeps = 0;   // the thread's voluntary switches: it slept (the firmware had nothing to do)
  double busyRan = 0.0, busyPassed = 0.0;   // of the stretches without a sleep, recent ones
  uint64_t workedNs = 0, waits = 0;
};

ShareState& Sh() {
  static ShareState s;
  return s;
}

uint64_t ClockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

int64_t BurstNs() { return int64_t(ModelShare::kBurstUs * 1000); }

// Adds what the processor thread's time since the last look gives the models: their part of the
// time the thread ran, and the time it slept. Without a sleep the stretch tells how much of the
// processor the host gives the thread while it wants it (the rest it gave other programs); with a
// sleep, the time the thread neither ran nor waited for the host that way was sleep. A look from
// another thread starts the count there.
void Look() {
  ShareState& s = Sh();
  const uint64_t wall = ClockNs(CLOCK_MONOTONIC), cpu = ClockNs(CLOCK_THREAD_CPUTIME_ID);
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  if (s.looked && pthread_equal(s.thread, pthread_self())) {
    const double ran = cpu > s.cpuNs ? double(cpu - s.cpuNs) : 0.0;
    const double passed = wall > s.wallNs ? double(wall - s.wallNs) : 0.0;
    double add = ran * kRunNum / kRunDen;
    if (ru.ru_nvcsw == s.sleeps) {
      s.busyRan += ran;
      s.busyPassed += passed;
      if (s.busyPassed > 2 * kHostShareNs) {
        s.busyRan /= 2;
        s.busyPassed /= 2;
      }
    } else {
      const double host = s.busyPassed > kHostShareNs / 10 ? std::clamp(s.busyRan / s.busyPassed, 0.01, 1.0) : 1.0;
      add += std::max(0.0, passed - ran / host);
    }
    s.credit = std::min(s.credit + int64_t(std::min(add, 2.0 * double(BurstNs()))), BurstNs());
  }
  s.looked = true;
  s.thread = pthread_self();
  s.wallNs = wall;
  s.cpuNs = cpu;
  s.sleeps = ru.ru_nvcsw;
}

}  // namespace

void ModelShare::Reset() { Sh() = ShareState{BurstNs()}; }

bool ModelShare::Left(uint64_t now, uint64_t* again) {
  ShareState& s = Sh();
  Look();
  if (s.credit > 0) return true;
  ++s.waits;
  // The soonest the share can be back: the thread asleep meanwhile.
  const uint64_t ns = uint64_t(-s.credit);
  *again = now + std::max<uint64_t>(1, uint64_t((unsigned __int128)ns * os::timebase_freq() / 1'000'000'000u));
  return false;
}

ModelShare::Work::Work() : m_nTb(os::now_tb()), m_nCpuNs(ClockNs(CLOCK_THREAD_CPUTIME_ID)) {}

ModelShare::Work::~Work() {
  const uint64_t tb = os::now_tb(), cpu = ClockNs(CLOCK_THREAD_CPUTIME_ID);
  const uint64_t ran = cpu > m_nCpuNs ? cpu - m_nCpuNs : 0;
  const uint64_t passed = uint64_t((unsigned __int128)(tb > m_nTb ? tb - m_nTb : 0) * 1'000'000'000u / os::timebase_freq());
  const uint64_t work = std::min(ran, passed);
  Look();
  ShareState& s = Sh();
  s.credit -= int64_t(work);
  s.workedNs += work;
}

uint64_t ModelShare::WorkedNs() { return Sh().workedNs; }
uint64_t ModelShare::Waits() { return Sh().waits; }

}  // namespace board
