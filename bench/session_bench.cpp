// Query round trips per second through the receiver's SCPI sessions over loopback, on one
// connection and across nine sessions at once, beside a plain TCP echo server built in the same
// run (one thread per connection, blocking reads and writes): the floor that loopback itself sets.
// Options: --seconds S (default 3). Exits with 1 when one connection stays below 10,000 per second.
// Run it on one core (scripts/bench does): the receiver's processes share one CPU token, and on
// several cores every hand-over of the token also moves work between cores.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "benchhost.h"
#include "scpiserver.h"

namespace {

// The echo server: every byte read goes straight back.
uint16_t StartEcho() {
  uint16_t port = 0;
  const int s = kzbench::LoopbackListener(port, 16);
  std::thread([s] {
    for (;;) {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([c] {
        char buf[4096];
        for (;;) {
          const ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0 || ::send(c, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) break;
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return port;
}

// Round trips per second of `clients` connections querying at once for `seconds`.
double Rate(uint16_t port, int clients, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(scpiserver::Connect(port));
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      static const char q[] = "*IDN?\n";
      long n = 0;
      while (std::chrono::steady_clock::now() < end) {
        if (fd < 0 || !scpiserver::RoundTrip(fd, q, sizeof q - 1)) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  if (failed) std::fprintf(stderr, "a connection failed on port %u\n", port);
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  const uint16_t scpi = scpiserver::Start();
  const uint16_t echo = StartEcho();
  // Warm-up: first sessions, first allocations.
  Rate(scpi, 1, 0.3);
  Rate(echo, 1, 0.3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double one = Rate(scpi, 1, seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double oneEcho = Rate(echo, 1, seconds);
  const double nine = Rate(scpi, 9, seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double nineEcho = Rate(echo, 9, seconds);
  std::printf("query round trips per second (*IDN?), loopback, %.1f s each\n", seconds);
  std::printf("%-22s %14s %14s %8s\n", "", "kz720 SCPI", "TCP echo", "ratio");
  std::printf("%-22s %14.0f %14.0f %8.2f\n", "one connection", one, oneEcho, oneEcho > 0 ? one / oneEcho : 0);
  std::printf("%-22s %14.0f %14.0f %8.2f\n", "nine sessions (total)", nine, nineEcho,
              nineEcho > 0 ? nine / nineEcho : 0);
  const bool ok = one >= 10000;
  std::printf("one connection %s 10,000 round trips per second\n", ok ? "reaches" : "stays below");
  std::fflush(stdout);
  // The server runs until the program ends.
  std::_Exit(ok ? 0 : 1);
}
