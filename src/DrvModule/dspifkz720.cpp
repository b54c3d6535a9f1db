#include "DrvModule/dspifkz720.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "DrvInterface/testresult.h"
#include "DrvModule/dsp/dsp56k_images.h"
#include "OSLayer/timesrv.h"
#include "OSLayer/wait.h"
#include "board/hw.h"
#include "kernel/os.h"

using namespace moddata;

namespace {

// The IF and IF-panorama bandwidth selections in Hz, as the receiver's bandwidth converters
// hold them (selection = position).
constexpr int32_t kIfBw[] = {150,    300,    600,    1500,    2400,    6000,    9000,    12000,
                             15000,  30000,  50000,  120000,  150000,  250000,  300000,  500000,
                             800000, 1000000, 1250000, 1500000, 2000000, 5000000, 8000000, 10000000};
constexpr int32_t kIfPanBw[] = {10000,  25000,  50000,  100000,  150000,  256000,  300000,
                                400000, 600000, 800000, 1200000, 2400000, 4800000, 9600000};
constexpr int32_t kIfBwCount = int32_t(sizeof kIfBw / sizeof kIfBw[0]);

int32_t Sext24(uint32_t w) { return int32_t(w << 8) >> 8; }

uint32_t Bcd(int32_t v) { return uint32_t((v / 10) % 10) << 4 | uint32_t(v % 10); }

void Sleep(uint32_t us) {
  CWait w;
  w.Start(us);
  w.Wait();
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------

CDSPIFKZ720::CDSPIFKZ720() {
  m_nFifoPoll = 1000000;
  m_nRxPoll = m_nTxPoll = m_nVectorPoll = m_nCommandPoll = 200000;
  m_nBootWait2 = 300000;
  m_nBootHandshake = dspimage::kHandshakeKZ720;
  m_nBootMask = dspimage::kHandshakeMaskKZ720;
  m_nBandwidth = 17;
  m_nSpectrumTimer = CTimeSrv::kNoTimer;
  m_CommandTime.Start();
  m_TriggerTime.Start();
}

CDSPIFKZ720::~CDSPIFKZ720() {
  if (m_nSpectrumTimer != CTimeSrv::kNoTimer && pTimeServer) pTimeServer->CancelTmo(m_nSpectrumTimer);
}

CModule* CDSPIFKZ720::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                   MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CDSPIFKZ720>("IF SECTION", unit, bus, type, address, ident);
}

CModule* CDSPIFKZ720Hw0::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                      MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CDSPIFKZ720Hw0>("IF SECTION", unit, bus, type, address, ident);
}

CModule* CDSPIFKZ720Hw4::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                      MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CDSPIFKZ720Hw4>("IF SECTION", unit, bus, type, address, ident);
}

CModule* CDSPIFKZ720Hw5::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                      MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CDSPIFKZ720Hw5>("IF SECTION", unit, bus, type, address, ident);
}

// ---- bandwidth tables ---------------------------------------------------------------------------

int32_t CDSPIFKZ720::IfBandwidthHz(int32_t code) {
  return code >= 0 && code < kIfBwCount ? kIfBw[code] : 0;
}

int32_t CDSPIFKZ720::IfPanSpanHz(int32_t code) {
  return code >= 0 && code < int32_t(sizeof kIfPanBw / sizeof kIfPanBw[0]) ? kIfPanBw[code] : 0;
}

// ---- start-up and calibration -------------------------------------------------------------------

void CDSPIFKZ720::ApplyCalibration() {
  for (uint16_t type : {kBlockPreFilter, kBlockVarGain, kBlockLevel, kBlockStartup}) {
    int32_t off = 0;
    for (;;) {
      MODULEDATA_BLOCK_UNION* blk;
      int32_t at = ParseModuleData(type, off, &blk);
      if (at < 0 || !blk || blk->Length() == 0) break;
      off = at + blk->Length();
      const uint8_t* b = blk->Bytes();
      const uint16_t len = blk->Length();
      switch (type) {
        case kBlockPreFilter: {
          if (len < 18) break;
          uint16_t i = Get16(b + 16);
          if (!(i & 0x8000) && i <= 3) m_aPreFilter[i].SetData(blk);
          break;
        }
        case kBlockVarGain: {
          if (len < 10) break;
          uint16_t i = Get16(b + 8);
          if (i < kVarGains) m_aVarGain[i].SetData(blk);
          break;
        }
        case kBlockLevel: {
          if (len < 16) break;
          uint16_t i = Get16(b + 8);
          if (i > 1) break;
          int32_t slope = GetS16(b + 14);
          m_aLevelSlope[i] = slope;
          m_aLevelOffset[i] = 10 * GetS16(b + 10) - (GetS16(b + 12) * slope) / 10000;
          break;
        }
        default: {
          if (len < 14) break;
          uint16_t i = Get16(b + 8);
          if (i > 4) break;
          m_aStartup2[i] = int16_t(10 * GetS16(b + 10));
          m_aStartup[i] = GetS16(b + 12);
          break;
        }
      }
    }
  }
}

