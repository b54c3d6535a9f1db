// The simulated radio environment: emitters over a noise floor. The IF DSP model asks it what
// falls into the tuned passband; nothing here knows about registers or the firmware.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scene/broadcast.h"

namespace scene {

enum class Mod { CW, AM, FM, PM };

struct Emitter {
  uint64_t freqHz = 0;
  double leveldBuV = 0.0;   // level at the antenna, dBµV
  uint32_t bwHz = 0;        // occupied bandwidth; 0 for a bare carrier
  Mod mod = Mod::CW;
  double depthPct = 0.0;    // AM depth in percent
  double devHz = 0.0;       // FM deviation in Hz, PM deviation in rad (both peak)
  double rateHz = 1000.0;   // modulating tone
  std::string name;
  Rds rds;                  // broadcast content (scene/broadcast.h)
  Selcall selcall;
  Tv tv;
};

// What the receiver sees in one passband.
struct Reading {
  double leveldBuV = 0.0;   // emitters in band plus the noise in the bandwidth
  double noisedBuV = 0.0;   // noise alone
  int64_t offsetHz = 0;     // strongest emitter in band minus the centre; 0 with none
  bool hasEmitter = false;
  Mod mod = Mod::CW;
  double depthPct = 0.0;
  double devHz = 0.0;
  double rateHz = 0.0;
  uint32_t bwHz = 0;        // occupied bandwidth of the strongest emitter
  int emitter = -1;         // its index in the scene
};

// An emitter's power spectrum, for measuring its width. A line carries the carrier's share of
// the power (all of it for a bare carrier); the rest spreads symmetrically about the emitter's
// frequency with the density Shape(2 df / bw): flat at the top, its skirts falling as a power
// law, so that the emitter's occupied bandwidth is both its 26 dB width and the width holding
// 99 % of the spread power.
struct EmitterSpectrum {
  double lineShare = 1.0;   // 0..1
  double halfBwHz = 0.0;    // half the occupied bandwidth; 0 with no spread part

  // Density of the spread part at u half-bandwidths from the centre, 1 at the centre.
  static double Shape(double u);
  // Where Shape falls to a level (0 < level <= 1), in half-bandwidths.
  static double ShapeReach(double level);
  // Integral of Shape from 0 to u (odd in u), and from minus to plus infinity.
  static double ShapeMass(double u);
  static double ShapeTotal();
};
EmitterSpectrum SpectrumOf(const Emitter& e);

class Scene {
 public:
  static constexpr std::size_t kMaxEmitters = 256;
  static constexpr uint64_t kMaxFreqHz = 10'000'000'000ull;
  static constexpr double kMinLevel = -60.0, kMaxLevel = 140.0;
  static constexpr uint32_t kMaxBwHz = 40'000'000;
  // How far a level the receiver reports may lie from the scene's: what the calibration in the
  // module data leaves of the simulated hardware's gain, for a signal 20 dB or more above the
  // noise in the measuring bandwidth.
  static constexpr double kLevelTolerancedB = 1.0;

  Scene() = default;

  // Noise density in dBµV per 1 kHz of bandwidth.
  double NoiseFloor() const { return m_lfNoise; }
  void SetNoiseFloor(double dBuVperkHz) { m_lfNoise = dBuVperkHz; }
  const std::vector<Emitter>& Emitters() const { return m_Emitters; }
  bool Add(const Emitter& e);   // false when full or out of range
  void Clear() { m_Emitters.clear(); }

  // Noise level in a bandwidth, dBµV.
  double NoiseIn(uint32_t bwHz) const;
  // What a receiver tuned to centreHz with a passband of bwHz measures.
  Reading Observe(uint64_t centreHz, uint32_t bwHz) const;
  // Level per bin of a spectrum: n bins of binHz each, the first centred at startHz.
  void Spectrum(uint64_t startHz, uint32_t binHz, std::size_t n, std::vector<double>& out) const;

  // The scene compiled in, shown on a fresh start.
  static Scene Default();
  // Parses the scene text; on error `err` names the line and the scene is left unchanged.
  bool Parse(const std::string& text, std::string& err);
  bool Load(const std::string& path, std::string& err);
  std::string Format() const;

 private:
  double m_lfNoise = -27.0;
  std::vector<Emitter> m_Emitters;
};

// The scene the platform answers from; set by the application before the firmware starts.
Scene& Current();

// Parses a frequency with an optional k/M/G suffix (Hz by default).
bool ParseFrequency(const std::string& s, uint64_t& hz);
const char* ModName(Mod m);

}  // namespace scene
