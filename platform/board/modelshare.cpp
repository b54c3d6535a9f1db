// The board models' share of the host's processor thread: its count on the thread's clock and switches.
#include "board/modelshare.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

#include "kernel/os.h"

namespace board {
namespace {

// Of the time the processor thread runs, the models' part.
constexpr uint64_t kRunNum = 1, kRunDen = 2;

struct ShareState {
  int64_t credit = 0;   // ns of work the models may still do (below 0: overdrawn)
  bool looked = false;
  pthread_t thread{};
  uint64_t tb = 0, cpuNs = 0;
  long sleeps = 0;   // the thread's voluntary switches
  uint64_t planned[ModelShare::kModels] = {};   // when each model looks again (0: it does not)
};

ShareState& Sh() {
  static ShareState s;
  return s;
}

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

uint64_t TicksNs(uint64_t ticks) { return uint64_t((unsigned __int128)ticks * 1'000'000'000u / os::timebase_freq()); }

int64_t BurstNs() { return int64_t(ModelShare::kBurstUs * 1000); }

// Adds what the processor thread's time since the last look gives the models: their part of the
// time the thread ran, and the time it slept before the first model planned to look again (the
// firmware had nothing to do then), when the host did not also take the processor from it. A look
// from another thread starts the count there.
void Look() {
  ShareState& s = Sh();
  const uint64_t tb = os::now_tb(), cpu = ThreadCpuNs();
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  if (s.looked && pthread_equal(s.thread, pthread_self())) {
    const uint64_t ran = cpu > s.cpuNs ? cpu - s.cpuNs : 0;
    uint64_t add = ran * kRunNum / kRunDen;
    // A plan that was due by the last look has run since, or finds the thread at work.
    uint64_t until = 0;
    for (uint64_t at : s.planned)
      if (at > s.tb && (until == 0 || at < until)) until = at;
    if (ru.ru_nvcsw != s.sleeps && until != 0) {
      const uint64_t slept = TicksNs(std::min(tb, until) - s.tb);
      if (slept > ran) add += slept - ran;
    }
    s.credit = std::min(s.credit + int64_t(std::min<uint64_t>(add, 2 * uint64_t(BurstNs()))), BurstNs());
  }
  s.looked = true;
  s.thread = pthread_self();
  s.tb = tb;
  s.cpuNs = cpu;
  s.sleeps = ru.ru_nvcsw;
}

}  // namespace

void ModelShare::Reset() { Sh() = ShareState{BurstNs()}; }

bool ModelShare::Left(uint64_t now, uint64_t* again) {
  const ShareState& s = Sh();
  Look();
  if (s.credit > 0) return true;
  // The soonest the share can be back: the thread asleep meanwhile.
  const uint64_t ns = uint64_t(-s.credit);
  *again = now + std::max<uint64_t>(1, uint64_t((unsigned __int128)ns * os::timebase_freq() / 1'000'000'000u));
  return false;
}

void ModelShare::Plan(int model, uint64_t at) {
  if (model >= 0 && model < kModels) Sh().planned[model] = at;
}

ModelShare::Work::Work() : m_nTb(os::now_tb()), m_nCpuNs(ThreadCpuNs()) {}

ModelShare::Work::~Work() {
  const uint64_t tb = os::now_tb(), cpu = ThreadCpuNs();
  const uint64_t ran = cpu > m_nCpuNs ? cpu - m_nCpuNs : 0;
  const uint64_t work = std::min(ran, TicksNs(tb > m_nTb ? tb - m_nTb : 0));
  Look();
  Sh().credit -= int64_t(work);
}

}  // namespace board
