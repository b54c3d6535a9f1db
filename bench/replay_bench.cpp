// Replay in real time: a loopback recorder streams IF frames to the TCP source on port 5566 at
// exactly the pace the replay input drains, from an eighth of the top pace up to the top pace
// itself (12.8 MS/s of 32-bit samples, 51.2 MB/s, the rate register's top rate at 10 MHz IF
// bandwidth); the source fills buffers, the replay queues them on IDMA channel 3. Reports per pace
// the rate the input took, how often the DMA ran dry in the first second (while the connection's
// window opens) and afterwards (there should be never), the bytes the input skipped as garbage
// (a dry run drops nothing: the replay primes again from the buffers it holds, so there should be
// none), whether every byte the input took is the byte
// the recorder sent there, the buffers in circulation, the CPU share of everything but the
// recorder and, at the top pace, of each thread. Exits 1 when, at the top pace, the DMA ran dry
// after the first second, a byte was lost or changed, or the input took less than 95 % of it.
//
//   kz_replay_bench [--seconds S] [--top] [--cpu N|last]
//
// --cpu keeps the simulated processor on host core N, as kz720 --cpu does (last: the last core
// this program may use; default: where the host puts it); --top runs the top pace only.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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

// CPU seconds of each thread of this program by name.
std::map<std::string, double> ThreadCpu() {
  std::map<std::string, double> out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  kztest::ForEachThread([&](const std::string& name, pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return;
    // The fields after the name in parentheses: state is the 3rd, utime and stime the 14th and 15th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i)
      if (i >= 14) ticks += std::atof(f.c_str());
    out[name] += ticks / tick;
  });
  return out;
}

struct Run {
  double sentRate = 0, tookRate = 0, meanUsed = 0, cpu = 0;
  uint32_t dryAtStart = 0, dry = 0, minUsed = 0, maxUsed = 0;
  uint64_t skipped = 0;
  uint64_t checked = 0, differing = 0;   // bytes the input took, compared with what was sent
};

// Compares every byte the input takes with the recorder's stream (the frames over and over).
struct Check {
  const std::vector<uint8_t>* frames = nullptr;
  std::atomic<uint64_t> at{0}, differing{0};
  void Take(const uint8_t* p, uint32_t n) {
    uint64_t pos = at;
    uint64_t bad = 0;
    for (uint32_t i = 0; i < n; ++i, ++pos) bad += p[i] != (*frames)[pos % frames->size()];
    at = pos;
    differing += bad;
  }
};

// Waits until the input has taken nothing for a while (what an earlier recorder sent has gone).
void WaitUntilStill(devices::ReplayInput& input) {
  uint64_t last = ~uint64_t(0);
  for (int i = 0; i < 100; ++i) {
    const uint64_t now = input.GetStats().bytes;
    if (now == last) return;
    last = now;
    usleep(100000);
  }
}

// A recorder playing back a file keeps ahead of the input by what the receiver's buffers take
// (TCP holds it back beyond that): 400 buffers, well within the replay's 1300.
constexpr uint64_t kLead = 400 * 10080;
constexpr uint64_t kPiece = 64 << 10;

