// The analogue signal path in front of the IF DSP, derived from what the firmware wrote into the
// synthesizer and RF converter CPLDs and the preselector's registers: the frequency that reaches
// the first IF (first LO from the sweep Syncon divider and the converter's YIG dividers, less the
// 4629.4 MHz first IF), whether the bands switched in pass it, and the gain and the noise figure
// of the chain up to the IF section. Nothing here looks at what the firmware believes.
#pragma once

#include <cstdint>

#include "devices/presel/preselector.h"
#include "devices/synth/convcpld.h"
#include "devices/synth/synthcpld.h"

namespace devices {

class SignalPath {
 public:
  struct State {
    bool locked = false;     // the registers give an LO at all
    bool passes = false;     // the received frequency reaches the IF
    uint64_t loHz = 0;       // first LO
    uint64_t rxHz = 0;       // received frequency (0 when the LO is below the first IF)
    double gaindB = 0.0;     // antenna to the IF section's input
    double noiseFigdB = 0.0; // of the chain, attenuation in front included
  };

  static constexpr double kFirstIfHz = 4629.4e6;
  static constexpr uint64_t kLowestHz = 20'000'000, kHighestHz = 3'600'000'000ull;

  SignalPath(const SynthesizerCpld& synth, const ConverterCpld& converter, const Preselector& presel)
      : m_rSynth(synth), m_rConv(converter), m_rPresel(presel) {}

  State Now() const;
  // The first LO the registers give, 0 when they give none.
  double LoHz() const;
  // Gains of the parts, dB, at a received frequency.
  double PreselectorGain(uint64_t rxHz) const;
  double ConverterGain(uint64_t rxHz) const;
  // The preselector's band filter passes the frequency (true without a preselector).
  bool PreselectorPasses(uint64_t rxHz) const;
  // Attenuation switched in ahead of the first amplifier, dB.
  double FrontAttenuation() const;

 private:
  const SynthesizerCpld& m_rSynth;
  const ConverterCpld& m_rConv;
  const Preselector& m_rPresel;
};

// Gain and noise of the IF section from its own switches (attenuator, pre-filter, amplifiers).
struct IfSectionGain {
  static double Gain(uint32_t attenuation, uint32_t preFilterCode, bool amp1On, bool amp2On);
};

}  // namespace devices
