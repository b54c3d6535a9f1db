#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "DrvLowLevel/idma.h"
#include "OSLayer/loadgauge.h"
#include "OSLayer/timeout.h"
#include "OSLayer/timesrv.h"
#include "Streams/ffttask.h"
#include "Streams/ifpanorama.h"
#include "board/hw.h"
#include "board/idma.h"
#include "board/board.h"
#include "devices/mainboard/fpga.h"
#include "devices/mainboard/streams.h"
#include "kernel/compute.h"
#include "scene/scene.h"
#include "support/sim.h"
#include "support/turns.h"

namespace {

constexpr uint64_t kCentre = 100'000'000;

struct Out {
  int16_t width, bps;
  uint32_t rate;
  int16_t att;
  uint16_t flags;
  uint64_t count;
  uint16_t bytes;
  std::vector<uint8_t> frame;   // a link frame: header and data
  std::vector<uint8_t> data;    // the first bytes of plain data
  uint64_t startNs = 0;         // the stream's start time
  uint64_t boardNs = 0;         // the board's clock when the block went out
  // Time of the block's first sample by the stream's time base, microseconds.
  double TimeUs() const { return double(startNs) / 1000.0 + double(count) * 1e6 / rate; }
};

// The IF panorama of this receiver with its output caught where it would go to the data container.
template <class Base>
class Caught : public Base {
 public:
  using Base::Base;
  void sendData(int16_t width, int16_t bps, uint32_t rate, int16_t att, uint16_t flags, uint64_t count, char* data,
                uint16_t bytes, char* header, uint32_t room) override {
    if (this->m_lStopAfterClient) {
      ++suppressed;
      return;
    }
    Out o{width, bps, rate, att, flags, count, bytes, {}, {}, this->m_ullStartTime, this->GetTime()};
    if (header && (this->m_lSelector == 3 || this->m_lSelector == 4) && room == this->m_ulHeaderRoom) {
      this->WriteLinkHeader(reinterpret_cast<uint8_t*>(header), width, rate, att, flags, count, bytes);
      o.frame.assign(header, header + room + bytes);
    } else if (data) {
      o.data.assign(data, data + std::min<uint16_t>(bytes, 64));
    }
    outs.push_back(std::move(o));
  }
  void OutputSpectrum() override { ++spectra; }
  std::vector<Out> outs;
  int suppressed = 0, spectra = 0;
};
using IFPan = Caught<CIFPanKZ720>;
using VideoPan = Caught<CVideoPanKZ720>;

// Receives client signals.
class Client : public CSignalHandler {
 public:
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kSigIFPanClientSignal) {
      auto* s = static_cast<CIFPanClientSignal*>(sig);
      totals.push_back(s->m_ulTotal);
      failed.push_back(s->m_lFailed);
    } else if (sig->GetSigNoRoot() == kSigIFPanClientBuffer) {
      buffers.push_back(static_cast<CIFPanClientBuffer*>(sig)->m_ulBytes);
    }
    return CSignalHandler::Dispatcher(sig);
  }
  std::vector<uint32_t> totals, buffers;
  std::vector<int32_t> failed;
};

uint32_t OutOfBufferEvents() {
  uint32_t n = 0;
  for (int c = 0; c < int(board::kIdmaChannels); ++c) n += board::idma_stats(c).outOfBuffers;
  return n;
}

// The panorama with a cost per block that goes out.
class SlowPan : public IFPan {
 public:
  using IFPan::IFPan;
  void sendData(int16_t width, int16_t bps, uint32_t rate, int16_t att, uint16_t flags, uint64_t count, char* data,
                uint16_t bytes, char* header, uint32_t room) override {
    os::compute_us(costUs);
    IFPan::sendData(width, bps, rate, att, flags, count, data, bytes, header, room);
  }
  uint64_t costUs = 0;
};

class PanoramaTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Boot(virtualTime);
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CIdma::m_bFirstOpen = 0;
    scene.SetNoiseFloor(-60);
    scene::Emitter e;
    e.freqHz = kCentre + 1000;
    e.leveldBuV = 110;
    scene.Add(e);
    fpga.Attach();
    streams.SetScene(&scene);
    streams.SetTuning([this] { return devices::SampleSource::Tuning{kCentre, true, 0.0, bw}; });
    streams.Attach();
  }
  void TearDown() override {
    pTimeServer = nullptr;
    CTimeSrv::m_bInit = 0;
    streams.Detach();
    fpga.Detach();
    sim::Sim::TearDown();
    delete CIFPanorama::m_pFFT;
    CIFPanorama::m_pFFT = nullptr;
  }
  // The time-out service as the bring-up starts it, in the calling process.
  static void StartTimeService() {
    CTimeSrv::m_nSysclk = uint32_t(board::cpm_clock() / 1000);
    TimeServer.Init();
    pTimeServer = &TimeServer;
  }
  // A direct copy from a source that sends no blocks at all, on a panorama stopped or running
  // before: the client is told it failed at the deadline, not before, and the panorama is as it
  // was.
  void StalledCopyFailsAtTheDeadline(uint32_t deadlineMs) {
    streams.ifSource.SetStalled(true);
    for (bool running : {false, true}) {
      Client client;
      std::vector<cplx> buf(100);
      IFPan pan(&idma, 2);
      pan.SetClientDeadline(deadlineMs);
      ASSERT_TRUE(WithPanorama(pan, [&] {
        StartTimeService();
        CSignalHandler::RegisterHandler(&client, os::current_process());
        if (running) pan.Start(1);
        const uint64_t asked = NowMs();
        EXPECT_EQ(pan.SetClient(&client, buf.data(), 100, 0, false, 2), 0);
        Pump(deadlineMs * 8 / 10);
        // A loaded host may hold this process past the deadline itself: only before it is the
        // copy sure to be still waiting.
        if (NowMs() - asked < deadlineMs) {
          EXPECT_TRUE(client.totals.empty()) << running;
          EXPECT_TRUE(pan.HasClient()) << running;
        }
        // In real time a loaded host may hold the processor past the end of a fixed pump; a
        // deadline that never fires waits for ever.
        Pump(virtualTime ? deadlineMs * 4 / 10 : 30'000, [&] { return !client.totals.empty(); });
        ASSERT_EQ(client.totals.size(), 1u) << running;
        EXPECT_EQ(client.failed[0], 1);
        EXPECT_FALSE(pan.HasClient());
        EXPECT_EQ(pan.IsRunning(), running);
        EXPECT_EQ(pan.Selector(), running ? 1 : 2);
        EXPECT_EQ(pan.ClientFailures(), 1u);
        CSignalHandler::DeRegisterHandler(&client);
      })) << running;
      EXPECT_TRUE(pan.outs.empty() || running);
      idma.Close();
    }
  }
  static uint64_t NowMs() { return CTimeout::TicksToUs(CTimeout::GetTime()) / 1000; }
  // Serves the signals of the calling process for a while of (virtual) time, or until done().
  static void Pump(uint32_t ms, const std::function<bool()>& done = [] { return false; }) {
    const uint64_t end = NowMs() + ms;
    for (;;) {
      const uint64_t now = NowMs();
      if (now >= end || done()) return;
      const uint32_t sel[] = {0};
      void* s = os::receive_w_tmo(uint32_t(end - now), sel);
      if (s) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
    }
  }
  // Runs fn in a process that has the panorama registered.
  template <class P>
  bool WithPanorama(P& pan, const std::function<void()>& fn) {
    return sim::RunInProcess([&] {
      CSignalHandler::RegisterHandler(&pan, os::current_process());
      fn();
      pan.StopInternal();
      Pump(10);
      CSignalHandler::DeRegisterHandler(&pan);
    });
  }
  scene::Scene scene;
  devices::MainboardFpga fpga;
  devices::StreamDevices streams{fpga};
  // Runs a stream while its process now and then computes for a long stretch without a kernel
  // call (a spectrum on a slow host). The board's CPU takes every interrupt in time, so in
  // virtual time the ring never runs dry; a busy host in real time may still make it.
  void RunThroughLongCalculations(IFPan& pan, uint32_t stallUs, int stalls) {
    ASSERT_TRUE(WithPanorama(pan, [&] {
      pan.Start(2);
      Pump(50);
      for (int i = 0; i < stalls; ++i) {
        os::compute_us(stallUs);
        Pump(50);
      }
      EXPECT_TRUE(pan.IsRunning());
      if (virtualTime) { EXPECT_EQ(OutOfBufferEvents(), 0u); }
    }));
  }
  // In the panorama's process: the stream runs with the reducer's thresholds, and a client copy
  // of `count` samples (into buf, or in blocks when buf is null) has taken its first block.
  void StartCopy(IFPan& pan, Client& client, int32_t xon, int32_t xoff, void* buf, uint32_t count) {
    CSignalHandler::RegisterHandler(&client, os::current_process());
    pan.Reducer().SetXOnOff(xon, xoff);
    pan.Start(2);
    Pump(40);
    ASSERT_EQ(pan.SetClient(&client, buf, count, 0, buf == nullptr, 2), 0);
    Pump(20);
  }
  // The copy has ended, and the client leaves.
  void EndCopy(IFPan& pan, Client& client, const char* what) {
    Pump(300);
    EXPECT_FALSE(pan.HasClient()) << what;
    CSignalHandler::DeRegisterHandler(&client);
  }
  // A panorama that kept up with the stream is held up (a long calculation), the ring's blocks
  // all come at once when it goes on, and its work per block now outlasts the block. Once the
  // gauge below has waited 0.1 s for the processor, the blocks still queued are dropped too,
  // counted and in their place in time: of the backlog only about 0.1 s of work goes out, and a
  // process below (the web server's rank) waits about the gauge's 0.1 s, not for the whole
  // backlog's work. *judged is false when a loaded host left nothing to judge: it held the
  // receiver past what the FIFO holds (the stream started again), or so long after the hold
  // that the gauge was found waiting before any of the backlog went out.
  void BacklogLeavesTheRanksBelowTheirTurn(SlowPan& pan, uint64_t costUs, uint64_t holdUs, uint32_t pumpMs,
                                           uint64_t mostMs, bool* judged = nullptr) {
    sim::TurnsBelow below;
    uint64_t from = 0, end = 0;
    size_t before = 0;
    const uint32_t overruns = board::idma_stats(2).overruns;
    ASSERT_TRUE(WithPanorama(pan, [&] {
      CLoadGauge::Start();
      pan.Reducer().SetXOnOff(64, 200);
      pan.costUs = 0;
      pan.Start(2);
      Pump(100);
      // The gauge has just run when the hold begins: the blocks that come after it are queued
      // before the gauge is found waiting.
      CLoadGauge::Starved();
      os::delay(5);
      before = pan.outs.size();
      pan.costUs = costUs;
      os::compute_us(holdUs);
      from = os::timebase();
      Pump(pumpMs);
      end = os::timebase();
      EXPECT_TRUE(pan.IsRunning());
    }));
    ASSERT_TRUE(below.Stop());
    // Of the backlog, what the 0.1 s before the gauge was found waiting let through went out;
    // then a gap: the rest was dropped. None went out when the gauge was found waiting first.
    ASSERT_GT(before, 0u);
    ASSERT_GT(pan.outs.size(), before + 10);
    size_t through = 0;
    while (before + through < pan.outs.size() &&
           pan.outs[before + through].count == pan.outs[before + through - 1].count + 4140)
      ++through;
    const bool fair = board::idma_stats(2).overruns == overruns && through > 0;
    if (judged != nullptr) {
      *judged = fair;
      if (!fair) return;
    }
    EXPECT_GT(through, 0u);
    EXPECT_LE(through, CLoadGauge::kStarvedMs * 1000 / costUs + 2) << "blocks of the backlog went out before a drop";
    const uint64_t longest = below.LongestWait(from, end);
    EXPECT_LT(longest, os::ms_to_ticks(mostMs)) << "the process below waited " << longest * 1000 / os::timebase_freq()
                                                 << " ms for the processor";
    EXPECT_GT(pan.ReducedBlocks(), 0u);
    EXPECT_EQ(pan.ReducedBytes(), pan.ReducedBlocks() * 4140 * 8);
    // Every block the stream gave went out or was counted as dropped, each in its place in time.
    uint64_t missing = 0;
    for (size_t i = 1; i < pan.outs.size(); ++i) {
      if (pan.outs[i].bytes == 0 || pan.outs[i - 1].bytes == 0) continue;
      const uint64_t step = pan.outs[i].count - pan.outs[i - 1].count;
      ASSERT_EQ(step % 4140, 0u) << i;
      missing += step / 4140 - 1;
    }
    EXPECT_LE(missing, pan.ReducedBlocks());
    EXPECT_GT(missing, 0u);
  }
  uint32_t bw = 120000;
  CIdma idma;
  bool virtualTime = true;
};

