/*
 * Holds the static start configuration: the processes to create, the hooks to run before they
 * start, and the handler for kernel errors. create_children installs the handler first, creates
 * the processes, sets the IP stack's environment, runs the hooks and only then starts the
 * processes, so the hooks' set-up is done by that time.
 */
#include <algorithm>

#include "Korvo/BasicServices/korvo.h"
#include "Korvo/BasicServices/managers.h"
#include "Korvo/BasicServices/timeman.h"
#include "Korvo/OS/cst.h"
#include "Misc/MathUtil.h"
#include "Startup/startup.h"
#include "WebServer/websi.h"
#include "inet/netif.h"
#include "kernel/os.h"

// Creation and start follow this order, and a max below the table size leaves out the last rows.
const StaticProcess count_blocks[] = {
    {"ose_dhcp", &inet::netif::ose_dhcp, 2000, 11},
    {"ose_inet", &inet::netif::ose_inet, 1024, 10},
    {"kz720p1p", &kz720p1p, 6000, 11},
    {"ose_websi", &ose_websi, 3000, 25},
    {"BS_DeBiteMan", &BS_DeBiteMan, 1024, 20},
    {"BS_DeBugMan", &BS_DeBugMan, 1024, 20},
    {"BS_DeComMan", &BS_DeComMan, 1024, 20},
    {"BS_DeTimeMan", &BS_DeTimeMan, 1024, 20},
    {"TDR_BS", &TDR_BS, 1024, 20},
    {"LanDriver", &StartLANDriver, 1024, 20},
};
const std::size_t count_blocks_size = sizeof count_blocks / sizeof count_blocks[0];

const StartHook start_hooks[] = {
    &InitBasicServices,
    &ClearCGIs,
    &init_mathutil,
};
const std::size_t start_hooks_size = sizeof start_hooks / sizeof start_hooks[0];

bool mem_emergency_extension_used = false;

// Returns 1 only after extending the pool, which happens once. A second shortage gets 0 like any
// other error.
int errHandler(bool userCalled, uint32_t code, uint32_t) {
  if (userCalled) return 0;
  uint32_t kind = code & 0xFFFF;
  if ((kind == 0x12 || kind == 0x20) && !mem_emergency_extension_used) {
    // The flag is set before the pool is extended, so an error raised during the extension cannot
    // start another one.
    mem_emergency_extension_used = true;
    os::IntLock lock;
    os::extend_pool(kEmergencyExtension);
    return 1;
  }
  return 0;
}

int* ose_errno_ptr() { return os::errno_ptr(); }

std::size_t create_children(uint32_t* pids, std::size_t max) {
  os::set_error_handler(&errHandler);
  std::size_t n = std::min(max, count_blocks_size);
  for (std::size_t i = 0; i < n; ++i) {
    const StaticProcess& p = count_blocks[i];
    pids[i] = os::create_process(os::ProcType::Prioritized, p.name, p.entry, p.stack, p.priority);
  }
  // The IP stack's socket limit.
  if (const os::Pid inetPid = os::find_process("ose_inet")) os::set_env(inetPid, "MAX_SOCKET_PCB", "250");
  for (std::size_t i = 0; i < start_hooks_size; ++i) start_hooks[i]();
  for (std::size_t i = 0; i < n; ++i) os::start(pids[i]);
  return n;
}
