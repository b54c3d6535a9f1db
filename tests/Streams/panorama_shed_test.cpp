// The IF panorama and the load gauge: work ranked below the data users sheds nothing, and a
// stretch of dropped blocks ends in the log with the whole total.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DrvLowLevel/idma.h"
#include "OSLayer/loadgauge.h"
#include "OSLayer/timeout.h"
#include "OSLayer/timesrv.h"
#include "Streams/ffttask.h"
#include "Streams/ifpanorama.h"
#include "board/board.h"
#include "devices/mainboard/fpga.h"
#include "devices/mainboard/streams.h"
#include "kernel/compute.h"
#include "scene/scene.h"
#include "support/hostboot.h"
#include "support/sim.h"

namespace {

// The IF panorama with its output counted instead of sent to the data container.
class CountedPan : public CIFPanKZ720 {
 public:
  using CIFPanKZ720::CIFPanKZ720;
  void sendData(int16_t, int16_t, uint32_t, int16_t, uint16_t, uint64_t, char*, uint16_t bytes, char*,
                uint32_t) override {
    if (bytes != 0) ++blocks;
  }
  void OutputSpectrum() override {}
  uint64_t blocks = 0;
};

// Virtual time, with the log's lines written (a test reads them).
class PanoramaShedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kztest::BootKernel(true, false, false, -1, false);
    board::init();
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CIdma::m_bFirstOpen = 0;
    scene.SetNoiseFloor(-60);
    fpga.Attach();
    streams.SetScene(&scene);
    streams.SetTuning([] { return devices::SampleSource::Tuning{100'000'000, true, 0.0, 120'000}; });
    streams.Attach();
  }
  void TearDown() override {
    idma.Close();
    streams.Detach();
    fpga.Detach();
    sim::Halt();
    delete CIFPanorama::m_pFFT;
    CIFPanorama::m_pFFT = nullptr;
  }
  static uint64_t NowMs() { return CTimeout::TicksToUs(CTimeout::GetTime()) / 1000; }
  // Serves the signals of the calling process for a while of virtual time.
  static void Pump(uint32_t ms) {
    const uint64_t end = NowMs() + ms;
    for (uint64_t now = NowMs(); now < end; now = NowMs()) {
      const uint32_t sel[] = {0};
      if (void* s = os::receive_w_tmo(uint32_t(end - now), sel)) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
    }
  }
  // Runs fn in a process (at the default rank 15, above the gauge) with the panorama registered
  // and its stream running (256 kS/s: a block is 16.2 ms).
  bool WithStream(const std::function<void()>& fn) {
    return sim::RunInProcess([&] {
      CSignalHandler::RegisterHandler(&pan, os::current_process());
      CLoadGauge::Start();
      pan.Start(2);
      Pump(300);
      fn();
      pan.StopInternal();
      Pump(10);
      CSignalHandler::DeRegisterHandler(&pan);
    });
  }
  // The panorama's process keeps the processor for 0.4 s (a long spectrum on a slow host) while
  // the gauge has been asked, and serves its blocks again.
  static void HoldTheProcessor() {
    os::compute_us(20'000);
    EXPECT_FALSE(CLoadGauge::Starved());   // asks the gauge
    os::compute_us(400'000);
    Pump(1000);
  }
  scene::Scene scene;
  devices::MainboardFpga fpga;
  devices::StreamDevices streams{fpga};
  CIdma idma;
  CountedPan pan{&idma, 2};
};

// A cheap panorama ranked above the web server, while a process at the web server's rank
// computes for 0.6 s (a page flood, a big page) in 1 ms slices, so that the panorama and the
// DMA's interrupt take the processor whenever they have work: the web server had all the time
// it wanted and the panorama is no heavy user, so no block is dropped. A gauge that took the
// web server's own work for starvation dropped about a third of the blocks.
TEST_F(PanoramaShedTest, WorkAtTheWebServersRankDropsNoBlockOfAPanoramaAbove) {
  ASSERT_TRUE(WithStream([&] {
    const uint32_t seen = CLoadGauge::StarvedSeen();
    const uint64_t before = pan.blocks;
    sim::Spawn([] {
      for (int i = 0; i < 600; ++i) {
        os::compute_us(1000);
        (void)os::timebase();
      }
    }, 25, "websrv");
    Pump(1500);
    EXPECT_TRUE(pan.IsRunning());
    EXPECT_GT(pan.blocks - before, 80u);
    EXPECT_EQ(CLoadGauge::StarvedSeen(), seen);
  }));
  EXPECT_EQ(pan.ReducedBlocks(), 0u) << "blocks dropped while the web server's rank worked";
}

struct ShedLine {
  uint64_t total, bytes, stretch;
};

// Whether the line is the pattern with a decimal number where the pattern has '#'; the numbers.
bool MatchNumbers(const std::string& line, const std::string& pattern, std::vector<uint64_t>& numbers) {
  numbers.clear();
  size_t i = 0;
  for (char c : pattern) {
    if (c != '#') {
      if (i >= line.size() || line[i] != c) return false;
      ++i;
      continue;
    }
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    uint64_t n = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') n = n * 10 + uint64_t(line[i++] - '0');
    numbers.push_back(n);
  }
  return i == line.size();
}

// The panorama's lines that tell a total: "... so far" (stretch 0) and the end of a stretch.
std::vector<ShedLine> ShedLines(const std::string& log, const std::string& why) {
  const std::string soFar = "kz720: IF panorama: # blocks (# bytes) of samples dropped so far, # since the last report: "
                            "the processor does not keep up with the stream";
  const std::string end =
      "kz720: IF panorama: " + why + ": # blocks (# bytes) of samples dropped in all, # of them in this stretch";
  std::vector<ShedLine> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(at, nl - at);
    at = nl + 1;
    std::vector<uint64_t> n;
    if (MatchNumbers(line, soFar, n))
      out.push_back({n[0], n[1], 0});
    else if (MatchNumbers(line, end, n))
      out.push_back({n[0], n[1], n[2]});
    else if (line.find("IF panorama:") != std::string::npos)
      ADD_FAILURE() << "a line of the panorama not looked for: " << line;
  }
  return out;
}

// The panorama's own process keeps the processor for 0.4 s, and the blocks that came meanwhile
// are dropped: the log tells the first at once, and the rest of the
// stretch only when it ends, once the stream has run for CShedCount::kLogMs without a drop, or
// when the stream stops; each time with the whole total, so that the log's last total is the
// true one.
TEST_F(PanoramaShedTest, TheEndOfAStretchOfDroppedBlocksIsToldWithTheWholeTotal) {
  const std::string keepsUp = "the processor keeps up with the stream again";
  ASSERT_TRUE(WithStream([&] {
    testing::internal::CaptureStderr();
    HoldTheProcessor();
    const uint64_t dropped = pan.ReducedBlocks();
    ASSERT_GT(dropped, 5u);
    std::vector<ShedLine> told = ShedLines(testing::internal::GetCapturedStderr(), keepsUp);
    ASSERT_EQ(told.size(), 1u) << "the first drop is told at once";
    EXPECT_EQ(told[0].stretch, 0u);
    EXPECT_LT(told[0].total, dropped) << "the first line tells the whole stretch already";

    // Not before the stream has run CShedCount::kLogMs without a drop.
    testing::internal::CaptureStderr();
    Pump(uint32_t(CShedCount::kLogMs) - 1500);
    EXPECT_TRUE(ShedLines(testing::internal::GetCapturedStderr(), keepsUp).empty()) << "told before its end";
    testing::internal::CaptureStderr();
    Pump(2000);
    told = ShedLines(testing::internal::GetCapturedStderr(), keepsUp);
    ASSERT_EQ(told.size(), 1u) << "the end of the stretch is not told";
    EXPECT_EQ(pan.ReducedBlocks(), dropped) << "blocks dropped after the stretch";
    EXPECT_EQ(told[0].total, dropped);
    EXPECT_EQ(told[0].bytes, pan.ReducedBytes());
    EXPECT_EQ(told[0].stretch, dropped);

    // A second stretch, ended by the stream's stop: its count, and the whole total again.
    HoldTheProcessor();
    const uint64_t second = pan.ReducedBlocks() - dropped;
    ASSERT_GT(second, 5u);
    testing::internal::CaptureStderr();
    pan.Stop();
    told = ShedLines(testing::internal::GetCapturedStderr(), "the stream stops");
    ASSERT_EQ(told.size(), 1u) << "the stop does not end the stretch";
    EXPECT_EQ(told[0].total, dropped + second);
    EXPECT_EQ(told[0].bytes, pan.ReducedBytes());
    EXPECT_EQ(told[0].stretch, second);
  }));
}

// The receiver stops in the middle of a stretch: its processes are killed and the stream's stop
// never comes, so the stop itself ends the stretch, once, with the whole total.
TEST_F(PanoramaShedTest, TheReceiversStopEndsAStretchUnderWayWithTheWholeTotal) {
  uint64_t dropped = 0;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sim::RunInProcess([&] {
    CSignalHandler::RegisterHandler(&pan, os::current_process());
    CLoadGauge::Start();
    pan.Start(2);
    Pump(300);
    HoldTheProcessor();
    dropped = pan.ReducedBlocks();
    // The stream goes on until the stop kills every process, this one among them.
    sim::Spawn([] { os::shutdown(); }, 1, "stop");
    ADD_FAILURE() << "the stop left the stream's process running";
  }));
  os::shutdown();
  CShedCount::EndAll("the receiver stops");
  CShedCount::EndAll("the receiver stops");
  ASSERT_GT(dropped, 5u);
  EXPECT_EQ(pan.ReducedBlocks(), dropped);
  // The first drop told at once, then the stop's end of the stretch and nothing else.
  const std::vector<ShedLine> told = ShedLines(testing::internal::GetCapturedStderr(), "the receiver stops");
  ASSERT_EQ(told.size(), 2u) << "the stop does not end the stretch once";
  EXPECT_EQ(told[0].stretch, 0u);
  EXPECT_EQ(told[1].total, dropped);
  EXPECT_EQ(told[1].bytes, pan.ReducedBytes());
  EXPECT_EQ(told[1].stretch, dropped);
}

}  // namespace