class PanoramaRealTimeTest : public PanoramaTest {
 protected:
  PanoramaRealTimeTest() { virtualTime = false; }
};

// Counts follow on from output to output of one stream (after the last empty end-of-stream block).
void ExpectFollowOn(const std::vector<Out>& outs, size_t minimum) {
  size_t from = 0, end = outs.size();
  while (end > 0 && outs[end - 1].bytes == 0) --end;   // the end-of-stream block
  for (size_t i = 0; i < end; ++i)
    if (outs[i].bytes == 0) from = i + 1;
  ASSERT_GE(end - from, minimum);
  for (size_t i = from + 1; i < end; ++i) {
    EXPECT_EQ(outs[i].count, outs[i - 1].count + outs[i - 1].bytes / uint32_t(outs[i - 1].bps)) << i;
  }
}

TEST_F(PanoramaTest, SelectorsGiveTheirFormatsAndCountsFollowOn) {
  struct Case { int16_t sel; uint32_t bw; int16_t width, bps; int32_t format; uint32_t rate; };
  const Case cases[] = {
      {1, 120000, 1, 4, 3, 256000},          // 16 bit with status
      {2, 120000, 2, 8, 2, 256000},          // 32 bit with status
      {2, 1'000'000, 2, 8, 2, 1'280'000},    // at the output limit
      {2, 6'000'000, 1, 4, 1, 7'680'000},    // above 6.4 MHz: packed 16 bit, above the limit: nothing out
  };
  for (const Case& c : cases) {
    bw = c.bw;
    IFPan pan(&idma, 2);
    ASSERT_TRUE(WithPanorama(pan, [&] {
      pan.Start(c.sel);
      Pump(c.rate > 2'000'000 ? 30 : 300);
      EXPECT_EQ(pan.FormatInUse(), c.format);
      EXPECT_EQ(pan.SampleRate(), c.rate);
    })) << c.sel;
    if (c.rate > pan.GetSamplingrateLimit()) {
      EXPECT_TRUE(pan.outs.empty() || (pan.outs.size() == 1 && pan.outs[0].bytes == 0)) << pan.outs.size();
      idma.Close();
      continue;
    }
    ExpectFollowOn(pan.outs, 5);
    const Out& o = pan.outs[pan.outs.size() / 2];
    EXPECT_EQ(o.width, c.width);
    EXPECT_EQ(o.bps, c.bps);
    EXPECT_EQ(o.rate, c.rate);
    EXPECT_EQ(o.flags, 1);   // valid
    EXPECT_EQ(o.att, 50);
    EXPECT_EQ(o.bytes, 4140 * c.bps);
    idma.Close();
  }
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(PanoramaTest, StatusChangesCutBlocksOrMarkWholeFrames) {
  streams.ifSource.SetStatusChangeEvery(1000);
  IFPan pan(&idma, 2);
  ASSERT_TRUE(WithPanorama(pan, [&] {
    pan.Start(2);
    Pump(200);
  }));
  ExpectFollowOn(pan.outs, 10);
  bool sawSecond = false;
  for (size_t i = 1; i + 1 < pan.outs.size(); ++i) {
    const Out& o = pan.outs[i];
    EXPECT_LE(o.bytes, 1000 * 8);
    EXPECT_EQ(o.flags & 1, 1);
    sawSecond = sawSecond || (o.flags & 2);
    // The status bytes are cleared in the data.
    for (size_t k = 3; k < o.data.size(); k += 4) EXPECT_EQ(o.data[k], 0) << i;
  }
  EXPECT_TRUE(sawSecond);
  idma.Close();

  IFPan frames(&idma, 2);
  ASSERT_TRUE(WithPanorama(frames, [&] {
    frames.Start(4);
    Pump(200);
  }));
  ASSERT_GE(frames.outs.size(), 5u);
  for (size_t i = 1; i + 1 < frames.outs.size(); ++i) {
    const Out& o = frames.outs[i];
    ASSERT_EQ(o.frame.size(), 104u + 4140 * 8) << i;
    EXPECT_EQ(hw::be32(&o.frame[100]) & 1, 1u) << i;   // flags bit 0 cleared: mixed status
  }
  idma.Close();
}

TEST_F(PanoramaTest, LinkFramesCarryTheirHeaderAndSwappedHalves) {
  IFPan pan(&idma, 2);
  ASSERT_TRUE(WithPanorama(pan, [&] {
    pan.Start(3);
    Pump(200);
  }));
  ASSERT_GE(pan.outs.size(), 5u);
  uint64_t count = 0, lastTime = 0;
  for (size_t i = 0; i + 1 < pan.outs.size(); ++i) {
    const std::vector<uint8_t>& f = pan.outs[i].frame;
    ASSERT_EQ(f.size(), 104u + 4140 * 4) << i;
    auto w = [&](int k) { return hw::be32(&f[size_t(k) * 4]); };
    EXPECT_EQ(w(0), 0xFB746572u);
    EXPECT_EQ(w(1), f.size() / 4);
    EXPECT_EQ(w(2), uint32_t(i));
    EXPECT_EQ(w(3), 2u);   // 16-bit samples
    EXPECT_EQ(w(4), 19u);
    EXPECT_EQ(w(6), 1u);
    EXPECT_EQ(w(7), 4140u);
    EXPECT_EQ(w(10), i == 0 ? 0x80000000u : 0u);
    EXPECT_EQ(w(16), 256000u);
    EXPECT_EQ(w(17), 1u);
    EXPECT_EQ(w(18), 1u);
    EXPECT_EQ(w(19), 500u);
    EXPECT_EQ(w(24), 0x80000000u);   // no antenna factor
    EXPECT_EQ(w(25), 0xFFFF0000u);   // valid
    uint64_t c = uint64_t(w(23)) << 32 | w(22), t = uint64_t(w(9)) << 32 | w(8);
    EXPECT_EQ(c, count);
    if (i > 0) { EXPECT_NEAR(double(t - lastTime), 4140 * 1e6 / 256000, 1.0); }
    count = c + 4140;
    lastTime = t;
    // The emitter 1 kHz above the centre turns the phase forward: Q in the upper half, I in the
    // lower half of every word.
    double turn = 0;
    for (int k = 26; k < 60; ++k) {
      auto iq = [&](int n) { return std::atan2(int16_t(w(n) >> 16), int16_t(w(n) & 0xFFFF)); };
      turn += std::remainder(iq(k + 1) - iq(k), 2 * M_PI);
    }
    EXPECT_NEAR(turn / 34, 2 * M_PI * 1000 / 256000, 0.003) << i;
  }
  idma.Close();
}

// The frame header byte for byte as the link driver's peers read it: a 16-bit block of two words
// (their halves swapped), 8280 samples after a start at 5 000 000 123 ns, at 256 000 S/s; no data
// container (frequency and bandwidth 0), no antenna factor.
class Framer : public CIFPanKZ720 {
 public:
  using CIFPanKZ720::CIFPanKZ720;
  std::vector<uint8_t> Frame(int16_t width, int16_t att, uint16_t flags) {
    m_ullStartTime = 5'000'000'123ull;
    m_ullSampleCount = 8280;
    std::vector<uint8_t> f(104 + 8, 0);
    const uint8_t data[8] = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44};
    std::copy(data, data + 8, f.begin() + 104);
    WriteLinkHeader(f.data(), width, 256000, att, flags, m_ullSampleCount, 8);
    return f;
  }
};

