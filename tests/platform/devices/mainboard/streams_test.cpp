// The FPGA's sample streams on their own: the rate table, the four formats with their status bits,
// the fault switches, the video demodulation and its generator hook, the FIFO reset.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "board/hw.h"
#include "devices/mainboard/fpga.h"
#include "devices/mainboard/streams.h"
#include "scene/scene.h"
#include "support/sim.h"

namespace {

constexpr uint32_t kCtl = 0xA0130000u, kRate = 0xA0130080u, kAtt = 0xA0130084u;

class StreamsTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    sc.SetNoiseFloor(-100);
    scene::Emitter e;
    e.freqHz = 100'010'000;   // 10 kHz above the centre
    e.leveldBuV = 124;        // -6 dBFS: amplitude 0.5
    sc.Add(e);
    e.freqHz = 100'000'000 + 900'000;   // outside +-128 kHz
    sc.Add(e);
    fpga.Attach();
    streams.SetScene(&sc);
    streams.SetTuning([this] { return devices::SampleSource::Tuning{100'000'000, true, gain, bw, att}; });
    streams.Attach();
  }
  void TearDown() override {
    streams.Detach();
    fpga.Detach();
    sim::Sim::TearDown();
  }
  void Format(int shift, uint32_t f) { hw::wr32(kCtl, (hw::rd32(kCtl) & ~(3u << (shift + 13))) | f << (shift + 13)); }
  std::vector<uint8_t> Read(devices::SampleSource& s, uint32_t n) {
    std::vector<uint8_t> b(n);
    s.Read(b.data(), n);
    return b;
  }
  scene::Scene sc;
  devices::MainboardFpga fpga;
  devices::StreamDevices streams{fpga};
  uint32_t bw = 120000;
  double gain = 0.0, att = 0.0;
};

TEST_F(StreamsTest, RateFollowsTheIfBandwidth) {
  struct Case { uint32_t bw, rate; };
  const Case cases[] = {{150, 256000},     {120000, 256000},     {250000, 320000},       {1'000'000, 1'280'000},
                        {5'000'000, 6'400'000}, {10'000'000, 12'800'000}, {40'000'000, 12'800'000}};
  for (const Case& c : cases) {
    bw = c.bw;
    EXPECT_EQ(hw::rd32(kRate) & 0xFFFFFF, c.rate) << c.bw;
    EXPECT_EQ(streams.ifSource.BytesPerSecond(), uint64_t(c.rate) * 8) << c.bw;
  }
  hw::wr32(kRate, 5);   // read only
  bw = 120000;
  EXPECT_EQ(hw::rd32(kRate), 256000u);
}

// The attenuation register follows what is switched in, in whole dB from 0 to 100; without a
// tuning source it keeps what was stored.
TEST_F(StreamsTest, AttenuationRegisterFollowsThePath) {
  const struct { double att; uint32_t reg; } cases[] = {{0, 0}, {10, 10}, {14.4, 14}, {-3, 0}, {30.6, 31}, {140, 100}};
  for (const auto& c : cases) {
    att = c.att;
    EXPECT_EQ(hw::rd32(kAtt), c.reg) << c.att;
  }
  streams.SetTuning(nullptr);
  hw::wr32(kAtt, 7);
  EXPECT_EQ(hw::rd32(kAtt), 7u);
}

// 12 dB of attenuation switched in: the gain to the DSP holds them, so the samples are 12 dB
// down once (not twice), and the register and every entry's code tell the 12 dB.
TEST_F(StreamsTest, FormatsCarryTheEmitterAndTheStatus) {
  gain = -12.0;
  att = 12.0;
  hw::wr32(kAtt, 40);   // read only: the FPGA reports what is switched in
  EXPECT_EQ(hw::rd32(kAtt), 12u);
  const double amp = 0.5 * std::pow(10.0, -12 / 20.0);
  for (uint32_t f = 0; f < 4; ++f) {
    Format(0, f);
    auto b = Read(streams.ifSource, 480);
    const uint32_t entry = f == 1 ? 4 : 8;
    double turn = 0, lastPh = 0;
    for (uint32_t k = 0; k < 480 / entry; ++k) {
      const uint32_t wi = hw::be32(&b[k * entry]), wq = f == 1 ? 0 : hw::be32(&b[k * entry + 4]);
      double i, q;
      if (f == 0) { i = int32_t(wi) / 2147483647.0; q = int32_t(wq) / 2147483647.0; }
      else if (f == 1) { i = int16_t(wi >> 16) / 32767.0; q = int16_t(wi) / 32767.0; }
      else if (f == 2) { i = int32_t(wi & ~0xFFu) / 2147483647.0; q = int32_t(wq & ~0xFFu) / 2147483647.0; }
      else { i = int16_t(wi >> 16) / 32767.0; q = int16_t(wq >> 16) / 32767.0; }
      EXPECT_NEAR(std::hypot(i, q), amp, 0.01) << f << " " << k;
      if (f >= 2) {
        EXPECT_EQ(wi & 0x60, 0x40u) << f;   // valid, second status bit clear
        EXPECT_EQ(wq & 0x7F, 12u) << f;     // attenuation code
      }
      const double ph = std::atan2(q, i);
      if (k) turn += std::remainder(ph - lastPh, 2 * M_PI);
      lastPh = ph;
    }
    EXPECT_NEAR(turn / (480 / entry - 1), 2 * M_PI * 10000 / 256000, 0.01) << f;
  }
}

