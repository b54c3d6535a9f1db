/*
 * Drives the RF converter through shadowed registers: a frequency or LO request goes through Tune,
 * where the base class finds the table row, and Apply turns that row into divider codes, a YIG
 * window and a settling time. Init must run first, since it reads calibration, fills empty gain
 * tables with defaults, builds the index and brings the registers to a known state. The gain,
 * filter and group delay queries then read the register shadows and the stored RF frequency
 * instead of the hardware. Self-test measurements share register 0 with the signal path and also
 * supply the temperature used by the gain tables.
 */
#include "DrvModule/synrfc2.h"

#include <cmath>
#include <cstring>

#include "DrvModule/unit.h"
#include "kernel/os.h"

using namespace moddata;

// Indexed by the prescaler ratio itself, so ratio 4 yields 0x4000; ratios without a code of their
// own yield 0.
const uint16_t CSynRfc2::m_nPrescaleTab[9] = {0x0000, 0x6000, 0x2000, 0x0000, 0x4000, 0, 0, 0, 0};
const DESCRIPTION_TYPE CSynRfc2::m_cDefaultGain = {0, 0, 25, 20000000, 3580000000u, 2};
const int16_t CSynRfc2::m_cDefaultGainValues[2] = {0, 0};
const DESCRIPTION_TYPE CSynRfc2::m_cDefaultGainAttIF2 = {0, 0, 25, 0, 1, 32};
// Hundredths of a decibel, one entry per attenuator step: step 7 gives -700.
const int16_t CSynRfc2::m_cDefaultGainAttIF2Values[32] = {
    0,     -100,  -200,  -300,  -400,  -500,  -600,  -700,  -800,  -900,  -1000,
    -1100, -1200, -1300, -1400, -1500, -1600, -1700, -1800, -1900, -2000, -2100,
    -2200, -2300, -2400, -2500, -2600, -2700, -2800, -2900, -3000, -3100};
int32_t CSynRfc2::m_bFirstInit = 0;

bool SynNearest16(double x, int32_t* out) {
  if (!std::isfinite(x)) return false;
  double y = x < 0 ? x - 0.5 : x + 0.5;
  // The range is tested after the half is added and before the conversion, which truncates toward
  // zero. Thus 2.5 becomes 3.0 and then 3, while 32767.5 becomes 32768.0 and is refused.
  if (y <= -32769.0 || y >= 32768.0) return false;
  *out = int16_t(int32_t(y));
  return true;
}

namespace {
uint16_t SelectCode(int16_t c) {
  switch (c) {
    case 0: return 0x400;
    case 1: return 0x200;
    case 2: return 0x600;
    default: return 0;
  }
}
int32_t Round10(int32_t g) { return g < 0 ? (g - 5) / 10 : (g + 5) / 10; }
}  // namespace

// ---- construction -------------------------------------------------------------------------------

CSynRfc2::CSynRfc2() {
  m_nCPLDBase = kCPLDBase;
  m_nTCClock = 1000000;
  BuildDefaultYig();
  static const uint16_t kDac[10] = {128, 55, 128, 128, 20, 44, 130, 40, 2048, 2048};
  // The values start at byte 16, as in the module-data block, so SetDACs reads defaults and stored
  // settings the same way.
  for (int i = 0; i < 10; i++) Put16(m_cDac + 16 + 2 * i, kDac[i]);
}

CModule* CSynRfc2::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CSynRfc2>("RFCONVERTER", unit, bus, type, address, ident);
}

void CSynRfc2::BuildDefaultYig() {
  for (uint32_t k = 0; k < kIndexEntries; k++) {
    // Entry k belongs to kIndexBaseMHz + k megahertz, and the two factors open a window of 1.1
    // percent on either side. For 5000 MHz the lower limit is 0.945e9 * 3.2e-7 + 1280, cut to
    // 1582, and the upper one is 1617.
    double f = double(kIndexBaseMHz + k) * 1e6;
    m_nYigLower[k] = uint16_t(int32_t((f * m_lfYigLowFactor - 4.0e9) * 3.2e-7 + 1280));
    m_nYigUpper[k] = uint16_t(int32_t((f * m_lfYigHighFactor - 4.0e9) * 3.2e-7 + 1280));
  }
}

// ---- register writes ------------------------------------------------------------------------------

