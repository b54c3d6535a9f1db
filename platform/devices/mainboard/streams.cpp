#include "devices/mainboard/streams.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "board/hw.h"
#include "devices/mainboard/fpga.h"
#include "kernel/os.h"
#include "scene/scene.h"

namespace devices {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr uint32_t kTableBits = 12, kTable = 1u << kTableBits;
constexpr uint32_t kNoise = 1u << 16;

// One period of a sine over the 32-bit phase; the upper bits index it.
const std::array<float, kTable>& SineTable() {
  static const std::array<float, kTable> t = [] {
    std::array<float, kTable> a{};
    for (uint32_t i = 0; i < kTable; ++i) a[i] = float(std::sin(kTwoPi * i / kTable));
    return a;
  }();
  return t;
}
inline double Sin(uint32_t ph) { return SineTable()[ph >> (32 - kTableBits)]; }
inline double Cos(uint32_t ph) { return SineTable()[(ph + 0x40000000u) >> (32 - kTableBits)]; }

// Unit-power complex Gaussian noise, cycled: cheap enough for 12.8 MS/s.
const std::vector<float>& NoiseTable() {
  static const std::vector<float> t = [] {
    std::vector<float> v(2 * kNoise);
    std::mt19937 g(720);
    std::normal_distribution<float> n(0.0f, float(std::sqrt(0.5)));
    for (float& x : v) x = n(g);
    return v;
  }();
  return t;
}

// Phase (2^32 per cycle) of f Hz after `index` samples at `rate`, and its step per sample.
uint32_t PhaseAt(double f, uint64_t index, uint32_t rate) {
  double c = f * double(index / rate);
  c -= std::floor(c);
  c += f * double(index % rate) / rate;
  c -= std::floor(c);
  return uint32_t(uint64_t(c * 4294967296.0));
}
inline uint32_t Step(double f, uint32_t rate) {
  double c = f / rate;
  c -= std::floor(c);
  return uint32_t(uint64_t(c * 4294967296.0));
}

inline uint32_t Word(double x, double full) {
  x = std::clamp(x, -1.0, 1.0);
  return uint32_t(int32_t(std::lround(x * full)));
}

uint64_t NowUs() { return os::now_tb() * 1'000'000 / os::timebase_freq(); }

struct InBand {
  const scene::Emitter* e;
  double amp;              // carrier amplitude, full scale 1
  double offset;           // Hz from the centre
  uint32_t ph, step;       // carrier phase at the block's start, per sample
  uint32_t mph, mstep;     // modulating tone
  double beta;             // FM and PM: peak phase deviation in phase units
};

}  // namespace

SampleSource::SampleSource(Kind k, MainboardFpga& fpga)
    : m_Kind(k), m_Fpga(fpga), m_nShift(k == Kind::IF ? 0 : 16) {}

const scene::Scene& SampleSource::Sc() const { return m_pScene ? *m_pScene : scene::Current(); }

uint32_t SampleSource::Format() const { return (m_Fpga.Reg(StreamDevices::kRegFifoControl) >> (m_nShift + 13)) & 3; }

uint32_t SampleSource::Rate() const { return m_Fpga.read(StreamDevices::kRegRate, 4) & 0xFFFFFF; }

uint64_t SampleSource::BytesPerSecond() { return m_bStalled ? 0 : uint64_t(Rate()) * EntryBytes(); }

void SampleSource::SetStalled(bool on) {
  bool resumed = m_bStalled && !on;
  m_bStalled = on;
  if (resumed) board::idma_request(this);
}

void SampleSource::Restart() {
  uint32_t rate = Rate();
  m_nIndex = rate ? NowUs() * rate / 1'000'000 : 0;
  m_nLastRate = rate;
}

