// Query round trips per second through the receiver's SCPI sessions over loopback, on one
// connection and across nine sessions at once, beside a plain TCP echo server built in the same
// run (one thread per connection, blocking reads and writes): the floor that loopback itself sets.
// Options: --seconds S (default 3). Exits with 1 when one connection stays below 10,000 per second.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "benchhost.h"
#include "scpiserver.h"

namespace {

double Rate(uint16_t port, int clients, double seconds) { return kzbench::RoundTripRate(port, "*IDN?\n", clients, seconds); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  const uint16_t scpi = scpiserver::Start();
  const uint16_t echo = kzbench::StartEcho();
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
