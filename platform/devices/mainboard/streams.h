// The mainboard FPGA's two sample streams and their registers.
//
// IF stream (FIFO 0xA0140040): the emitters within +-rate/2 of the received frequency as complex
// baseband, with their modulation, over the noise floor, scaled by the gain to the DSP and the
// attenuation register. Video stream (FIFO 0xA0150040): the tuned emitter (the strongest within
// the IF bandwidth) demodulated, its AM envelope in I and its FM discriminator output in Q. A TV
// emitter's envelope is its composite video (scene::tv::Composite): 819.2 samples a line at any
// rate, sample n of the stream being composite sample n, so that a picture comes at every rate.
//
// Registers (FPGA block 0xA0130000): +0x00 FIFO control, a field per stream at bit s (0 IF, 16
// video): bits s..s+11 request level, s+12 FIFO reset, s+13..s+14 sample format; +0x14 bit 2 video
// bandwidth wide; +0x80 sample rate (read only here: it follows the IF bandwidth, see RateFor);
// +0x84 attenuation in dB (read only while a tuning source is set: the attenuation switched into
// the path in front, which the gain to the DSP already holds; the samples are not scaled by it
// again). A FIFO reset starts the stream afresh at the current time.
//
// Formats, one complex sample per entry, big-endian words: 0 I and Q as signed 32-bit words;
// 1 one word, I in the upper and Q in the lower half; 2 two words, the sample in the upper 24
// bits and status in the low byte; 3 two words, the sample in the upper 16 bits and status below.
// Status: bit 6 of the I word valid, bit 5 of the I word a second status bit, the low 7 bits of
// the Q word the attenuation code.
//
// Sources run at the rate the register shows, on the time base: in real time with the host's
// clock, in virtual time with the tests' clock. Fault switches: valid bit off, a status change
// every n entries (in mid-block), a stalled source (no requests).
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "board/idma.h"
#include "devices/mainboard/replayinput.h"

namespace scene {
class Scene;
struct Emitter;
}

namespace devices {

class MainboardFpga;

class SampleSource : public board::IdmaPeer {
 public:
  enum class Kind { IF, Video };
  static constexpr uint32_t kIfFifo = 0xA0140040u, kVideoFifo = 0xA0150040u;
  // Level at the DSP input (antenna level plus gain) that fills the sample words.
  static constexpr double kFullScaledBuV = 130.0;

  // What reaches the IF: received frequency, whether it passes at all, gain to the DSP (dB), the
  // IF bandwidth (Hz) and the attenuation switched in (dB, part of the gain).
  struct Tuning {
    uint64_t rxHz = 0;
    bool passes = true;
    double gaindB = 0.0;
    uint32_t bwHz = 120000;
    double attenuationdB = 0.0;
  };
  using TuningFn = std::function<Tuning()>;
  // Video samples of the tuned emitter in place of its AM/FM demodulation: sample `index` at
  // `rate`, I and Q in -1..1. Null: AM and FM (or the composite video) as the scene describes.
  using Generator = std::function<void(const scene::Emitter& e, uint64_t index, uint32_t rate, double& i,
                                       double& q)>;

  SampleSource(Kind k, MainboardFpga& fpga);
  uint64_t BytesPerSecond() override;
  void Read(uint8_t* dst, uint32_t n) override;

  void SetScene(const scene::Scene* sc) { m_pScene = sc; }
  void SetTuning(TuningFn fn) { m_Tuning = std::move(fn); }
  void SetGenerator(Generator g) { m_Generator = std::move(g); }
  // A test signal at the IF input (the IF stream only): sample `index` at a received frequency and
  // rate, amplitude 1 for 0 dBuV at the antenna; null or 0 when it is off. `on`, asked once a
  // block (the registers do not change within one), leaves it out while false; null: always on.
  using TestSignal = std::function<std::complex<double>(uint64_t rxHz, uint32_t rate, uint64_t index)>;
  void SetTestSignal(TestSignal t, std::function<bool()> on = nullptr) {
    m_TestSignal = std::move(t);
    m_TestSignalOn = std::move(on);
  }
  // Fault switches.
  void SetValid(bool on) { m_bValid = on; }
  void SetStatusChangeEvery(uint32_t entries) { m_nToggleEvery = entries; }
  void SetStalled(bool on);

  uint32_t Format() const;
  uint32_t Rate() const;
  uint32_t EntryBytes() const { return Format() == 1 ? 4 : 8; }
  uint64_t Index() const { return m_nIndex; }   // next sample of the stream
  uint64_t Entries() const { return m_nRead; }  // entries read since power-up
  // The FIFO is reset: the stream goes on from the current time.
  void Restart();

 private:
  void Sample(uint64_t index, uint32_t rate, double& i, double& q);
  const scene::Scene& Sc() const;

  Kind m_Kind;
  MainboardFpga& m_Fpga;
  uint32_t m_nShift;
  const scene::Scene* m_pScene = nullptr;
  TuningFn m_Tuning;
  Generator m_Generator;
  TestSignal m_TestSignal;
  std::function<bool()> m_TestSignalOn;
  bool m_bValid = true, m_bStalled = false;
  uint32_t m_nToggleEvery = 0;
  uint64_t m_nIndex = 0, m_nRead = 0;
  uint32_t m_nLastRate = 0;
  std::vector<double> m_Video;   // a block's composite video, kept for the next block
};

// Both sources with the FPGA registers they own.
class StreamDevices {
 public:
  static constexpr uint32_t kRegFifoControl = 0x00, kRegVideoWide = 0x14, kRegRate = 0x80, kRegAtt = 0x84;
  static constexpr uint32_t kStartRate = 256000, kMaxRate = 12'800'000;

  explicit StreamDevices(MainboardFpga& fpga);
  ~StreamDevices();
  void Attach();
  void Detach();
  // Received frequency, gain and IF bandwidth, for both sources.
  void SetTuning(SampleSource::TuningFn fn);
  void SetScene(const scene::Scene* sc);

  // The rate for an IF bandwidth: 1.28 x the bandwidth, at least 256,000 S/s (the start value,
  // for 120 kHz) and at most 12.8 MS/s (10 MHz).
  static uint32_t RateFor(uint32_t bwHz);
  uint32_t Rate() const;
  // The attenuation register: the tuning's attenuation in whole dB (0..100), the stored value
  // without a tuning source.
  uint32_t Attenuation() const;

  SampleSource ifSource;
  SampleSource videoSource;
  // The replay input, fed by the IDMA transmit channel at the rate register's pace.
  ReplayInput replayInput;

 private:
  MainboardFpga& m_Fpga;
  SampleSource::TuningFn m_Tuning;
  bool m_bAttached = false;
};

}  // namespace devices