int32_t CDSPIFKZ720::Init() {
  CDSPIF::Init();
  static constexpr uint32_t kRange[4][2] = {{2500000, 10000000}, {700000, 2500000}, {100000, 700000}, {0, 100000}};
  for (int i = 0; i < kPreFilters; ++i) m_aPreFilter[i].SetDefault(kRange[i][0], kRange[i][1], 72, 0, 0);
  static const int16_t kAmp1[2] = {0, -30}, kAmp2[2] = {0, -60};
  m_aVarGain[0].SetDefault(160, 1050, 0, 1, 2, kAmp1);
  m_aVarGain[1].SetDefault(210, 880, 0, 1, 2, kAmp2);
  int16_t steps[32], zeros[32] = {};
  for (int k = 0; k < 32; ++k) steps[k] = int16_t(-10 * k);
  steps[17] = -179;
  for (int i = 2; i <= 5; ++i) m_aVarGain[i].SetDefault(0, 910, 0, 1, 32, steps);
  for (int i = 6; i <= 9; ++i) m_aVarGain[i].SetDefault(0, 910, 0, 1, 32, zeros);
  m_aLevelOffset[0] = 395;
  m_aLevelOffset[1] = 228;
  m_aLevelSlope[0] = 4296;
  m_aLevelSlope[1] = 4055;
  m_aStartup[0] = 1320;
  m_aStartup[1] = 1452;
  if (IsEEPromAvailable()) ApplyCalibration();

  m_nLoadError = Init(nullptr, 0, 0, 0);
  if (m_nLoadError != 0) {
    // an IF section without its program measures nothing: reported through the module error
    os::log("IF SECTION: DSP program not started (0x%X)", unsigned(m_nLoadError));
    SetDefective(true);
  }
  const CComplex taps[6] = {{1.0, 0.0}, {}, {}, {}, {}, {}};
  SetEqualizer(23, taps, 6, 0.0);
  hw::wr32(kFPGAControl, 2);
  SetIFDither(true);
  hw::wr32(kFPGATvNco, TvNcoWord(0));
  return m_nLoadError;
}

int32_t CDSPIFKZ720Hw0::Init() {
  hw::wr32(kFPGAHw0, 1);
  return CDSPIFKZ720::Init();
}

int32_t CDSPIFKZ720::Init(const uint32_t*, uint32_t, uint32_t, uint32_t) {
  Open(0);
  DspReset();
  return LoadDSP();
}

int32_t CDSPIFKZ720::LoadDSP() {
  int32_t r = DspBoot(kz720ifb_tasking(), kz720ifb_tasking_size);
  if (r != 0) return r;
  if (m_pProgram) r = DspLoad(m_pProgram, m_nProgramLen);
  else r = DspLoad(if_dsp_main(), if_dsp_main_size);
  if (r != 0) return r;
  Sleep(5000);
  DspWriteTX(uint32_t(int32_t(m_aStartup[0])) & 0xFFFFFF);
  DspWriteTX(uint32_t(int32_t(m_aStartup[1])) & 0xFFFFFF);
  DspWriteTX(uint32_t(m_aLevelSlope[1]) & 0xFFFFFF);
  for (int set = 0; set < 2; ++set) {
    for (int i = 0; i < 4; ++i) {
      const CVarGain& g = m_aVarGain[2 + 4 * set + i];
      DspWriteTX(uint32_t(i));
      DspWriteTX(32);
      for (int k = 0; k < 32; ++k) {
        int32_t v = int16_t(g.m_aTable[k]);
        if (g.m_nCoeff != 0) v += (25 - g.m_nRef) * g.m_nCoeff / 10000;
        DspWriteTX(uint32_t(v) & 0xFFFFFF);
      }
    }
  }
  Sleep(200000);
  SetIFAmplifier(0, false);
  return SetIFAmplifier(1, false);
}

