// The IF section's setting commands: bandwidth, demodulation, detectors, measuring time, the
// IF path's switches and the pre-filter choice.
#include "DrvModule/dspifkz720.h"

#include <algorithm>
#include <cstring>

#include "board/hw.h"

// ---- settings -----------------------------------------------------------------------------------

int32_t CDSPIFKZ720::SetBandwidth(uint32_t code, uint32_t* a, uint32_t* b) {
  // The new code is passed on while m_nBandwidth still holds the old one; if no pre-filter can be
  // set, the base never sees the change. An unchanged code skips the check but still goes to the
  // base.
  if (code != m_nBandwidth) {
    int32_t r = CheckPreFilter(int32_t(code), m_nDemod, int32_t(m_nIFPanSpan), m_nPScanActive != 0);
    if (r != 0) return r;
  }
  return CDSPIF::SetBandwidth(code, a, b);
}

int32_t CDSPIFKZ720::SetDemod(int32_t mode, uint32_t* a, uint32_t* b) {
  // Modes 3, 5 and 9 have codes of their own and all reach the base as mode 10, so m_nDemod is
  // what tells them apart.
  int32_t code = mode == 3 ? 0x80000 : mode == 5 ? 32 : mode == 9 ? 0x40000 : 0;
  if (code != 0) {
    if (a) *a = 0;
    if (b) *b = 0;
    if (m_nDemod == code) return 0;
    m_nDemod = code;
    int32_t r = CheckPreFilter(int32_t(m_nBandwidth), code, int32_t(m_nIFPanSpan), m_nPScanActive != 0);
    if (r != 0) return r;
    return CDSPIF::SetDemod(10, a, b);
  }
  // Any other mode is checked with 1 in place of its code: GetPreFilterBandwidth singles out only
  // 0x40000, so the filter follows bandwidth and span.
  int32_t r = CheckPreFilter(int32_t(m_nBandwidth), 1, int32_t(m_nIFPanSpan), m_nPScanActive != 0);
  if (r != 0) return r;
  return CDSPIF::SetDemod(mode, a, b);
}

int32_t CDSPIFKZ720::SetLevelDetector(int32_t d) {
  // A detector the program does not have is refused; the one in use stays.
  if (d < 0 || d > 3) return -1;
  int32_t r = 0;
  if (d == 3) {
    if (m_nDetector != 4096) {
      const int32_t old = m_nDetector;
      m_nDetector = 4096;   // the base sends the detector code in force
      r = CDSPIF::SetLevelDetector(4);
      if (r != 0) m_nDetector = old;
    }
  } else {
    r = CDSPIF::SetLevelDetector(d);
  }
  // Changed only after the DSP took the setting, because SelectedLevel picks the answer word by
  // this number.
  if (r == 0) m_nLevelDetector = d;
  return r;
}

int32_t CDSPIFKZ720::SetMeasureTime(uint32_t us, bool dflt) {
  if (int32_t r = Busy()) return r;
  uint32_t word = 0x40000;
  if (dflt) {
    m_nSettlingWait = 5000;
  } else {
    // The wait is an even count of 500 us steps with a floor of 5000: 1000000 us gives 2000 and is
    // raised to 5000, 10000000 us gives 20000.
    uint32_t t = (us / 500) & ~1u;
    m_nSettlingWait = t < 5000 ? 5000 : t;
    // The time goes out in 250 us units as a 12-bit number with a decimal exponent above it.
    // 2000000 us is 8000 units, which becomes 800 with e = 1, so the word is 0x41320. Digits
    // divided away are lost; a 32-bit time needs an exponent of 4 at most.
    uint32_t v = us / 250, e = 0;
    while (v > 4095) {
      v /= 10;
      ++e;
    }
    word = 0x40000 | e << 12 | v;
  }
  m_nMeasureWord = word;
  return DspWriteCommand(kVecValue, word);
}

