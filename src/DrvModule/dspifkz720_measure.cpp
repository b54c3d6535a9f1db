// The IF section's measurements: settling around the reads, levels, offsets, modulation,
// bandwidth and the overload check.
#include "DrvModule/dspifkz720.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "OSLayer/timesrv.h"
#include "board/hw.h"
#include "kernel/os.h"

// ---- measurements -------------------------------------------------------------------------------

bool CDSPIFKZ720::ClearPending(bool states12) {
  // With states12 a settling in state 1 or 2 counts as pending, without it only state 2. A failed
  // withdrawal returns false, and the callers then send no command.
  bool pending = states12 ? (m_nSettlingState == 1 || m_nSettlingState == 2) : m_nSettlingState == 2;
  return !pending || ClearHandle() == 0;
}

// Counterpart of ClearPending, to be called with the same flag once all answer words are read.
// Requesting the measurement again any earlier would put its command between a read command and
// its answer.
void CDSPIFKZ720::ResendPending(bool states12) {
  bool pending = states12 ? (m_nSettlingState == 1 || m_nSettlingState == 2) : m_nSettlingState == 2;
  if (pending) NextSettling(m_nRequestCode);
}

int32_t CDSPIFKZ720::ReadWords(uint32_t* w, int n) {
  // The first failing read ends the loop, and the words after it keep what the caller put there.
  for (int i = 0; i < n; ++i)
    if (int32_t r = DspReadRX(&w[i])) return r;
  return 0;
}

int32_t CDSPIFKZ720::SelectedLevel(const uint32_t* w4, int32_t* value) const {
  // Detector 0 takes word 1, detector 1 word 0, detector 2 word 3 and detector 3 word 2.
  static constexpr int kWord[4] = {1, 0, 3, 2};   // detector -> answer word
  if (m_nLevelDetector < 0 || m_nLevelDetector > 3) return -1;
  *value = Sext24(w4[kWord[m_nLevelDetector]]);
  return 0;
}

int32_t CDSPIFKZ720::GetLevel(int32_t* level) {
  if (!ClearPending(false)) return kErrNoLevel;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(kVecLevel, true);
  uint32_t w[4] = {};
  if (r == 0) r = ReadWords(w, 4);
  if (r != 0) return r;
  ResendPending(false);
  int32_t v;
  if (SelectedLevel(w, &v) != 0) return 0;
  // The marker for no value is tested before the clamp, which could overwrite it. The level is
  // still written when kErrNoLevel is returned.
  int32_t result = uint32_t(v) == kNoValueWord ? kErrNoLevel : 0;
  if (v < -15000) v = -15000;
  // Division cuts toward zero: -1234 becomes -123, and the floor of -15000 gives -1500.
  if (level) *level = v / 10;
  return result;
}

int32_t CDSPIFKZ720::GetDSPDetectorValues(int32_t* v) {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(kVecLevel, 0);
  uint32_t w[4] = {};
  if (r == 0) r = ReadWords(w, 4);
  if (r != 0) return r;
  if (v) {
    for (int i = 0; i < 4; ++i) v[i] = Sext24(w[i]);
    // After the swap v[0] and v[1] follow the detector numbers used in SelectedLevel; v[2] and
    // v[3] stay in answer order.
    std::swap(v[0], v[1]);
  }
  return 0;
}

int32_t CDSPIFKZ720::GetIFLevelRaw(int32_t* v) {
  int32_t r = GetDSPDetectorValues(v);
  // The caller's array needs seven elements: four detector values, two 12-bit fields (bits 0 to 11
  // and 16 to 27) and the flag in bit 12. The register does not depend on the DSP, so these last
  // three are filled even when r reports an error.
  uint32_t raw = hw::rd32(kFPGARawLevel);
  if (v) {
    v[4] = int32_t(raw & 0xFFF);
    v[5] = int32_t((raw >> 16) & 0xFFF);
    v[6] = (raw & 0x1000) ? 1 : 0;
  }
  return r;
}

int32_t CDSPIFKZ720::GetAll(CResultSignalEx* s) {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(12, true);
  uint32_t w[15] = {};
  if (r == 0) r = ReadWords(w, 15);
  if (r != 0) return r;   // the signal stays as it was
  int32_t* out = s->m_nResult;
  int32_t lvl;
  if (SelectedLevel(w, &lvl) == 0) out[0] = std::max(lvl, -15000) / 10;
  else out[0] = 0;
  out[1] = InterpretOffset(w[4]);
  out[2] = 0;
  // Adding 5 rounds to the nearest tenth part: 1234 gives 123, 1235 gives 124.
  for (int i = 0; i < 3; ++i) out[3 + i] = int32_t((uint32_t(Sext24(w[5 + i])) + 5) / 10);
  for (int i = 0; i < 3; ++i) out[6 + i] = int32_t(w[8 + i]);
  // Signed rounding, then a clamp: a negative word gives 0 and 12700 gives 1260. GetPhaseDev
  // treats its word the same way.
  out[9] = std::clamp((Sext24(w[11]) + 5) / 10, 0, 1260);
  // A 32-bit value arrives as 24 low bits and a second word, whose low byte becomes bits 24 to 31.
  out[10] = int32_t(w[12] | w[13] << 24);
  out[11] = Sext24(w[14]);
  return 0;
}