MODULE_ERROR_TYPE CDSPIFKZ720::GetModuleError() {
  // 59 "Component failure", 35 "IF Section defective"
  if (m_bDefective || m_nLoadError != 0) return MODULE_ERROR_TYPE{59, 35, 0};
  return MODULE_ERROR_TYPE{0, 0, 0};
}

int32_t CDSPIFKZ720::MeasureTestpoint(int32_t tp) {
  if (tp < 0 || tp > 7) return 0;
  return Raw2mV(int32_t(ReadMAX192_147(41, uint8_t(tp)) >> 4));
}

int32_t CDSPIFKZ720::CheckForErrors(CTestResult* r) {
  // A pre-filter is defective when every self-test row within its pass band failed
  // (98 bypass, 99 3 MHz, 100 800 kHz, 101 120 kHz).
  if (r == nullptr) return 0;
  int32_t added = 0;
  for (int32_t k = 0; k < kPreFilters; ++k) {
    if (r->GetBwRangeNotOk(m_aPreFilter[k].m_nLow, m_aPreFilter[k].m_nHigh)) {
      r->AddError(MODULE_ERROR_TYPE{37, 98 + k, 0});
      added = 1;
    }
  }
  return added;
}

int32_t CDSPIFKZ720::GetFirstTestBandwidth() {
  m_nTestBwStep = 0;
  return GetNextTestBandwidth();
}

int32_t CDSPIFKZ720::GetNextTestBandwidth() {
  int32_t step = m_nTestBwStep;
  if (step >= 4) return 0;
  m_nTestBwStep++;
  if (step == 0) return kIfBw[kIfBwCount - 2];
  uint32_t limit = m_aPreFilter[step].m_nHigh;
  int32_t e = 0;
  while (e < kIfBwCount && uint32_t(kIfBw[e]) < limit) ++e;
  if (e >= kIfBwCount) return kIfBw[kIfBwCount - 1];
  return kIfBw[e > 0 ? e - 1 : 0];
}

int32_t CDSPIFKZ720::GetCodeVersion(int32_t* version, int32_t* date) {
  if (version) *version = 0;
  if (date) *date = 0;
  // a DSP that does not answer is reported, not taken for version 0
  if (int32_t r = Busy()) return r;
  int32_t r = CModDSP56kVN460::GetCodeVersion(version, date);
  if (r != 0) return r;
  if (date)
    *date = int32_t(Bcd(if_dsp_main_genday) << 16 | Bcd(if_dsp_main_genmonth) << 8 | Bcd(if_dsp_main_genyear % 100));
  return 0;
}

int32_t CDSPIFKZ720::InterpretOffset(uint32_t w) { return Sext24(w); }

// ---- gain and temperature -----------------------------------------------------------------------

int32_t CDSPIFKZ720::AmplifierPart(int gain, int entry) const {
  const CVarGain& g = m_aVarGain[gain];
  int32_t v = int16_t(g.m_aTable[entry & 1]);
  if (g.m_nCoeff != 0) v += (m_nTemperature - g.m_nRef) * g.m_nCoeff / 10000;
  return v;
}

int32_t CDSPIFKZ720::GetModuleGain(long* gain) {
  int32_t a = AmplifierPart(0, int(m_nAmp1Off));
  int32_t b = AmplifierPart(1, int(m_nAmp2Off));
  int32_t p = 0;
  int32_t i = m_nTemperature + 40;
  if (m_nPreFilter >= 0 && m_nPreFilter < kPreFilters && i >= 0 && i < CIFPreFilter::kEntries)
    p = m_aPreFilter[m_nPreFilter].m_aTable[i];
  if (gain) *gain = a + b + p;
  return 0;
}

int32_t CDSPIFKZ720::GetModuleGain_FromFreq(long* gain, uint64_t) { return GetModuleGain(gain); }

void CDSPIFKZ720::SetTemperature(int32_t t) {
  m_nTemperature = t;
  if (t < 21 && GetHwCode() == 102) hw::set32(kFPGAControl, kCtlLowTemp);
  else hw::clr32(kFPGAControl, kCtlLowTemp);
}

// ---- settings -----------------------------------------------------------------------------------

int32_t CDSPIFKZ720::SetBandwidth(uint32_t code, uint32_t* a, uint32_t* b) {
  if (code != m_nBandwidth) {
    int32_t r = CheckPreFilter(int32_t(code), m_nDemod, int32_t(m_nIFPanSpan), m_nPScanActive != 0);
    if (r != 0) return r;
  }
  return CDSPIF::SetBandwidth(code, a, b);
}

