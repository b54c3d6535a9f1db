// libFuzzer target of the basic services fed sequences of service messages (run by scripts/fuzz).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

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
// turn, end and are checked for message buffers and segment places left behind, and the next
// round brings them up afresh. What an input leaves (log contents and settings, routes, time
// drivers) meets the inputs after it in its round.
constexpr uint32_t kRound = 256;
// Memory left behind is looked for after every kLeakRounds rounds (the look scans the whole heap,
// the fuzzer's own included: it would cost more than the round's inputs). What a round leaks stays
// unreachable, so the look finds it as well later. The inputs since the last look are kept as
// files in the folder KZ_FUZZ_ROUND (when set), to be replayed in turn: services_fuzz FOLDER/*
// (the fuzzer's own look for memory left after each input would take what the services keep on
// their stacks for lost: run with -detect_leaks=0).
constexpr uint32_t kLeakRounds = 8;
// An input is a short piece of an exchange: at most 16 operations, 32 messages and 50 ms of pauses
// (one run alone takes 200 operations, 2,048 messages in bursts and 5 s). The time and the messages
// of a round add up, so its delayed reports and pending queries still play out, and its logs and
// queues still fill; a long exchange is pieced together from the inputs of a round. What an input
// costs is the services' work on what it sends (a message to the BITE manager may become a report
// of the whole log, 65 KB): short inputs run some 2,000 a second where inputs of 200 operations
// ran 200 to 400, and reach more in the same time, each telling the fuzzer of fewer features at
// once. The long seeds play here as far as that; the corpus test plays each seed whole. Between
// its steps the services take what they were sent without their time moving: their cycles turn in
// the pauses the input chooses and after it, not once for every ten steps.
void CatchUp();
constexpr kzfuzz::ServicesBudget kBudget{50, 32, 0, CatchUp, 16, 32};

// The processes of the round besides the services, and the hand-over of each input between the
// fuzzer's thread and the peer: once per input, not at every turn of the services.
struct CRound {
  kzfuzz::ServicesWorld world;
  os::Pid peer = 0, catchUp = 0;
  os::Semaphore* go = nullptr;        // the peer takes the next input
  os::Semaphore* ask = nullptr;       // the peer waits for the services to catch up
  os::Semaphore* caughtUp = nullptr;
  uint32_t inputs = 0;   // in this round, the current one included
  uint32_t rounds = 0;   // since the last look for memory left behind, the current one included
  uint32_t kept = 0;     // inputs kept in the folder
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool last = false, quit = false;
  bool catchUpEnds = false;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string folder;
};
CRound g_Round;

// The process below every other one answers only once each of them waits: whatever the peer sent
// has been taken and answered.
void CatchUp() {
  os::signal_sem(g_Round.ask);
  os::wait_sem(g_Round.caughtUp);
}

// Ends by itself after the round: a process killed on a stack used before trips the sanitizer's
// stack check.
void CatchUpBody() {
  for (;;) {
    os::wait_sem(g_Round.ask);
    if (g_Round.catchUpEnds) return;
    os::signal_sem(g_Round.caughtUp);
  }
}

// The peer's input is over: the services' time stands still until the next one.
void InputDone() {
  os::free_run(false);
  std::lock_guard<std::mutex> l(g_Round.m);
  g_Round.done = true;
  g_Round.cv.notify_one();
}

// Ends by itself after the round's last input, as the catch-up does.
void Peer() {
  for (;;) {
    os::wait_sem(g_Round.go);
    if (!g_Round.quit) {
      kzfuzz::CServicesInput in(g_Round.data, g_Round.size);
      kzfuzz::ServicesFeed(in, kBudget);
    }
    if (g_Round.last || g_Round.quit) {
      g_Round.catchUpEnds = true;
      os::signal_sem(g_Round.ask);
      kzfuzz::ServicesPlayOut();
      InputDone();
      return;
    }
    os::delay(10);
    kzfuzz::ServicesDrain();
    InputDone();
  }
}

