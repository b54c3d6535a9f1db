// Host calls: what would block the host runs on a helper thread while the process is blocked, so
// the processor thread never waits for the host.
#include <pthread.h>

#include "kernel/core.h"
#include "kernel/hostio.h"

namespace os::detail {

namespace {

// Takes the first job of q and runs it without the lock.
void run_first(std::deque<std::function<void()>>& q, Lock& lk) {
  std::function<void()> job = std::move(q.front());
  q.pop_front();
  lk.unlock();
  job();
  job = nullptr;   // what it holds goes before the lock is taken again
  lk.lock();
}

void helper_main() {
  pthread_setname_np(pthread_self(), "host-call");
  use_alt_stack();
  Kernel& k = K();
  Lock lk(k.m);
  for (;;) {
    if (k.jobs.empty()) {
      if (k.helpersStop) return;
      ++k.idleHelpers;
      k.jobCv.wait(lk);
      --k.idleHelpers;
      continue;
    }
    run_first(k.jobs, lk);
  }
}

// Every job gets a thread at once: a host call may wait for as long as it likes.
void post_locked(std::function<void()> job) {
  Kernel& k = K();
  k.jobs.push_back(std::move(job));
  if (std::size_t(k.idleHelpers) < k.jobs.size()) k.helpers.emplace_back(helper_main);
  k.jobCv.notify_one();
}

void drain_async() {
  Kernel& k = K();
  Lock lk(k.m);
  while (!k.asyncJobs.empty()) run_first(k.asyncJobs, lk);
  k.asyncBusy = false;
  k.hostCv.notify_all();
}

}  // namespace

// One helper waits from the start: the first host call should not wait for a thread to be made.
void helpers_start_locked() { K().helpers.emplace_back(helper_main); }

void helpers_stop() {
  Kernel& k = K();
  std::vector<std::thread> helpers;
  {
    Lock lk(k.m);
    while (k.asyncBusy || !k.jobs.empty()) k.hostCv.wait_for(lk, std::chrono::milliseconds(2));
    k.helpersStop = true;
    k.jobCv.notify_all();
    helpers.swap(k.helpers);
  }
  for (auto& t : helpers) t.join();
  Lock lk(k.m);
  k.helpersStop = false;
}

}  // namespace os::detail

namespace os {

using namespace detail;

void host_call(const std::function<void()>& fn, const std::function<void()>& cancel) {
  Proc* p = tSelf;
  if (!p) {
    fn();
    return;
  }
  Kernel& k = K();
  Lock lk(k.m);
  kcall_entry(lk);
  p->hostDone = false;
  p->cancelHost = cancel;
  ++k.hostCalls;
  ++k.hostJobs;
  k.lastHostCall = std::chrono::steady_clock::now();
  post_locked([&fn, p] {
    fn();
    Lock l(K().m);
    p->hostDone = true;
    --K().hostCalls;
    --K().hostJobs;
    p->cancelHost = nullptr;
    if (p->cancelling == 0) make_ready_locked(p);
  });
  // Only the helper (or the last cancel) makes the process ready again: the call's stack frame
  // must stay until fn is done and no cancel runs any more, a kill included (cancel makes fn
  // return).
  while (!p->hostDone || p->cancelling > 0) {
    p->st = St::HostCall;
    switch_away(p, lk);
  }
  resume(p, lk);
}

void host_async(std::function<void()> fn) {
  Kernel& k = K();
  Lock lk(k.m);
  if (!k.up) {
    lk.unlock();
    fn();
    return;
  }
  k.asyncJobs.push_back(std::move(fn));
  if (k.asyncBusy) return;
  k.asyncBusy = true;
  post_locked(&drain_async);
}

}  // namespace os