int32_t CDSPIFKZ720::SetDemod(int32_t mode, uint32_t* a, uint32_t* b) {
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
  if (r == 0) m_nLevelDetector = d;
  return r;
}

int32_t CDSPIFKZ720::SetMeasureTime(uint32_t us, bool dflt) {
  if (int32_t r = Busy()) return r;
  uint32_t word = 0x40000;
  if (dflt) {
    m_nSettlingWait = 5000;
  } else {
    uint32_t t = (us / 500) & ~1u;
    m_nSettlingWait = t < 5000 ? 5000 : t;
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

int32_t CDSPIFKZ720::SetReceiverGain(int32_t g) { return Command(kVecValue, (uint32_t(g) & 0xFFF) | 0x20000); }

int32_t CDSPIFKZ720::Set_BW_Measurement_dB(uint32_t v) { return Command(kVecValue, std::min<uint32_t>(v, 1000) | 0x10000); }

int32_t CDSPIFKZ720::Set_BW_Measurement_Beta(uint32_t v) {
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
  const uint32_t rateWord = rate == 8000 ? 8 : rate == 16000 ? 4 : rate == 32000 ? 16 : modeWord;
  r = DspWriteCommand(6, rateWord);
  if (r == 0) m_nAFRateWord = rateWord;
  return r;
}

int32_t CDSPIFKZ720::SetSensorFunction(SENSFUNC_TYPE f) {
  uint32_t low = f.m_nLow, word = 8;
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
uint32_t PreFilterCode(int32_t k) { return k >= 0 && k <= 3 ? 8u >> k : 0u; }
}  // namespace

int32_t CDSPIFKZ720::SetIFPreFilter(int32_t k, bool fixed) {
  if (fixed) {
    int32_t r = SetIFPreFilter(k);
    if (r == 0) m_nPreFilterFixed = 1;
    return r;
  }
  m_nPreFilterFixed = 0;
  return CheckPreFilter(int32_t(m_nBandwidth), m_nDemod, int32_t(m_nIFPanSpan), false);
}

int32_t CDSPIFKZ720::SetIFPreFilter(int32_t k) {
  int32_t r = Command(21, PreFilterCode(k));
  if (r == 0) m_nPreFilter = k;
  return r;
}

int32_t CDSPIFKZ720::SetIFAmplifier(int32_t amp, bool on) {
  const uint32_t word = (amp == 0 ? 0u : 2u) | (on ? 0u : 1u);
  int32_t r = Command(22, word);
  if (r == 0) (amp == 0 ? m_nAmp1Off : m_nAmp2Off) = on ? 0 : 1;
  return r;
}

int32_t CDSPIFKZ720::SetIFNCO(int32_t v) {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(23, uint32_t(v) & 0xFFFFFF);
  if (r != 0) return r;
  return DspWriteTX(uint32_t(v >> 24) & 0xFFFFFF);
}

int32_t CDSPIFKZ720::SetIFOutputNCO(uint32_t f) {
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
  if (f == 0.0f) {
    *mantissa = 0;
    *exponent = 0;
    return;
  }
  uint32_t m = ((bits >> 1) & 0x3FFFFF) + 0x400000;
  if (f < 0) m = (0u - m) & 0xFFFFFF;
  *mantissa = m;
  *exponent = ((bits >> 23) & 0xFF) + 1;
}

int32_t CDSPIFKZ720::SetEqualizer(int32_t id, const CComplex* taps, int32_t n, double scale) {
  if (n > 0 && !taps) return -1;
  if (n > 4095) return -1;   // the count has twelve bits
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(26, (uint32_t(n) << 12 | uint32_t(id)) & 0xFFFFFF);
  uint32_t m, e;
  DspFloat(scale, &m, &e);
  if (r == 0) r = DspWriteTX(m);
  if (r == 0) r = DspWriteTX(e);
  for (int32_t i = 0; i < n && r == 0; ++i) {
    DspFloat(taps[i].m_lfRe, &m, &e);
    if ((r = DspWriteTX(m)) != 0 || (r = DspWriteTX(e)) != 0) break;
    DspFloat(taps[i].m_lfIm, &m, &e);
    if ((r = DspWriteTX(m)) != 0 || (r = DspWriteTX(e)) != 0) break;
  }
  return r;
}

int32_t CDSPIFKZ720::SetFrequency(uint64_t f) {
  uint32_t low = uint32_t(f);
  if (int32_t r = Busy()) return r;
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
  if (on) hw::clr32(kFPGAControl, kCtlReplayOff);
  else hw::set32(kFPGAControl, kCtlReplayOff);
  return Command(35, on ? 1u : 0u);
}

int32_t CDSPIFKZ720::SetStereo(int16_t s) { return Command(36, s == 1 ? 1u : 2u); }
int32_t CDSPIFKZ720::SetRDS(int16_t s) { return Command(36, s == 1 ? 4u : 8u); }
int32_t CDSPIFKZ720::SetSelcallAnalog(int16_t s) { return Command(36, s == 1 ? 16u : 32u); }
int32_t CDSPIFKZ720::EnableEqualizer(int16_t s) { return Command(36, s == 1 ? 64u : 128u); }

int32_t CDSPIFKZ720::SetBwCalcFreqLimits(bool on, int32_t a, int32_t b) {
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(37, (uint32_t(a) & 0xFFFF) | 0x20000);
  if (r == 0) r = DspWriteTX((uint32_t(a) >> 16) & 0xFFFFFF);
  if (r == 0) r = DspWriteCommand(37, (uint32_t(b) & 0xFFFF) | 0x10000);
  if (r == 0) r = DspWriteTX((uint32_t(b) >> 16) & 0xFFFFFF);
  if (r == 0) r = DspWriteCommand(36, on ? 0x1000 : 0x2000);
  return r;
}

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
  return std::max(hz, span);
}

int32_t CDSPIFKZ720::CheckPreFilter(int32_t bw, int32_t demod, int32_t span, bool panoramaScan) {
  int32_t h = GetPreFilterBandwidth(bw, demod, span);
  if (panoramaScan) return 0;
  return SetBestPreFilter(h);
}

int32_t CDSPIFKZ720::SetBestPreFilter(int32_t hz) {
  if (m_nPreFilterFixed) return 0;
  int32_t k = 0;
  for (int32_t i = 0; i < kPreFilters; ++i) {
    if (hz >= 0 && m_aPreFilter[i].isBestChoice(uint32_t(hz))) {
      k = i;
      break;
    }
  }
  if (k == m_nPreFilter) return 0;
  return SetIFPreFilter(k);
}

// ---- measurements -------------------------------------------------------------------------------

bool CDSPIFKZ720::ClearPending(bool states12) {
  bool pending = states12 ? (m_nSettlingState == 1 || m_nSettlingState == 2) : m_nSettlingState == 2;
  return !pending || ClearHandle() == 0;
}

void CDSPIFKZ720::ResendPending(bool states12) {
  bool pending = states12 ? (m_nSettlingState == 1 || m_nSettlingState == 2) : m_nSettlingState == 2;
  if (pending) NextSettling(m_nRequestCode);
}

int32_t CDSPIFKZ720::ReadWords(uint32_t* w, int n) {
  for (int i = 0; i < n; ++i)
    if (int32_t r = DspReadRX(&w[i])) return r;
  return 0;
}

int32_t CDSPIFKZ720::SelectedLevel(const uint32_t* w4, int32_t* value) const {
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
  int32_t result = v == 0x7FFFFF ? kErrNoLevel : 0;
  if (v < -15000) v = -15000;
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
    std::swap(v[0], v[1]);
  }
  return 0;
}