std::vector<uint8_t> Hex(const char* s) {
  std::vector<uint8_t> v;
  for (; s[0] && s[1]; s += 2) {
    while (*s == ' ') ++s;
    v.push_back(uint8_t(std::stoi(std::string(s, 2), nullptr, 16)));
  }
  return v;
}

TEST_F(PanoramaTest, LinkFrameHeaderIsTheGoldenOne) {
  Framer pan(&idma, 2);
  const std::vector<uint8_t> golden = Hex(
      "FB746572 0000001C 00000000 00000002 00000013 00000000 00000001 00000002"   //  0: sync .. words
      "004CC998 00000000 80000000 00000000 00000000 00000000 00000000 00000000"   // 32: time .. bandwidth
      "0003E800 00000001 00000001 000001F4 2A05F27B 00000001 00002058 00000000"   // 64: rate .. count
      "80000000 FFFF0000 22221111 44443333");                                       // 96: antenna, block
  EXPECT_EQ(pan.Frame(1, 50, 1), golden);
  // The next frame: its own sequence number, not marked changed; then a changed attenuation marks
  // the frame, a lost valid bit shows in the block header, and 32-bit samples keep their words.
  std::vector<uint8_t> next = golden;
  next[11] = 1;
  next[40] = 0;
  EXPECT_EQ(pan.Frame(1, 50, 1), next);
  std::vector<uint8_t> f = pan.Frame(2, 51, 0);
  EXPECT_EQ(hw::be32(&f[8]), 2u);
  EXPECT_EQ(hw::be32(&f[12]), 1u);
  EXPECT_EQ(hw::be32(&f[40]), 0x80000000u);
  EXPECT_EQ(hw::be32(&f[76]), 510u);
  EXPECT_EQ(hw::be32(&f[100]), 0xFFFF0001u);
  EXPECT_EQ(hw::be32(&f[104]), 0x11112222u);
  EXPECT_EQ(hw::be32(&f[108]), 0x33334444u);
}

TEST_F(PanoramaTest, ClientCopiesAndTheirEnd) {
  Client client;
  std::vector<cplx> buf(20000);
  IFPan pan(&idma, 2);
  ASSERT_TRUE(WithPanorama(pan, [&] {
    CSignalHandler::RegisterHandler(&client, os::current_process());
    // Count 0 on a stopped panorama: started for the client, finished with the first block,
    // stopped again without an end-of-stream block and without output.
    EXPECT_EQ(pan.SetClient(&client, buf.data(), 0, 0, false, 2), 0);
    EXPECT_TRUE(pan.IsRunning());
    EXPECT_EQ(pan.SetClient(&client, buf.data(), 10, 0, false, 2), 1);   // one at a time
    Pump(40);
    EXPECT_EQ(client.totals, std::vector<uint32_t>{0});
    EXPECT_FALSE(pan.IsRunning());
    EXPECT_FALSE(pan.StopAfterClient());
    EXPECT_TRUE(pan.outs.empty());
    // A direct copy across two blocks: normalised samples of the emitter.
    EXPECT_EQ(pan.SetClient(&client, buf.data(), 5000, 0, false, 2), 0);
    Pump(60);
    ASSERT_EQ(client.totals.size(), 2u);
    EXPECT_EQ(client.totals[1], 5000u);
    const double amp = std::pow(10.0, (110 - devices::SampleSource::kFullScaledBuV) / 20.0);
    for (int k : {0, 4139, 4140, 4999}) EXPECT_NEAR(std::hypot(buf[size_t(k)].re, buf[size_t(k)].im), amp, 0.01) << k;
    // Signal mode on a running panorama: raw blocks, and the panorama goes on.
    pan.Start(2);
    EXPECT_EQ(pan.SetClient(&client, nullptr, 5000, 0, true, 2), 0);
    Pump(60);
    EXPECT_EQ(client.buffers.size(), 2u);
    EXPECT_EQ(client.buffers[0], 33120u);
    EXPECT_TRUE(pan.IsRunning());
    // A stop during a copy waits for it; meanwhile nothing is output.
    const size_t before = pan.outs.size();
    EXPECT_EQ(pan.SetClient(&client, buf.data(), 4000 * 5, 0, false, 2), 0);
    pan.Stop();
    EXPECT_TRUE(pan.IsRunning());
    Pump(100);
    EXPECT_EQ(client.totals.back(), 20000u);
    EXPECT_FALSE(pan.IsRunning());
    EXPECT_EQ(pan.outs.size(), before);
    EXPECT_GE(pan.suppressed, 4);
    CSignalHandler::DeRegisterHandler(&client);
  }));
  idma.Close();
}