// The peer plays the input in the services' time running freely. An exchange that feeds itself
// holds the processor and with it the clock: the peer never ends its input; told apart from a slow
// input by the host's clock (the heaviest inputs, a report of the full log for each of hundreds
// of faults, take seconds on a loaded host under sanitizers; the fuzzer's time-out of an input is
// longer, see scripts/fuzz). A peer that waits for ever while the clock runs is told by the
// services' time: an input takes seconds of it at most.
void PlayInput() {
  {
    std::lock_guard<std::mutex> l(g_Round.m);
    g_Round.done = false;
  }
  const auto hostEnd = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  const uint64_t start = os::now_tb(), end = start + os::ms_to_ticks(60'000);
  os::free_run(true);
  os::signal_sem(g_Round.go);
  std::unique_lock<std::mutex> l(g_Round.m);
  while (!g_Round.cv.wait_for(l, std::chrono::milliseconds(20), [] { return g_Round.done; })) {
    if (std::chrono::steady_clock::now() > hostEnd) {
      // How far the services' time got in this input: a loop stands still, a slow input moves on.
      // (Counting the processor's time by process would cost a third of the inputs.)
      std::fprintf(stderr, "services fuzz: input %u of its round%s; the services' time moved %llu ms, to %llu us\n",
                   g_Round.inputs, g_Round.last || g_Round.quit ? " (the last: the round plays out)" : "",
                   static_cast<unsigned long long>((os::now_tb() - start) * 1000 / os::timebase_freq()),
                   static_cast<unsigned long long>(kzfuzz::ServicesTimeUs()));
      kzfuzz::ServicesFail("an exchange that feeds itself holds the processor and the clock");
    }
    if (os::now_tb() > end) kzfuzz::ServicesFail("the peer waits for ever: its input never ends");
  }
}

// The inputs since the last look for memory left behind, one file each, named in their order.
// Plain system calls: the file of each input is written on the way, costing less than stdio.
// Beside the folder, FOLDER.start holds the services' time (µs) at the first of them: a replay
// starts there (KZ_FUZZ_START_US), as what the services do can depend on the time of day.
void Keep(const uint8_t* pData, size_t nSize) {
  if (g_Round.folder.empty()) return;
  if (g_Round.inputs == 1 && g_Round.rounds == 1) {
    for (uint32_t i = 0; i < g_Round.kept; ++i) ::unlink((g_Round.folder + "/" + std::to_string(1000 + i)).c_str());
    g_Round.kept = 0;
    if (std::FILE* f = std::fopen((g_Round.folder + ".start").c_str(), "w")) {
      std::fprintf(f, "%llu\n", static_cast<unsigned long long>(kzfuzz::ServicesTimeUs()));
      std::fclose(f);
    }
  }
  const std::string name = g_Round.folder + "/" + std::to_string(1000 + g_Round.kept++);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (size_t at = 0; at < nSize;) {
    const ssize_t n = ::write(fd, pData + at, nSize - at);
    if (n <= 0) break;
    at += size_t(n);
  }
  ::close(fd);
}

void BeginRound() {
  if (g_Round.go == nullptr) {
    g_Round.go = os::create_sem(0);
    g_Round.ask = os::create_sem(0);
    g_Round.caughtUp = os::create_sem(0);
  }
  if (g_Round.rounds++ == kLeakRounds) g_Round.rounds = 1;
  kzfuzz::ServicesBegin(g_Round.world);
  g_Round.quit = g_Round.last = g_Round.catchUpEnds = false;
  g_Round.peer = os::create_process_fn(os::ProcType::Prioritized, "peer", Peer, 15);
  g_Round.catchUp = os::create_process_fn(os::ProcType::Prioritized, "catch-up", CatchUpBody, 31);
  os::start(g_Round.peer);
  os::start(g_Round.catchUp);
}

// The round ends: the services end and nothing may be left of them.
void EndRound(bool lookForLeaks) {
  if (!os::join(g_Round.peer, 60'000'000)) kzfuzz::ServicesFail("the peer does not end");
  if (!os::join(g_Round.catchUp, 60'000'000)) kzfuzz::ServicesFail("the catch-up does not end");
  kzfuzz::ServicesEnd(g_Round.world);
  g_Round.inputs = 0;
  if (lookForLeaks && __lsan_do_recoverable_leak_check() != 0)
    kzfuzz::ServicesFail("memory left behind by the inputs since the last look");
}

// At the fuzzer's end in the middle of a round, the services end before the kernel does.
void EndRoundAtExit() {
  if (g_Round.inputs == 0) return;
  g_Round.quit = true;
  PlayInput();
  EndRound(true);
}

}  // namespace

// The services' messages come and go by the hundred for each input, their log reports 65 KB each:
// AddressSanitizer keeps the memory it had (giving it back to the host and faulting it in again
// costs more than the reports), clears the shadow of a large block in place rather than mapping it
// afresh, and keeps 10 frames of the stack of each allocation and release (unwinding 30 cost a
// third of the inputs' time). What it checks stays as it is; a replay of the kept inputs with
// ASAN_OPTIONS=malloc_context_size=30 tells the longer stacks. The environment's options
// (scripts/fuzz) come on top.
extern "C" const char* __asan_default_options() {
  return "allocator_release_to_os_interval_ms=-1:clear_shadow_mmap_threshold=1073741824:malloc_context_size=10";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static bool booted = [] {
    kzfuzz::BootKernelOnce();
    board::init();
    // Time stamps. Never destroyed: the kernel, shut down at exit, may still read it.
    static auto* fpga = new devices::MainboardFpga;
    fpga->Attach();
    if (const char* folder = std::getenv("KZ_FUZZ_ROUND")) g_Round.folder = folder;
    if (const char* start = std::getenv("KZ_FUZZ_START_US")) os::advance_us(std::strtoull(start, nullptr, 10));
    std::atexit(EndRoundAtExit);   // before the kernel's own end, registered earlier
    return true;
  }();
  (void)booted;
  if (g_Round.inputs == 0) BeginRound();
  ++g_Round.inputs;
  Keep(pData, nSize);
  g_Round.data = pData;
  g_Round.size = nSize;
  g_Round.last = g_Round.inputs == kRound;
  PlayInput();
  if (g_Round.last) EndRound(g_Round.rounds == kLeakRounds);
  return 0;
}
