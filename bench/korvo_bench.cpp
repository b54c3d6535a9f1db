// Echo round trips per second on one binary-protocol connection (TCP 3579 through the LAN driver,
// the communication manager and the echo task, the firmware as built), beside the same round trips
// against a plain host echo server on the same machine: the loopback floor that the protocol
// path is compared with.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Korvo/BasicServices/korvo.h"
#include "Korvo/BasicServices/managers.h"
#include "Korvo/OS/cst.h"
#include "benchhost.h"
#include "support/korvoclient.h"
#include "support/korvoprocs.h"

namespace {

using Clock = std::chrono::steady_clock;

// A host echo server for whole frames: reads a length word and the frame, writes both back.
uint16_t StartPlainEcho() {
  uint16_t port = 0;
  const int ls = kzbench::LoopbackListener(port);
  std::thread([ls] {
    int s = ::accept(ls, nullptr, nullptr);
    std::vector<uint8_t> buf(70000);
    auto readAll = [s](uint8_t* p, size_t k) {
      while (k > 0) {
        ssize_t r = ::recv(s, p, k, 0);
        if (r <= 0) return false;
        p += r;
        k -= size_t(r);
      }
      return true;
    };
    while (readAll(buf.data(), 4)) {
      uint32_t len = kzclient::Link::Get(buf.data());
      if (len > buf.size() - 4 || !readAll(buf.data() + 4, len)) break;
      // the echo swaps the addresses as the echo task does
      for (int i = 0; i < 8; ++i) std::swap(buf[4 + i], buf[12 + i]);
      if (::send(s, buf.data(), len + 4, MSG_NOSIGNAL) <= 0) break;
    }
    ::close(s);
    ::close(ls);
  }).detach();
  return port;
}

double Rate(kzclient::Link& link, size_t bytes, uint32_t& inv) {
  std::vector<uint8_t> data(bytes, 0x5A);
  auto t0 = Clock::now();
  long n = 0;
  double s = 0;
  do {
    if (!link.Echo(++inv, data)) return -1;
    ++n;
    s = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (s < 1.0);
  return double(n) / s;
}

}  // namespace

int main() {
  kzbench::Boot();
  kzclient::StartServices(true);
  os::start(os::create_process_fn(os::ProcType::Prioritized, "start", [] { exBMG_INIT_Echo(kCptEcho, 0, 0, 28); }, 15));
  uint16_t port = 0;
  for (int i = 0; i < 200 && (port = inet::host_port(kCstPort)) == 0; ++i) usleep(10'000);
  kzclient::Link link, plain;
  int status = 0;
  if (port == 0 || !link.Connect(port) || !link.Open(0x00010002) || !plain.Connect(StartPlainEcho())) {
    std::printf("the protocol link did not open\n");
    status = 1;
  } else {
    uint32_t inv = 0;
    std::printf("%-12s %16s %16s %8s\n", "data bytes", "kz720 trips/s", "plain trips/s", "ratio");
    for (size_t bytes : {0, 64, 1024, 16384, 65460}) {
      double k = Rate(link, bytes, inv), p = Rate(plain, bytes, inv);
      if (k < 0 || p < 0) {
        std::printf("%-12zu echo lost\n", bytes);
        status = 1;
        continue;
      }
      std::printf("%-12zu %16.0f %16.0f %8.2f\n", bytes, k, p, k / p);
    }
  }
  link.Close();
  plain.Close();
  os::shutdown();
  inet::reset();
  return status;
}