TEST_F(PanoramaTest, DirectCopyWithoutValidSamplesFailsAfterTheDeadline) {
  Client client;
  std::vector<cplx> buf(100);
  streams.ifSource.SetValid(false);
  IFPan pan(&idma, 2);
  ASSERT_TRUE(WithPanorama(pan, [&] {
    CSignalHandler::RegisterHandler(&client, os::current_process());
    EXPECT_EQ(pan.SetClient(&client, buf.data(), 100, 0, false, 2), 0);
    Pump(CIFPanorama::kClientDeadlineMs - 100);
    EXPECT_TRUE(client.totals.empty());   // restarting from the beginning meanwhile
    Pump(200);
    // Told it failed; the panorama is stopped again, as before the copy.
    ASSERT_EQ(client.totals.size(), 1u);
    EXPECT_EQ(client.failed[0], 1);
    EXPECT_FALSE(pan.IsRunning());
    EXPECT_FALSE(pan.HasClient());
    EXPECT_EQ(pan.ClientFailures(), 1u);
    EXPECT_TRUE(pan.outs.empty());
    CSignalHandler::DeRegisterHandler(&client);
  }));
  idma.Close();
}

TEST_F(PanoramaTest, DirectCopyFromAStalledSourceFailsAtTheDeadline) {
  StalledCopyFailsAtTheDeadline(CIFPanorama::kClientDeadlineMs);
}

TEST_F(PanoramaRealTimeTest, DirectCopyFromAStalledSourceFailsAtTheDeadline) { StalledCopyFailsAtTheDeadline(400); }

// A copy that ends in time leaves no time-out behind that could fail a later one.
TEST_F(PanoramaTest, FinishedCopyLeavesNoDeadlineBehind) {
  Client client;
  std::vector<cplx> buf(5000);
  IFPan pan(&idma, 2);
  ASSERT_TRUE(WithPanorama(pan, [&] {
    StartTimeService();
    CSignalHandler::RegisterHandler(&client, os::current_process());
    EXPECT_EQ(pan.SetClient(&client, buf.data(), 5000, 0, false, 2), 0);
    Pump(100);
    ASSERT_EQ(client.totals, std::vector<uint32_t>{5000});
    EXPECT_EQ(pan.SetClient(&client, buf.data(), 5000, 0, true, 2), 0);   // raw blocks: no deadline
    streams.ifSource.SetStalled(true);
    Pump(CIFPanorama::kClientDeadlineMs + 500);
    EXPECT_EQ(client.totals.size(), 1u);
    EXPECT_TRUE(pan.HasClient());
    EXPECT_EQ(pan.ClientFailures(), 0u);
    CSignalHandler::DeRegisterHandler(&client);
  }));
  idma.Close();
}

TEST_F(PanoramaTest, ClientOfAnotherProcessGivesUpAfterTheDeadline) {
  Client client, second;
  std::vector<cplx> buf(10);
  IFPan pan(&idma, 2);
  int32_t secondResult = -1;
  uint64_t waitedMs = 0;
  ASSERT_TRUE(WithPanorama(pan, [&] {
    CSignalHandler::RegisterHandler(&client, os::current_process());
    // Five seconds of raw blocks for the first client.
    EXPECT_EQ(pan.SetClient(&client, nullptr, 256000 * 5, 0, true, 2), 0);
    os::Pid other = sim::Spawn([&] {
      const uint64_t t0 = CTimeout::TicksToUs(CTimeout::GetTime()) / 1000;
      secondResult = pan.SetClient(&second, buf.data(), 10, 0, false, 2);
      waitedMs = CTimeout::TicksToUs(CTimeout::GetTime()) / 1000 - t0;
    }, 16, "second");
    Pump(CIFPanorama::kClientDeadlineMs + 500);
    EXPECT_FALSE(os::process_alive(other));
    EXPECT_TRUE(pan.HasClient());   // the first copy goes on
    EXPECT_TRUE(second.totals.empty());
    CSignalHandler::DeRegisterHandler(&client);
  }));
  EXPECT_EQ(secondResult, 2);
  EXPECT_GE(waitedMs, CIFPanorama::kClientDeadlineMs);
  EXPECT_LE(waitedMs, CIFPanorama::kClientDeadlineMs + 200);
  idma.Close();
}

TEST_F(PanoramaTest, SecondClientIsServedWhenTheFirstHasFinished) {
  Client client, second;
  std::vector<cplx> buf(20000), buf2(100);
  IFPan pan(&idma, 2);
  int32_t secondResult = -1;
  ASSERT_TRUE(WithPanorama(pan, [&] {
    CSignalHandler::RegisterHandler(&client, os::current_process());
    CSignalHandler::RegisterHandler(&second, os::current_process());
    EXPECT_EQ(pan.SetClient(&client, buf.data(), 20000, 0, false, 2), 0);
    sim::Spawn([&] { secondResult = pan.SetClient(&second, buf2.data(), 100, 0, false, 2); }, 16, "second");
    Pump(300);
    EXPECT_EQ(client.totals, std::vector<uint32_t>{20000});
    EXPECT_EQ(second.totals, std::vector<uint32_t>{100});
    CSignalHandler::DeRegisterHandler(&second);
    CSignalHandler::DeRegisterHandler(&client);
  }));
  EXPECT_EQ(secondResult, 0);
  idma.Close();
}

TEST_F(PanoramaTest, SpectrumDisplayValuesAndAverages) {
  IFPan pan(&idma, 2);
  std::vector<cplx> bins(4096, cplx{0.0, 0.0});
  // Bin 0 (the centre after the swap) at +0.5 dBFS: 4096 x 10^(0.5/20) in amplitude.
  bins[0] = {4096.0 * std::pow(10.0, 0.5 / 20.0), 0.0};
  bins[2048] = {4096.0 * std::pow(10.0, -30.0 / 20.0), 0.0};
  std::vector<int16_t> avg(4096);
  pan.CalcAvgSpectrum(avg.data());
  EXPECT_EQ(avg[0], 2000);
  EXPECT_EQ(avg[4095], 2000);
  pan.CalcSpectrum(bins.data());
  const int16_t* d = pan.Display();
  EXPECT_EQ(d[2048], 1199);                    // 1265, shown as 1199
  EXPECT_EQ(d[0], int16_t((-30 + 6) * 10 + 1200));
  EXPECT_EQ(d[1], -740);                       // no power: -200 dB
  EXPECT_EQ(pan.spectra, 1);
  pan.CalcSpectrum(bins.data());
  pan.CalcAvgSpectrum(avg.data());
  EXPECT_EQ(avg[4095 - 2048], 5 - 300);        // reversed, 0.1 dB less 30 dB, no offset
  EXPECT_EQ(avg[4095], -300 - 300);
  EXPECT_EQ(avg[4094], -2000 - 300);
  pan.CalcAvgSpectrum(avg.data());             // cleared
  EXPECT_EQ(avg[7], 2000);

  CVideoPanKZ720 video(&idma, 1);
  video.StopFFT();
  video.CalcSpectrum(bins.data());
  EXPECT_EQ(video.Display()[1], -800);
}