int32_t CDSPIFKZ720::GetIFLevelRaw(int32_t* v) {
  int32_t r = GetDSPDetectorValues(v);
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
  for (int i = 0; i < 3; ++i) out[3 + i] = int32_t((uint32_t(Sext24(w[5 + i])) + 5) / 10);
  for (int i = 0; i < 3; ++i) out[6 + i] = int32_t(w[8 + i]);
  out[9] = std::clamp((Sext24(w[11]) + 5) / 10, 0, 1260);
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
  return 0;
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
  return 0;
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
  return 0;
}

int32_t CDSPIFKZ720::GetBw(int32_t* bw, int32_t* level) {
  if (!ClearPending(false)) return kErrNoBandwidth;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(25, true);
  uint32_t w[3] = {};
  if (r == 0) r = ReadWords(w, 3);
  if (r != 0) return r;
  ResendPending(false);
  uint32_t v = w[0] | (w[1] & 0xFF) << 24;
  if (bw) *bw = int32_t(v);
  if (level) *level = Sext24(w[2]);
  return v == 0xFFFFFFFFu ? kErrNoBandwidth : 0;
}

int32_t CDSPIFKZ720::GetDSPLoad(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
  if (!ClearPending(false)) return kErrNoLoad;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteVector(15, true);
  uint32_t w[3] = {};
  if (r == 0) r = ReadWords(w, 3);
  if (r != 0) return r;
  ResendPending(false);
  if (a) *a = w[0] & 0xFFF;
  if (b) *b = (w[0] >> 12) & 0xFFF;
  if (c) *c = w[1];
  if (d) *d = w[2];
  return 0;
}

