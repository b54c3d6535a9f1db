#include "support/sim.h"

#ifndef KZ_SIM_KERNEL_ALONE
#include "WebServer/websi.h"
#endif

#include "inet/inet.h"
#include "support/hostboot.h"

namespace sim {

void Boot(bool virtualTime, bool keepBuffers, bool fastStart, int hostCpu) {
  kztest::BootKernel(virtualTime, keepBuffers, fastStart, hostCpu);
  board::init();
#ifndef KZ_SIM_KERNEL_ALONE
  // as the program's start hook does: the table's semaphore belonged to the previous kernel
  Websi::ClearCGIs();
#endif
}

void Halt() {
  os::shutdown();
  inet::reset();
  board::reset();
}

os::Pid Spawn(const std::function<void()>& fn, int prio, const char* name) {
  os::Pid pid = os::create_process_fn(os::ProcType::Prioritized, name, fn, prio);
  os::start(pid);
  return pid;
}

bool RunInProcess(const std::function<void()>& fn, int prio, const char* name, uint64_t maxUs) {
  return os::join(Spawn(fn, prio, name), maxUs);
}

}  // namespace sim
