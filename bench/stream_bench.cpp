// The IF stream at 12.8 MS/s (10 MHz IF bandwidth) with spectra, in real time: the FPGA's sample
// source fills 33120-byte blocks through the IDMA channel, the IF panorama takes them and has
// 4096-point spectra made by the FFT task. Reports blocks and spectra per second, blocks the data
// reducer dropped (there should be none) and the process's CPU share.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "DrvLowLevel/idma.h"
#include "OSLayer/timeout.h"
#include "Remote/ifpanorama.h"
#include "board/board.h"
#include "devices/mainboard/fpga.h"
#include "devices/mainboard/streams.h"
#include "kernel/os.h"
#include "scene/scene.h"

namespace {

class Counted : public CIFPanKZ720 {
 public:
  using CIFPanKZ720::CIFPanKZ720;
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kSigDmaBuffer) ++blocks;
    if (sig->GetSigNoRoot() == kSigDmaReducedData) dropped += static_cast<CDmaReducedData*>(sig)->m_ulBlocks;
    return CIFPanKZ720::Dispatcher(sig);
  }
  void OutputSpectrum() override { ++spectra; }
  uint64_t blocks = 0, dropped = 0, spectra = 0;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  os::Config c;
  c.quiet = true;
  os::boot(c);
  board::init();
  CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
  scene::Scene sc = scene::Scene::Default();
  devices::MainboardFpga fpga;
  fpga.Attach();
  devices::StreamDevices streams(fpga);
  streams.SetScene(&sc);
  streams.SetTuning([] { return devices::SampleSource::Tuning{97'300'000, true, 20.0, 10'000'000}; });
  streams.Attach();
  CIdma idma;
  Counted pan(&idma, 2);
  double cpu = 0, wall = 0;
  os::Pid pid = os::create_process_fn(os::ProcType::Prioritized, "bench", [&] {
    CSignalHandler::RegisterHandler(&pan, os::current_process());
    pan.StartFFT();
    pan.Start(2);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuSeconds();
    const uint64_t end = CTimeout::TicksToUs(CTimeout::GetTime()) + uint64_t(seconds * 1e6);
    const uint32_t sel[] = {0};
    while (CTimeout::TicksToUs(CTimeout::GetTime()) < end)
      if (void* s = os::receive_w_tmo(100, sel)) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
    cpu = CpuSeconds() - c0;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pan.StopInternal();
  }, 10);
  os::start(pid);
  os::join(pid);
  std::printf("IF stream %u S/s, format %d, with spectra, %.1f s:\n", pan.SampleRate(), pan.FormatInUse(), wall);
  std::printf("  blocks %.0f/s, spectra %.0f/s, reducer drops %llu blocks, CPU share %.0f %%\n",
              double(pan.blocks) / wall, double(pan.spectra) / wall, (unsigned long long)pan.dropped,
              100.0 * cpu / wall);
  streams.Detach();
  fpga.Detach();
  os::shutdown();
  board::reset();
  return pan.dropped == 0 ? 0 : 1;
}