uint32_t CDSPIFKZ720::GetIFInputLevel() {
  int32_t raw = int32_t(hw::rd32(kFPGARawLevel) & 0xFFF);
  int32_t x = m_aLevelOffset[0] + raw * m_aLevelSlope[0] / 10000;
  x = x >= 0 ? (x + 5) / 10 * 10 : -((-x + 5) / 10 * 10);
  return uint32_t(x);
}

int32_t CDSPIFKZ720::GetOverloadLevel() {
  int32_t k = m_nPreFilter >= 0 && m_nPreFilter < kPreFilters ? m_nPreFilter : 0;
  return m_aVarGain[2 + k].m_nP2 - AmplifierPart(0, int(m_nAmp1Off));
}

int32_t CDSPIFKZ720::IsOverloaded() {
  int32_t in = int32_t(GetIFInputLevel());
  if (in > GetOverloadLevel()) return 1;
  long gain = 0;
  GetModuleGain(&gain);
  int32_t g = 0;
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
  int32_t r2 = GetFrequencyOffset(offset);
  return r != 0 ? r : r2;
}

int32_t CDSPIFKZ720::MeasureLevOffMod(CSignalHandler* client) {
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
  CSignalHandler* to = m_pLevelClient ? m_pLevelClient
                       : m_pOffsetClient ? m_pOffsetClient
                       : m_pThirdClient ? m_pThirdClient
                       : m_pLevOffModClient ? m_pLevOffModClient
                                            : m_pLevOffModBwClient;
  if (to) to->Send(sig);
  else delete sig;
}

long CDSPIFKZ720::Dispatcher(CSignal* sig) {
  if (sig->GetSigNoRoot() != kSigDSPSpectrumTick) return CDSPIF::Dispatcher(sig);
  // only the tick of the timer now running counts; a stale one is just consumed
  uint32_t handle = static_cast<CTimeSrvSignal*>(sig)->m_nHandle;
  if (m_nSpectrumTimer == CTimeSrv::kNoTimer || handle != m_nSpectrumTimer) return 1;
  if (m_pSpectrumClient) {
    auto* s = new CFFTSignal;
    GetSpectrum(s, kBlockSpectrum);
    if (s->m_nCount < 1) delete s;
    else m_pSpectrumClient->Send(s);
  }
  if (pTimeServer) pTimeServer->RetriggerTmo(m_nSpectrumTimer, 0);
  return 1;
}

// ---- spectra and data blocks --------------------------------------------------------------------

int32_t CDSPIFKZ720::ReadWindow(int32_t n, int width, void* out, int32_t capacity, int32_t* stored) {
  const uint32_t window = uint32_t((m_nHostBase + 5) & ~7) + kWindow;
  int32_t i = 0;
  *stored = 0;
  for (; i < n; ++i) {
    bool ready = false;
    for (uint32_t p = 0; p < kWindowPoll && !ready; ++p) ready = (hw::rd8(window + 2) & 1) != 0;
    if (!ready) break;
    if (width == 16) {
      uint16_t v = hw::rd16(window + 6);
      if (i < capacity) static_cast<uint16_t*>(out)[i] = v;
    } else {
      uint32_t v = hw::rd32(window + 4);
      if (i < capacity) static_cast<uint32_t*>(out)[i] = v;
    }
  }
  *stored = std::min(i, capacity);
  return i;
}

