// The digital audio as the monitoring tick hands it to the data container's audio output, in
// virtual time on the default board: every mode's rate, channels and sample form, the emitter's
// tone running on across blocks, and the squelch.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "devices/dsp/ifdsp.h"
#include "rxfixture.h"
#include "support/tone.h"

namespace {

using rxtest::RxTest;

// A distributor that keeps every audio block: its mode, frame length and bytes.
class AudioStream : public ctest::CSink {
 public:
  struct Block {
    int16_t mode, frame;
    std::vector<uint8_t> bytes;
  };
  void setAudioData(int16_t a, int16_t b, char* p, uint16_t n, uint32_t f, uint32_t bw, int32_t mod) override {
    ctest::CSink::setAudioData(a, b, p, n, f, bw, mod);
    m_Blocks.push_back(Block{a, b, p != nullptr ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>()});
  }
  std::vector<Block> m_Blocks;
};
class AudioStreamEnv : public ctest::CEnv {
 public:
  CDatagramSink* NewDistributor(CDataContainer*, CDestinationList*) override { return m_pSink = m_pStream = new AudioStream; }
  AudioStream* m_pStream = nullptr;
};

class AudioRates : public RxTest {
 protected:
  static constexpr double kTone = 1100.0;
  void SetUp() override {
    RxTest::SetUp();
    m_pDc->SetFactory(&m_StreamEnv);
    WithBoard();
    const_cast<scene::Emitter&>(m_Scene.Emitters()[0]).rateHz = kTone;
    StartWithSessionA();
    ASSERT_EQ(Commit([](CParameter& p) { p.setFrequency(uint32_t(kEmitterHz)); }), CError());
  }
  void TearDown() override {
    RxTest::TearDown();
    delete m_StreamEnv.m_pWatchdog;
  }
  std::vector<AudioStream::Block> Take() {
    std::vector<AudioStream::Block> v;
    InClient([&] { InRoot([&] { v.swap(m_StreamEnv.m_pStream->m_Blocks); }); });
    return v;
  }
  AudioStreamEnv m_StreamEnv;
};

struct ModeRow { int16_t mode; uint32_t rate; int bits, channels, frame; };
constexpr ModeRow kModes[] = {{1, 32000, 16, 2, 4}, {2, 32000, 16, 1, 2}, {3, 32000, 8, 2, 2}, {4, 32000, 8, 1, 1},
                              {5, 16000, 16, 2, 4}, {6, 16000, 16, 1, 2}, {7, 16000, 8, 2, 2}, {8, 16000, 8, 1, 1},
                              {9, 8000, 16, 2, 4},  {10, 8000, 16, 1, 2}, {11, 8000, 8, 2, 2}, {12, 8000, 8, 1, 1}};

// Over 10 s every mode delivers its rate in whole frames of its form, both channels alike, and
// the emitter's tone with no step at a block's edge.
TEST_F(AudioRates, EveryModeDeliversItsRateAndTheTone) {
  for (const ModeRow& m : kModes) {
    SCOPED_TRACE("mode " + std::to_string(m.mode));
    ASSERT_EQ(Commit([&](CParameter& p) { p.setAudioMode(m.mode); }), CError());
    Wait(100);
    Take();
    Wait(10000);
    const std::vector<AudioStream::Block> blocks = Take();
    std::vector<double> left;
    std::vector<std::size_t> edges;
    for (const AudioStream::Block& b : blocks) {
      ASSERT_EQ(b.mode, m.mode);
      ASSERT_EQ(b.frame, m.frame);
      ASSERT_EQ(b.bytes.size() % std::size_t(m.frame), 0u);
      edges.push_back(left.size());
      const int width = m.bits / 8;
      for (std::size_t i = 0; i < b.bytes.size(); i += std::size_t(m.frame)) {
        double ch[2] = {};
        for (int c = 0; c < m.channels; ++c) {
          const uint8_t* at = &b.bytes[i + std::size_t(c * width)];
          if (width == 1) {
            ch[c] = (int(at[0]) - 128) * 256.0;
          } else {
            ch[c] = int16_t(uint16_t(at[0] << 8 | at[1]));   // big-endian
          }
        }
        if (m.channels == 2) {
          ASSERT_EQ(ch[0], ch[1]) << "frame " << left.size();
        }
        left.push_back(ch[0]);
      }
    }
    // 10 s within a tick (30 ms) at either end
    EXPECT_NEAR(double(left.size()), 10.0 * m.rate, 0.004 * 10.0 * m.rate);
    EXPECT_NEAR(kztest::CrossingHz(left, 0, left.size(), m.rate), kTone, kTone / 100);
    double amp = 0.0;
    for (double v : left) amp = std::max(amp, std::fabs(v));
    EXPECT_GT(amp, 4000.0);
    const double steepest = 2.0 * M_PI * kTone / m.rate * amp * 1.05 + (m.bits == 8 ? 512.0 : 50.0);
    for (std::size_t k : edges) {
      if (k > 0 && k < left.size()) {
        ASSERT_LE(std::fabs(left[k] - left[k - 1]), steepest) << "block edge at " << k;
      }
    }
  }
  InClient([&] { InRoot([&] { EXPECT_EQ(m_Board.IfDsp()->AudioDropped(), 0u); }); });
}

// A squelch above the emitter mutes the audio (an empty block marks its end); one below lets it
// through again at the mode's rate, with nothing of the muted time.
TEST_F(AudioRates, SquelchMutesAndReleasesTheAudio) {
  ASSERT_EQ(Commit([](CParameter& p) { p.setAudioMode(10); }), CError());
  Wait(500);
  ASSERT_FALSE(Take().empty());
  ASSERT_EQ(Commit([](CParameter& p) { p.setThreshold(60); p.setThresholdToggle(1); }), CError());
  Wait(500);
  Take();
  Wait(2000);
  std::size_t bytes = 0;
  for (const AudioStream::Block& b : Take()) bytes += b.bytes.size();
  EXPECT_EQ(bytes, 0u) << "audio through a closed squelch";
  // nothing of the closed time waits to come out: from the opening on, the rate alone
  ASSERT_EQ(Commit([](CParameter& p) { p.setThreshold(20); }), CError());
  Take();
  Wait(4000);
  bytes = 0;
  for (const AudioStream::Block& b : Take()) {
    EXPECT_EQ(b.mode, 10);
    bytes += b.bytes.size();
  }
  EXPECT_NEAR(double(bytes) / 2, 4.0 * 8000, 0.01 * 4.0 * 8000);
}

}  // namespace