TEST_F(PanoramaTest, SpectraComeFromTheFftTaskAndShowTheEmitter) {
  IFPan pan(&idma, 2);
  ASSERT_TRUE(WithPanorama(pan, [&] {
    pan.StartFFT();
    pan.Start(2);
    Pump(200);
  }));
  EXPECT_GE(pan.spectra, 8);   // one per block while the task keeps up
  // 1 kHz above the centre: 16 bins of 62.5 Hz.
  const int16_t* d = pan.Display();
  int best = 0;
  for (int k = 0; k < 4096; ++k)
    if (d[k] > d[best]) best = k;
  EXPECT_EQ(best, 2048 + 16);
  // The window keeps a carrier's level: 110 dBuV at a full scale of 130 is -20 dBFS.
  EXPECT_NEAR(d[best] / 10.0 - 120 - 6, 110 - devices::SampleSource::kFullScaledBuV, 1.0);
  idma.Close();
}


// The video variants 4..7 show the tuned emitter's modulation as they take it: I and Q as one
// complex signal (AM and FM tones alike), I squared (the AM tone and its double), Q squared (only
// the FM tone's double), the complex sample squared (both tones and their doubles). A 2 kHz tone
// lies 32 bins of 62.5 Hz off the centre.
TEST_F(PanoramaTest, VideoVariantsShowTheTunedEmittersModulation) {
  struct Case { int32_t variant; scene::Mod mod; bool tone, twice; };
  const Case cases[] = {
      {4, scene::Mod::AM, true, false},  {4, scene::Mod::FM, true, false},
      {5, scene::Mod::AM, true, true},   {5, scene::Mod::FM, false, false},
      {6, scene::Mod::AM, false, false}, {6, scene::Mod::FM, false, true},
      {7, scene::Mod::AM, true, true},   {7, scene::Mod::FM, true, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.variant) + (c.mod == scene::Mod::AM ? " AM" : " FM");
    scene.Clear();
    scene::Emitter e;
    e.freqHz = kCentre;
    e.leveldBuV = 80;
    e.mod = c.mod;
    e.depthPct = 80;
    e.devHz = 5000;
    e.rateHz = 2000;
    scene.Add(e);
    Caught<CVideoPanKZ720> pan(&idma, 1);
    ASSERT_TRUE(WithPanorama(pan, [&] {
      pan.SetChannel(c.variant);
      pan.StartFFT();
      pan.Start(2);
      Pump(200);
    })) << what;
    ASSERT_GE(pan.spectra, 4) << what;
    const int16_t* d = pan.Display();
    // A line stands 20 dB above the bins beside it (the window's main lobe is 3 bins wide; the
    // skirt of the centre falls smoothly).
    auto shows = [&](int bin) {
      const int top = std::max({d[bin - 1], d[bin], d[bin + 1]});
      int beside = -32768;
      for (int k = 6; k <= 10; ++k) beside = std::max({beside, int(d[bin - k]), int(d[bin + k])});
      return top - beside > 200;
    };
    for (int side : {-1, 1}) {
      EXPECT_EQ(shows(2048 + side * 32), c.tone) << what << " side " << side;
      EXPECT_EQ(shows(2048 + side * 64), c.twice) << what << " side " << side;
    }
    idma.Close();
  }
}