int32_t CDSPIFKZ720::GetSpectrum(CFFTSignal* s, uint32_t kind) {
  const bool pending = m_nSettlingState == 1 || m_nSettlingState == 2;
  if (pending) {
    if (int32_t r = ClearHandle()) return r;   // nothing delivered; the caller learns why
  }
  int32_t result = 0;
  if ((result = Busy()) == 0 && (result = DspWriteCommand(13, kind)) == 0) {
    uint32_t head = 0;
    result = DspReadRX(&head);
    int32_t n = int32_t(head & 0xFFF);
    if (result == 0 && n > 0) {
      int32_t stored = 0;
      int32_t got = ReadWindow(n, 16, s->m_nValues, CFFTSignal::kValues, &stored);
      s->m_nCount = stored;
      if (got < n) {
        result = kErrRxTimeout;   // a short block: the count says what came
      } else {
        uint32_t w1 = 0, w2 = 0;
        if ((result = DspReadRX(&w1)) == 0 && (result = DspReadRX(&w2)) == 0) s->m_nStamp = w1 | w2 << 24;
      }
    }
  }
  if (pending) NextSettling(m_nRequestCode);
  return result;
}

int32_t CDSPIFKZ720::PullBlock(uint32_t kind, int width, void* out, int32_t capacity, int32_t* count,
                               uint32_t* trailing) {
  *count = 0;
  if (capacity < 0) capacity = 0;
  const bool pending = m_nSettlingState == 1 || m_nSettlingState == 2;
  if (pending) {
    if (int32_t r = ClearHandle()) return r;
  }
  int32_t result = 0;
  if ((result = Busy()) == 0 && (result = DspWriteCommand(13, kind)) == 0) {
    uint32_t head = 0;
    if ((result = DspReadRX(&head)) == 0) {
      int32_t n = int32_t(head & 0xFFF);
      int32_t stored = 0;
      int32_t got = ReadWindow(n, width, out, capacity, &stored);
      *count = got;   // items that came; the caller compares with its capacity
      if (got < n) result = kErrRxTimeout;
      else result = DspReadRX(trailing);
    }
  }
  if (pending) NextSettling(m_nRequestCode);
  return result;
}

int32_t CDSPIFKZ720::GetDigitalAF(int16_t* samples, int32_t capacity, int32_t* count) {
  uint32_t tail = 0;
  int32_t got = 0;
  int32_t r = PullBlock(kBlockAudio, 16, samples, samples ? capacity : 0, &got, &tail);
  int32_t cap = samples ? std::max(capacity, 0) : 0;
  if (count) *count = std::min(got, cap);
  if (r == 0 && got > cap) r = kErrBlockTruncated;
  return r;
}

int32_t CDSPIFKZ720::GetRDSData(int32_t* words, int32_t capacity, int32_t* count, int32_t* last) {
  if (count) *count = 0;
  if (last) *last = 0;
  int32_t cap = words ? std::max(capacity, 0) : 0;
  uint32_t tail = 0;
  int32_t got = 0;
  // the block goes into a buffer of the largest size first, so its last word is known even
  // when the caller's buffer holds fewer words
  std::unique_ptr<uint32_t[]> buf(new uint32_t[size_t(kMaxBlockItems) + 1]);
  int32_t r = PullBlock(kBlockRDS, 32, buf.get(), kMaxBlockItems + 1, &got, &tail);
  if (got == 0) return r;   // an empty block: no words and no last word
  bool complete = r == 0;
  int32_t data = complete ? got - 1 : got;
  int32_t n = std::min(data, cap);
  for (int32_t i = 0; i < n; ++i) words[i] = Sext24(buf[size_t(i)]);
  if (count) *count = n;
  if (complete && last) *last = int32_t(buf[size_t(got - 1)]);
  if (r == 0 && data > cap) r = kErrBlockTruncated;
  return r;
}

int32_t CDSPIFKZ720::GetSelcallData(int32_t* words, int32_t capacity, int32_t* count) {
  if (count) *count = 0;
  int32_t cap = words ? std::max(capacity, 0) : 0;
  uint32_t tail = 0;
  int32_t got = 0;
  int32_t r = PullBlock(kBlockSelcall, 32, words, cap, &got, &tail);
  int32_t n = std::min(got, cap);
  for (int32_t i = 0; i < n; ++i) words[i] = Sext24(uint32_t(words[i]));
  if (count) *count = n;
  if (r == 0 && got > cap) r = kErrBlockTruncated;
  return r;
}

int32_t CDSPIFKZ720::GetDigitalAF(int16_t* samples, int32_t* count) {
  return GetDigitalAF(samples, kMaxBlockItems, count);
}

int32_t CDSPIFKZ720::GetRDSData(int32_t* words, int32_t* count, int32_t* last) {
  return GetRDSData(words, kMaxBlockItems, count, last);
}

