/*
 * Carries the receiver's signal settings and measurements to the IF DSP and keeps the DSP informed
 * of the gain in front of it. Init has to find the DSP first; most calls then simply go through
 * OnDSP, which supplies the error when there is none. Settings that can alter the signal path
 * follow a fixed course: change the DSP, let the prefilter follow, then read the gain again and
 * send it on if it moved. The queries turn the DSP's "no value" codes into fixed substitute
 * values.
 */
#include "DrvInterface/hwdrvdsp.h"

#include "DrvModule/unit.h"

namespace {
// Result codes with which the DSP says that it has no value to give. The getters below compare
// against exactly these; other codes are not treated specially.
constexpr int32_t kNoLevel = 0x810000, kNoOffset = 0x810001, kNoModulation = 0x810003,
                  kNoBandwidth = 0x810004;
}

// Looks the DSP up once and keeps it; while none was found, a later call tries again. The client
// argument is not used at this level.
long CHwDrvDSP::Init(CHwDrvClient*) {
  if (m_pDSP == nullptr && m_pUnit != nullptr) {
    CModule* m = m_pUnit->pGetInstanceById(SLOT_IFSECTION);
    // Two views of the same module: the concrete class for most calls, the interface for the few
    // that go through m_pDSPOps. Each can be null on its own, which is why SetEqualizer and
    // SetSensorFunction test the second pointer.
    m_pDSP = dynamic_cast<CModDSP56k*>(m);
    m_pDSPOps = IFSectionOpsOf(m);
  }
  return m_pDSP ? 0 : kErrNoModule;
}

// ---- plain forwarders -------------------------------------------------------------------------

long CHwDrvDSP::SetIFPanStep(int16_t a, int16_t b, int32_t* c, int32_t* d, uint64_t* e) {
  // OnDSP runs the lambda before it returns, so capturing the arguments by reference is enough.
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetIFPanStep(a, b, c, d, e); });
}
long CHwDrvDSP::SetIFPanAverage(uint16_t mode) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.Set_Average_Mode(mode); });
}
long CHwDrvDSP::Discharge() { return OnDSP([&](CModDSP56k& dsp) { return dsp.SetAgcReset(); }); }
// Has no result to report a missing DSP with, so the call then does nothing.
void CHwDrvDSP::Abort() {
  if (m_pDSP) m_pDSP->Abort();
}
long CHwDrvDSP::ResynchronizeTimestamp() {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.ResynchronizeTimestamp(); });
}
long CHwDrvDSP::SetEqualizer(long n, CComplex* taps, long count, double scale) {
  return m_pDSPOps ? m_pDSPOps->SetEqualizer(n, taps, count, scale) : kErrNoModule;
}
long CHwDrvDSP::EnableEqualizer(int16_t on) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.EnableEqualizer(on); });
}
long CHwDrvDSP::GetIFLevelRaw(int32_t* v) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.GetIFLevelRaw(v); });
}
long CHwDrvDSP::SetReplay(bool on) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetReplay(on); });
}
long CHwDrvDSP::SetBwCalcFreqLimits(bool on, long a, long b) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetBwCalcFreqLimits(on, int32_t(a), int32_t(b)); });
}
long CHwDrvDSP::SetIFDiagnose(bool on) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetIFDiagnose(on); });
}
long CHwDrvDSP::SetSelcallAnalog(int16_t v) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetSelcallAnalog(v); });
}
long CHwDrvDSP::SetStereo(int16_t v) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetStereo(v); });
}
long CHwDrvDSP::SetBFO(int16_t v) { return OnDSP([&](CModDSP56k& dsp) { return dsp.SetBFO(v); }); }
long CHwDrvDSP::SetPassBand(int16_t v) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetPassBand(v); });
}
long CHwDrvDSP::SetAudioFilterMode(int16_t v) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetAudioFilterMode(v); });
}
long CHwDrvDSP::SetGainTiming(int16_t v) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetGainTiming(v); });
}
long CHwDrvDSP::SetRDS(int16_t v) { return OnDSP([&](CModDSP56k& dsp) { return dsp.SetRDS(v); }); }
long CHwDrvDSP::SetLevelDetector(long d) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetLevelDetector(int32_t(d)); });
}
// Returns the level itself, not a status. 2000 is filled in beforehand and comes back if the DSP
// leaves the variable alone. Without a DSP the result is kErrNoModule, unlike GetLevelRaw, which
// then returns 2000.
long CHwDrvDSP::MeasureLevelRaw(CSignalHandler* client) {
  if (m_pDSP == nullptr) return kErrNoModule;
  int32_t level = 2000;
  m_pDSP->MeasureLevel(&level, client);
  return level;
}
long CHwDrvDSP::MeasureLevOffRaw(int32_t* level, int32_t* offset, CSignalHandler* client) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.MeasureLevFreqOff(level, offset, client); });
}
long CHwDrvDSP::MeasureLevOffModRaw(CSignalHandler* client) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.MeasureLevOffMod(client); });
}
long CHwDrvDSP::MeasureLevOffModBwRaw(CSignalHandler* client) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.MeasureLevOffModBw(client); });
}
long CHwDrvDSP::StopIFPan() { return OnDSP([&](CModDSP56k& dsp) { return dsp.Stop_Spectrum(); }); }
long CHwDrvDSP::StartIFPan(CSignalHandler* client, long rate) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.Start_Spectrum(client, int32_t(rate)); });
}
long CHwDrvDSP::SetBwMeasMode(long m) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.Set_BW_Measurement_Mode(int32_t(m)); });
}
long CHwDrvDSP::TriggerMeasurement() {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.TriggerMeasurement(); });
}
long CHwDrvDSP::SetSensorFunction(SENSFUNC_TYPE mask) {
  return m_pDSPOps ? m_pDSPOps->SetSensorFunction(mask) : kErrNoModule;
}
long CHwDrvDSP::GetDigitalAF(int16_t* samples, int32_t* count) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.GetDigitalAF(samples, count); });
}
long CHwDrvDSP::GetRDSData(int32_t* words, int32_t* count, int32_t* last) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.GetRDSData(words, count, last); });
}
long CHwDrvDSP::GetSelcallData(int32_t* words, int32_t* count) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.GetSelcallData(words, count); });
}
long CHwDrvDSP::GetDSPLoad(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.GetDSPLoad(a, b, c, d); });
}
long CHwDrvDSP::Synchronize() { return OnDSP([&](CModDSP56k& dsp) { return dsp.Synchronize(); }); }
long CHwDrvDSP::SetIFDither(bool on) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetIFDither(on); });
}
// The cast keeps the 32 bits as they are: 0xFFFFFFFF reaches the DSP as -1.
long CHwDrvDSP::SetIFNCO(uint32_t v) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetIFNCO(int32_t(v)); });
}
long CHwDrvDSP::SetAudioFormat(uint32_t rate, long mode) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetDigitalAF(rate, int32_t(mode)); });
}
long CHwDrvDSP::SetMeasureTime(uint32_t us, bool dflt) {
  return OnDSP([&](CModDSP56k& dsp) { return dsp.SetMeasureTime(us, dflt ? 1 : 0); });
}