void SampleSource::Read(uint8_t* dst, uint32_t n) {
  const uint32_t fmt = Format(), rate = Rate(), bytes = EntryBytes();
  if (rate != m_nLastRate) Restart();
  const Tuning t = m_Tuning ? m_Tuning() : Tuning{};
  // The gain holds the attenuators already: the register only reports them.
  const uint32_t att = m_Fpga.read(StreamDevices::kRegAtt, 4);
  const double scale = t.gaindB - kFullScaledBuV;
  const scene::Scene& sc = Sc();

  // What this block carries.
  std::vector<InBand> band;
  double noise = 0.0;
  const scene::Emitter* tuned = nullptr;
  if (t.passes) {
    if (m_Kind == Kind::IF) {
      for (const scene::Emitter& e : sc.Emitters()) {
        double off = double(int64_t(e.freqHz - t.rxHz));
        if (std::fabs(off) >= rate / 2.0) continue;
        double beta = e.mod == scene::Mod::FM && e.rateHz > 0 ? e.devHz / e.rateHz
                      : e.mod == scene::Mod::PM                ? e.devHz
                                                               : 0.0;
        band.push_back({&e, std::pow(10.0, (e.leveldBuV + scale) / 20.0), off, PhaseAt(off, m_nIndex, rate),
                        Step(off, rate), PhaseAt(e.rateHz, m_nIndex, rate), Step(e.rateHz, rate),
                        beta / kTwoPi * 4294967296.0});
      }
    } else {
      double best = -1e9;
      for (const scene::Emitter& e : sc.Emitters()) {
        double off = double(int64_t(e.freqHz - t.rxHz));
        if (std::fabs(off) <= t.bwHz / 2.0 + e.bwHz / 2.0 && e.leveldBuV > best) {
          best = e.leveldBuV;
          tuned = &e;
        }
      }
    }
  }
  noise = std::pow(10.0, (sc.NoiseIn(m_Kind == Kind::IF ? std::max<uint32_t>(rate, 1) : t.bwHz) + scale) / 20.0);
  if (m_Kind == Kind::Video) noise = std::min(noise, 0.001);

  const uint32_t vph = tuned ? PhaseAt(tuned->rateHz, m_nIndex, rate) : 0, vstep = tuned ? Step(tuned->rateHz, rate) : 0;
  const std::vector<float>& nz = NoiseTable();
  const uint32_t entries = n / bytes;
  // A TV emitter's AM envelope is its composite video, whatever the rate.
  std::vector<double> video;
  if (tuned && tuned->tv.on && !m_Generator) {
    video.resize(entries);
    scene::tv::Composite(&tuned->tv, m_nIndex, video.data(), entries);
  }
  const bool test = m_Kind == Kind::IF && m_TestSignal;
  const double testScale = std::pow(10.0, scale / 20.0);
  for (uint32_t k = 0; k < entries; ++k) {
    const uint64_t idx = m_nIndex + k;
    double i = 0.0, q = 0.0;
    const uint32_t ni = uint32_t((idx * 40503u) % kNoise) * 2;
    if (m_Kind == Kind::IF) {
      for (const InBand& b : band) {
        uint32_t ph = b.ph + k * b.step, mph = b.mph + k * b.mstep;
        double a = b.amp;
        if (b.e->mod == scene::Mod::AM) a *= 1.0 + b.e->depthPct / 100.0 * Sin(mph);
        else if (b.beta != 0.0) ph += uint32_t(int64_t(b.beta * Sin(mph)));
        i += a * Cos(ph);
        q += a * Sin(ph);
      }
      if (test) {
        const std::complex<double> c = m_TestSignal(t.rxHz, rate, idx) * testScale;
        i += c.real();
        q += c.imag();
      }
    } else if (tuned) {
      if (m_Generator) {
        m_Generator(*tuned, idx, rate, i, q);
      } else if (!video.empty()) {
        i = video[k];
      } else {
        double s = Sin(vph + k * vstep);
        i = 0.5 * (tuned->mod == scene::Mod::AM ? 1.0 + tuned->depthPct / 100.0 * s : 1.0);
        q = tuned->mod == scene::Mod::FM ? tuned->devHz / (rate / 2.0) * s : 0.0;
      }
    }
    i += noise * nz[ni];
    q += noise * nz[ni + 1];

    uint8_t* p = dst + size_t(k) * bytes;
    uint32_t status = (m_bValid ? 0x40u : 0u) |
                      (m_nToggleEvery && ((m_nRead + k) / m_nToggleEvery) % 2 ? 0x20u : 0u);
    uint32_t attCode = att & 0x7F;
    switch (fmt) {
      case 0:
        hw::put_be32(p, Word(i, 2147483647.0));
        hw::put_be32(p + 4, Word(q, 2147483647.0));
        break;
      case 1:
        hw::put_be32(p, Word(i, 32767.0) << 16 | (Word(q, 32767.0) & 0xFFFF));
        break;
      case 2:
        hw::put_be32(p, (Word(i, 8388607.0) << 8) | status);
        hw::put_be32(p + 4, (Word(q, 8388607.0) << 8) | attCode);
        break;
      default:
        hw::put_be32(p, (Word(i, 32767.0) << 16) | status);
        hw::put_be32(p + 4, (Word(q, 32767.0) << 16) | attCode);
        break;
    }
  }
  for (uint32_t b = entries * bytes; b < n; ++b) dst[b] = 0;
  m_nIndex += entries;
  m_nRead += entries;
}