// A command once the DSP's queue has room.
int32_t CDSPIFKZ720::Command(uint32_t vec, uint32_t word) {
  if (int32_t r = Busy()) return r;
  return DspWriteCommand(vec, word & 0xFFFFFF);
}

// The gain is a 12-bit two's complement field: -1 is sent as 0x20FFF.
int32_t CDSPIFKZ720::SetReceiverGain(int32_t g) { return Command(kVecValue, (uint32_t(g) & 0xFFF) | 0x20000); }

int32_t CDSPIFKZ720::Set_BW_Measurement_dB(uint32_t v) { return Command(kVecValue, std::min<uint32_t>(v, 1000) | 0x10000); }

int32_t CDSPIFKZ720::Set_BW_Measurement_Beta(uint32_t v) {
  // The value is held to 1 to 999, so 0 is sent as 1.
  uint32_t b = std::min<uint32_t>(v, 999);
  if (b == 0) b = 1;
  return Command(kVecValue, b | 0x11000);
}

int32_t CDSPIFKZ720::Set_Average_Mode(uint16_t m) { return Command(kVecValue, uint32_t(m & 3) | 0x12000); }

int32_t CDSPIFKZ720::SetDigitalAF(uint32_t rate, int32_t mode) {
  if (int32_t r = Busy()) return r;
  const uint32_t modeWord = mode == 2 ? 1 : 2;
  int32_t r = DspWriteCommand(6, modeWord);
  if (r != 0) return r;
  m_nAFModeWord = modeWord;
  // A rate not listed sends the mode word a second time. Each member is updated only after its own
  // command went through, so the pair shows what was really sent.
  const uint32_t rateWord = rate == 8000 ? 8 : rate == 16000 ? 4 : rate == 32000 ? 16 : modeWord;
  r = DspWriteCommand(6, rateWord);
  if (r == 0) m_nAFRateWord = rateWord;
  return r;
}

int32_t CDSPIFKZ720::SetSensorFunction(SENSFUNC_TYPE f) {
  uint32_t low = f.m_nLow, word = 8;
  // Several functions share one request bit: low = 0x41 hits the first two groups and gives
  // 0x30008.
  if (low & (0x1 | 0x38)) word |= 0x10000;
  if (low & (0x2 | 0x1C0 | 0x200)) word |= 0x20000;
  if (low & 0x400) word |= 0x40000;
  return Command(kVecRequest, word);
}

int32_t CDSPIFKZ720::Set_BW_Measurement_Mode(int32_t m) {
  return Command(kVecRequest, uint32_t(m == 0 ? 8192 : m == 1 ? 16384 : 0));
}

int32_t CDSPIFKZ720::TriggerMeasurement() {
  m_TriggerTime.Start();
  if (int32_t r = Busy()) return r;
  // m_TriggerTime includes the wait for room in the DSP's queue, m_CommandTime begins after it.
  m_CommandTime.Start();
  return DspWriteCommand(kVecRequest, 1024);
}

int32_t CDSPIFKZ720::SignalInvalid() {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(34, true);
  if (r != 0) return r;
  return DspWriteCommand(kVecMode, 16384);
}

int32_t CDSPIFKZ720::StartSettling() {
  (void)hw::rd32(kFPGARawLevel);
  return CDSPIF::StartSettling();
}

int32_t CDSPIFKZ720::SetIFDiagnose(bool on) { return Command(19, on ? 1u : 0u); }

int32_t CDSPIFKZ720::SetIFAttenuation(int32_t a) {
  int32_t r = Command(20, uint32_t(a));
  if (r == 0) m_nIFAttenuation = a;
  return r;
}

namespace {
// One bit for each filter, counted downward: 0 to 3 give 8, 4, 2, 1, and any other number gives 0.
uint32_t PreFilterCode(int32_t k) { return k >= 0 && k <= 3 ? 8u >> k : 0u; }
}  // namespace

