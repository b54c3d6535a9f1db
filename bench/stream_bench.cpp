// The IF stream at 12.8 MS/s (10 MHz IF bandwidth) with spectra, in real time, through to a
// loopback receiver: the FPGA's sample source fills 33120-byte blocks through the IDMA channel,
// the IF panorama takes them, has 4096-point spectra made by the FFT task and hands each to the
// datagram distributor, which sends it as a video-panorama datagram to a UDP destination on
// loopback (above the IF output limit only spectra go out). A receiver thread counts the
// datagrams and their sequence gaps. Reports blocks, spectra made and received per second, blocks
// the data reducer dropped (there should be none) and the process's CPU share.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "DrvLowLevel/idma.h"
#include "OSLayer/timeout.h"
#include "MeasuredData/distributor.h"
#include "Streams/ifpanorama.h"
#include "benchhost.h"
#include "board/board.h"
#include "devices/mainboard/fpga.h"
#include "devices/mainboard/streams.h"
#include "kernel/os.h"
#include "scene/scene.h"

namespace {

// The panorama with its spectra going to the distributor, as the data container passes them on.
class Counted : public CIFPanKZ720 {
 public:
  Counted(CIdma* dma, DatagramDistributor* dist) : CIFPanKZ720(dma, 2), m_pDist(dist) {}
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kSigDmaBuffer) ++blocks;
    if (sig->GetSigNoRoot() == kSigDmaReducedData) dropped += static_cast<CDmaReducedData*>(sig)->m_ulBlocks;
    return CIFPanKZ720::Dispatcher(sig);
  }
  void OutputSpectrum() override {
    ++spectra;
    m_pDist->setTraceVideoPan(kPoints, m_aDisplay, m_ulRate, 0);
  }
  uint64_t blocks = 0, dropped = 0, spectra = 0;

 private:
  DatagramDistributor* m_pDist;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Sink {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<uint64_t> received{0}, gaps{0};
};

// Reads the loopback destination until stop, counting datagrams and sequence gaps.
void Receive(Sink& s, const std::atomic<bool>& stop) {
  std::vector<uint8_t> buf(70000);
  int last = -1;
  pollfd p{s.fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 50);
    if (n == 0 && stop) return;
    while (::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 16) {
      const int seq = buf[8] << 8 | buf[9];
      if (last >= 0 && seq != ((last + 1) & 0xFFFF)) ++s.gaps;
      last = seq;
      ++s.received;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  kzbench::Boot();
  board::init();
  CTimeout::SetTimebase(uint32_t(os::timebase_freq()));

  Sink sink;
  sink.fd = kzbench::LoopbackSocket(SOCK_DGRAM, sink.port);
  const int size = 8 << 20;
  ::setsockopt(sink.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  DgListExtended list;
  DatagramDistributor dist(nullptr, &list);
  TracUdp r;
  r.m_bTagRequest = 1;
  r.m_bOn = 1;
  r.m_nAddress = 0x7F000001u;
  r.m_nPort = sink.port;
  r.m_nTags = dg::TAG_VDPAN;
  CError e;
  list.setTracUdp(r, e);
  r.m_bTagRequest = 0;
  r.m_Flags = SENSFUNC_TYPE(0, dg::F_OPTIONAL);
  list.setTracUdp(r, e);

  scene::Scene sc = scene::Scene::Default();
  devices::MainboardFpga fpga;
  fpga.Attach();
  devices::StreamDevices streams(fpga);
  streams.SetScene(&sc);
  streams.SetTuning([] { return devices::SampleSource::Tuning{97'300'000, true, 20.0, 10'000'000}; });
  streams.Attach();
  CIdma idma;
  Counted pan(&idma, &dist);
  std::atomic<bool> stop{false};
  std::thread rx(Receive, std::ref(sink), std::cref(stop));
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
  // What is still on its way over loopback.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  rx.join();
  std::printf("IF stream %u S/s, format %d, with spectra to a loopback receiver, %.1f s:\n", pan.SampleRate(),
              pan.FormatInUse(), wall);
  std::printf("  blocks %.0f/s, spectra made %.0f/s, received %.0f/s (%llu of %llu, %llu sequence gaps),\n",
              double(pan.blocks) / wall, double(pan.spectra) / wall, double(sink.received) / wall,
              (unsigned long long)sink.received, (unsigned long long)pan.spectra, (unsigned long long)sink.gaps);
  std::printf("  reducer drops %llu blocks, CPU share %.0f %%\n", (unsigned long long)pan.dropped, 100.0 * cpu / wall);
  streams.Detach();
  fpga.Detach();
  os::shutdown();
  board::reset();
  ::close(sink.fd);
  const bool ok = pan.dropped == 0 && pan.spectra > 0 && sink.received == pan.spectra && sink.gaps == 0;
  return ok ? 0 : 1;
}
