// The cost of passing the simulated processor from one process to another in real time: two
// processes send a signal back and forth; each round trip is two hand-overs (a context switch on
// the processor thread each, with the kernel calls around it).
//
//   kz_switch_bench [--rounds N] [--cpu N|last]
//
// --cpu keeps the processor thread on one host core, as kz720 --cpu does (last: the last core
// this program may use); without it the host places it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchhost.h"
#include "kernel/os.h"

int main(int argc, char** argv) {
  int rounds = 1000000, cpu = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--cpu" && i + 1 < argc) {
      const std::string v = argv[++i];
      cpu = v == "last" ? kzbench::LastCore() : std::atoi(v.c_str());
      if (cpu < 0 || !os::host_cpu_usable(cpu)) {
        std::fprintf(stderr, "switch_bench: no such core to use\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: kz_switch_bench [--rounds N] [--cpu N|last]\n");
      return 2;
    }
  }
  kzbench::Boot(false, cpu);
  static const os::SigSel kAny[] = {0};
  std::atomic<os::Pid> ping{0};
  std::atomic<bool> done{false};
  double us = 0;
  const os::Pid pong = os::create_process_fn(os::ProcType::Prioritized, "pong", [&] {
    for (;;) os::send(os::receive(kAny), ping);
  }, 10);
  ping = os::create_process_fn(os::ProcType::Prioritized, "ping", [&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      os::send(os::alloc(8, 1), pong);
      os::free_buf(os::receive(kAny));
    }
    us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    for (;;) os::delay(1000);
  }, 10);
  os::start(pong);
  os::start(ping);
  while (!done) usleep(1000);
  const double perHandOver = us / rounds / 2;
  if (cpu >= 0) std::printf("on host core %d:", cpu);
  else std::printf("where the host puts it:");
  std::printf(" %d round trips, %.3f us per hand-over, %.0f hand-overs per second\n", rounds, perHandOver,
              1e6 / perHandOver);
  os::shutdown();
  return 0;
}