int32_t CDSPIFKZ720::SetIFPreFilter(int32_t k, bool fixed) {
  if (fixed) {
    int32_t r = SetIFPreFilter(k);
    // Set only after success, so a failed command does not block the automatic choice.
    if (r == 0) m_nPreFilterFixed = 1;
    return r;
  }
  // Cleared before the check, since SetBestPreFilter does nothing while the flag is set. Passing
  // false makes the choice run even during a panorama scan.
  m_nPreFilterFixed = 0;
  return CheckPreFilter(int32_t(m_nBandwidth), m_nDemod, int32_t(m_nIFPanSpan), false);
}

int32_t CDSPIFKZ720::SetIFPreFilter(int32_t k) {
  int32_t r = Command(21, PreFilterCode(k));
  if (r == 0) m_nPreFilter = k;
  return r;
}

int32_t CDSPIFKZ720::SetIFAmplifier(int32_t amp, bool on) {
  // Bit 1 selects the amplifier and bit 0 switches it off: amplifier 0 gives 0 or 1, the other one
  // 2 or 3. The members hold the off state too, as GetOverloadLevel expects.
  const uint32_t word = (amp == 0 ? 0u : 2u) | (on ? 0u : 1u);
  int32_t r = Command(22, word);
  if (r == 0) (amp == 0 ? m_nAmp1Off : m_nAmp2Off) = on ? 0 : 1;
  return r;
}

int32_t CDSPIFKZ720::SetIFNCO(int32_t v) {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(23, uint32_t(v) & 0xFFFFFF);
  if (r != 0) return r;
  // The second word carries the top byte with its sign extended to 24 bits: for v = -1 both words
  // are 0xFFFFFF.
  return DspWriteTX(uint32_t(v >> 24) & 0xFFFFFF);
}

int32_t CDSPIFKZ720::SetIFOutputNCO(uint32_t f) {
  // The frequency as a fraction of 76800000, scaled to 32 bits; the product needs 64 bits.
  // 19200000 is a quarter, so q = 0x40000000 and the words are 0x0000 and 0x4000.
  uint64_t q = (uint64_t(f) << 32) / 76800000u;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(18, uint32_t(q & 0xFFFF));
  if (r != 0) return r;
  return DspWriteTX(uint32_t((q >> 16) & 0xFFFF));
}

int32_t CDSPIFKZ720::SetVideoOutput(uint32_t v) { return Command(24, v); }

void CDSPIFKZ720::DspFloat(double v, uint32_t* mantissa, uint32_t* exponent) {
  float f = float(v);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // Zero has no leading one, so the sum below would turn it into a nonzero mantissa.
  if (f == 0.0f) {
    *mantissa = 0;
    *exponent = 0;
    return;
  }
  // The lowest fraction bit is dropped and the implied one lands in bit 22; negatives become
  // 24-bit two's complement. 1.0 gives mantissa 0x400000 and exponent 128, -1.0 gives 0xC00000 and
  // 128.
  uint32_t m = ((bits >> 1) & 0x3FFFFF) + 0x400000;
  if (f < 0) m = (0u - m) & 0xFFFFFF;
  *mantissa = m;
  *exponent = ((bits >> 23) & 0xFF) + 1;
}

int32_t CDSPIFKZ720::SetEqualizer(int32_t id, const CComplex* taps, int32_t n, double scale) {
  if (n > 0 && !taps) return -1;
  if (n > 4095) return -1;   // the count has twelve bits
  if (int32_t r = Busy()) return r;
  // The count sits above the twelve id bits: n = 2 with id = 1 gives 0x2001. The scale follows,
  // then each tap's real and imaginary part, every number as mantissa and exponent, so 2 + 4n
  // words in all.
  int32_t r = DspWriteCommand(26, (uint32_t(n) << 12 | uint32_t(id)) & 0xFFFFFF);
  uint32_t m, e;
  DspFloat(scale, &m, &e);
  if (r == 0) r = DspWriteTX(m);
  if (r == 0) r = DspWriteTX(e);
  for (int32_t i = 0; i < n && r == 0; ++i) {
    DspFloat(taps[i].re, &m, &e);
    if ((r = DspWriteTX(m)) != 0 || (r = DspWriteTX(e)) != 0) break;
    DspFloat(taps[i].im, &m, &e);
    if ((r = DspWriteTX(m)) != 0 || (r = DspWriteTX(e)) != 0) break;
  }
  return r;
}

