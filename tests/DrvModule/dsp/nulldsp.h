// The DSP operations a test double of a DSP module has no use for: each does nothing and
// succeeds. A double derives from NullDspOps<its base> and overrides what its tests look at.
#pragma once

#include <cstdint>

// Sits between a DSP module class and its test double, and ends the calls a test does not care
// about before they reach Base. The overrides ignore their arguments, keep no state and call
// nothing, so they need no order of calls. Operations not overridden here or in the double still
// run Base's code.
class CSignalHandler;

namespace dsptest {

// Base must declare these methods virtual with the same parameters, because override turns a
// mismatch into a compile error once the template is instantiated. Base's constructors are not
// inherited, so it needs a default one.
template <class Base>
class NullDspOps : public Base {
 public:
  int32_t SetDigitalAF(uint32_t, int32_t) override { return 0; }
  int32_t SignalInvalid() override { return 0; }
  int32_t SetVideoOutput(uint32_t) override { return 0; }
  int32_t SetAGCAdjust(int16_t) override { return 0; }
  int32_t SetPScan(bool, int16_t, int32_t*, int32_t*, int32_t*, uint64_t*) override { return 0; }
  int32_t Set_IFPan_Bandwidth(uint32_t, int32_t*, int32_t*, uint64_t*) override { return 0; }
  int32_t SetIFPanStep(int16_t, int16_t, int32_t*, int32_t*, uint64_t*) override { return 0; }
  int32_t SetIFDiagnose(bool) override { return 0; }
  int32_t SetBFO(int16_t) override { return 0; }
  int32_t SetPassBand(int16_t) override { return 0; }
  int32_t SetAudioFilterMode(int16_t) override { return 0; }
  int32_t SetGainTiming(int16_t) override { return 0; }
  int32_t SetStereo(int16_t) override { return 0; }
  int32_t SetRDS(int16_t) override { return 0; }
  int32_t SetSelcallAnalog(int16_t) override { return 0; }
  int32_t EnableEqualizer(int16_t) override { return 0; }
  // Success is returned although the pointers are not written: a caller that set its variable to
  // -1 still reads -1 afterwards.
  int32_t GetModDepth(int32_t*, int32_t*, int32_t*) override { return 0; }
  int32_t GetFreqDev(int32_t*, int32_t*, int32_t*) override { return 0; }
  int32_t GetPhaseDev(int32_t*) override { return 0; }
  int32_t GetBw(int32_t*, int32_t*) override { return 0; }
  int32_t GetIFLevelRaw(int32_t*) override { return 0; }
  int32_t GetDigitalAF(int16_t*, int32_t*) override { return 0; }
  int32_t GetRDSData(int32_t*, int32_t*, int32_t*) override { return 0; }
  int32_t GetSelcallData(int32_t*, int32_t*) override { return 0; }
  int32_t GetDSPLoad(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override { return 0; }
  // The handler gets no signal from this call, so a test waiting for a result would wait in vain
  // unless its double overrides this.
  int32_t MeasureLevFreqOff(int32_t*, int32_t*, CSignalHandler*) override { return 0; }
  int32_t MeasureLevOffMod(CSignalHandler*) override { return 0; }
  int32_t MeasureLevOffModBw(CSignalHandler*) override { return 0; }
  int32_t Start_Spectrum(CSignalHandler*, int32_t) override { return 0; }
  int32_t Stop_Spectrum() override { return 0; }
  int32_t Set_BW_Measurement_dB(uint32_t) override { return 0; }
  int32_t Set_BW_Measurement_Beta(uint32_t) override { return 0; }
  int32_t Set_BW_Measurement_Mode(int32_t) override { return 0; }
  int32_t TriggerMeasurement() override { return 0; }
  int32_t SetIFDither(bool) override { return 0; }
  int32_t SetIFNCO(int32_t) override { return 0; }
  int32_t Set_Average_Mode(uint16_t) override { return 0; }
  int32_t SetReplay(bool) override { return 0; }
  // Arguments are neither checked nor stored, so any combination returns 0.
  int32_t SetBwCalcFreqLimits(bool, int32_t, int32_t) override { return 0; }
};

}  // namespace dsptest
