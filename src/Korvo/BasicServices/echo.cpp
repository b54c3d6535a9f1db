#include "Korvo/BasicServices/korvo.h"

#include "Korvo/BasicServices/bs.h"
#include "kernel/os.h"

namespace {
uint32_t cptID = kCptEcho;
constexpr uint32_t kEchoReporter = 1024;

void Report(uint32_t code, const char* text) {
  voidBAS_RegisterFault_Internal(kEchoReporter, 0, code, 4, __FILE__, __LINE__, text, 100000, kCptBiteMan);
}
}  // namespace

// Returns every message to its sender. A failed fetch or send is reported and the message
// released; the task goes on, so one unreachable sender does not end the echo for all. A message
// that names an echo task as its sender is released unanswered: its answer would come back to an
// echo, and two echoes would pass it between them for ever.
void task_echo() {
  for (;;) {
    typKOS_MSG_DESCRIPTOR d{};
    uint32_t r = exKOS_WaitForMessage(&d, cptID, -1);
    if (r == kKosSessionEnded) continue;
    if (r != 0) {
      Report(r, "Echo-Task: Wait");
      os::delay(1000);   // a wait that fails keeps failing: do not spin
      continue;
    }
    typKOS_MSG_MEM_REF ref{};
    typSTANDARDMESSAGEHEADER* h = nullptr;
    r = exKOS_FetchMessage(&d, &ref, 0, &h, 0);
    if (r != 0) {
      exKOS_DiscardMessage(&d);
      Report(r, "Echo-Task: Fetch");
      continue;
    }
    if (h->w[kHdSrcCpt] == cptID) {
      exKOS_ReleaseMessageMemory(&ref);
      continue;
    }
    std::swap(h->w[kHdDstNa], h->w[kHdSrcNa]);
    std::swap(h->w[kHdDstCpt], h->w[kHdSrcCpt]);
    r = exKOS_SendMessageIntern(&ref, nullptr, 0, -1, 0);
    if (r != 0) {
      exKOS_ReleaseMessageMemory(&ref);
      Report(r, "Echo-Task: Send");
    }
  }
}

uint32_t exBMG_INIT_Echo(uint32_t component, uint32_t, uint32_t, uint32_t priority) {
  os::Pid pid = os::create_process(os::ProcType::Prioritized, "task_echo", &task_echo, 10000, int(priority & 0xFF));
  cptID = component;
  exKOS_RegisterTask(component, pid);
  os::start(pid);
  return 0;
}
