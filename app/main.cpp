// kz720: the receiver's firmware on a simulated board.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Startup/startup.h"
#include "board/board.h"
#include "kernel/os.h"

namespace {

const char kUsage[] =
    "usage: kz720 [options]\n"
    "\n"
    "Runs the KZ720 receiver's firmware on a simulated board until stopped (Ctrl-C).\n"
    "\n"
    "options:\n"
    "  --bus-clock HZ   bus clock of the processor board (default 66000000)\n"
    "  --quiet          no start-up log\n"
    "  --version        print the version and exit\n"
    "  --help           print this text and exit\n";

struct Options {
  uint32_t busClock = 66'000'000;
  bool quiet = false;
};

bool ParseNumber(const char* s, uint32_t& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (!*s || *end || v == 0 || v > 0xFFFFFFFFul) return false;
  out = uint32_t(v);
  return true;
}

// Returns -1 to go on, otherwise the exit status.
int Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char*& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("kz720 %s\n", KZ720_VERSION);
      return 0;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--bus-clock") {
      if (!value(v) || !ParseNumber(v, o.busClock) || o.busClock < 4'000'000) {
        std::fprintf(stderr, "kz720: --bus-clock needs a frequency in Hz of at least 4000000\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "kz720: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int rc = Parse(argc, argv, opt);
  if (rc >= 0) return rc;

  // Every thread inherits the blocked stop signals; only this one waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  os::Config kc;
  kc.timebaseFreq = opt.busClock / 4;
  kc.quiet = opt.quiet;
  os::boot(kc);
  board::Config bc;
  bc.busClock = opt.busClock;
  board::init(bc);

  std::vector<uint32_t> pids(count_blocks_size);
  create_children(pids.data(), pids.size());
  os::log("running (bus clock %u Hz); stop with Ctrl-C", opt.busClock);

  // The end of any static process ends the whole system.
  int status = 0;
  for (;;) {
    timespec tick{0, 200'000'000};
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      os::log("stopping");
      break;
    }
    bool allAlive = true;
    for (uint32_t pid : pids) allAlive = allAlive && os::process_alive(pid);
    if (!allAlive) {
      os::log("a static process ended; stopping");
      status = 1;
      break;
    }
  }
  os::shutdown();
  board::reset();
  return status;
}