TEST_F(StreamsTest, FaultSwitches) {
  Format(0, 2);
  streams.ifSource.SetValid(false);
  auto b = Read(streams.ifSource, 480);
  EXPECT_EQ(hw::be32(&b[0]) & 0x40, 0u);
  streams.ifSource.SetValid(true);
  streams.ifSource.SetStatusChangeEvery(25);
  b = Read(streams.ifSource, 480);   // 60 entries: bit 5 flips at 25 and 50 (counting from the start)
  std::vector<int> flips;
  for (int k = 1; k < 60; ++k)
    if ((hw::be32(&b[size_t(k) * 8]) ^ hw::be32(&b[size_t(k - 1) * 8])) & 0x20) flips.push_back(k);
  EXPECT_EQ(flips.size(), 2u);
  streams.ifSource.SetStalled(true);
  EXPECT_EQ(streams.ifSource.BytesPerSecond(), 0u);
  streams.ifSource.SetStalled(false);
  EXPECT_GT(streams.ifSource.BytesPerSecond(), 0u);
}

// The test signal's switch (the comb generator's registers) is asked once a block, not once a
// sample: at 12.8 MS/s the per-sample look-ups took most of the simulated processor. While it is
// off the signal adds nothing and is not computed; while on it is in every sample.
TEST_F(StreamsTest, TestSignalIsSwitchedOncePerBlock) {
  int asked = 0, made = 0;
  bool on = false;
  streams.ifSource.SetTestSignal(
      [&](uint64_t, uint32_t, uint64_t) {
        ++made;
        return std::complex<double>(0.25, 0.0);
      },
      [&] {
        ++asked;
        return on;
      });
  Read(streams.ifSource, 4800);   // 600 entries of 8 bytes
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(made, 0);
  on = true;
  Read(streams.ifSource, 4800);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(made, 600);
  streams.ifSource.SetTestSignal(nullptr);
}

TEST_F(StreamsTest, VideoCarriesTheTunedEmittersModulationAndTheGenerator) {
  sc.Clear();
  scene::Emitter e;
  e.freqHz = 100'000'000;
  e.leveldBuV = 60;
  e.mod = scene::Mod::FM;
  e.devHz = 12800;
  e.rateHz = 1000;
  sc.Add(e);
  Format(16, 0);
  auto b = Read(streams.videoSource, 256 * 8);   // one tone period
  double qmax = 0, imean = 0;
  for (int k = 0; k < 256; ++k) {
    qmax = std::max(qmax, std::fabs(int32_t(hw::be32(&b[size_t(k) * 8 + 4])) / 2147483647.0));
    imean += int32_t(hw::be32(&b[size_t(k) * 8])) / 2147483647.0 / 256;
  }
  EXPECT_NEAR(qmax, 0.1, 0.005);   // 12.8 kHz of 128 kHz
  EXPECT_NEAR(imean, 0.5, 0.01);   // no AM: a steady envelope
  uint64_t first = ~0ull;
  const uint64_t at = streams.videoSource.Index();
  streams.videoSource.SetGenerator([&](const scene::Emitter&, uint64_t index, uint32_t, double& i, double& q) {
    if (first == ~0ull) first = index;
    i = 0.25;
    q = -0.25;
  });
  b = Read(streams.videoSource, 8);
  EXPECT_EQ(first, at);   // the stream goes on where it was
  EXPECT_NEAR(int32_t(hw::be32(&b[0])) / 2147483647.0, 0.25, 0.001);
  EXPECT_NEAR(int32_t(hw::be32(&b[4])) / 2147483647.0, -0.25, 0.001);
}

// A TV emitter's envelope is its composite video, sample for sample from where the stream is,
// at any rate; a generator still takes its place.
TEST_F(StreamsTest, VideoOfATvEmitterIsItsCompositeVideo) {
  sc.Clear();
  scene::Emitter e;
  e.freqHz = 100'000'000;
  e.leveldBuV = 60;
  e.bwHz = 5'000'000;
  e.mod = scene::Mod::AM;
  e.tv = scene::Tv{true, 5, 0};   // positive modulation: sync at 0
  sc.Add(e);
  Format(16, 0);
  for (uint32_t b : {120000u, 10'000'000u}) {
    bw = b;
    Read(streams.videoSource, 8);   // a new rate starts the stream afresh
    const uint64_t at = streams.videoSource.Index();
    const uint32_t n = 3000;   // more than three lines
    auto raw = Read(streams.videoSource, n * 8);
    std::vector<double> want(n);
    scene::tv::Composite(&e.tv, at, want.data(), n);
    int off = 0;
    for (uint32_t k = 0; k < n; ++k) {
      off += std::fabs(int32_t(hw::be32(&raw[size_t(k) * 8])) / 2147483647.0 - want[k]) > 0.005;
      off += std::fabs(int32_t(hw::be32(&raw[size_t(k) * 8 + 4])) / 2147483647.0) > 0.005;
    }
    EXPECT_EQ(off, 0) << b;
  }
  streams.videoSource.SetGenerator([](const scene::Emitter&, uint64_t, uint32_t, double& i, double& q) {
    i = -0.5;
    q = 0.0;
  });
  auto raw = Read(streams.videoSource, 8);
  EXPECT_NEAR(int32_t(hw::be32(&raw[0])) / 2147483647.0, -0.5, 0.005);
}

TEST_F(StreamsTest, FifoResetStartsAtTheCurrentTime) {
  Format(0, 0);
  Read(streams.ifSource, 4800);
  EXPECT_NEAR(double(streams.ifSource.Index()), 600.0, 300.0);
  os::advance_us(1'000'000);
  hw::wr32(kCtl, hw::rd32(kCtl) | 1u << 12);   // reset the IF FIFO
  EXPECT_NEAR(double(streams.ifSource.Index()), 256000.0, 300.0);
  EXPECT_EQ(streams.videoSource.Index(), 0u);   // the other stream is not touched
}

}  // namespace
