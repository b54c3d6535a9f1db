/*
 * Puts the board's device models on their buses and joins them to one another with callbacks.
 * Control and tuning registers feed the signal path and the comb generator; the IF DSP model reads
 * the path, and the sample streams take their tuning from the DSP. The callbacks read the
 * registers when called, so a later write needs no new wiring. Some hold a raw pointer to the DSP
 * model, so they have to go before it does.
 */
#include "devices/population.h"

namespace devices {

BoardDevices::BoardDevices() = default;

BoardDevices::~BoardDevices() { Detach(); }

void BoardDevices::Attach() {
  if (m_bAttached) return;
  preselector.Attach();
  rfConverter.Attach();
  synthesizer.Attach();
  ifSection.Attach();
  mainboard.Attach();
  temperature.Attach();
  mainboardLogic.Attach();
  synthesizerRegs.Attach();
  rfConverterRegs.Attach();
  preselectorRegs.Attach();
  ifConverter.Attach();
  streams.Attach();
  vxi.Attach();
  hostPort.Wire(0);
  m_bAttached = true;
}

void BoardDevices::Detach() {
  // Ahead of the attached test, because a model can be plugged in without Attach, and while the
  // host port is still wired.
  UnplugIfDsp();
  if (!m_bAttached) return;
  preselector.Detach();
  rfConverter.Detach();
  synthesizer.Detach();
  ifSection.Detach();
  mainboard.Detach();
  temperature.Detach();
  mainboardLogic.Detach();
  synthesizerRegs.Detach();
  rfConverterRegs.Detach();
  preselectorRegs.Detach();
  ifConverter.Detach();
  streams.Detach();
  vxi.Detach();
  hostPort.Unwire();
  m_bAttached = false;
}

EepromBase* BoardDevices::Module(int slot) {
  switch (slot) {
    case 0: return &preselector;
    case 1: return &rfConverter;
    case 2: return &synthesizer;
    case 3: return &ifSection;
    case 4: return &mainboard;
    default: return nullptr;
  }
}

// The reference returned holds until the next PlugIfDsp, UnplugIfDsp or Detach, which destroy the
// model.
dsp::IfDspModel& BoardDevices::PlugIfDsp(const scene::Scene* sc) {
  // Otherwise the new model would be built on the host port while the old one still exists.
  UnplugIfDsp();
  m_pIfDsp = std::make_unique<dsp::IfDspModel>(hostPort, sc);
  dsp::IfDspModel* d = m_pIfDsp.get();
  d->SetFrontEnd([this] {
    SignalPath::State s = signalPath.Now();
    const double isolation = preselectorRegs.TestSpectrumIn() ? Preselector::kTestSwitchIsolationdB : 0.0;
    return dsp::IfDspModel::FrontEnd{s.passes, s.rxHz, s.gaindB, s.noiseFigdB, isolation};
  });
  mainboardLogic.fpga.SetLevelSource([d] { return d->IfInputTenths(); });
  streams.SetScene(sc);
  // The FPGA reports the attenuation switched in ahead of the samples: the RF attenuators (the
  // pad of the low-distortion path among them) and the IF section's.
  streams.SetTuning([this, d] {
    dsp::IfDspModel::FrontEnd fe = d->Reception();
    // For example, 10 dB in the converter, the 14 dB pad and 5 dB in the IF section report as 29
    // dB.
    return SampleSource::Tuning{fe.rxHz, fe.passes, fe.gaindB, d->BandwidthHz(),
                                signalPath.FrontAttenuation() + double(d->IfAttenuation())};
  });
  comb.SetOn([this] { return (synthesizerRegs.ControlWord() & 0x4000) != 0 && (preselectorRegs.RegA() & 3) == 1; });
  // Bits 8 and 9 are compared as a field: 0x0100 turns the tone on, 0x0300 does not.
  comb.SetToneOn([this] { return (synthesizerRegs.ControlWord() & 0x0300) == 0x0100 && (preselectorRegs.RegA() & 3) == 1; });
  comb.SetSpacing([this] {
    // A divider of 9 gives a tenth of the reference; one never written gives spacing 0.
    return synthesizerRegs.Written(kCombDivider) ? CombGenerator::kReferenceHz / (synthesizerRegs.Last(kCombDivider) + 1.0)
                                                 : 0.0;
  });
  d->SetTestSignal([this](uint64_t rx, uint32_t bw) { return comb.LeveldBuV(rx, bw); });
  streams.ifSource.SetTestSignal([this](uint64_t rx, uint32_t rate, uint64_t i) { return comb.Sample(rx, rate, i); },
                                 [this] { return comb.On(); });
  return *d;
}

void BoardDevices::UnplugIfDsp() {
  if (!m_pIfDsp) return;
  // The level and tuning callbacks hold the model's raw pointer, so they are cleared before the
  // reset. The comb's own callbacks capture only this object and may stay.
  mainboardLogic.fpga.SetLevelSource(nullptr);
  streams.SetTuning(nullptr);
  streams.ifSource.SetTestSignal(nullptr);
  m_pIfDsp.reset();
}

}  // namespace devices
