// The whole receiver started in-process on the default board in virtual time: resident memory
// once it runs, and again after an hour of receiver time with no client.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Startup/startup.h"
#include "benchhost.h"
#include "board/board.h"
#include "devices/population.h"
#include "modimage/modimages.h"
#include "scene/scene.h"

namespace {

// Finds the VmRSS line by its six-character prefix; stol then skips the padding and stops at the
// unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the result is -1, which main counts
// as a failure.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main() {
  kzbench::Boot(true);
  board::init(board::Config{});
  devices::BoardDevices boardDevices;
  boardDevices.Attach();
  // An image whose slot has no module is skipped.
  for (uint32_t i = 0; i < modimage::kImageCount; ++i)
    if (auto* part = boardDevices.Module(int(modimage::kImages[i].slot)))
      part->Load(modimage::kImages[i].data, modimage::kImages[i].length);
  boardDevices.PlugIfDsp(&scene::Current());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<uint32_t> pids(count_blocks_size);
  create_children(pids.data(), pids.size());
  // Running once the SCPI listener is bound.
  os::run_until([] { return inet::host_port(5555) != 0; }, 60'000'000);
  // Host time, not receiver time. The wait above may also end at its limit of 60 s, so the port is
  // checked again below.
  const double startS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rssStart = RssKiB();
  const auto t1 = std::chrono::steady_clock::now();
  // 3,600,000,000 us are 3600 s, one hour of receiver time.
  os::advance_us(3'600'000'000ull);
  const double hourS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  const long rssHour = RssKiB();
  std::printf("virtual time: SCPI listener after %.2f s of host time\n", startS);
  std::printf("resident memory after start: %.1f MB\n", rssStart / 1024.0);
  std::printf("resident memory after an hour idle: %.1f MB (the hour took %.1f s of host time)\n", rssHour / 1024.0,
              hourS);
  // Taken before the teardown, while the listener's port can still be looked up.
  const bool ok = inet::host_port(5555) != 0 && rssHour >= 0;
  // The kernel ends first, so that its processes are gone before the devices are detached and the
  // board is reset.
  os::shutdown();
  inet::reset();
  boardDevices.Detach();
  board::reset();
  return ok ? 0 : 1;
}
