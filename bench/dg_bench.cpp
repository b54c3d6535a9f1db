// IF blocks at the top IF output rate (1.28 MS/s of 32-bit I/Q pairs, 10.24 MB/s) to eight
// loopback destinations, half of them byte-reversed, in real time. A receiver thread checks every
// destination's sequence numbers for gaps. Reports the sender's CPU share next to the share of
// bare sends of the same bytes (the kernel's part, the floor any implementation pays).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "MeasuredData/distributor.h"
#include "benchhost.h"

namespace {

constexpr int kDest = 8;
constexpr uint32_t kRate = 1280000;
constexpr uint16_t kFrame = 8;
constexpr uint32_t kSamplesPerBlock = 4096;
constexpr double kSeconds = 3.0;

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Sink {
  int fd = -1;
  uint16_t port = 0;
  uint32_t received = 0;
  uint32_t gaps = 0;
  int last = -1;
};

void OpenSinks(std::vector<Sink>& sinks) {
  for (Sink& s : sinks) {
    s.fd = kzbench::LoopbackSocket(SOCK_DGRAM, s.port);
    const int size = 8 << 20;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// Reads every sink until stop, counting datagrams and sequence gaps.
void Receive(std::vector<Sink>& sinks, const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (const Sink& s : sinks) fds.push_back({s.fd, POLLIN, 0});
  std::vector<uint8_t> buf(70000);
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), 50);
    if (n == 0 && stop) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      while (::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 16) {
        Sink& s = sinks[i];
        const int seq = buf[8] << 8 | buf[9];
        if (s.last >= 0 && seq != ((s.last + 1) & 0xFFFF)) ++s.gaps;
        s.last = seq;
        ++s.received;
      }
    }
  }
}

// Runs fn once per block period for kSeconds; the sending thread's CPU seconds.
template <class F>
double Paced(F fn, int* pBlocks) {
  const auto period = std::chrono::nanoseconds(uint64_t(1e9 * kSamplesPerBlock / kRate));
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  const double cpu0 = ThreadCpu();
  int blocks = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(kSeconds)) {
    fn(blocks++);
    next += period;
    std::this_thread::sleep_until(next);
  }
  *pBlocks = blocks;
  return ThreadCpu() - cpu0;
}

}  // namespace

int main() {
  if (Vn460DatagramFormat::m_nUDP_MAX_SIZE < 64000) Vn460DatagramFormat::m_nUDP_MAX_SIZE = 64000;
  std::vector<Sink> sinks(kDest);
  OpenSinks(sinks);
  DgListExtended list;
  DatagramDistributor dist(nullptr, &list);
  for (int i = 0; i < kDest; ++i) {
    TracUdp r;
    r.m_bDefault = i == 0 ? 1 : 0;  // seven registered destinations and the default one
    r.m_bTagRequest = 1;
    r.m_bOn = 1;
    r.m_nAddress = 0x7F000001u;
    r.m_nPort = sinks[i].port;
    r.m_nTags = dg::TAG_IF;
    CError e;
    list.setTracUdp(r, e);
    r.m_bTagRequest = 0;
    r.m_Flags = SENSFUNC_TYPE(0, dg::F_OPTIONAL | (i % 2 != 0 ? dg::F_SWAP : 0));
    list.setTracUdp(r, e);
  }
  std::vector<char> block(kSamplesPerBlock * kFrame);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7);

  std::atomic<bool> stop{false};
  std::thread rx(Receive, std::ref(sinks), std::cref(stop));
  int blocks = 0;
  const double cpu = Paced(
      [&](int n) {
        dist.setIFData(2, kFrame, kRate, 0, 0, uint64_t(n) * kSamplesPerBlock, 0, 0, block.data(),
                       uint16_t(block.size()), 100000000, 1000000, 4);
      },
      &blocks);
  stop = true;
  rx.join();

  // The floor: the same number of bare sends of datagrams of the same size.
  std::vector<Sink> bare(kDest);
  OpenSinks(bare);
  std::vector<int> out(kDest);
  for (int i = 0; i < kDest; ++i) {
    out[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = kzbench::Loopback(bare[i].port);
    ::connect(out[i], reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  std::vector<uint8_t> dgram(16 + 4 + 8 + 56 + block.size(), 0);
  std::atomic<bool> stop2{false};
  std::thread rx2(Receive, std::ref(bare), std::cref(stop2));
  int blocks2 = 0;
  const double cpuBare = Paced(
      [&](int n) {
        for (int i = 0; i < kDest; ++i) {
          dgram[8] = uint8_t(n >> 8);
          dgram[9] = uint8_t(n);
          ::send(out[i], dgram.data(), dgram.size(), 0);
        }
      },
      &blocks2);
  stop2 = true;
  rx2.join();

  uint32_t received = 0, gaps = 0;
  for (const Sink& s : sinks) {
    received += s.received;
    gaps += s.gaps;
    std::printf("  destination %u: %u datagrams, last sequence number %d, %u gaps\n", unsigned(&s - sinks.data()),
                s.received, s.last, s.gaps);
  }
  std::printf("IF blocks: %d of %u samples (%u bytes) in %.1f s to %d destinations, half byte-reversed\n", blocks,
              kSamplesPerBlock, unsigned(block.size()), kSeconds, kDest);
  std::printf("datagrams received: %u of %d, sequence gaps: %u\n", received, blocks * kDest, gaps);
  std::printf("sender CPU share: %.1f %% (bare sends of the same datagrams: %.1f %%)\n", 100.0 * cpu / kSeconds,
              100.0 * cpuBare / kSeconds);
  for (int i = 0; i < kDest; ++i) {
    ::close(out[i]);
    ::close(bare[i].fd);
    ::close(sinks[i].fd);
  }
  return gaps == 0 && received == uint32_t(blocks * kDest) ? 0 : 1;
}