int32_t CDSPIFKZ720::SetFrequency(uint64_t f) {
  uint32_t low = uint32_t(f);
  if (int32_t r = Busy()) return r;
  // The low 32 bits are split 24 and 8: 100000000 is 0x5F5E100 and goes out as 0xF5E100 and 0x05.
  int32_t r = DspWriteCommand(29, low & 0xFFFFFF);
  if (r != 0) return r;
  return DspWriteTX(low >> 24);
}

int32_t CDSPIFKZ720::SetSignalSourceID(uint32_t v) {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(30, v & 0xFFFFFF);
  return r != 0 ? r : DspWriteTX(v >> 24);
}

int32_t CDSPIFKZ720::SetSignalSourceState(uint32_t v) {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(31, v & 0xFFFFFF);
  return r != 0 ? r : DspWriteTX(v >> 24);
}

int32_t CDSPIFKZ720::SetDataBlockCountLength(uint32_t count, uint32_t length) {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(32, count & 0xFFFFFF);
  return r != 0 ? r : DspWriteTX(length & 0xFFFFFF);
}

int32_t CDSPIFKZ720::SetFpdpOutputSelect(int16_t v) { return Command(33, static_cast<uint32_t>(v)); }

int32_t CDSPIFKZ720::SetReplay(bool on) {
  // The FPGA bit means replay off, so switching replay on clears it.
  if (on) hw::clr32(kFPGAControl, kCtlReplayOff);
  else hw::set32(kFPGAControl, kCtlReplayOff);
  return Command(35, on ? 1u : 0u);
}

// The switches on vector 36 have separate bits for on and off, and any s other than 1 means off.
int32_t CDSPIFKZ720::SetStereo(int16_t s) { return Command(36, s == 1 ? 1u : 2u); }
int32_t CDSPIFKZ720::SetRDS(int16_t s) { return Command(36, s == 1 ? 4u : 8u); }
int32_t CDSPIFKZ720::SetSelcallAnalog(int16_t s) { return Command(36, s == 1 ? 16u : 32u); }
int32_t CDSPIFKZ720::EnableEqualizer(int16_t s) { return Command(36, s == 1 ? 64u : 128u); }

int32_t CDSPIFKZ720::SetBwCalcFreqLimits(bool on, int32_t a, int32_t b) {
  if (int32_t r = Busy()) return r;
  // Each limit is split into 16 low bits with a selector and a second word with the rest: a =
  // 70000 gives 0x21170, then 1. The switch is sent last, after both limits have arrived.
  int32_t r = DspWriteCommand(37, (uint32_t(a) & 0xFFFF) | 0x20000);
  if (r == 0) r = DspWriteTX((uint32_t(a) >> 16) & 0xFFFFFF);
  if (r == 0) r = DspWriteCommand(37, (uint32_t(b) & 0xFFFF) | 0x10000);
  if (r == 0) r = DspWriteTX((uint32_t(b) >> 16) & 0xFFFFFF);
  if (r == 0) r = DspWriteCommand(36, on ? 0x1000 : 0x2000);
  return r;
}