TEST_F(PanoramaTest, LongCalculationsNeitherRestartTheStreamNorOutputAboveTheLimit) {
  struct Case { uint32_t bw, stallUs; };
  // Stalls within what the ring and the FIFO hold: five blocks, and half a second of the stream
  // (at most 1 MiB).
  const Case cases[] = {
      {120000, 95'000},      // 256 kS/s: a block is 16.2 ms
      {120000, 400'000},
      {2'000'000, 9'000},    // 2.56 MS/s, above the output limit: a block is 1.6 ms, 1 MiB 51 ms
      {2'000'000, 45'000},
  };
  for (const Case& c : cases) {
    bw = c.bw;
    IFPan pan(&idma, 2);
    RunThroughLongCalculations(pan, c.stallUs, 3);
    if (devices::StreamDevices::RateFor(c.bw) > pan.GetSamplingrateLimit()) {
      // Nothing at all, not even the end of the stream.
      EXPECT_TRUE(pan.outs.empty()) << pan.outs.size();
    } else {
      // One run: the only empty block is the end at the stop.
      ASSERT_FALSE(pan.outs.empty());
      for (size_t i = 0; i + 1 < pan.outs.size(); ++i) EXPECT_NE(pan.outs[i].bytes, 0) << "restarted before " << i;
      EXPECT_EQ(pan.outs.back().bytes, 0);
      ExpectFollowOn(pan.outs, 5);
    }
    idma.Close();
  }
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(PanoramaRealTimeTest, AboveTheOutputLimitNothingComesOutAlsoWhenTheStreamRestarts) {
  bw = 2'000'000;
  IFPan pan(&idma, 2);
  RunThroughLongCalculations(pan, 30'000, 3);
  EXPECT_TRUE(pan.outs.empty()) << pan.outs.size() << " outputs, first of rate " << pan.outs[0].rate;
  idma.Close();
  EXPECT_EQ(os::live_buffers(), 0u);
}

// A stream keeps the board's pace through stalls of the processor that the ring and the FIFO
// hold: every block is delivered, in order, none is lost, and the stream's time base stays with
// the board's clock (a channel that caught up only a block at a time fell behind by every stall).
TEST_F(PanoramaTest, StreamsKeepTheBoardsPaceThroughStallsTheRingHolds) {
  auto run = [&](auto& pan, devices::SampleSource& src, int channel, const char* what) {
    const double blockUs = 4140.0 * 1e6 / devices::StreamDevices::RateFor(bw);
    const uint32_t caughtBefore = board::idma_stats(channel).caughtUp;
    ASSERT_TRUE(WithPanorama(pan, [&] {
      pan.Start(2);
      Pump(50);
      for (int i = 0; i < 40; ++i) {
        os::compute_us(uint64_t(blockUs * 4.5));
        Pump(uint32_t(blockUs * 3 / 1000) + 1);
      }
      Pump(100);
      EXPECT_TRUE(pan.IsRunning()) << what;
      // The source's next sample is the board's: no lag built up.
      const double nowUs = double(CTimeout::TicksToUs(CTimeout::GetTime()));
      EXPECT_NEAR(double(src.Index()), nowUs * src.Rate() / 1e6, 4140 * 1.5) << what;
    })) << what;
    EXPECT_EQ(board::idma_stats(channel).outOfBuffers, 0u) << what;
    ExpectFollowOn(pan.outs, 100);
    // Each block's time stamp is the board's time of its first sample: one block before it went
    // out, once the stream runs on time again.
    ASSERT_GE(pan.outs.size(), 2u) << what;
    const Out& last = pan.outs[pan.outs.size() - 2];
    const double late = double(last.boardNs) / 1000.0 - last.TimeUs();
    EXPECT_GE(late, blockUs * 0.99) << what;
    EXPECT_LE(late, blockUs * 2.0) << what;
    // The stalls were made up at once, not a block at a time.
    EXPECT_GE(board::idma_stats(channel).caughtUp - caughtBefore, 100u) << what;
  };
  {
    bw = 1'000'000;   // 1.28 MS/s, 8 bytes a sample: a block is 3.2 ms
    IFPan pan(&idma, 2);
    run(pan, streams.ifSource, 2, "IF");
    idma.Close();
  }
  {
    bw = 500'000;   // 640 kS/s, the video stream's limit: a block is 6.5 ms
    VideoPan pan(&idma, 1);
    run(pan, streams.videoSource, 1, "video");
    idma.Close();
  }
  EXPECT_EQ(os::live_buffers(), 0u);
}

TEST_F(PanoramaTest, BlocksQueuedBeforeTheProcessorWasFoundStarvedAreDroppedToo) {
  SlowPan pan(&idma, 2);   // 256 kS/s: a block is 16.2 ms, the FIFO holds half a second
  BacklogLeavesTheRanksBelowTheirTurn(pan, 20'000, 400'000, 1500, 300);
  EXPECT_EQ(board::idma_stats(2).overruns, 0u);
  idma.Close();
  EXPECT_EQ(os::live_buffers(), 0u);
}

// The same in real time. What of the backlog goes out is counted, not timed, so a loaded host
// does not blur it; the wait below has a wide bound, as a loaded host holds the receiver up
// besides. A try with nothing to judge is made again, and after three the case says so.
TEST_F(PanoramaRealTimeTest, BlocksQueuedBeforeTheProcessorWasFoundStarvedAreDroppedToo) {
  for (int i = 0; i < 3; ++i) {
    SlowPan pan(&idma, 2);
    bool judged = false;
    BacklogLeavesTheRanksBelowTheirTurn(pan, 20'000, 300'000, 3000, 1500, &judged);
    idma.Close();
    if (judged || HasFailure()) {
      EXPECT_EQ(os::live_buffers(), 0u);
      return;
    }
  }
  GTEST_SKIP() << "not judged: the host held the receiver up around the hold in all three tries";
}

// In real time, however the host holds the receiver up: every overrun is told (out of buffers)
// and starts the stream again, each run counts on without a gap, and no block is stamped later
// than its first sample was taken.
TEST_F(PanoramaRealTimeTest, TheStreamStaysWithTheBoardsClockOrSaysItLostBlocks) {
  bw = 1'000'000;   // 1.28 MS/s, 8 bytes a sample: a block is 3.2 ms
  const double blockUs = 4140.0 * 1e6 / 1'280'000.0;
  IFPan pan(&idma, 2);
  ASSERT_TRUE(WithPanorama(pan, [&] {
    pan.Start(2);
    Pump(1000);
    // A host that holds the receiver up long and often leaves fewer blocks: pump on for them.
    Pump(30'000, [&] { return pan.outs.size() > 100; });
    EXPECT_TRUE(pan.IsRunning());
  }));
  const board::IdmaStats st = board::idma_stats(2);
  EXPECT_EQ(st.outOfBuffers, st.overruns);
  ASSERT_GT(pan.outs.size(), 100u);
  uint32_t ends = 1;   // the stop's
  for (size_t i = 0; i + 1 < pan.outs.size(); ++i) {
    const Out& o = pan.outs[i];
    if (o.bytes == 0) {
      ++ends;
      EXPECT_EQ(pan.outs[i + 1].count, 0u) << i;
      continue;
    }
    if (i > 0 && pan.outs[i - 1].bytes != 0) { EXPECT_EQ(o.count, pan.outs[i - 1].count + 4140) << i; }
    ASSERT_GE(double(o.boardNs) / 1000.0 - o.TimeUs(), blockUs * 0.99) << i;
  }
  // An overrun at the very end may still have been waiting when the stream stopped.
  EXPECT_GE(ends, st.overruns);
  EXPECT_LE(ends, st.overruns + 1);
  idma.Close();
}

// A stall longer than the ring and the FIFO hold overflows the FIFO, down to a host that comes
// back minutes late: the blocks are lost, the channel reports it (out of buffers), and the
// panorama starts the stream again: the client sees the end of the stream, and the new one's time
// base is the board's again. What the board counts as lost is the gap the time stamps show.
TEST_F(PanoramaTest, AnOverrunLosesWholeBlocksAndTheNewStreamIsOnTime) {
  const double blockUs = 4140.0 * 1e6 / 256000.0;   // 256 kS/s: 16.2 ms, the FIFO holds half a second
  for (uint64_t heldUs : {900'000ull, 10'000'000ull, 300'000'000ull}) {
    SCOPED_TRACE("held " + std::to_string(heldUs) + " us");
    IFPan pan(&idma, 2);
    const board::IdmaStats before = board::idma_stats(2);
    const uint32_t halts = OutOfBufferEvents();
    ASSERT_TRUE(WithPanorama(pan, [&] {
      pan.Start(2);
      Pump(100);
      os::compute_us(heldUs);
      Pump(200);
      EXPECT_TRUE(pan.IsRunning());
    }));
    const board::IdmaStats after = board::idma_stats(2);
    EXPECT_EQ(after.overruns - before.overruns, 1u);
    EXPECT_EQ(OutOfBufferEvents() - halts, 1u);
    size_t end = 0;
    for (size_t i = 0; i + 1 < pan.outs.size(); ++i)
      if (pan.outs[i].bytes == 0) end = i;
    ASSERT_GT(end, 0u);
    // Before: one run, counting on. Then the end of that stream; then a new one from count 0.
    for (size_t i = 1; i < end; ++i) EXPECT_EQ(pan.outs[i].count, pan.outs[i - 1].count + 4140) << i;
    ASSERT_GT(pan.outs.size(), end + 3);
    EXPECT_EQ(pan.outs[end + 1].count, 0u);
    EXPECT_GT(pan.outs[end + 1].startNs, pan.outs[end - 1].startNs + heldUs * 1000);
    // The lost time shows in the time stamps: the gap is the stall, less what the ring held (what
    // waited in the FIFO was lost with it); the board counts as lost what the gap held.
    const double gapUs = pan.outs[end + 1].TimeUs() - pan.outs[end - 1].TimeUs();
    EXPECT_GT(gapUs, double(heldUs) - 6 * blockUs);
    const double lostUs = double(after.lost - before.lost) / 8.0 / 256000.0 * 1e6;
    EXPECT_NEAR(lostUs, gapUs - blockUs, 1.5 * blockUs);
    for (size_t i = end + 1; i + 1 < pan.outs.size(); ++i) {
      const double late = double(pan.outs[i].boardNs) / 1000.0 - pan.outs[i].TimeUs();
      EXPECT_GE(late, blockUs * 0.99) << i;
      EXPECT_LE(late, blockUs * 1.5) << i;
    }
    idma.Close();
    EXPECT_EQ(os::live_buffers(), 0u);
  }
}

// A direct copy holds consecutive samples only: blocks the reducer dropped, or a stream started
// again after an overrun, start the copy again from its beginning; a copy that keeps losing
// samples is reported failed.
TEST_F(PanoramaTest, DirectCopyIsWholeOrReportedFailed) {
  struct Case {
    const char* what;
    int32_t xon, xoff;
    uint32_t stallUs;
    int stalls;
    bool failed;
    uint32_t gaps;
  };
  const Case cases[] = {
      {"blocks dropped", 1, 2, 70'000, 1, false, 1},
      {"stream started again", 64, 200, 900'000, 1, false, 1},
      {"samples lost ever again", 1, 2, 70'000, 30, true, CIFPanorama::kClientGapRestarts + 1},
  };
  // 256 kS/s: the emitter 1 kHz off the centre turns by this much from sample to sample.
  const double step = 2 * M_PI * 1000.0 / 256000.0;
  for (const Case& c : cases) {
    Client client;
    const uint32_t count = 4140 * 8;   // longer than the ring holds
    std::vector<cplx> buf(count);
    IFPan pan(&idma, 2);
    ASSERT_TRUE(WithPanorama(pan, [&] {
      StartCopy(pan, client, c.xon, c.xoff, buf.data(), count);
      for (int i = 0; i < c.stalls && pan.HasClient(); ++i) {
        os::compute_us(c.stallUs);
        Pump(20);
      }
      EndCopy(pan, client, c.what);
    })) << c.what;
    ASSERT_EQ(client.totals.size(), 1u) << c.what;
    EXPECT_EQ(client.failed[0], c.failed ? 1 : 0) << c.what;
    EXPECT_EQ(pan.ClientGaps(), c.gaps) << c.what;
    if (!c.failed) {
      EXPECT_EQ(client.totals[0], count) << c.what;
      for (uint32_t k = 1; k < count; ++k) {
        const cplx& a = buf[k - 1];
        const cplx& b = buf[k];
        const double turn = std::atan2(b.im * a.re - b.re * a.im, b.re * a.re + b.im * a.im);
        if (std::fabs(turn - step) > 0.01) {
          ADD_FAILURE() << c.what << ": a gap before sample " << k;
          break;
        }
      }
    }
    idma.Close();
  }
  EXPECT_EQ(os::live_buffers(), 0u);
}


// A copy in blocks (the TV demodulator's) goes out block by block, so a gap cannot be copied
// over: blocks dropped, or a stream started again after an overrun, end it failed with the next
// block, and the client asks anew. Without a gap it ends whole.
TEST_F(PanoramaTest, BlockCopyWithAGapIsReportedFailed) {
  struct Case {
    const char* what;
    int32_t xon, xoff;
    uint32_t stallUs;
    bool failed;
  };
  const Case cases[] = {
      {"no gap", 64, 200, 0, false},
      {"blocks dropped", 1, 2, 70'000, true},
      {"stream started again", 64, 200, 900'000, true},
  };
  for (const Case& c : cases) {
    Client client;
    const uint32_t count = 4140 * 8;
    IFPan pan(&idma, 2);
    ASSERT_TRUE(WithPanorama(pan, [&] {
      StartCopy(pan, client, c.xon, c.xoff, nullptr, count);
      if (c.stallUs != 0) os::compute_us(c.stallUs);
      EndCopy(pan, client, c.what);
    })) << c.what;
    ASSERT_EQ(client.totals.size(), 1u) << c.what;
    EXPECT_EQ(client.failed[0], c.failed ? 1 : 0) << c.what;
    EXPECT_EQ(client.totals[0], c.failed ? 0u : count) << c.what;
    EXPECT_EQ(pan.ClientFailures(), c.failed ? 1u : 0u) << c.what;
    if (!c.failed) {
      uint32_t bytes = 0;
      for (uint32_t b : client.buffers) bytes += b;
      EXPECT_GE(bytes / 4, count) << c.what;
    }
    idma.Close();
  }
  EXPECT_EQ(os::live_buffers(), 0u);
}

}  // namespace
