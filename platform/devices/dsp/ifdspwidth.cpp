// The IF DSP model's bandwidth measurement: x-dB and beta widths of what its bandwidth passes.
#include <algorithm>
#include <cmath>

#include "devices/dsp/ifdsp.h"

namespace dsp {

namespace {

// The program measures on a spectrum of this many bins over its bandwidth: a carrier line is
// one bin wide.
constexpr double kWidthBins = 128.0;
constexpr uint32_t kXdBDefault = 260, kBetaDefault = 10;   // 26.0 dB, 1.0 %
constexpr uint32_t kModeBeta = 0x4000;

double Power(double dBuV) { return std::pow(10.0, dBuV / 10.0); }

}  // namespace

uint32_t IfDspModel::MeasuredWidthHz() const {
  FrontEnd fe;
  const scene::Reading r = Look(BandwidthHz(), &fe);
  const auto& emitters = Sc().Emitters();
  if (!r.hasEmitter || r.emitter < 0 || std::size_t(r.emitter) >= emitters.size()) return 0xFFFFFFFFu;
  const scene::Emitter& e = emitters[std::size_t(r.emitter)];
  const scene::EmitterSpectrum sp = scene::SpectrumOf(e);

  // Frequencies relative to the received one; the bandwidth passes [lo, hi].
  const double width = BandwidthHz(), lo = -width / 2.0, hi = width / 2.0;
  const double f0 = double(r.offsetHz), res = width / kWidthBins, half = sp.halfBwHz;
  const double power = Power(e.leveldBuV - fe.antennaLossdB);
  const double line = half > 0.0 ? power * sp.lineShare : power;
  const double spread = half > 0.0 ? (power - line) / (half * scene::EmitterSpectrum::ShapeTotal()) : 0.0;
  const double noise = Power(r.noisedBuV) / width;   // per Hz
  auto density = [&](double d) {
    d = std::fabs(d);
    return noise + (half > 0.0 ? spread * scene::EmitterSpectrum::Shape(d / half) : 0.0) +
           (d <= res / 2.0 ? line / res : 0.0);
  };

  double a = lo, b = hi;
  const auto word = [this](uint32_t sel, uint32_t dflt) {
    return m_Word5.count(sel) != 0 ? m_Word5.at(sel) & 0xFFF : dflt;
  };
  if (m_nBwMode == kModeBeta) {
    // Power from lo up to f.
    auto mass = [&](double f) {
      double m = noise * (f - lo);
      if (half > 0.0) {
        m += spread * half *
             (scene::EmitterSpectrum::ShapeMass((f - f0) / half) - scene::EmitterSpectrum::ShapeMass((lo - f0) / half));
      }
      const double l0 = std::max(lo, f0 - res / 2.0), l1 = std::min(f, f0 + res / 2.0);
      if (l1 > l0) m += line / res * (l1 - l0);
      return m;
    };
    const double beta = word(0x11000, kBetaDefault) / 1000.0;
    const double total = mass(hi);
    auto edge = [&](double target) {
      double x0 = lo, x1 = hi;
      for (int i = 0; i < 64; ++i) {
        const double m = (x0 + x1) / 2.0;
        (mass(m) < target ? x0 : x1) = m;
      }
      return (x0 + x1) / 2.0;
    };
    a = edge(total * beta / 2.0);
    b = edge(total * (1.0 - beta / 2.0));
  } else {
    const double x = word(0x10000, kXdBDefault) / 10.0;
    const double peakAt = std::clamp(f0, lo, hi);
    const double threshold = density(peakAt - f0) * std::pow(10.0, -x / 10.0);
    // The spectrum never falls so far above the noise: the whole bandwidth.
    if (threshold > noise) {
      double reach = 0.0;
      if (spread > 0.0 && threshold - noise < spread)
        reach = half * scene::EmitterSpectrum::ShapeReach((threshold - noise) / spread);
      if (line > 0.0 && std::fabs(peakAt - f0) <= res / 2.0) reach = std::max(reach, res / 2.0);
      a = std::max(lo, f0 - reach);
      b = std::min(hi, f0 + reach);
    }
  }
  return uint32_t(std::llround(std::clamp(b - a, 0.0, width)));
}

}  // namespace dsp