// ---- the registers ---------------------------------------------------------------------------------

StreamDevices::StreamDevices(MainboardFpga& fpga)
    : ifSource(SampleSource::Kind::IF, fpga),
      videoSource(SampleSource::Kind::Video, fpga),
      replayInput([&fpga] { return (fpga.Reg(MainboardFpga::kRegControl) & ReplayInput::kEnable) != 0; },
                  [this] { return Rate(); }),
      m_Fpga(fpga) {}

StreamDevices::~StreamDevices() { Detach(); }

uint32_t StreamDevices::RateFor(uint32_t bwHz) {
  uint64_t r = uint64_t(bwHz) * 128 / 100;
  return uint32_t(std::clamp<uint64_t>(r, kStartRate, kMaxRate));
}

uint32_t StreamDevices::Rate() const { return m_Tuning ? RateFor(m_Tuning().bwHz) : kStartRate; }

uint32_t StreamDevices::Attenuation() const {
  if (!m_Tuning) return m_Fpga.Reg(kRegAtt);
  return uint32_t(std::clamp<long>(std::lround(m_Tuning().attenuationdB), 0, 100));
}

void StreamDevices::SetTuning(SampleSource::TuningFn fn) {
  m_Tuning = fn;
  ifSource.SetTuning(fn);
  videoSource.SetTuning(std::move(fn));
}

void StreamDevices::SetScene(const scene::Scene* sc) {
  ifSource.SetScene(sc);
  videoSource.SetScene(sc);
}

void StreamDevices::Attach() {
  if (m_bAttached) return;
  m_Fpga.SetStreamHooks(
      [this](uint32_t off, uint32_t& v) {
        if (off == kRegRate) v = Rate();
        else if (off == kRegAtt) v = Attenuation();
        else return false;
        return true;
      },
      [this](uint32_t off, uint32_t before, uint32_t after) {
        if (off == MainboardFpga::kRegControl && ((after & ~before) & ReplayInput::kEnable)) replayInput.Enabled();
        if (off != kRegFifoControl) return;
        // A rising reset bit empties the FIFO.
        if ((after & ~before) & (1u << 12)) ifSource.Restart();
        if ((after & ~before) & (1u << 28)) videoSource.Restart();
      });
  board::idma_connect(SampleSource::kIfFifo, &ifSource);
  board::idma_connect(SampleSource::kVideoFifo, &videoSource);
  board::idma_connect(ReplayInput::kAddress, &replayInput);
  m_bAttached = true;
}

void StreamDevices::Detach() {
  if (!m_bAttached) return;
  m_Fpga.SetStreamHooks(nullptr, nullptr);
  board::idma_disconnect(&ifSource);
  board::idma_disconnect(&videoSource);
  board::idma_disconnect(&replayInput);
  m_bAttached = false;
}

}  // namespace devices
