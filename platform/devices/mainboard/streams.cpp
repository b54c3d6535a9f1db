#include "devices/mainboard/streams.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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

// The noise pairs in the order the stream takes them (entry idx takes pair idx * 40503 mod 2^16),
// so that a block reads them one after the other instead of all over the table.
const std::vector<float>& NoiseInStreamOrder() {
  static const std::vector<float> t = [] {
    const std::vector<float>& nz = NoiseTable();
    std::vector<float> v(2 * kNoise);
    for (uint32_t j = 0; j < kNoise; ++j) {
      const uint32_t ni = uint32_t((uint64_t(j) * 40503u) % kNoise) * 2;
      v[2 * j] = nz[ni];
      v[2 * j + 1] = nz[ni + 1];
    }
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

// lround's result (halves away from zero, 0 for NaN as the host's lround gives) without a
// library call, for every sample word: x minus its whole part is exact.
inline uint32_t Word(double x, double full) {
  x = (x < -1.0 ? -1.0 : 1.0 < x ? 1.0 : x) * full;   // std::clamp, without references to constants
  if (!(x == x)) return 0;
  const int64_t whole = int64_t(x);   // toward zero; |x| is at most 2^31 here
  const double part = x - double(whole);
  return uint32_t(int32_t(whole + (part >= 0.5 ? 1 : part <= -0.5 ? -1 : 0)));
}

// A big-endian sample word, stored at once.
inline void PutWord(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

uint64_t NowUs() { return os::now_tb() * 1'000'000 / os::timebase_freq(); }

struct InBand {
  const scene::Emitter* e;
  double amp;              // carrier amplitude, full scale 1
  double offset;           // Hz from the centre
  uint32_t ph, step;       // carrier phase at the block's start, per sample
  uint32_t mph, mstep;     // modulating tone
  double beta;             // FM and PM: peak phase deviation in phase units
  bool am;                 // AM, of this depth (0..1): taken out of the emitter once per block
  double depth;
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
                        beta / kTwoPi * 4294967296.0, e.mod == scene::Mod::AM, e.depthPct / 100.0});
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
  const std::vector<float>& nz = NoiseInStreamOrder();
  const uint32_t entries = n / bytes;
  // A TV emitter's AM envelope is its composite video, whatever the rate.
  const double* vp = nullptr;
  if (tuned && tuned->tv.on && !m_Generator) {
    if (m_Video.size() < entries) m_Video.resize(entries);   // kept: no fill per block
    scene::tv::Composite(&tuned->tv, m_nIndex, m_Video.data(), entries);
    vp = m_Video.data();
  }
  const bool test = m_Kind == Kind::IF && m_TestSignal && (!m_TestSignalOn || m_TestSignalOn());
  const double testScale = std::pow(10.0, scale / 20.0);
  const float* const nzp = nz.data();
  const uint32_t attCode = att & 0x7F;
  // The entries of one format; the format and the rest of what holds for the block are chosen
  // once per block, not per sample (12.8 MS/s). Locals only in the loop: under the sanitizers
  // every access through `this` or to a variable whose address is taken is checked.
  const bool isIf = m_Kind == Kind::IF, valid = m_bValid;
  const uint32_t toggleEvery = m_nToggleEvery;
  const uint64_t first = m_nIndex, read = m_nRead;
  const InBand* const bands = band.data();
  const size_t nBands = band.size();
  auto fill = [&]<uint32_t F>() {
    // Copied once more: the byte stores below may alias anything the closure refers to.
    const bool isIfL = isIf, validL = valid, testL = test;
    const uint32_t toggleL = toggleEvery, attL = attCode, n0 = entries;
    const uint64_t firstL = first, readL = read;
    const float* const nzL = nzp;
    const double* const vL = vp;
    const double noiseL = noise;
    const float* const sine = SineTable().data();   // looked up once, not per sample and band
    auto sinL = [sine](uint32_t ph) { return double(sine[ph >> (32 - kTableBits)]); };
    auto cosL = [sine](uint32_t ph) { return double(sine[(ph + 0x40000000u) >> (32 - kTableBits)]); };
    uint8_t* p = dst;
    for (uint32_t k = 0; k < n0; ++k, p += (F == 1 ? 4 : 8)) {
      const uint64_t idx = firstL + k;
      double i = 0.0, q = 0.0;
      const uint32_t ni = uint32_t(idx % kNoise) * 2;
      if (isIfL) {
        for (size_t bi = 0; bi < nBands; ++bi) {
          const InBand& b = bands[bi];
          uint32_t ph = b.ph + k * b.step, mph = b.mph + k * b.mstep;
          double a = b.amp;
          if (b.am) a *= 1.0 + b.depth * sinL(mph);
          else if (b.beta != 0.0) ph += uint32_t(int64_t(b.beta * sinL(mph)));
          i += a * cosL(ph);
          q += a * sinL(ph);
        }
        if (testL) {
          const std::complex<double> c = m_TestSignal(t.rxHz, rate, idx) * testScale;
          i += c.real();
          q += c.imag();
        }
      } else if (vL != nullptr) {
        i = vL[k];
      } else if (tuned) {
        if (m_Generator) {
          double gi = 0.0, gq = 0.0;
          m_Generator(*tuned, idx, rate, gi, gq);
          i = gi;
          q = gq;
        } else {
          double s = sinL(vph + k * vstep);
          i = 0.5 * (tuned->mod == scene::Mod::AM ? 1.0 + tuned->depthPct / 100.0 * s : 1.0);
          q = tuned->mod == scene::Mod::FM ? tuned->devHz / (rate / 2.0) * s : 0.0;
        }
      }
      i += noiseL * nzL[ni];
      q += noiseL * nzL[ni + 1];
      const uint32_t status = (validL ? 0x40u : 0u) | (toggleL && ((readL + k) / toggleL) % 2 ? 0x20u : 0u);
      if constexpr (F == 0) {
        PutWord(p, Word(i, 2147483647.0));
        PutWord(p + 4, Word(q, 2147483647.0));
      } else if constexpr (F == 1) {
        PutWord(p, Word(i, 32767.0) << 16 | (Word(q, 32767.0) & 0xFFFF));
      } else if constexpr (F == 2) {
        PutWord(p, (Word(i, 8388607.0) << 8) | status);
        PutWord(p + 4, (Word(q, 8388607.0) << 8) | attL);
      } else {
        PutWord(p, (Word(i, 32767.0) << 16) | status);
        PutWord(p + 4, (Word(q, 32767.0) << 16) | attL);
      }
    }
  };
  switch (fmt) {
    case 0: fill.template operator()<0>(); break;
    case 1: fill.template operator()<1>(); break;
    case 2: fill.template operator()<2>(); break;
    default: fill.template operator()<3>(); break;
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