int32_t CDSPIFKZ720::GetModDepth(int32_t* am, int32_t* pos, int32_t* neg) {
  if (!ClearPending(false)) return kErrNoModulation;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(10, true);
  uint32_t w[3] = {};
  if (r == 0) r = ReadWords(w, 3);
  if (r != 0) return r;
  ResendPending(false);
  if (am) *am = (Sext24(w[0]) + 5) / 10;
  if (pos) *pos = int32_t((uint32_t(Sext24(w[1])) + 5) / 10);
  if (neg) *neg = int32_t((uint32_t(Sext24(w[2])) + 5) / 10);
  // The first word alone decides whether there is a modulation value; the outputs are written in
  // either case.
  return w[0] == kNoValueWord ? kErrNoModulation : 0;
}

int32_t CDSPIFKZ720::GetFreqDev(int32_t* fm, int32_t* pos, int32_t* neg) {
  if (!ClearPending(false)) return kErrNoModulation;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(9, true);
  uint32_t w[3] = {};
  if (r == 0) r = ReadWords(w, 3);
  if (r != 0) return r;
  ResendPending(false);
  if (fm) *fm = int32_t(w[0]);
  if (pos) *pos = int32_t(w[1]);
  if (neg) *neg = int32_t(w[2]);
  return w[0] == kNoValueWord ? kErrNoModulation : 0;
}

int32_t CDSPIFKZ720::GetPhaseDev(int32_t* pm) {
  if (!ClearPending(false)) return kErrNoModulation;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(11, true);
  uint32_t w = 0;
  if (r == 0) r = DspReadRX(&w);
  if (r != 0) return r;
  ResendPending(false);
  if (pm) *pm = std::clamp((Sext24(w) + 5) / 10, 0, 1260);
  return w == kNoValueWord ? kErrNoModulation : 0;
}

int32_t CDSPIFKZ720::GetBw(int32_t* bw, int32_t* level) {
  if (!ClearPending(false)) return kErrNoBandwidth;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(25, true);
  uint32_t w[3] = {};
  if (r == 0) r = ReadWords(w, 3);
  if (r != 0) return r;
  ResendPending(false);
  // The low byte of the second word goes on top: 0x000010 and 0x01 join to 0x01000010. All 32 bits
  // set means no bandwidth was found.
  uint32_t v = w[0] | (w[1] & 0xFF) << 24;
  if (bw) *bw = int32_t(v);
  if (level) *level = Sext24(w[2]);
  return v == 0xFFFFFFFFu ? kErrNoBandwidth : 0;
}

int32_t CDSPIFKZ720::GetDSPLoad(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
  // Read as a block is pulled: the monitoring tick reads it every second, and withdrawing the
  // pending measurement each time, a measurement longer than that would never end.
  bool restore = false;
  // BeginPull refuses when a settling's answer already waits in the receive register, since that
  // word would be taken for the load.
  if (!BeginPull(&restore)) return kErrNoLoad;
  int32_t r = Busy();
  if (r == 0) r = DspWriteVector(15, true);
  uint32_t w[3] = {};
  if (r == 0) r = ReadWords(w, 3);
  // Called before the error check, so the interrupt state is also put right after a failed read.
  EndPull(restore);
  if (r != 0) return r;
  // Two 12-bit values share the first word: 0x123456 gives a = 0x456 and b = 0x123.
  if (a) *a = w[0] & 0xFFF;
  if (b) *b = (w[0] >> 12) & 0xFFF;
  if (c) *c = w[1];
  if (d) *d = w[2];
  return 0;
}

uint32_t CDSPIFKZ720::GetIFInputLevel() {
  int32_t raw = int32_t(hw::rd32(kFPGARawLevel) & 0xFFF);
  int32_t x = m_aLevelOffset[0] + raw * m_aLevelSlope[0] / 10000;
  // Rounds to the nearest ten, halves away from zero: 125 gives 130 and -125 gives -130. A
  // negative level travels through the unsigned return type, and IsOverloaded casts it back.
  x = x >= 0 ? (x + 5) / 10 * 10 : -((-x + 5) / 10 * 10);
  return uint32_t(x);
}

int32_t CDSPIFKZ720::GetOverloadLevel() {
  // A pre-filter number outside the table falls back to entry 0, which keeps the index 2 + k in
  // range.
  int32_t k = m_nPreFilter >= 0 && m_nPreFilter < kPreFilters ? m_nPreFilter : 0;
  return m_aVarGain[2 + k].m_nP2 - AmplifierPart(0, int(m_nAmp1Off));
}

