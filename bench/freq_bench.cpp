// FREQ? round trips per second on SCPI connections to a running kz720, beside the same question
// put to a dummy rig's control daemon (rigctld -m 1, command "f") and to a plain TCP echo server,
// all on this machine in the same run: one connection, then nine at once. The three take turns
// round by round; the medians are compared.
//
//   kz_freq_bench --kz PORT --rig PORT [--seconds S] [--rounds N]
//
// The aims: on one connection kz720 at least twice the daemon's rate and at least half the echo
// server's; nine sessions at once at least as many in sum as one, and twice the daemon's nine.
// (The echo server answers nine connections on as many host cores; the receiver's processes share
// one processor, as on the board, so that ratio is shown, not aimed at.) Prints the rates, the
// ratios and whether each aim is met; exits 1 when a connection failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchhost.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Peer {
  const char* name;
  uint16_t port;
  const char* query;
  std::vector<double> one, nine;
};

// factor 0: no aim, the ratio only.
void Aim(const char* what, double kz, double peer, double factor, const char* peerName) {
  const double ratio = peer > 0 ? kz / peer : 0;
  std::printf("  %-16s kz720 / %-24s %6.2f", what, peerName, ratio);
  if (factor > 0) std::printf("  (aim: at least %.1f) %s", factor, ratio >= factor ? "met" : "MISSED");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int kzPort = 0, rigPort = 0, rounds = 5;
  double seconds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--kz") kzPort = std::atoi(argv[i + 1]);
    else if (a == "--rig") rigPort = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (kzPort <= 0 || kzPort > 65535 || rigPort <= 0 || rigPort > 65535) {
    std::fprintf(stderr, "usage: kz_freq_bench --kz PORT --rig PORT [--seconds S] [--rounds N]\n");
    return 2;
  }
  std::vector<Peer> peers = {{"kz720 FREQ?", uint16_t(kzPort), "FREQ?\n", {}, {}},
                             {"rigctld f", uint16_t(rigPort), "f\n", {}, {}},
                             {"TCP echo", kzbench::StartEcho(), "FREQ?\n", {}, {}}};
  bool failed = false;
  for (Peer& p : peers) failed = kzbench::RoundTripRate(p.port, p.query, 1, 0.3) <= 0 || failed;   // warm-up
  for (int r = 0; r < rounds; ++r) {
    for (Peer& p : peers) {
      p.one.push_back(kzbench::RoundTripRate(p.port, p.query, 1, seconds));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (Peer& p : peers) {
      p.nine.push_back(kzbench::RoundTripRate(p.port, p.query, 9, seconds));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::printf("round trips per second, loopback, median of %d rounds of %.1f s\n", rounds, seconds);
  std::printf("%-14s %16s %22s\n", "", "one connection", "nine at once (total)");
  for (Peer& p : peers) {
    std::printf("%-14s %16.0f %22.0f\n", p.name, Median(p.one), Median(p.nine));
    for (double v : p.one) failed = failed || v <= 0;
  }
  const double kz1 = Median(peers[0].one), kz9 = Median(peers[0].nine);
  Aim("one connection", kz1, Median(peers[1].one), 2.0, "rigctld f");
  Aim("", kz1, Median(peers[2].one), 0.5, "TCP echo");
  Aim("nine at once", kz9, kz1, 1.0, "kz720 on one connection");
  Aim("", kz9, Median(peers[1].nine), 2.0, "rigctld f, nine");
  Aim("", kz9, Median(peers[2].nine), 0, "TCP echo, nine");
  std::fflush(stdout);
  std::_Exit(failed ? 1 : 0);   // the echo server's threads run until the end
}