// ---- own behaviour ----------------------------------------------------------------------------

long CHwDrvDSP::SetBwMeasConfig(long beta, long dB) {
  if (m_pDSP == nullptr) return kErrNoModule;
  m_pDSP->Set_BW_Measurement_Beta(uint32_t(beta));
  return m_pDSP->Set_BW_Measurement_dB(uint32_t(dB));
}

// Answers 2000 both without a DSP and when the DSP has no level, so callers get a number and no
// error code.
long CHwDrvDSP::GetLevelRaw() {
  if (m_pDSP == nullptr) return 2000;
  int32_t level = 2000;
  return m_pDSP->GetLevel(&level) == kNoLevel ? 2000 : level;
}

// Works like GetLevelRaw, with 10000000 as the value for "no offset".
long CHwDrvDSP::GetFrequencyOffset() {
  if (m_pDSP == nullptr) return 10000000;
  int32_t off = 10000000;
  return m_pDSP->GetFrequencyOffset(&off) == kNoOffset ? 10000000 : off;
}

// When there is no modulation value, all three outputs are set to 32767 and the code is still
// returned, so the pointers must not be null. Without a DSP the outputs stay untouched.
long CHwDrvDSP::GetModDepth(int32_t* am, int32_t* pos, int32_t* neg) {
  if (m_pDSP == nullptr) return kErrNoModule;
  int32_t r = m_pDSP->GetModDepth(am, pos, neg);
  if (r == kNoModulation) *am = *pos = *neg = 32767;
  return r;
}

long CHwDrvDSP::GetFreqDev(int32_t* fm, int32_t* pos, int32_t* neg) {
  if (m_pDSP == nullptr) return kErrNoModule;
  int32_t r = m_pDSP->GetFreqDev(fm, pos, neg);
  // The substitute here is the largest int32_t, where modulation depth and phase deviation use
  // 32767.
  if (r == kNoModulation) *fm = *pos = *neg = 0x7FFFFFFF;
  return r;
}

long CHwDrvDSP::GetPhaseDev(int32_t* pm) {
  if (m_pDSP == nullptr) return kErrNoModule;
  int32_t r = m_pDSP->GetPhaseDev(pm);
  if (r == kNoModulation) *pm = 32767;
  return r;
}

