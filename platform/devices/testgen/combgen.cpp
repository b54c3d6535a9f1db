/*
 * Computes a spectrum of evenly spaced lines as seen around a received frequency, either as total
 * power or as complex samples. Both paths weight each line by the passband, its own gain and the
 * IF response. LeveldBuV consults the comb and tone switches, while Sample computes the comb lines
 * regardless of them and caches one period where the signal repeats.
 */
#include "devices/testgen/combgen.h"

#include <cmath>

namespace devices {
namespace {
constexpr double kTwoPi = 6.283185307179586;
}

const CombGenerator::Cplx CombGenerator::kEcho{0.12, 0.05};

CombGenerator::Cplx CombGenerator::IfResponse(double offsetHz) {
  const Cplx delay = std::polar(1.0, -kTwoPi * offsetHz * kGroupDelayS);
  // The echo has magnitude 0.13, so the gain ripples between 0.87 and 1.13 with a period of 6.4
  // MHz.
  return delay * (1.0 + kEcho * std::polar(1.0, -kTwoPi * offsetHz * kEchoDelayS));
}

double CombGenerator::Passband(double offsetHz) {
  const double a = std::fabs(offsetHz);
  if (a <= kPassHz) return 1.0;
  if (a >= kStopHz) return 0.0;
  // Raised cosine from 1 to 0; halfway, at 4.3 MHz, it gives 0.5.
  return 0.5 * (1.0 + std::cos(kTwoPi * 0.5 * (a - kPassHz) / (kStopHz - kPassHz)));
}

double CombGenerator::LineOffset(uint64_t rxHz, int64_t n, double spacing) {
  return double(n) * spacing - double(rxHz);
}

double CombGenerator::Spacing() const {
  const double hz = m_Spacing ? m_Spacing() : 0.0;
  // Zero or negative falls back to the default, which keeps the divisions by the spacing valid.
  return hz > 0.0 ? hz : kLineSpacingHz;
}

double CombGenerator::LeveldBuV(uint64_t rxHz, uint32_t bwHz) const {
  double p = 0.0;  // relative to one line of kLinedBuV
  if (On()) {
    const double spacing = Spacing();
    const int64_t first = int64_t(std::ceil((double(rxHz) - bwHz / 2.0) / spacing));
    const int64_t last = int64_t(std::floor((double(rxHz) + bwHz / 2.0) / spacing));
    for (int64_t n = first; n <= last; ++n) {
      const double o = LineOffset(rxHz, n, spacing);
      const double g = Passband(o) * LineGain(n, spacing);
      // Lines differ in frequency, so their powers add, not their amplitudes.
      p += std::norm(IfResponse(o)) * g * g;
    }
  }
  const double o = kReferenceHz - double(rxHz);
  if (ToneOn() && std::fabs(o) <= bwHz / 2.0)
    p += std::norm(IfResponse(o)) * Passband(o) * Passband(o) * std::pow(10.0, (kTonedBuV - kLinedBuV) / 10.0);
  return p > 0.0 ? kLinedBuV + 10.0 * std::log10(p) : -INFINITY;
}

CombGenerator::Cplx CombGenerator::Sample(uint64_t rxHz, uint32_t rate, uint64_t index) {
  if (rate == 0) return 0.0;
  const double amp = std::pow(10.0, kLinedBuV / 20.0);
  const double spacing = Spacing();
  const int64_t first = int64_t(std::ceil((double(rxHz) - rate / 2.0) / spacing));
  // Taking off 1 Hz drops a line at exactly +rate/2, which would alias onto the one at -rate/2. At
  // 12.8 MS/s and 100 kHz, centred on a line, n runs from -64 to +63 around it: 128 lines.
  const int64_t last = int64_t(std::floor((double(rxHz) + rate / 2.0 - 1.0) / spacing));
  auto at = [&](uint64_t idx) {
    Cplx s = 0.0;
    for (int64_t n = first; n <= last; ++n) {
      const double o = LineOffset(rxHz, n, spacing), g = Passband(o) * LineGain(n, spacing);
      if (g == 0.0) continue;
      // The phase of o * idx / rate, reduced before the multiplication to keep its precision.
      const double cyc = std::fmod(o * double(idx % rate) / rate, 1.0) + std::fmod(o * double(idx / rate), 1.0);
      s += amp * g * IfResponse(o) * std::polar(1.0, kTwoPi * cyc);
    }
    return s;
  };
  // With the received frequency and the rate whole multiples of the spacing, the signal repeats
  // every rate / spacing samples: one period is computed and kept.
  const uint64_t line = uint64_t(spacing);
  if (double(line) != spacing || rxHz % line != 0 || rate % line != 0) return at(index);
  const double weak = m_lfWeakGain.load();
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_nKey != rxHz || m_nRate != rate || m_lfKeySpacing != spacing || m_lfKeyGain != weak) {
    m_nKey = rxHz;
    m_nRate = rate;
    m_lfKeySpacing = spacing;
    m_lfKeyGain = weak;
    // 12.8 MS/s over 100 kHz gives 128 entries. The rate is a nonzero multiple of line here, so
    // the table is never empty.
    m_Period.assign(rate / line, 0.0);
    for (uint64_t i = 0; i < m_Period.size(); ++i) m_Period[i] = at(i);
  }
  return m_Period[index % m_Period.size()];
}

}  // namespace devices