int32_t CDSPIFKZ720::GetSelcallData(int32_t* words, int32_t* count) {
  return GetSelcallData(words, kMaxBlockItems, count);
}

int32_t CDSPIFKZ720::Start_Spectrum(CSignalHandler* client, int32_t rate) {
  if (rate <= 0) return -1;   // no spectra at a rate of 0
  if (!pTimeServer || !m_pSignalHandler) return -1;
  if (m_nSpectrumTimer != CTimeSrv::kNoTimer) {
    pTimeServer->CancelTmo(m_nSpectrumTimer);
    m_nSpectrumTimer = CTimeSrv::kNoTimer;
  }
  uint32_t us = std::max<uint32_t>((1000000u / uint32_t(rate)) / 2, 10000);
  uint32_t h = CTimeSrv::kNoTimer;
  if (pTimeServer->RequestTmo(&h, us, CTimeSrv::KEPT, m_pSignalHandler, kSigDSPSpectrumTick) == 0)
    m_nSpectrumTimer = h;
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(kVecDemod, 0x100000);
  if (r != 0) return r;
  m_nSpectrumRunning = 1;
  m_pSpectrumClient = client;
  return 0;
}

int32_t CDSPIFKZ720::Stop_Spectrum() {
  if (m_nSpectrumTimer != CTimeSrv::kNoTimer) {
    if (pTimeServer) pTimeServer->CancelTmo(m_nSpectrumTimer);
    m_nSpectrumTimer = CTimeSrv::kNoTimer;
  }
  if (int32_t r = Busy()) return r;
  int32_t r = DspWriteCommand(kVecDemod, 0x200000);
  m_nSpectrumRunning = 0;
  return r;
}

int32_t CDSPIFKZ720::SetPScan(bool on, int16_t step, int32_t* a, int32_t* b, int32_t* c, uint64_t*) {
  if (on && !m_nPScanActive) {
    if (int32_t r = Busy()) return r;
    int32_t r = DspWriteCommand(27, uint32_t(int32_t(step)) & 0xFFFFFF);
    uint32_t w[4] = {};
    if (r == 0) r = ReadWords(w, 4);
    if (r != 0) return r;
    if (a) *a = int32_t(w[0]);
    if (b) *b = int32_t(w[1]);
    if (c) *c = int32_t(w[2]);
    r = SetBestPreFilter(int32_t(w[2]));
    m_nPScanActive = 1;
    m_nPScanBw = w[2];
    return r;
  }
  if (!on && m_nPScanActive) {
    if (int32_t r = Busy()) return r;
    int32_t r = DspWriteCommand(28, 0);
    if (r != 0) return r;
    r = CheckPreFilter(int32_t(m_nBandwidth), m_nDemod, int32_t(m_nIFPanSpan), false);
    m_nPScanActive = 0;
    return r;
  }
  return 0;
}

// ---- board variants -----------------------------------------------------------------------------

// The Hw4 and Hw5 boards time the write cycle (and Hw5 the read cycle) of the host port
// otherwise than the DSP's default programs.
const CModDSP56k::UpmProgram CDSPIFKZ720Hw4::m_cUPMBootHw4 =
    Patched(m_cUPMBoot, {{25, 0x0CFBFC00}, {26, 0x00F3FC00}});
const CModDSP56k::UpmProgram CDSPIFKZ720Hw4::m_cUPMRdWrHw4 =
    Patched(m_cUPMRdWr, {{25, 0x0CFBFC00}, {26, 0x00F3FC00}, {27, 0x03F7FC04}});
const CModDSP56k::UpmProgram CDSPIFKZ720Hw5::m_cUPMBootHw5 =
    Patched(m_cUPMBoot, {{25, 0x0CFBEC00}, {26, 0x00F3CC00}});
const CModDSP56k::UpmProgram CDSPIFKZ720Hw5::m_cUPMRdWrHw5 =
    Patched(m_cUPMRdWr, {{3, 0x0FFDFC04}, {25, 0x0CFBEC00}, {26, 0x00F3CC00}, {27, 0x03F7DC04}});

CDSPIFKZ720Hw4::CDSPIFKZ720Hw4() {
  m_pUPMBoot = m_cUPMBootHw4.data();
  m_pUPMRdWr = m_cUPMRdWrHw4.data();
}

CDSPIFKZ720Hw5::CDSPIFKZ720Hw5() {
  m_pUPMBoot = m_cUPMBootHw5.data();
  m_pUPMRdWr = m_cUPMRdWrHw5.data();
}