int32_t CSynRfc2::Write(int reg, uint32_t value, int bytes, int32_t clock) {
  if (m_pSPIBus == nullptr) return -1;
  // The most significant byte goes first: 0x1234 in two bytes is sent as 0x12, 0x34.
  for (int i = 0; i < bytes; i++) m_cTx[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
  m_pSPIBus->SetBusClock(clock);
  return int32_t(m_pSPIBus->Write(RegAddr(reg), m_cTx, bytes));
}

int32_t CSynRfc2::Put(int reg, uint16_t value, bool depend) {
  // An unchanged value costs no transfer. After a failed write the shadow keeps the old value, so
  // repeating the request sends it again.
  if (value == m_nReg[reg]) return 0;
  int32_t r = Write(reg, value, 2, m_nCPLDClock);
  if (r != 0) return r;
  m_nReg[reg] = value;
  if (depend && reg == 0) SetDepend((m_nDepend & ~kDepRFPath) | ((value & 0x0008) ? kDepRFPath : 0));
  if (depend && reg == 3) SetDepend((m_nDepend & ~kDepIF2Off) | ((value & 0x0020) ? kDepIF2Off : 0));
  return 0;
}

int32_t CSynRfc2::SetResetRFC_CPLD(uint16_t set, uint16_t clear) {
  // A bit present in both masks ends up cleared.
  return Put(0, uint16_t((m_nReg[0] | set) & ~clear));
}

int32_t CSynRfc2::SetResetATT_BW(uint16_t set, uint16_t clear) {
  return Put(3, uint16_t((m_nReg[3] | set) & ~clear));
}

int32_t CSynRfc2::PDReset(bool reset) {
  // The reset bit is active low: clearing 0x0800 asserts the reset, setting it releases it.
  return Put(1, uint16_t(reset ? m_nReg[1] & ~0x0800 : m_nReg[1] | 0x0800));
}

int32_t CSynRfc2::SetMux(int32_t pos) {
  // Just the three multiplexer bits change, so the dependency bits need no update. The write
  // bypasses Put because it runs at the test converter's clock and is sent even if the position is
  // unchanged.
  uint16_t v = uint16_t((m_nReg[0] & ~0x0007) | (pos & 7));
  int32_t r = Write(0, v, 2, m_nTCClock);
  if (r == 0) m_nReg[0] = v;
  return r;
}

int32_t CSynRfc2::SetDAC_A(int16_t channel, uint16_t value) {
  // Eight bits per DAC: a larger value would spill into the channel number.
  return Write(4, uint16_t(((channel << 8) & 0xFF00) | (value > 0xFF ? 0xFF : value)), 2, m_nCPLDClock);
}

int32_t CSynRfc2::SetDACs(const uint8_t* d) {
  // Channels 2 and 3 have values in the settings but are not sent.
  static const int kSent[6] = {0, 1, 4, 5, 6, 7};
  int32_t r = 0;
  for (int ch : kSent) r = SetDAC_A(int16_t(ch), Get16(d + 16 + 2 * ch));
  uint32_t first = Get16(d + 32), second = Get16(d + 34);
  // The last two DACs share one 32-bit word, the first from bit 12 up and the second below it. The
  // second must therefore fit in 12 bits, which Init checks for stored settings. The defaults 2048
  // and 2048 give 0x00800800.
  r = Write(5, ((first << 12) & 0x0FFFF000u) | second, 4, m_nCPLDClock);
  return r;
}

int32_t CSynRfc2::SetYigLimits(uint16_t lower, uint16_t upper) {
  // Both limits travel in one word, so a change of either resends both.
  uint32_t w = (uint32_t(upper) << 12) | lower;
  if (w == m_nYigWord) return 0;
  int32_t r = Write(6, w, 4, m_nCPLDClock);
  if (r == 0) m_nYigWord = w;
  return r;
}

// ---- tuning ---------------------------------------------------------------------------------------

void CSynRfc2::SetSweepDiv(int16_t a, int16_t b, int16_t c, int16_t d) {
  // Bits 11 and 12 survive, and with them the reset state set by PDReset. The divider is coded as
  // its complement to 128 in seven bits: a = 100 gives 28. The other arguments fill the bits
  // above.
  uint16_t v = uint16_t((m_nReg[1] & 0x1800) | ((128 - a) & 0x7F));
  if (a == 1) v |= 0x80;
  if (b == 2) v |= 0x100;
  v |= SelectCode(c);
  v |= uint16_t((d << 13) & 0xE000);
  Put(1, v);
}

void CSynRfc2::SetYigDiv(int16_t n, int16_t m, int16_t f, int16_t presc, double) {
  // A prescaler ratio beyond the table selects no prescaler code.
  uint16_t p = (presc >= 0 && presc < 9) ? m_nPrescaleTab[presc] : 0;
  // Dividers m and n are coded as complements to 16 and occupy four bits each while they lie in
  // 1..16. With n = 10, m = 3, f = 2 and presc = 2 the word is 0x60 | 0x0D | 0x0200 | 0x2000 =
  // 0x226D.
  uint16_t v = uint16_t(((16 - m) & 0xFFFF) | (((16 - n) << 4) & 0xFFF0) | ((f << 8) & 0xFF00) | p);
  Put(2, v);
}

int32_t CSynRfc2::Apply(uint64_t oldLO) {
  const SYNTAB_ROW* row = GetRow();
  if (row == nullptr) return kErrLO;
  // The settling time grows with the size of the LO jump, one count per megahertz and at least
  // 200: a jump of 1500 MHz gives 1500, one of 50 MHz gives 200.
  uint64_t d = m_nLO > oldLO ? m_nLO - oldLO : oldLO - m_nLO;
  uint64_t step = d / 1000000u;
  const uint16_t* w = row->w;
  SetSweepDiv(int16_t(w[5]), int16_t(w[9]), int16_t(w[1]), int16_t(w[2]));
  SetYigDiv(int16_t(w[10]), int16_t(w[11]), int16_t(w[12]), int16_t(w[0]), row->m_lfRatio);
  uint32_t k = uint32_t(m_nLOIndex);
  SetYigLimits(m_nYigLower[k], m_nYigUpper[k]);
  m_nSettlingTime = step >= 200 ? uint32_t(step > 0xFFFFFFFFu ? 0xFFFFFFFFu : step) : 200;
  return 0;
}

int32_t CSynRfc2::Tune(uint64_t f, bool lo) {
  // Taken before the base class call, which moves m_nLO; Apply needs the previous LO to size the
  // jump.
  uint64_t old = m_nLO;
  int32_t r = lo ? CSynRfc::SetLO1(f) : CSynRfc::SetFrequency(f);
  if (r != 0) {
    // An LO outside the tables: nothing is programmed and nothing waits.
    m_nSettlingTime = 0;
    return r;
  }
  Apply(old);
  return r;
}

int32_t CSynRfc2::SetFrequency(uint64_t f) {
  // Stored even when the frequency lies outside this converter's range, because gain, group delay
  // and test limits depend on it. Outside the range the LO stays as it is and the settling time of
  // zero makes WaitForSettling return at once.
  m_nRFFreq = uint32_t(f);
  if (f > m_nVUHFLimit || f <= m_nHFLimit) {
    m_nSettlingTime = 0;
    return 0;
  }
  return Tune(f, false);
}

int32_t CSynRfc2::SetLO1(uint64_t lo) { return Tune(lo, true); }

int32_t CSynRfc2::SetMode(int32_t mode) {
  int32_t old = m_nMode;
  // The mode returned by the base class, not the requested one, decides whether register 0
  // changes. Bit 4 is clear in mode 2 and set in the others.
  int32_t now = CSynRfc::SetMode(mode);
  if (now == old) return now;
  Put(0, uint16_t(now != 2 ? m_nReg[0] | 0x0010 : m_nReg[0] & ~0x0010));
  return now;
}

void CSynRfc2::StartSettling() {
  // Drops an earlier start, so that a settling time of zero leaves nothing to wait for.
  // WaitForSettling clears the flag too, so one start serves one wait.
  m_bSettleStarted = false;
  if (m_nSettlingTime == 0) return;
  m_Settle.Start(m_nSettlingTime);
  m_bSettleStarted = true;
}

void CSynRfc2::WaitForSettling() {
  // Only a wait that was started is waited for.
  if (m_nSettlingTime == 0 || !m_bSettleStarted) return;
  m_bSettleStarted = false;
  m_Settle.Wait();
}

void CSynRfc2::RecalcTF_YIG() { RecalcRatios(); }

// ---- IF2 path and gain ------------------------------------------------------------------------------

int32_t CSynRfc2::SetIF2Bw(uint32_t bw) {
  switch (bw) {
    // Bits 8, 9 and 11 select the 10, 20 and 50 MHz filters; each mask keeps its own bit and
    // clears the others along with bit 10. Going from 10 to 20 MHz turns 0x0105 into 0x0305 and
    // then 0x0205, with the attenuator step intact. An unlisted bandwidth leaves the filter alone.
    case 10000000: return Put(3, uint16_t((m_nReg[3] | 0x0100) & 0xF1FF));
    case 20000000: return Put(3, uint16_t((m_nReg[3] | 0x0200) & 0xF2FF));
    case 50000000: return Put(3, uint16_t((m_nReg[3] | 0x0800) & 0xF8FF));
    default: return 0;
  }
}

int32_t CSynRfc2::SetIF2BwSelect(int32_t sel) {
  static const uint32_t kBw[3] = {10000000, 20000000, 50000000};
  if (sel < 0 || sel > 2) return 0;
  // The qualified call stays in this class even when a derived class overrides SetIF2Bw.
  return CSynRfc2::SetIF2Bw(kBw[sel]);
}

int32_t CSynRfc2::SetIF2Output(bool on) {
  // Bit 5 switches the output off, so turning the output on means clearing it.
  return Put(3, uint16_t(on ? m_nReg[3] & ~0x0020 : m_nReg[3] | 0x0020));
}

int32_t CSynRfc2::SetIF2Input(bool on) {
  // Bit 12 of register 3 and bits 3 and 5 of register 0 move together, in opposite senses.
  // GetModuleGain_FromFreq reads bit 12 to decide whether the RF gain tables apply.
  if (on) {
    Put(3, uint16_t(m_nReg[3] | 0x1000));
    return Put(0, uint16_t(m_nReg[0] & 0xFFD7));
  }
  Put(3, uint16_t(m_nReg[3] & ~0x1000));
  return Put(0, uint16_t(m_nReg[0] | 0x0028));
}

void CSynRfc2::SetBroadbandMode(int16_t mode) {
  m_nBroadband = mode == 1 ? 1 : 0;
  SetIF2Output(m_nBroadband != 0);
}

int32_t CSynRfc2::SetStepAtt(int16_t step) {
  // The attenuator has five bits: 0..31 dB.
  uint16_t s = uint16_t(step < 0 ? 0 : step > 31 ? 31 : step);
  // Dependency handling is skipped, since the five step bits cannot alter the output bit that it
  // follows.
  return Put(3, uint16_t((m_nReg[3] & 0xFFE0) | s), false);
}

int32_t CSynRfc2::CheckBestPreFilter(int32_t bw) {
  if (m_nBroadband) return 0;
  // A result of 1 tells the caller that another filter suits the bandwidth better. With the 20 MHz
  // filter selected, 15 MHz returns 0, but 8 MHz returns 1 because the 10 MHz filter would do.
  // Broadband mode accepts whatever filter is set.
  int64_t b = bw;
  if (m_nReg[3] & 0x0800) return (b >= 20000001 && b <= 40000000) ? 0 : 1;
  if (m_nReg[3] & 0x0200) return (b >= 10000001 && b <= 20000000) ? 0 : 1;
  return (b >= 0 && b <= 10000000) ? 0 : 1;
}

int32_t CSynRfc2::SetBestPreFilter(int32_t bw) {
  if (m_nBroadband) return 0;
  // Picks the narrowest filter that passes the bandwidth; above 50 MHz the present one stays.
  if (bw <= 10000000)
    SetIF2Bw(10000000);
  else if (bw <= 20000000)
    SetIF2Bw(20000000);
  else if (bw <= 50000000)
    SetIF2Bw(50000000);
  return 0;
}

int32_t CSynRfc2::GetGroupDelay(uint64_t) {
  // The argument is not used: the frequency last passed to SetFrequency and the selected filter
  // decide the delay.
  if (m_nRFFreq <= m_nHFLimit) return 0;
  if (m_nReg[3] & 0x0800) return 25;
  if (m_nReg[3] & 0x0200) return 45;
  if (m_nReg[3] & 0x0100) return 95;
  return 0;
}

int32_t CSynRfc2::GetModuleGain(long* gain) { return GetModuleGain_FromFreq(gain, m_nRFFreq); }

int32_t CSynRfc2::GetModuleGain_FromFreq(long* gain, uint64_t f) {
  // The sum is kept in hundredths of a decibel and rounded to tenths at the end. With a table
  // value of 0, no filter loss, step 10 (-1000) and the RF output on (+500), g is -500 and the
  // result -50.
  int32_t g = 0;
  const uint16_t r3 = m_nReg[3];
  if (!(r3 & 0x1000)) {
    if (f > m_nVUHFLimit || f <= m_nHFLimit) {
      *gain = 0;
      return 0;
    }
    const uint32_t f32 = uint32_t(f);
    CRange* range;
    int32_t sel;
    // The same frequency and offset allow the range and table choice to be reused; the
    // interpolated gain is reused only if the temperature is unchanged as well.
    const bool hit = (f >> 32) == 0 && f32 == m_nCacheFreq && m_nFreqOffset == m_nCacheOffset;
    if (hit) {
      range = m_pCacheRange;
      sel = m_nCacheSel;
    } else {
      int32_t row = GetLOTabIndex(m_nMode, Rf2Lo(f32));
      // Word 8 of the LO table row tells which of the two RF gain tables applies.
      sel = (row >= 0 && m_pModeTab[m_nMode][row].w[8] != 0) ? 1 : 0;
      range = (sel ? m_GainRF2 : m_GainRF).GetRange(f32);
    }
    if (hit && m_nTemperature == m_nCacheTemp)
      g = m_nCacheGain;
    else if (range)
      g = range->GetInterpolatedValue(f32, m_nTemperature);
    m_nCacheFreq = f32;
    m_nCacheOffset = m_nFreqOffset;
    m_pCacheRange = range;
    m_nCacheTemp = m_nTemperature;
    m_nCacheSel = sel;
    m_nCacheGain = g;
  }
  uint32_t step = r3 & 0x1F;
  if (CRange* a = m_GainAtt.GetRange(step)) g += a->GetValue(step, m_nTemperature);
  if (r3 & 0x0200) g -= m_nLoss20;
  if (r3 & 0x0800) g -= m_nLoss50;
  if (r3 & 0x1000)
    g += (r3 & 0x0020) ? m_nGainIF2InOff : m_nGainIF2InOn;
  else
    g += (r3 & 0x0020) ? m_nGainRFOff : m_nGainRFOn;
  *gain = Round10(g);
  return 0;
}

int32_t CSynRfc2::GetGainField(int i) const {
  switch (i) {
    case 0: return m_nGainRFOff;
    case 1: return m_nGainRFOn;
    case 2: return m_nGainIF2InOff;
    case 3: return m_nGainIF2InOn;
    case 4: return m_nLoss20;
    case 5: return m_nLoss50;
    default: return 0;
  }
}

// ---- bring-up ---------------------------------------------------------------------------------------

const MODULEDATA_BLOCK_UNION* CSynRfc2::FindBlock(uint16_t type, uint16_t minLen) {
  // A null result covers a missing EEPROM, a missing block and a block that is too short, so
  // callers can simply keep their defaults.
  if (!IsEEPromAvailable()) return nullptr;
  MODULEDATA_BLOCK_UNION* blk;
  if (ParseModuleData(type, 0, &blk) < 0 || blk == nullptr) return nullptr;
  if (blk->Length() < minLen) {
    RefuseBlock(blk, "block too short");
    return nullptr;
  }
  return blk;
}

void CSynRfc2::ReadCalibration() {
  if (const MODULEDATA_BLOCK_UNION* b = FindBlock(kBlkGain, 64)) {
    const uint8_t* p = b->Bytes();
    static const int32_t kBase[4] = {-300, 500, -1500, -700};
    int32_t v[6];
    bool ok = true;
    // All six values are converted before one is stored, so a single bad number leaves the whole
    // default set in place. The first four are corrections subtracted from a nominal gain: 0.25
    // for the second gives 500 - 25 = 475. The last two are losses taken directly.
    for (int i = 0; i < 6 && ok; i++) {
      double d = GetF64(p + 16 + 8 * i);
      ok = SynNearest16(i < 4 ? kBase[i] - 100.0 * d : 100.0 * d, &v[i]);
    }
    if (ok) {
      m_nGainRFOff = v[0];
      m_nGainRFOn = v[1];
      m_nGainIF2InOff = v[2];
      m_nGainIF2InOn = v[3];
      m_nLoss20 = v[4];
      m_nLoss50 = v[5];
    } else {
      RefuseBlock(b, "gain correction not a number of 16 bits");
    }
  }
  bool tab2 = false;
  double raw2 = 0.0;
  if (const MODULEDATA_BLOCK_UNION* b = FindBlock(kBlkTab2Offset, 32)) {
    raw2 = GetF64(b->Bytes() + 24);
    int32_t v;
    // An offset beyond 4 dB either way counts as absent, and the separate second gain table is
    // then looked for.
    if (SynNearest16(100.0 * raw2, &v) && v >= -400 && v <= 400) {
      m_nTab2Offset = v;
      tab2 = true;
    } else {
      m_nTab2Offset = 0;
    }
  }
  MODULEDATA_BLOCK_UNION* g1;
  if (IsEEPromAvailable() && ParseModuleData(kBlkGainTab, 0, &g1) >= 0 && g1) {
    // Both tables come from the same block. The first must be added before the float at byte 40 is
    // overwritten in place with the negated offset.
    if (m_GainRF.AddFreqRange(g1, g1->Bytes() + 48) && tab2 && g1->Length() >= 48) {
      // The second table is the first with the offset taken off its additive term.
      float nf = float(-raw2);
      uint32_t u;
      std::memcpy(&u, &nf, 4);
      Put32(g1->Bytes() + 40, u);
      m_GainRF2.AddFreqRange(g1, g1->Bytes() + 48);
    }
  }
  MODULEDATA_BLOCK_UNION* b;
  if (!tab2 && IsEEPromAvailable() && ParseModuleData(kBlkGainTab2, 0, &b) >= 0 && b)
    m_GainRF2.AddFreqRange(b, b->Bytes() + 48);
  if (IsEEPromAvailable() && ParseModuleData(kBlkAttTab, 0, &b) >= 0 && b)
    m_GainAtt.AddFreqRange(b, b->Bytes() + 48);
}

void CSynRfc2::ReadYigCalibration(const MODULEDATA_BLOCK_UNION* blk) {
  const uint8_t* p = blk->Bytes();
  double d0 = GetF64(p + 16), ds = GetF64(p + 24);
  // Checked before the conversion to integers, which is undefined for a NaN or for values out of
  // range.
  if (!std::isfinite(d0) || !std::isfinite(ds) || d0 < 0 || ds < 0 || d0 > 1e12 || ds > 1e12) {
    RefuseBlock(blk, "YIG calibration frequencies");
    return;
  }
  uint64_t start = uint64_t(d0 + 0.5), step = uint64_t(ds + 0.5);
  int32_t count = Get16(p + 32);
  if (count > kYigPointsMax) count = kYigPointsMax;
  // The count has been limited by now, so this length covers exactly the points that are read.
  if (blk->Length() < 48 + 2 * count) {
    RefuseBlock(blk, "YIG points beyond the block");
    return;
  }
  // Fewer than two points, or points that do not rise, give no line: the defaults stay.
  if (count < 2) {
    RefuseBlock(blk, "fewer than two YIG points");
    return;
  }
  uint32_t mhz[kYigPointsMax];
  // Points are compared in whole megahertz, so a step that is too small shows up as equal
  // neighbours. Strictly rising points also keep the divisor in the slope calculation from being
  // zero. The members are not touched until the loop has passed.
  for (int32_t i = 0; i < count; i++) {
    mhz[i] = uint32_t((start + uint64_t(i) * step) / 1000000u);
    if (i > 0 && mhz[i] <= mhz[i - 1]) {
      RefuseBlock(blk, "YIG points do not rise");
      return;
    }
  }
  m_nYigStart = start;
  m_nYigStep = step;
  m_nYigCount = count;
  for (int32_t i = 0; i < count; i++) m_aYig[i] = {mhz[i], Get16(p + 48 + 2 * i)};

  auto fill = [&](int32_t seg, int64_t from, int64_t to) {  // m in [from, to)
    const int64_t m0 = m_aYig[seg].m_nMHz, m1 = m_aYig[seg + 1].m_nMHz;
    const int64_t v0 = m_aYig[seg].m_nValue, v1 = m_aYig[seg + 1].m_nValue;
    // Slope, V and the final divisor carry the same scale of 65636, which cancels; none may be
    // changed alone. Between 4000 MHz at 1280 and 5000 MHz at 1600 the slope is 21003. At 4500 MHz
    // that gives just under 1440, hence limits of 1424 and 1455.
    const int32_t slope = int32_t((v1 - v0) * 65636 / (m1 - m0));
    if (from < int64_t(kIndexBaseMHz)) from = kIndexBaseMHz;
    if (to > 8901) to = 8901;  // entries above 8900 MHz keep their defaults
    for (int64_t m = from; m < to; m++) {
      int64_t V = v0 * 65636 + int64_t(slope) * (m - m0);
      int64_t lo = V * 989 / 65636000, hi = V * 1011 / 65636000;
      // The window fields are 12 bits wide.
      lo = lo < 0 ? 0 : lo > 4095 ? 4095 : lo;
      hi = hi < 0 ? 0 : hi > 4095 ? 4095 : hi;
      m_nYigLower[m - kIndexBaseMHz] = uint16_t(lo);
      m_nYigUpper[m - kIndexBaseMHz] = uint16_t(hi);
    }
  };
  // Below the first point the first segment is extended, and above the last point the last segment
  // is.
  fill(0, kIndexBaseMHz, m_aYig[0].m_nMHz);
  for (int32_t i = 0; i + 1 < count; i++) fill(i, m_aYig[i].m_nMHz, m_aYig[i + 1].m_nMHz);
  fill(count - 2, m_aYig[count - 1].m_nMHz, 8901);
}

int32_t CSynRfc2::Init() {
  CModuleVN460::Init();
  if (IsEEPromAvailable()) ReadCalibration();
  // Defaults go only into tables that calibration left empty.
  if (m_GainRF.GetRangeCount() == 0) m_GainRF.AddFreqRange(&m_cDefaultGain, m_cDefaultGainValues);
  if (m_GainRF2.GetRangeCount() == 0) m_GainRF2.AddFreqRange(&m_cDefaultGain, m_cDefaultGainValues);
  if (m_GainAtt.GetRangeCount() == 0) m_GainAtt.AddFreqRange(&m_cDefaultGainAttIF2, m_cDefaultGainAttIF2Values);
  if (const MODULEDATA_BLOCK_UNION* b = FindBlock(kBlkDac, kDacSize)) {
    const uint8_t* p = b->Bytes();
    // The block is taken whole or not at all: the two wide DACs allow 12 bits, the eight channels
    // 8 bits.
    bool ok = Get16(p + 32) <= 4095 && Get16(p + 34) <= 4095;
    for (int ch = 0; ch < 8; ch++) ok = ok && Get16(p + 16 + 2 * ch) <= 255;
    if (ok)
      std::memcpy(m_cDac, p, kDacSize);
    else
      RefuseBlock(b, "DAC value beyond its field");
  }
  if (const MODULEDATA_BLOCK_UNION* b = FindBlock(kBlkYig, 48)) ReadYigCalibration(b);

  // The first bring-up builds the index; a synthesizer tuned earlier may have built it already.
  EnsureIndex();
  m_bFirstInit = 1;

  // The base gains become the gains at 128 MHz.
  int32_t row = GetLOTabIndex(2, m_nIF1 + 128000000u + uint64_t(int64_t(m_nFreqOffset)));
  CGainGB1& t = (row >= 0 && m_pModeTab[2][row].w[8] != 0) ? m_GainRF2 : m_GainRF;
  if (CRange* r = t.GetRange(128000000)) {
    int32_t g = r->GetInterpolatedValue(128000000, 25);
    m_nGainRFOff -= g;
    m_nGainRFOn -= g;
  }

  SetMode(2);
  // Starts with the IF2 input and output off, the 10 MHz filter selected and the reset released,
  // before the DACs, the YIG window and the first frequency are set.
  Put(0, uint16_t(m_nReg[0] | 0x0028));
  Put(3, uint16_t((m_nReg[3] | 0x0020) & 0xEFFF));
  Put(3, uint16_t((m_nReg[3] | 0x0100) & 0xF1FF));
  Put(1, uint16_t(m_nReg[1] | 0x0800));
  SetDACs(m_cDac);
  SetYigLimits(m_nYigLower[1000], m_nYigUpper[1000]);
  return SetFrequency(98500000);
}

void CSynRfc2::Show_Tables() {
  for (uint32_t k = 0; k < kIndexEntries; k++) os::delay(5);
}

// ---- self test ------------------------------------------------------------------------------------

namespace {
struct TP_ROW {
  const char* m_pszName;
  int32_t m_nNumber;
  int32_t m_nFlag;
};
// The position of a row, not its number, selects its limit pair in the module data, so the order
// must match the block. The null name ends the list.
const TP_ROW TPRFConv[] = {
    {"MIX OVL1", 0, 0}, {"MIX OVL2", 1, 0}, {"ADC LO2", 2, 0},  {"ADC LO3", 3, 0},
    {"IF1 OVR", 4, 0},  {"IF2 OVR", 5, 0},  {"+5 V", 6, 0},     {"-5 V", 7, 0},
    {"+7 V", 8, 0},     {"+11 V", 9, 0},    {"+28 V", 10, 0},   {"TEMP", 13, 0},
    {"YIG CURRENT", 14, 0}, {nullptr, 0, 0},
};
}  // namespace

int32_t CSynRfc2::LimitFromRaw(uint16_t raw) const {
  // The gain is a fixed-point factor in 65536ths: raw 1000 with a gain of 131072 gives 2000 before
  // the offset is added.
  return int16_t(int32_t(((int64_t(raw) * m_nTCGain) >> 16) + m_nTCOffset));
}

void CSynRfc2::ConfigureTestpoint() {
  ConfigureTestconverter();
  if (!IsEEPromAvailable()) return;
  const MODULEDATA_BLOCK_UNION* b = FindBlock(kBlkTPLimits, 16 + 8 * 13);
  if (b == nullptr) return;
  const uint8_t* p = b->Bytes();
  for (int i = 0; TPRFConv[i].m_pszName; i++) {
    if (TPRFConv[i].m_nFlag) continue;
    auto* tp = new CTestpoint(this);
    tp->m_nIndex = TPRFConv[i].m_nNumber;
    std::strncpy(tp->m_szName, TPRFConv[i].m_pszName, 12);
    tp->m_szName[11] = '\0';
    int16_t lo = int16_t(LimitFromRaw(Get16(p + 16 + 8 * i)));
    int16_t hi = int16_t(LimitFromRaw(Get16(p + 18 + 8 * i)));
    DEPEND_TYPE d{1, lo, hi};
    // Rows 2 and 3 are tied to the dependency bits that Put maintains for registers 0 and 3. Row 4
    // gets no fixed limits here; its upper limit is stored for GetCurrentLimits, which chooses by
    // frequency.
    switch (i) {
      case 0: case 1: case 5: d = {1, 0, hi}; break;
      case 2: d.m_nMask = kDepRFPath; break;
      case 3: d.m_nMask = kDepIF2Off; break;
      case 4:
        d = {0x8000, 0, 0};
        m_nIF1OvrLower = 0;
        m_nIF1OvrUpper = hi;
        break;
      default: break;
    }
    tp->AddDependency(&d);
    // A test point that was not accepted still belongs to this function.
    if (!AddTestpoint(tp)) delete tp;
  }
  if (m_nTestpoints > 0) SortTestpoints();
}

int32_t CSynRfc2::MeasureTestpoint(int32_t n) {
  if (n < 0) return 0;
  // Numbers 0 to 5 have converter channels of their own, 6 to 13 share channel 6 through the
  // multiplexer, and higher ones use channel 7.
  uint8_t ch = n <= 5 ? uint8_t(n) : n <= 13 ? 6 : 7;
  const bool mux = n >= 6 && n <= 13;
  int32_t pos = n - 6;
  if (mux) {
    int32_t before = m_nReg[0] & 7;
    SetMux(pos);
    // The wait is needed only when the multiplexer really moved.
    if (pos != before) {
      CWait w;
      w.Start(200);
      w.Wait();
    }
  }
  uint32_t raw = ReadMAX192_147(uint16_t(m_nCPLDBase + 7), ch);
  int32_t value = Raw2mV(int32_t(raw >> 6));
  // Moves on to the next position in use, so that a scan in ascending order finds it already
  // selected. Positions 5 and 6 have no test point: after number 10 at position 4 comes position 7
  // for number 13, and then 0.
  if (mux) SetMux(pos < 4 ? pos + 1 : pos < 7 ? 7 : 0);
  // Refreshes the temperature for the gain tables: a reading of 250 is stored as 25.
  if (n == 13) m_nTemperature = value / 10;
  return value;
}

void CSynRfc2::GetCurrentLimits(int32_t n, long* lower, long* upper) {
  *lower = 0;
  *upper = 0;
  if (n != 4) return;
  // Below 400 MHz or outside the converter's range, the wide window of 0 to 5000 replaces the
  // stored limits.
  if (m_nRFFreq > m_nVUHFLimit || m_nRFFreq <= m_nHFLimit || m_nRFFreq < 400000000u) {
    *upper = 5000;
    return;
  }
  *lower = m_nIF1OvrLower;
  *upper = m_nIF1OvrUpper;
}

MODULE_ERROR_TYPE CSynRfc2::GetModuleError() {
  if (!m_bDefective) return {0, 0, 0};
  // Number 13 is the temperature test point; if it has been reported, the error code is 60 instead
  // of the general 59.
  CTestpoint* t = GetTestpoint(int32_t(13));
  if (t && t->IsReported()) return {60, 42, 0};
  return {59, 42, 0};
}
