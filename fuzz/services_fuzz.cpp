// libFuzzer target of the basic services fed sequences of service messages (run by scripts/fuzz).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sanitizer/lsan_interface.h>

#include "board/board.h"
#include "devices/mainboard/fpga.h"
#include "fuzzboot.h"
#include "kernel/os.h"
#include "services_entry.h"

namespace {

// The services stay up from input to input, in rounds of kRound inputs: bringing them up, letting
// every delayed report and pending query play out and ending them (3.5 s of their time, some 1,750
// turns of their 10-ms cycles) costs more than most inputs do themselves. After each input the
// services get 10 ms; at the end of a round they play out, must leave a process below them its
// turn, end and are checked for message buffers and memory left behind, and the next
// round brings them up afresh (the fuzzer's own look for memory left after each input would take
// what the services keep on their stacks for lost: run with -detect_leaks=0). What an input leaves
// (log contents and settings, routes, time drivers) meets the inputs after it in its round, so the
// round's inputs so far are kept as files in the folder KZ_FUZZ_ROUND (when set), to be replayed in
// turn: services_fuzz FOLDER/*.
constexpr uint32_t kRound = 256;
// An input pauses and sends in bursts less than one run alone (5 s, 2,048 messages): the time and
// the messages of a round add up, so its delayed reports and pending queries still play out, and its
// logs and queues still fill.
constexpr kzfuzz::ServicesBudget kBudget{50, 256};

struct CRound {
  kzfuzz::ServicesWorld world;
  os::Pid peer = 0;
  uint32_t inputs = 0;   // in this round, the current one included
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool last = false, quit = false;
  std::atomic<bool> done{false};
  std::string folder;
};
CRound g_Round;

// Ends by itself after the round's last input: a process killed on a stack used before trips the
// sanitizer's stack check.
void Peer() {
  for (;;) {
    if (!g_Round.quit) {
      kzfuzz::CServicesInput in(g_Round.data, g_Round.size);
      kzfuzz::ServicesFeed(in, kBudget);
    }
    if (g_Round.last || g_Round.quit) {
      kzfuzz::ServicesPlayOut();
      g_Round.done = true;
      return;
    }
    os::delay(10);
    kzfuzz::ServicesDrain();
    g_Round.done = true;
    os::stop(os::current_process());   // until the next input
  }
}

// The round's inputs so far, one file each, named in their order.
void Keep(const uint8_t* pData, size_t nSize) {
  if (g_Round.folder.empty()) return;
  if (g_Round.inputs == 1) {
    for (uint32_t i = 0; i < kRound; ++i) std::remove((g_Round.folder + "/" + std::to_string(1000 + i)).c_str());
  }
  const std::string name = g_Round.folder + "/" + std::to_string(1000 + g_Round.inputs - 1);
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    if (nSize != 0) std::fwrite(pData, 1, nSize, f);
    std::fclose(f);
  }
}

// The round ends: the services end and nothing may be left of them.
void EndRound() {
  if (!os::join(g_Round.peer, 60'000'000)) kzfuzz::ServicesFail("the peer does not end");
  kzfuzz::ServicesEnd(g_Round.world);
  g_Round.inputs = 0;
  if (__lsan_do_recoverable_leak_check() != 0) kzfuzz::ServicesFail("memory left behind by the round's inputs");
}

// At the fuzzer's end in the middle of a round, the services end before the kernel does.
void EndRoundAtExit() {
  if (g_Round.inputs == 0) return;
  g_Round.quit = true;
  os::start(g_Round.peer);
  EndRound();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static bool booted = [] {
    kzfuzz::BootKernelOnce();
    board::init();
    // Time stamps. Never destroyed: the kernel, shut down at exit, may still read it.
    static auto* fpga = new devices::MainboardFpga;
    fpga->Attach();
    if (const char* folder = std::getenv("KZ_FUZZ_ROUND")) g_Round.folder = folder;
    std::atexit(EndRoundAtExit);   // before the kernel's own end, registered earlier
    return true;
  }();
  (void)booted;
  if (g_Round.inputs == 0) {
    kzfuzz::ServicesBegin(g_Round.world);
    g_Round.peer = os::create_process_fn(os::ProcType::Prioritized, "peer", Peer, 15);
  }
  ++g_Round.inputs;
  Keep(pData, nSize);
  g_Round.data = pData;
  g_Round.size = nSize;
  g_Round.last = g_Round.inputs == kRound;
  g_Round.done = false;
  os::start(g_Round.peer);
  if (!kzfuzz::ServicesPeerRuns([] { return g_Round.done.load(); }))
    kzfuzz::ServicesFail("an exchange that feeds itself holds the processor and the clock");
  if (g_Round.last) EndRound();
  return 0;
}
