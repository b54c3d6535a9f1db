// Replay in real time: a loopback recorder streams IF frames to the TCP source on port 5566 at
// exactly the pace the replay input drains, from an eighth of the top pace up to the top pace
// itself (12.8 MS/s of 32-bit samples, 51.2 MB/s, the rate register's top rate at 10 MHz IF
// bandwidth); the source fills buffers, the replay queues them on IDMA channel 3. Reports per pace
// the rate the input took, how often the DMA ran dry (there should be never), the bytes the input
// skipped as garbage (the frames of buffers dropped when it ran dry), the buffers in circulation
// and the CPU share of everything but the recorder. Exits 1 when the DMA ran dry at the top pace.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "DrvLowLevel/idma.h"
#include "OSLayer/timeout.h"
#include "Replay/replay.h"
#include "Replay/sourcecontrol.h"
#include "benchhost.h"
#include "board/board.h"
#include "devices/mainboard/fpga.h"
#include "devices/mainboard/streams.h"

namespace {

using Clock = std::chrono::steady_clock;

class CCounted : public CReplay {
 public:
  using CReplay::CReplay;
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kSigDmaOutOfBuffer) ++dry;
    return CReplay::Dispatcher(sig);
  }
  std::atomic<uint32_t> dry{0};
};

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Frames of 65000 bytes (the longest), sync word and length in words first, sequence numbered.
std::vector<uint8_t> Frames(uint32_t count) {
  constexpr uint32_t kFrame = 65000;
  std::vector<uint8_t> v(size_t(kFrame) * count);
  for (uint32_t f = 0; f < count; ++f) {
    uint8_t* p = v.data() + size_t(kFrame) * f;
    const uint32_t head[3] = {0xFB746572u, kFrame / 4, f};
    for (int w = 0; w < 3; ++w)
      for (int b = 0; b < 4; ++b) p[4 * w + b] = uint8_t(head[w] >> (24 - 8 * b));
    for (uint32_t i = 12; i < kFrame; ++i) p[i] = uint8_t(i * 13 + f);
  }
  return v;
}

struct Run {
  double sentRate = 0, tookRate = 0, meanUsed = 0, cpu = 0;
  uint32_t dry = 0, minUsed = 0, maxUsed = 0;
  uint64_t skipped = 0;
};

// A recorder playing back a file keeps ahead of the input by what the receiver's buffers take
// (TCP holds it back beyond that): 400 buffers, well within the replay's 1300.
constexpr uint64_t kLead = 400 * 10080;

// One recorder connection at pace for the time: it keeps the bytes sent at pace x elapsed time
// plus the lead. The input drains at the same pace.
Run Stream(uint16_t port, uint64_t pace, double seconds, const std::vector<uint8_t>& frames, CCounted& replay,
           devices::ReplayInput& input) {
  Run out;
  input.SetPace(pace);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = kzbench::Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return out;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  double recorderCpu = 0;
  const auto t0 = Clock::now();
  std::thread rec([&] {
    const double c0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    size_t at = 0;
    while (!stop) {
      const double t = std::chrono::duration<double>(Clock::now() - t0).count();
      const uint64_t due = uint64_t(t * double(pace)) + kLead;
      if (sent >= due) {
        usleep(500);
        continue;
      }
      const size_t n = std::min<size_t>({due - sent, frames.size() - at, size_t(256) << 10});
      const long r = ::send(s, frames.data() + at, n, MSG_NOSIGNAL);
      if (r <= 0) break;
      sent += uint64_t(r);
      at = (at + size_t(r)) % frames.size();
    }
    recorderCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
  });
  // Sampled after the first second, while the circulation grows from the priming.
  const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  devices::ReplayInput::Stats st0 = input.GetStats();
  const uint32_t dry0 = replay.dry;
  uint64_t sum = 0, samples = 0;
  out.minUsed = CReplay::kUnits;
  double t1 = 0;
  while ((t1 = std::chrono::duration<double>(Clock::now() - t0).count()) < seconds + 1.0) {
    usleep(20000);
    if (t1 < 1.0) {
      st0 = input.GetStats();
      continue;
    }
    const uint32_t used = uint32_t(CReplay::kUnits - replay.FreeUnits());
    out.minUsed = std::min(out.minUsed, used);
    out.maxUsed = std::max(out.maxUsed, used);
    sum += used;
    ++samples;
  }
  const devices::ReplayInput::Stats st = input.GetStats();
  out.dry = replay.dry - dry0;
  stop = true;
  rec.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu = 100.0 * (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - recorderCpu) / wall;
  ::close(s);
  out.sentRate = double(sent) / wall / 1e6;
  out.tookRate = double(st.bytes - st0.bytes) / (t1 - 1.0) / 1e6;
  out.skipped = st.garbage - st0.garbage;
  out.meanUsed = samples > 0 ? double(sum) / double(samples) : 0.0;
  // The replay primes again for the next client once this one has gone.
  usleep(300000);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  kzbench::Boot();
  board::init();
  CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
  devices::MainboardFpga fpga;
  fpga.Attach();
  devices::StreamDevices streams(fpga);
  streams.SetTuning([] { return devices::SampleSource::Tuning{97'300'000, true, 20.0, 10'000'000}; });
  streams.Attach();

  CIdma idma;
  auto replay = std::make_unique<CCounted>(&idma, 3);
  auto source = std::make_unique<CSourceControlLan>();
  std::atomic<bool> up{false};
  os::start(os::create_process_fn(os::ProcType::Prioritized, "start", [&] {
    CSignalHandler::CreateGenericProcess(1024, 2, replay.get(), "Replay");
    replay->StartProcess();
    source->SetReplayControl(replay.get());
    CSignalHandler::CreateGenericProcess(1024, 17, source.get(), "SourceControlLAN");
    source->StartProcess();
    replay->Start();
    up = true;
  }, 15));
  uint16_t port = 0;
  for (int i = 0; i < 5000 && (!up || (port = inet::host_port(CSourceControlLan::kPort)) == 0); ++i) usleep(1000);
  if (port == 0) {
    std::fprintf(stderr, "replay_bench: no replay port\n");
    return 1;
  }

  const std::vector<uint8_t> frames = Frames(64);
  const uint64_t top = uint64_t(devices::StreamDevices::kMaxRate) * 4;
  std::printf("%-10s %9s %9s %6s %9s %21s %6s\n", "pace MB/s", "sent MB/s", "took MB/s", "dry", "skipped", "buffers min/mean/max",
              "CPU %");
  bool ok = true;
  for (const uint64_t pace : {top / 8, top / 4, top / 2, top}) {
    const Run r = Stream(port, pace, seconds, frames, *replay, streams.replayInput);
    std::printf("%-10.1f %9.1f %9.1f %6u %9llu %7u %6.0f %6u %6.0f\n", double(pace) / 1e6, r.sentRate, r.tookRate, r.dry,
                (unsigned long long)r.skipped, r.minUsed, r.meanUsed, r.maxUsed, r.cpu);
    if (pace == top) ok = r.dry == 0 && r.tookRate > 0.95 * double(pace) / 1e6;
  }
  std::printf("CPU: the receiver's processes and the board model, without the recorder, in %% of one core;\n"
              "buffers: in circulation after the first second, of %d\n", CReplay::kUnits);
  std::printf("%s\n", ok ? "at the top pace the DMA never ran dry" : "FAILED: at the top pace the DMA ran dry or fell behind");
  streams.Detach();
  fpga.Detach();
  os::shutdown();
  source.reset();
  replay.reset();
  inet::reset();
  board::reset();
  return ok ? 0 : 1;
}