namespace {

// The first channel of 16-bit mono blocks (mode 10), big-endian.
std::vector<double> Mono16(const std::vector<AudioStream::Block>& blocks) {
  std::vector<double> s;
  for (const AudioStream::Block& b : blocks)
    for (std::size_t i = 0; i + 1 < b.bytes.size(); i += 2) s.push_back(int16_t(uint16_t(b.bytes[i] << 8 | b.bytes[i + 1])));
  return s;
}

// Through the receiver, what each kind of emitter gives: an AM emitter's tone with AM
// demodulation (and none with FM), the tones of a selective call between its modulating tone, and
// with nothing on the frequency the noise alone.
TEST_F(AudioRates, EachKindOfEmitterGivesItsAudio) {
  scene::Emitter& e = const_cast<scene::Emitter&>(m_Scene.Emitters()[0]);
  ASSERT_EQ(Commit([](CParameter& p) { p.setAudioMode(10); }), CError());
  auto listen = [&](uint32_t ms) {
    Wait(100);
    Take();
    Wait(ms);
    return Mono16(Take());
  };
  auto peak = [](const std::vector<double>& s) {
    double a = 0.0;
    for (double v : s) a = std::max(a, std::fabs(v));
    return a;
  };
  // AM, 60 %, 1300 Hz
  e.mod = scene::Mod::AM;
  e.depthPct = 60;
  e.rateHz = 1300;
  ASSERT_EQ(Commit([](CParameter& p) { p.setDemodulation(1); }), CError());
  std::vector<double> s = listen(2000);
  EXPECT_NEAR(kztest::CrossingHz(s, 0, s.size(), 8000), 1300.0, 13.0);
  EXPECT_NEAR(peak(s), 0.6 * 20000, 600);
  // the same emitter with FM demodulation: no tone, little noise
  ASSERT_EQ(Commit([](CParameter& p) { p.setDemodulation(0); }), CError());
  EXPECT_LT(peak(listen(500)), 500.0);
  // FM with a selective call (CCIR 1, "12", every second): 120 ms of 1124 Hz, 120 ms of 1197 Hz,
  // then the modulating tone; 40 ms windows find each.
  e.mod = scene::Mod::FM;
  e.rateHz = 700;
  e.selcall = scene::Selcall{true, 1, "12", 1.0};
  s = listen(3000);
  int seen[3] = {};
  for (std::size_t w = 0; w + 320 <= s.size(); w += 320) {
    const double hz = kztest::CrossingHz(s, w, w + 320, 8000);
    for (int k = 0; k < 3; ++k)
      if (std::fabs(hz - (k == 0 ? 1124.0 : k == 1 ? 1197.0 : 700.0)) < 0.01 * hz) ++seen[k];
  }
  EXPECT_GE(seen[0], 4) << "1124 Hz windows";
  EXPECT_GE(seen[1], 4) << "1197 Hz windows";
  EXPECT_GE(seen[2], 30) << "700 Hz windows";
  e.selcall.on = false;
  // nothing on the frequency: the floor's noise
  ASSERT_EQ(Commit([](CParameter& p) { p.setFrequency(uint32_t(kEmitterHz + 5'000'000)); }), CError());
  s = listen(1000);
  double p = 0.0;
  for (double v : s) p += v * v;
  EXPECT_NEAR(std::sqrt(p / double(s.size())), 3000.0, 300.0);
}

}  // namespace