int32_t CDSPIFKZ720::IsOverloaded() {
  int32_t in = int32_t(GetIFInputLevel());
  if (in > GetOverloadLevel()) return 1;
  long gain = 0;
  GetModuleGain(&gain);
  int32_t g = 0;
  // Past the fixed limit, overload is judged only when GetGainControl answers 1. With in = 200 and
  // gain = 300 the bound is 50: g = 49 is an overload, g = 50 is not.
  if (GetGainControl(&g) == 1) return g < (in + int32_t(gain)) / 10 ? 1 : 0;
  return 0;
}

int32_t CDSPIFKZ720::MeasureLevFreqOff(int32_t* level, int32_t* offset, CSignalHandler* client) {
  if (client) {
    int32_t r = Request(kReqOffset, client, &m_pLevelClient);
    if (r == 0) m_pThirdClient = client;
    return r;
  }
  int32_t r = Request(kReqOffset, nullptr, nullptr);
  if (r != 0) return r;
  r = GetLevel(level);
  // Both values are read even if the level failed; the level's error is the one returned first.
  int32_t r2 = GetFrequencyOffset(offset);
  return r != 0 ? r : r2;
}

int32_t CDSPIFKZ720::MeasureLevOffMod(CSignalHandler* client) {
  // Both pointers are cleared first, so that SettlingComplete cannot answer a client of an earlier
  // request. Without a client the values in tmp are dropped and only the status is returned.
  m_pLevOffModClient = m_pLevOffModBwClient = nullptr;
  int32_t r = Request(kReqLevOffMod, client, &m_pLevOffModClient);
  if (client || r != 0) return r;
  CResultSignalEx tmp;
  return GetAll(&tmp);
}

int32_t CDSPIFKZ720::MeasureLevOffModBw(CSignalHandler* client) {
  m_pLevOffModClient = m_pLevOffModBwClient = nullptr;
  int32_t r = Request(kReqLevOffModBw, client, &m_pLevOffModBwClient);
  if (client || r != 0) return r;
  CResultSignalEx tmp;
  return GetAll(&tmp);
}

void CDSPIFKZ720::Abort() {
  CDSPIF::Abort();
  m_pLevOffModClient = m_pLevOffModBwClient = nullptr;
}

void CDSPIFKZ720::SettlingComplete() {
  CSignal* sig;
  if (m_nPScanActive) {
    auto* s = new CFFTSignal;
    GetSpectrum(s, kBlockSpectrum);
    sig = s;
  } else {
    auto* s = new CResultSignalEx;
    GetAll(s);
    sig = s;
  }
  // One client gets the signal, the first one set in this order, so a pointer left set hides those
  // after it. With no client the signal is deleted here. The results of the reads above are not
  // checked, so a client gets a signal after a failed read too.
  CSignalHandler* to = m_pLevelClient ? m_pLevelClient
                       : m_pOffsetClient ? m_pOffsetClient
                       : m_pThirdClient ? m_pThirdClient
                       : m_pLevOffModClient ? m_pLevOffModClient
                                            : m_pLevOffModBwClient;
  if (to) to->Send(sig);
  else delete sig;
}

void CDSPIFKZ720::SpectraShedEnd(uint64_t stretch, const char* why) {
  os::log("IF spectrum: %s: %" PRIu64 " spectra left out in all, %" PRIu64 " of them in this stretch", why,
          m_SpectraShed.Total(), stretch);
}

long CDSPIFKZ720::Dispatcher(CSignal* sig) {
  if (sig->GetSigNoRoot() != kSigDSPSpectrumTick) return CDSPIF::Dispatcher(sig);
  // only the tick of the timer now running counts; a stale one is just consumed
  uint32_t handle = static_cast<CTimeSrvSignal*>(sig)->m_nHandle;
  // Start_Spectrum replaces the timer and its handle, so a tick still queued from the old timer no
  // longer matches.
  if (m_nSpectrumTimer == CTimeSrv::kNoTimer || handle != m_nSpectrumTimer) return 1;
  // A spectrum costs the block's read from the DSP and the panorama's work at every tick, with no
  // end while the spectra run: while the processes below get no processor time, ticks go by
  // without one, counted, as the data streams drop blocks.
  const bool starved = m_pSpectrumClient != nullptr && CLoadGauge::Starved();
  const uint64_t nowMs = CTimeout::TicksToUs(CTimeout::GetTime()) / 1000;
  if (starved) {
    if (const uint64_t since = m_SpectraShed.Add(1, nowMs))
      os::log("IF spectrum: %" PRIu64 " spectra left out so far, %" PRIu64
              " since the last report: the processor does not keep up with them",
              m_SpectraShed.Total(), since);
  } else if (m_pSpectrumClient) {
    if (const uint64_t stretch = m_SpectraShed.Kept(nowMs)) SpectraShedEnd(stretch, "the processor keeps up with them again");
    auto* s = new CFFTSignal;
    GetSpectrum(s, kBlockSpectrum);
    if (s->m_nCount < 1) delete s;
    else m_pSpectrumClient->Send(s);
  }
  // Reached whether a spectrum was sent, empty or left out, so shedding does not end the ticks.
  if (pTimeServer) pTimeServer->RetriggerTmo(m_nSpectrumTimer, 0);
  return 1;
}