// valid is cleared first, so each early return reports an invalid result. It is the only way to
// tell a bandwidth of 0 from no bandwidth; level is left alone when there is no DSP.
long CHwDrvDSP::GetBandwidth(bool* valid, int32_t* level) {
  *valid = false;
  if (m_pDSP == nullptr) return 0;
  int32_t bw = 0;
  if (m_pDSP->GetBw(&bw, level) == kNoBandwidth) return 0;
  *valid = true;
  return bw;
}

// Returns the extra value from the DSP, not a status. The prefilter follows the new scan state,
// but the gain is not tracked here as it is for the bandwidth calls.
long CHwDrvDSP::SetPScan(bool on, int16_t step, int32_t* a, int32_t* b, uint64_t* c) {
  if (m_pDSP == nullptr) return kErrNoModule;
  int32_t extra = 0;
  m_pDSP->SetPScan(on, step, a, b, &extra, c);
  TrackPreFilter();
  return extra;
}

long CHwDrvDSP::SetIFPanBandwidth(long bw, int32_t* a, int32_t* b, uint64_t* c) {
  if (m_pDSP == nullptr) return kErrNoModule;
  m_pDSP->Set_IFPan_Bandwidth(uint32_t(bw), a, b, c);
  // Must come before TrackDSPValues: a prefilter moved afterwards could change the gain without
  // the DSP being told.
  TrackPreFilter();
  return TrackDSPValues();
}

long CHwDrvDSP::SetBandwidth(long bw, uint32_t* a, uint32_t* b) {
  if (m_pDSP == nullptr) return kErrNoModule;
  // The DSP's own result is dropped; the caller gets the result of the gain tracking, which is 0
  // if the gain stayed the same.
  m_pDSP->SetBandwidth(uint32_t(bw), a, b);
  TrackPreFilter();
  return TrackDSPValues();
}

long CHwDrvDSP::SetDemodulation(long mode, uint32_t* a, uint32_t* b) {
  if (m_pDSP == nullptr) return kErrNoModule;
  m_pDSP->SetDemod(int32_t(mode), a, b);
  TrackPreFilter();
  return TrackDSPValues();
}

// The DSP gets the value with the receiver gain added and divided by 10, cut towards zero: value
// 305 with gain 120 gives 425 / 10 = 42.
long CHwDrvDSP::SetGainControl(long mode, long value) {
  if (m_pDSP == nullptr) return kErrNoModule;
  long g = GetReceiverGain();
  long r = m_pDSP->SetGainControl(int32_t(mode), int32_t((value + g) / 10));
  m_nGainControlMode = mode;
  // Kept without the gain. ReapplyGainAndSquelch adds the current gain afresh, so storing the sum
  // would count it twice.
  m_nGainControlValue = value;
  return r;
}

// Same scheme as gain control but without the division: level 350 with gain 120 goes out as 470.
long CHwDrvDSP::SetSquelchControl(long mode, long level) {
  if (m_pDSP == nullptr) return kErrNoModule;
  long g = GetReceiverGain();
  long r = m_pDSP->SetSquelchControl(int32_t(mode), int32_t(level + g));
  m_nSquelchLevel = level;
  m_nSquelchMode = mode;
  return r;
}

// Sends the gain whether it changed or not. GetReceiverGain runs first as the argument and
// refreshes m_nLastRxGain, which TrackRxGain then reads.
long CHwDrvDSP::UpdateRxGain() { return TrackRxGain(GetReceiverGain()); }

// Detects a change by comparing the stored gain around a fresh calculation. If it goes from 120 to
// 90, TrackRxGain is called with 120; if it stays at 120, the DSP is left alone and the result is
// 0.
long CHwDrvDSP::TrackDSPValues() {
  const long previous = m_nLastRxGain;
  GetReceiverGain();
  if (m_nLastRxGain != previous) return TrackRxGain(previous);
  return 0;
}

// Uses m_pDSP without a test, so the caller must have made sure there is one, as TrackRxGain does.
// In modes other than 1 nothing is sent.
void CHwDrvDSP::ReapplyGainAndSquelch() {
  if (m_nGainControlMode == 1) m_pDSP->SetGainControl(1, int32_t((m_nGainControlValue + GetReceiverGain()) / 10));
  if (m_nSquelchMode == 1) m_pDSP->SetSquelchControl(1, int32_t(m_nSquelchLevel + GetReceiverGain()));
}

// Ignores the previous gain; the parameter is there for overrides. Gain control and squelch are
// renewed first, then the gain itself is sent, and only the result of that last call is returned.
long CHwDrvDSP::TrackRxGain(long) {
  if (m_pDSP == nullptr) return kErrNoModule;
  ReapplyGainAndSquelch();
  return m_pDSP->SetReceiverGain(int32_t(m_nLastRxGain));
}
