#include "devices/signalpath.h"

#include <cmath>
#include <iterator>

namespace devices {

namespace {

constexpr double kNoiseFigure = 8.0;           // of the chain without attenuation
constexpr double kPad = 14.0;                  // the preselector's pad
constexpr double kLowNoiseGain = 6.0;          // the low-noise path over the normal one
constexpr double kHardwareOffset = 0.3;        // what the calibration missed, dB

// Gain in 0.1 dB of the preselector's normal path (pad out) and of the converter's RF path
// (IF2 output off, 10 MHz filter, no attenuation) as the boards measure, every 20 MHz from
// 20 MHz on.
constexpr int16_t kPresel[] = {
    -105, -106, -107, -106, -106, -107, -108, -110, -110, -110, -110, -111, -111, -111, -111,
    -112, -112, -112, -113, -114, -114, -114, -115, -116, -116, -116, -116, -116, -116, -117,
    -118, -118, -116, -116, -117, -117, -117, -118, -118, -118, -119, -119, -120, -120, -120,
    -121, -121, -121, -121, -121, -122, -122, -123, -123, -124, -124, -125, -125, -125, -125,
    -125, -126, -126, -126, -126, -126, -128, -129, -129, -129, -129, -129, -130, -130, -126,
    -126, -126, -128, -128, -128, -128, -129, -130, -130, -130, -130, -131, -131, -131, -132,
    -133, -133, -133, -133, -133, -134, -134, -135, -135, -135, -136, -137, -137, -137, -137,
    -138, -138, -138, -138, -138, -138, -139, -140, -141, -141, -141, -142, -142, -142, -138,
    -138, -138, -139, -139, -139, -140, -140, -142, -142, -142, -142, -142, -143, -143, -143,
    -143, -143, -145, -145, -145, -145, -146, -147, -147, -147, -147, -147, -148, -148, -149,
    -149, -149, -150, -150, -150, -150, -151, -152, -152, -152, -152, -153, -154, -154, -154,
    -154, -154, -155, -155, -155, -155, -156, -157, -158, -158, -158, -158, -159, -159, -159
};
constexpr int16_t kConverter[] = {
    -47, -47, -46, -46, -46, -45, -45, -45, -45, -44, -44, -44, -43, -43, -43,
    -42, -42, -42, -42, -41, -41, -41, -40, -40, -40, -39, -39, -39, -39, -38,
    -38, -38, -38, -38, -37, -37, -37, -37, -37, -37, -37, -37, -37, -37, -36,
    -36, -36, -36, -36, -35, -35, -35, -35, -35, -35, -35, -35, -35, -35, -34,
    -34, -34, -34, -34, -34, -34, -34, -34, -34, -34, -34, -34, -34, -34, -33,
    -33, -33, -33, -33, -33, -33, -33, -33, -33, -33, -34, -34, -34, -34, -34,
    -34, -34, -34, -34, -34, -34, -34, -35, -35, -35, -35, -35, -35, -35, -35,
    -35, -35, -36, -36, -36, -36, -36, -37, -37, -37, -37, -37, -38, -38, -38,
    -38, -38, -39, -39, -39, -39, -39, -40, -40, -40, -40, -41, -41, -41, -42,
    -42, -42, -43, -43, -43, -43, -44, -44, -44, -45, -45, -46, -46, -46, -47,
    -47, -48, -48, -48, -49, -49, -50, -50, -50, -51, -51, -52, -52, -52, -53,
    -53, -54, -54, -55, -56, -56, -57, -57, -58, -59, -59, -59, -59, -59, -59
};
constexpr uint64_t kStepHz = 20'000'000;

double Interpolate(const int16_t* t, std::size_t n, uint64_t hz) {
  if (hz <= SignalPath::kLowestHz) return t[0] / 10.0;
  double x = double(hz - SignalPath::kLowestHz) / double(kStepHz);
  std::size_t i = std::size_t(x);
  if (i + 1 >= n) return t[n - 1] / 10.0;
  double f = x - double(i);
  return (t[i] + (t[i + 1] - t[i]) * f) / 10.0;
}

// Band switch codes and the bands they pass, Hz.
struct Band {
  uint8_t code;
  uint64_t low, high;
};
constexpr Band kBands[] = {{0xEC, 20'000'000, 200'000'000},     {0x5C, 20'000'000, 80'000'000},
                           {0x8C, 80'000'000, 200'000'000},     {0x3C, 200'000'000, 650'000'000},
                           {0xE6, 650'000'000, 1'500'000'000},  {0xE3, 1'500'000'000, 2'400'000'000},
                           {0xE9, 2'400'000'000, 3'600'000'000}};
// A band filter's skirt: what lies this far beyond its edge still passes.
constexpr uint64_t kSkirtHz = 2'000'000;

}  // namespace

double SignalPath::LoHz() const {
  // Mode 2 locks the loop to LO2 at its standard frequency; modes 0 and 1 to a quarter of the
  // LO, less the offset a tuned LO2 brings.
  const int mode = m_rConv.Mode2() ? 2 : m_rSynth.Mode0() ? 0 : 1;
  const double F = m_rSynth.LoopHz(mode == 0);
  ConverterCpld::Dividers d;
  if (F == 0.0 || !m_rConv.GetDividers(&d)) return 0.0;
  const double X = F * d.prescaler * d.ratio * d.second / (2.0 * d.K);
  if (mode == 2) return X + SynthesizerCpld::kLo2Hz;
  const uint16_t w8 = m_rSynth.Lo2Tuning();
  return 4.0 * X + (w8 ? 96e6 / w8 * 0.5 : 0.0);
}

bool SignalPath::PreselectorPasses(uint64_t rxHz) const {
  const uint8_t code = m_rPresel.Band();
  if (code == 0) return true;   // no preselector: the converter's own filters only
  for (const Band& b : kBands)
    if (b.code == code) return rxHz + kSkirtHz >= b.low && rxHz <= b.high + kSkirtHz;
  return false;
}

double SignalPath::PreselectorGain(uint64_t rxHz) const {
  if (m_rPresel.Band() == 0) return 0.0;
  const uint8_t a = m_rPresel.RegA(), b = m_rPresel.RegB();
  double g = Interpolate(kPresel, std::size(kPresel), rxHz);
  const uint32_t path = (a >> 2) & 3;
  if (path == 2) return g + kLowNoiseGain;   // the low-noise path bypasses the pad
  if (path == 1) g -= b & 0x1F;              // the attenuator path
  if ((b & 0x20) == 0) g -= kPad;
  return g;
}

double SignalPath::ConverterGain(uint64_t rxHz) const {
  double g = Interpolate(kConverter, std::size(kConverter), rxHz) - double(m_rConv.AttenuationdB());
  if (m_rConv.IF2OutputOn()) g += 11.75;   // the IF2 output amplifier, in the path while the output is on
  if (m_rConv.Filter20()) g -= 0.13;
  if (m_rConv.Filter50()) g -= 0.31;
  if (m_rSynth.Lo2Tuning() != 0) g -= 0.8;   // a tuned LO2 converts with less gain
  return g;
}

double SignalPath::FrontAttenuation() const {
  double att = m_rConv.AttenuationdB();
  if (m_rPresel.Band() != 0) {
    const uint8_t a = m_rPresel.RegA(), b = m_rPresel.RegB();
    const uint32_t path = (a >> 2) & 3;
    if (path == 1) att += b & 0x1F;
    if (path != 2 && (b & 0x20) == 0) att += kPad;
    if (path == 2) att -= 3.0;   // the low-noise path
  }
  return att;
}

SignalPath::State SignalPath::Now() const {
  State s;
  const double lo = LoHz();
  s.locked = lo > 0.0 && std::isfinite(lo);
  if (!s.locked) return s;
  s.loHz = uint64_t(std::llround(lo));
  const double rx = lo - kFirstIfHz;
  s.rxHz = rx > 0.0 ? uint64_t(std::llround(rx)) : 0;
  s.passes = m_rConv.RfPathOn() && m_rSynth.Lo2On() && s.rxHz >= kLowestHz && s.rxHz <= kHighestHz && PreselectorPasses(s.rxHz);
  s.gaindB = PreselectorGain(s.rxHz) + ConverterGain(s.rxHz) + kHardwareOffset;
  s.noiseFigdB = kNoiseFigure + FrontAttenuation();
  return s;
}

double IfSectionGain::Gain(uint32_t attenuation, uint32_t preFilterCode, bool, bool amp2On) {
  double g = -6.2 - double(attenuation & 0xFF);
  if (amp2On) g += 6.0;
  if (preFilterCode == 2 || preFilterCode == 1) g -= 0.1;   // the two narrow pre-filters
  return g;
}

}  // namespace devices
