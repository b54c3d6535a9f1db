#include "devices/testgen/combgen.h"

#include <cmath>

namespace devices {
namespace {
constexpr double kTwoPi = 6.283185307179586;
}

const CombGenerator::Cplx CombGenerator::kEcho{0.12, 0.05};

CombGenerator::Cplx CombGenerator::IfResponse(double offsetHz) {
  const Cplx delay = std::polar(1.0, -kTwoPi * offsetHz * kGroupDelayS);
  return delay * (1.0 + kEcho * std::polar(1.0, -kTwoPi * offsetHz * kEchoDelayS));
}

double CombGenerator::Passband(double offsetHz) {
  const double a = std::fabs(offsetHz);
  if (a <= kPassHz) return 1.0;
  if (a >= kStopHz) return 0.0;
  return 0.5 * (1.0 + std::cos(kTwoPi * 0.5 * (a - kPassHz) / (kStopHz - kPassHz)));
}

double CombGenerator::LineOffset(uint64_t rxHz, int64_t n) { return double(n) * kLineSpacingHz - double(rxHz); }

double CombGenerator::LeveldBuV(uint64_t rxHz, uint32_t bwHz) const {
  if (!On()) return -INFINITY;
  const int64_t first = int64_t(std::ceil((double(rxHz) - bwHz / 2.0) / kLineSpacingHz));
  const int64_t last = int64_t(std::floor((double(rxHz) + bwHz / 2.0) / kLineSpacingHz));
  double p = 0.0;
  for (int64_t n = first; n <= last; ++n) {
    const double o = LineOffset(rxHz, n);
    p += std::norm(IfResponse(o)) * Passband(o) * Passband(o);
  }
  return p > 0.0 ? kLinedBuV + 10.0 * std::log10(p) : -INFINITY;
}

CombGenerator::Cplx CombGenerator::Sample(uint64_t rxHz, uint32_t rate, uint64_t index) {
  if (rate == 0) return 0.0;
  const double amp = std::pow(10.0, kLinedBuV / 20.0);
  const int64_t first = int64_t(std::ceil((double(rxHz) - rate / 2.0) / kLineSpacingHz));
  const int64_t last = int64_t(std::floor((double(rxHz) + rate / 2.0 - 1.0) / kLineSpacingHz));
  auto at = [&](uint64_t idx) {
    Cplx s = 0.0;
    for (int64_t n = first; n <= last; ++n) {
      const double o = LineOffset(rxHz, n), g = Passband(o);
      if (g == 0.0) continue;
      // The phase of o * idx / rate, reduced before the multiplication to keep its precision.
      const double cyc = std::fmod(o * double(idx % rate) / rate, 1.0) + std::fmod(o * double(idx / rate), 1.0);
      s += amp * g * IfResponse(o) * std::polar(1.0, kTwoPi * cyc);
    }
    return s;
  };
  const uint64_t line = uint64_t(kLineSpacingHz);
  if (rxHz % line != 0 || rate % line != 0) return at(index);
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_nKey != rxHz || m_nRate != rate) {
    m_nKey = rxHz;
    m_nRate = rate;
    m_Period.assign(rate / line, 0.0);
    for (uint64_t i = 0; i < m_Period.size(); ++i) m_Period[i] = at(i);
  }
  return m_Period[index % m_Period.size()];
}

}  // namespace devices
