// Host calls: a blocking host operation runs without the CPU token.
#include "kernel/core.h"

namespace os {

using namespace detail;

void host_call(const std::function<void()>& fn, const std::function<void()>& cancel) {
  Proc* p = tSelf;
  if (!p) {
    fn();
    return;
  }
  {
    Lock lk(K().m);
    kcall_entry(lk);
    p->cancelHost = cancel;
    p->st = St::HostCall;
    ++K().hostCalls;
    K().lastHostCall = std::chrono::steady_clock::now();
    dispatch_locked();
  }
  fn();
  Lock lk(K().m);
  --K().hostCalls;
  p->cancelHost = nullptr;
  make_ready_locked(p);
  resume(p, lk);
}

}  // namespace os
