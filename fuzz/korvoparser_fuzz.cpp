// libFuzzer target of the binary-protocol parser: dispatch, handlers and common commands (run by
// scripts/fuzz). The rig and its request live in a process of the kernel, as in the receiver:
// the remote's trace pools wait on semaphores, which only a process may do.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzzboot.h"
#include "kernel/os.h"
#include "korvoparser_entry.h"

namespace {

// One process serves every input with one rig: building a rig (two tables of every element and a
// change set, with 10,000 memory channels each) costs what some fifty requests do. Before each
// input the container's elements are set back to what they held when the rig was new (what is no
// element, the remote's trace state, may carry from one input to the next).
struct CServer {
  os::Pid pid = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool quit = false;
  std::atomic<bool> done{false};
};
CServer g_Server;

// Ends by itself when told to quit, the rig ended where it was made, before the kernel ends (the
// change set lives in its pool).
void Serve() {
  // Kept where the leak check looks (it does not look at the stacks of the kernel's processes).
  static kzfuzz::CParserRig* rig = new kzfuzz::CParserRig;
  static kzfuzz::CElementSnapshot* fresh = new kzfuzz::CElementSnapshot(rig->dc);
  while (!g_Server.quit) {
    fresh->Restore(rig->dc);
    kzfuzz::KorvoParserOne(rig, g_Server.data, g_Server.size);
    g_Server.done = true;
    os::stop(os::current_process());   // until the next input
  }
  delete fresh;
  delete rig;
}

void EndAtExit() {
  if (g_Server.pid == 0) return;
  g_Server.quit = true;
  os::start(g_Server.pid);
  if (!os::join(g_Server.pid, 60'000'000)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  kzfuzz::BootKernelOnce();
  if (g_Server.pid == 0) {
    g_Server.pid = os::create_process_fn(os::ProcType::Prioritized, "fuzz", Serve, 20);
    std::atexit(EndAtExit);   // before the kernel's own end, registered earlier
  }
  g_Server.data = pData;
  g_Server.size = nSize;
  g_Server.done = false;
  os::start(g_Server.pid);
  if (!os::run_until([] { return g_Server.done.load(); }, 60'000'000)) abort();
  return 0;
}