// One recorder connection at pace for the time: it keeps the bytes sent at pace x elapsed time
// plus the lead. The input drains at the same pace.
Run Stream(uint16_t port, uint64_t pace, double seconds, const std::vector<uint8_t>& frames, CCounted& replay,
           devices::ReplayInput& input) {
  Run out;
  WaitUntilStill(input);
  Check check;
  check.frames = &frames;
  input.SetTap([&check](const uint8_t* p, uint32_t n) { check.Take(p, n); });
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
      // A recorder writes what fell due in large pieces, not a few bytes each time round.
      if (sent + kPiece > due) {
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
  uint32_t dry1 = dry0;
  uint64_t sum = 0, samples = 0;
  out.minUsed = CReplay::kUnits;
  double t1 = 0;
  while ((t1 = std::chrono::duration<double>(Clock::now() - t0).count()) < seconds + 1.0) {
    usleep(20000);
    if (t1 < 1.0) {
      st0 = input.GetStats();
      dry1 = replay.dry;
      continue;
    }
    const uint32_t used = uint32_t(CReplay::kUnits - replay.FreeUnits());
    out.minUsed = std::min(out.minUsed, used);
    out.maxUsed = std::max(out.maxUsed, used);
    sum += used;
    ++samples;
  }
  const devices::ReplayInput::Stats st = input.GetStats();
  out.dryAtStart = dry1 - dry0;
  out.dry = replay.dry - dry1;
  stop = true;
  rec.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu = 100.0 * (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - recorderCpu) / wall;
  ::close(s);
  out.sentRate = double(sent) / wall / 1e6;
  out.tookRate = double(st.bytes - st0.bytes) / (t1 - 1.0) / 1e6;
  out.skipped = st.garbage - st0.garbage;
  out.meanUsed = samples > 0 ? double(sum) / double(samples) : 0.0;
  // The replay primes again for the next client once this one has gone; what was sent drains.
  usleep(300000);
  WaitUntilStill(input);
  input.SetTap(nullptr);
  out.checked = check.at;
  out.differing = check.differing;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3.0;
  bool topOnly = false;
  int cpu = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--top") {
      topOnly = true;
    } else if (a == "--cpu" && i + 1 < argc) {
      const std::string v = argv[++i];
      cpu = v == "last" ? kzbench::LastCore() : std::atoi(v.c_str());
      if (cpu < 0 || !os::host_cpu_usable(cpu)) {
        std::fprintf(stderr, "replay_bench: core %d cannot be used\n", cpu);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: kz_replay_bench [--seconds S] [--top] [--cpu N|last]\n");
      return 2;
    }
  }
  kzbench::Boot(false, cpu);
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
  if (cpu >= 0) std::printf("the simulated processor on host core %d\n", cpu);
  else std::printf("the simulated processor where the host puts it\n");
  std::printf("%-10s %9s %9s %13s %9s %12s %21s %6s\n", "pace MB/s", "sent MB/s", "took MB/s", "dry start/on", "skipped",
              "lost/changed", "buffers min/mean/max", "CPU %");
  bool ok = true;
  std::map<std::string, double> byThread;
  double topWall = 0;
  for (const uint64_t pace : {top / 8, top / 4, top / 2, top}) {
    if (topOnly && pace != top) continue;
    const std::map<std::string, double> cpu0 = ThreadCpu();
    const auto w0 = Clock::now();
    const Run r = Stream(port, pace, seconds, frames, *replay, streams.replayInput);
    if (pace == top) {
      topWall = std::chrono::duration<double>(Clock::now() - w0).count();
      byThread = ThreadCpu();
      for (auto& [name, t] : byThread) t -= cpu0.count(name) ? cpu0.at(name) : 0.0;
    }
    std::printf("%-10.1f %9.1f %9.1f %6u %6u %9llu %12llu %7u %6.0f %6u %6.0f\n", double(pace) / 1e6, r.sentRate,
                r.tookRate, r.dryAtStart, r.dry, (unsigned long long)r.skipped, (unsigned long long)r.differing, r.minUsed,
                r.meanUsed, r.maxUsed, r.cpu);
    if (pace == top) ok = r.dry == 0 && r.differing == 0 && r.checked > 0 && r.tookRate > 0.95 * double(pace) / 1e6;
  }
  std::printf("dry: times the DMA ran out of buffers in the first second (the connection's window still\n"
              "opening) and afterwards; lost/changed: bytes the input took that differ from what the\n"
              "recorder sent there; CPU: the receiver's processes and the board model, without the\n"
              "recorder, in %% of one core; buffers: in circulation after the first second, of %d\n", CReplay::kUnits);
  if (topWall > 0) {
    std::printf("CPU at the top pace by thread (the processes run on \"processor\"), %% of one core:");
    for (const auto& [name, t] : byThread)
      if (name != "kz_replay_bench" && 100.0 * t / topWall >= 0.5) std::printf(" %s %.0f", name.c_str(), 100.0 * t / topWall);
    std::printf("\n");
  }
  std::printf("%s\n", ok ? "at the top pace the DMA never ran dry after the first second and no byte was lost"
                    : "FAILED: at the top pace the DMA ran dry after the first second, lost bytes or fell behind");
  streams.Detach();
  fpga.Detach();
  os::shutdown();
  source.reset();
  replay.reset();
  inet::reset();
  board::reset();
  return ok ? 0 : 1;
}
