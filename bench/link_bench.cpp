// 65000-byte frames through a TCP client link of the link driver into the transport test counter
// (the firmware as built): MB/s and whether any frame was lost, beside the same bytes over a plain
// host loopback connection, the floor the link path is compared with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Korvo/BasicServices/bs.h"
#include "Korvo/BasicServices/mvtest.h"
#include "Korvo/BasicServices/tsl.h"
#include "benchhost.h"
#include "support/korvoprocs.h"

namespace {

using Clock = std::chrono::steady_clock;
// A frame must be a whole number of 32-bit words, since its length word is kFrame / 4 (65000 / 4 =
// 16250). The product of the two is computed in uint32_t and sent as the link's byte budget:
// 130,000,000 now, and it must stay below 2^32.
constexpr uint32_t kFrame = 65000, kFrames = 2000, kPeer = 0x200;

// The length word counts the whole frame, the sync and length words included; the rest is filler.
std::vector<uint8_t> FrameBytes() {
  std::vector<uint8_t> f(kFrame, 0x5A);
  KOS_Put32(f.data(), kTslSync);
  KOS_Put32(f.data() + 4, kFrame / 4);
  return f;
}

// send() may take only part of a frame, so the inner loop resumes at done until all 65000 bytes
// are out. A failed send ends the run silently, and the loss then shows only in what the receiver
// counted.
void SendFrames(int s) {
  std::vector<uint8_t> f = FrameBytes();
  for (uint32_t i = 0; i < kFrames; ++i)
    for (std::size_t done = 0; done < f.size();) {
      long r = ::send(s, f.data() + done, f.size() - done, MSG_NOSIGNAL);
      if (r <= 0) return;
      done += std::size_t(r);
    }
}

// The same bytes to a plain host reader.
double PlainRate() {
  uint16_t port = 0;
  int ls = kzbench::LoopbackListener(port);
  std::thread reader([ls] {
    int s = ::accept(ls, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 16);
    while (::recv(s, buf.data(), buf.size(), 0) > 0) {
    }
    ::close(s);
  });
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = kzbench::Loopback(port);
  ::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  auto t0 = Clock::now();
  SendFrames(c);
  ::shutdown(c, SHUT_WR);
  // The reader leaves its loop only when recv() returns 0 after the shutdown above, so the join
  // hangs without it. Joining before the clock is read makes the time cover receiving the bytes,
  // not just handing them to the socket.
  reader.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(c);
  ::close(ls);
  return double(kFrame) * kFrames / s / 1e6;
}

}  // namespace

int main() {
  kzbench::Boot();
  kzclient::StartServices(false);
  std::atomic<bool> started{false};
  os::start(os::create_process_fn(os::ProcType::Prioritized, "start", [&] {
    exTS_INIT_TESSALINE(kCptLinkMaster, 40, 5, 0, 22);
    voidStartSourceCounter();
    started = true;
  }, 15));
  while (!started) usleep(1000);
  // The link under test is the TCP client, so the listener must exist and its port be known before
  // the peer process puts that port into the open request.
  uint16_t port = 0;
  int ls = kzbench::LoopbackListener(port);
  std::atomic<uint32_t> counted{0}, errors{0};
  std::atomic<bool> done{false}, opened{false};
  double seconds = 0;
  Clock::time_point t0;
  // The lambda works on main's locals by reference, which is sound because main waits for done
  // before it goes on. seconds is a plain double, written before done is set and read after.
  os::Pid peer = os::create_process_fn(os::ProcType::Prioritized, "peer", [&] {
    exKOS_RegisterTask(kPeer, os::current_process());
    auto send = [](uint32_t dst, uint32_t obj, uint32_t group, const std::vector<uint8_t>& d) {
      typKOS_MSG_MEM_REF ref{};
      exKOS_ReserveMessageMemory(&ref, uint32_t(d.size()), 0, -1);
      if (!d.empty()) std::memcpy(ref.data, d.data(), d.size());
      Hdr h{{kNaLocal, dst, kNaLocal, kPeer, 0, 0, obj, group, kSvcAction, 1, 0xFFFFFFFF}};
      exKOS_SendMessageIntern(&ref, &h, 0, -1, 0);
    };
    // The address the counter reports to; it is sent ahead of the open request, before the link
    // can deliver frames.
    std::vector<uint8_t> rep(8);
    KOS_Put32(rep.data(), kNaLocal);
    KOS_Put32(rep.data() + 4, kPeer);
    send(kCptCounter, kMvReport, 0, rep);
    // route to the counter: sequence checked, an interval of 100, numbered by word 10; the byte
    // budget makes the last frame the final one
    std::vector<uint8_t> open(kTslOpenBytes);
    uint32_t w[] = {0, 1, inet::kLoopback, port, 1, kNaLocal, kCptCounter, kMvTest | 4, 0, kSvcNotify, 3, 0, 0, 0, 0,
                    0xFFFFFFFF, kFrame * kFrames, kNaUnset, kCptUnset, 0xFFFFFF, 0xFFFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0};
    // The buffer must hold at least the 28 words of w, 112 bytes.
    for (uint32_t i = 0; i < sizeof w / 4; ++i) KOS_Put32(open.data() + 4 * i, w[i]);
    send(kCptLinkMaster, 0x02100000, 0x02100000, open);
    for (;;) {
      typKOS_MSG_DESCRIPTOR d{};
      if (exKOS_WaitForMessage(&d, kPeer, 60'000'000) != 0) break;
      typKOS_MSG_MEM_REF ref{};
      Hdr* h = nullptr;
      exKOS_FetchMessage(&d, &ref, 0, &h, 0);
      if (h->w[kHdObject] == 0x02100000) opened = h->w[kHdGroup] == 0;
      // Counts and errors are summed over the interval reports; the one with the top bit of the
      // end word set stops the clock and the loop.
      if (h->w[kHdObject] == kMvReport && KOS_DataLength(ref.buffer) == 24) {
        counted += KOS_Get32(ref.data);
        errors += KOS_Get32(ref.data + 8) + KOS_Get32(ref.data + 12);
        if (h->w[kHdEnd] & 0x80000000u) {
          seconds = std::chrono::duration<double>(Clock::now() - t0).count();
          // The break skips the release at the bottom of the loop, so the buffer is given back
          // here.
          exKOS_ReleaseMessageMemory(&ref);
          break;
        }
      }
      exKOS_ReleaseMessageMemory(&ref);
    }
    done = true;
  }, 15);
  os::start(peer);
  int c = ::accept(ls, nullptr, nullptr);
  t0 = Clock::now();
  SendFrames(c);
  while (!done) usleep(1000);
  ::close(c);
  ::close(ls);
  // the last frame ends the run and is not counted itself
  bool whole = opened && counted + 1 == kFrames && errors == 0;
  double plain = PlainRate();
  // seconds is still 0 when the wait failed before the final report, and the rate is then shown as
  // 0.
  double rate = seconds > 0 ? double(kFrame) * kFrames / seconds / 1e6 : 0;
  std::printf("%-28s %10s %10s %8s\n", "65000-byte frames", "kz720 MB/s", "plain MB/s", "ratio");
  std::printf("%-28u %10.1f %10.1f %8.2f\n", kFrames, rate, plain, plain > 0 ? rate / plain : 0);
  std::printf("frames counted %u of %u, sequence errors and missing %u: %s\n", counted.load() + 1, kFrames,
              errors.load(), whole ? "none lost" : "LOST");
  os::shutdown();
  inet::reset();
  // Only loss, errors or a failed open affect the exit status, not the speed.
  return whole ? 0 : 1;
}
