// libFuzzer target of the binary-protocol parser: dispatch, handlers and common commands (run by
// scripts/fuzz). The rig and its request live in a process of the kernel, as in the receiver:
// the remote's trace pools wait on semaphores, which only a process may do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzzboot.h"
#include "kernel/os.h"
#include "korvoparser_entry.h"

namespace {

void InProcess(const std::function<void()>& fn) {
  const os::Pid pid = os::create_process_fn(os::ProcType::Prioritized, "fuzz", fn, 20);
  os::start(pid);
  if (!os::join(pid, 60'000'000)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  kzfuzz::BootKernelOnce();
  // The container answers its owner at once and asks it otherwise: the rig is made where it is
  // used, afresh for every input (which also keeps one input from leaning on another).
  InProcess([&] {
    kzfuzz::CParserRig rig;
    kzfuzz::KorvoParserOne(&rig, pData, nSize);
  });
  return 0;
}
