// Soak of the SCPI server: many connect, exchange, close cycles from several clients at once,
// with the program's resident memory and thread count sampled as it goes. Passes when both are
// as flat at the end as after the warm-up (memory within a slack).
// Options: --cycles N (per client, default 5000), --clients C (default 4), --rss-slack-mb M (8).
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "scpiserver.h"

int main(int argc, char** argv) {
  long cycles = 5000;
  int clients = 4;
  long slackKb = 8 * 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rss-slack-mb") == 0) slackKb = std::atol(argv[i + 1]) * 1024;
  }
  if (clients < 1 || clients > 9 || cycles < 10) {
    std::fprintf(stderr, "clients 1..9, cycles 10 or more\n");
    return 2;
  }
  const uint16_t port = scpiserver::Start();
  std::atomic<long> done{0};
  std::atomic<long> failures{0};
  auto run = [&](long n) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c, n] {
        char q[64];
        for (long i = 0; i < n; ++i) {
          const int fd = scpiserver::Connect(port);
          const int len = std::snprintf(q, sizeof q, "FREQ %ld MHZ;FREQ?\n", 80 + (i + c) % 40);
          if (fd < 0 || !scpiserver::RoundTrip(fd, q, static_cast<size_t>(len))) ++failures;
          // Every tenth cycle leaves with a long answer unread.
          if (fd >= 0 && i % 10 == 0) ::send(fd, "SYST:VERS?\n", 11, MSG_NOSIGNAL);
          if (fd >= 0) ::close(fd);
          ++done;
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  // Warm-up, then the baseline once the last sessions are gone.
  run(cycles / 10);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss0 = scpiserver::Status("VmRSS"), threads0 = scpiserver::Status("Threads");
  std::printf("baseline: rss %ld kB, threads %ld\n", rss0, threads0);
  const long chunk = cycles / 5;
  long rss = rss0, thr = threads0;
  for (int k = 0; k < 5; ++k) {
    run(chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss = scpiserver::Status("VmRSS");
    thr = scpiserver::Status("Threads");
    std::printf("after %ld cycles: rss %ld kB, threads %ld, failures %ld\n", done.load(), rss, thr, failures.load());
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rss = scpiserver::Status("VmRSS");
  thr = scpiserver::Status("Threads");
  const bool ok = failures == 0 && rss - rss0 <= slackKb && thr <= threads0;
  std::printf("end: rss %ld kB (%+ld), threads %ld (%+ld), failures %ld: %s\n", rss, rss - rss0, thr, thr - threads0,
              failures.load(), ok ? "flat" : "NOT flat");
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