// Vector 37 serves several settings, told apart by a high bit above the 14-bit value; a negative x
// keeps its low 14 bits, so -1 is sent as 0x803FFF.
int32_t CDSPIFKZ720::SetBFO(int16_t x) { return Command(37, (uint32_t(x) & 0x3FFF) | 0x800000); }
int32_t CDSPIFKZ720::SetPassBand(int16_t x) { return Command(37, (uint32_t(x) & 0x3FFF) | 0x80000); }
int32_t CDSPIFKZ720::SetGainTiming(int16_t x) { return Command(37, (uint32_t(x) & 0x3FFF) | 0x100000); }
int32_t CDSPIFKZ720::SetAGCAdjust(int16_t x) { return Command(37, (uint32_t(x) & 0x3FFF) | 0x200000); }
int32_t CDSPIFKZ720::SetAudioFilterMode(int16_t m) { return Command(37, (uint32_t(m & 0xFF) << 8) | 0x400040); }

int32_t CDSPIFKZ720::SetIFDither(bool on) {
  if (on) hw::set32(kFPGAControl, kCtlDither);
  else hw::clr32(kFPGAControl, kCtlDither);
  return 0;
}

uint32_t CDSPIFKZ720::TvNcoWord(int16_t s) {
  double f;
  switch (s) {
    case 0: case 1: f = 3.5; break;
    case 2: case 3: case 5: f = 4.5; break;
    case 4: f = 4.0; break;
    case 6: case 7: f = 2.5; break;
    default: return 0;
  }
  // For f = 4.0 the fraction is 19/24, which rounds to 0xCAAAAAAB. No listed frequency gives 0, so
  // 0 can mean an unknown standard, and SetTVStandard then leaves the register alone.
  return uint32_t((1.0 - f / 19.2) * 4294967296.0 + 0.5);
}

void CDSPIFKZ720::SetTVStandard(int16_t s) {
  uint32_t w = TvNcoWord(s);
  if (w != 0) hw::wr32(kFPGATvNco, w);
}

int32_t CDSPIFKZ720::Set_IFPan_Bandwidth(uint32_t code) {
  int32_t span = IfPanSpanHz(int32_t(code));
  if (span == 0) return -1;   // no span of that selection: nothing changes
  if (uint32_t(span) == m_nIFPanSpan) return 0;
  int32_t r = CheckPreFilter(int32_t(m_nBandwidth), m_nDemod, span, m_nPScanActive != 0);
  if (r != 0) return r;
  m_nIFPanSpan = uint32_t(span);
  return Command(kVecBandwidth, code | 0x100000);
}

int32_t CDSPIFKZ720::Set_IFPan_Bandwidth(uint32_t code, int32_t*, int32_t*, uint64_t*) {
  return Set_IFPan_Bandwidth(code);
}

int32_t CDSPIFKZ720::SetIFPanStep(int16_t, int16_t, int32_t*, int32_t*, uint64_t*) { return 0; }

int32_t CDSPIFKZ720::GetPreFilterBandwidth(int32_t bw, int32_t demod, int32_t span) {
  if (demod == 0x40000) return 10000000;
  int32_t hz = IfBandwidthHz(bw);
  if (hz == 0) hz = 1;   // as the converter answers a selection it does not know
  // The filter must pass both the demodulated band and the panorama, so the wider one counts.
  return std::max(hz, span);
}

int32_t CDSPIFKZ720::CheckPreFilter(int32_t bw, int32_t demod, int32_t span, bool panoramaScan) {
  int32_t h = GetPreFilterBandwidth(bw, demod, span);
  // During a scan the filter that SetPScan chose for the scan's bandwidth stays.
  if (panoramaScan) return 0;
  return SetBestPreFilter(h);
}

int32_t CDSPIFKZ720::SetBestPreFilter(int32_t hz) {
  if (m_nPreFilterFixed) return 0;
  int32_t k = 0;
  // The first suitable entry wins, so the table's order matters; with none, filter 0 is used. No
  // command is sent if that filter is already set.
  for (int32_t i = 0; i < kPreFilters; ++i) {
    if (hz >= 0 && m_aPreFilter[i].isBestChoice(uint32_t(hz))) {
      k = i;
      break;
    }
  }
  if (k == m_nPreFilter) return 0;
  return SetIFPreFilter(k);
}
