/*
 * Drives the preselector over SPI through a band switch, a tuning DAC and two mode registers, and
 * works out gain, noise figure and test lines from the state it last wrote. Init loads the tuning
 * and gain tables from EEPROM blocks or defaults, then brings the hardware to a known state. The
 * cached register values decide both whether a write is needed and which gain tables apply, so
 * hardware writes must keep them up to date. Frequency, broadband flag and measured temperature
 * are shared by tuning, gain and test spectrum.
 */
#include "DrvModule/modpreselkz720.h"

#include <cmath>

#include "DrvInterface/testresult.h"
#include "OSLayer/wait.h"

// Indexed by the tag of the frequency band, masked to 0..7. The default bands carry tags 0 to 6.
const uint8_t CModPreselKZ720::m_nRange2SW[8] = {0xEC, 0x5C, 0x8C, 0x3C, 0xE6, 0xE3, 0xE9, 0x00};
// Indexed by mode. The two lowest bits are 0 in every entry because WriteMode fills them with the
// test spectrum switch; bits 2 and 3 are what PathIndex decodes.
const uint8_t CModPreselKZ720::m_nModeAReg2Ctrl[8] = {0x0C, 0x0C, 0x58, 0x24, 0x24, 0x24, 0x64, 0x64};
// Indexed by mode. The five lowest bits are 0 so that the extra attenuation can be merged in; bit
// 0x20 later selects the band gain set.
const uint8_t CModPreselKZ720::m_nModeBReg2Ctrl[8] = {0x60, 0x00, 0x40, 0x00, 0x60, 0x40, 0x40, 0x60};
// Base noise figure for each mode, on a scale where one step of extra attenuation counts 10.
const int32_t CModPreselKZ720::m_nMode2NF[8] = {120, 200, 100, 200, 120, 200, 200, 120};

// {tag, coefficient, reference temperature, start, step, points}
const DESCRIPTION_TYPE CModPreselKZ720::m_cDefaultTune[4] = {
    {1, 0, 25, 20000000, 30000000, 3},
    {2, 0, 25, 80000000, 60000000, 3},
    {3, 0, 25, 200000000, 225000000, 3},
    {4, 0, 25, 650000000, 425000000, 3},
};
// DAC values for the points of the default ranges, one row per range. The first row puts 5 at 20
// MHz, 105 at 50 MHz and 213 at 80 MHz.
const int16_t CModPreselKZ720::m_cDefaultTuneValues[4][3] = {
    {5, 105, 213}, {4, 65, 148}, {13, 99, 204}, {28, 112, 248}};
const DESCRIPTION_TYPE CModPreselKZ720::m_cDefaultGain = {0, 0, 25, 20000000, 3580000000u, 2};
// Row 0 spans 20 to 200 MHz in one piece for broadband use; rows 1 and 2 split the same span at 80
// MHz. Rows 3 to 6 serve both cases. Each tag equals its row index.
const DESCRIPTION_TYPE CModPreselKZ720::m_cDefaultGainBlock2[kBands] = {
    {0, 0, 25, 20000000, 180000000, 2},   {1, 0, 25, 20000000, 60000000, 2},
    {2, 0, 25, 80000000, 120000000, 2},   {3, 0, 25, 200000000, 450000000, 2},
    {4, 0, 25, 650000000, 850000000, 2},  {5, 0, 25, 1500000000, 900000000, 2},
    {6, 0, 25, 2400000000u, 1200000000, 2},
};
const int16_t CModPreselKZ720::m_cDefaultGainValues[2] = {0, 0};

CModPreselKZ720::CModPreselKZ720() = default;

CModule* CModPreselKZ720::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type,
                                       long address, MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CModPreselKZ720>("PRESEL VU", unit, bus, type, address, ident);
}

// ---- start-up ---------------------------------------------------------------------------------

void CModPreselKZ720::ComputeSettlingTimes() {
  // An exponential settling over k steps is within one step of its target after tau * ln(k). With
  // tau 825, 128 steps give 4002 us; with tau 10, even 255 steps give only 55 us. Entry 0 is set
  // by hand because the logarithm of 0 is not finite.
  const double tau = GetHwCode() == 0 ? 825.0 : 10.0;
  m_nSettling[0] = 0;
  for (uint32_t k = 1; k < 256; k++) m_nSettling[k] = uint32_t(tau * std::log(double(k)));
}

// Stored tuning blocks replace the defaults as a whole: a single accepted range is enough to keep
// all four default ranges out.
void CModPreselKZ720::LoadTuneRanges() {
  m_cTune.ClearAllRanges();
  if (IsEEPromAvailable()) {
    int32_t off = 0;
    for (;;) {
      MODULEDATA_BLOCK_UNION* blk;
      int32_t at = ParseModuleData(kBlockTune, off, &blk);
      if (at < 0 || blk == nullptr) break;
      // The next search starts behind this block. A length of 0 still advances by 1, so the loop
      // cannot find the same place for ever.
      off = at + (blk->Length() ? blk->Length() : 1);
      if (blk->Length() < 22) {
        RefuseBlock(blk, "tuning block too short");
        continue;
      }
      m_cTune.AddFreqRange(blk, blk->Bytes() + 22);
    }
  }
  if (m_cTune.GetRangeCount() == 0)
    for (int i = 0; i < 4; i++) m_cTune.AddFreqRange(&m_cDefaultTune[i], m_cDefaultTuneValues[i]);
  for (int32_t i = 0; i < m_cTune.GetRangeCount(); i++) {
    // The cast relies on m_cTune holding nothing but CFreqRangeTuneBw objects. The bandwidth
    // follows the start of the range: the defaults get 10, 10, 20 and 30.
    auto* r = static_cast<CFreqRangeTuneBw*>(m_cTune.GetRangeAt(i));
    r->SetStepwidth(1000000);
    r->m_nTuneBw = r->m_nStart <= 199999999u ? 10 : r->m_nStart <= 649999999u ? 20 : 30;
  }
}

// Sorts the gain blocks into three groups by the kind and index words behind the block header.
// Later the gain is the sum of one value from each group.
void CModPreselKZ720::LoadGainBlocks() {
  for (auto& c : m_cTestGain) c.ClearAllRanges();
  for (auto& c : m_cPathGain) c.ClearAllRanges();
  for (auto& c : m_cBandGain) c.ClearAllRanges();
  if (IsEEPromAvailable()) {
    int32_t off = 0;
    for (;;) {
      MODULEDATA_BLOCK_UNION* blk;
      int32_t at = ParseModuleData(kBlockGain, off, &blk);
      if (at < 0 || blk == nullptr) break;
      off = at + (blk->Length() ? blk->Length() : 1);
      // The values start at byte 28, so a shorter block has none to read.
      if (blk->Length() < 28) {
        RefuseBlock(blk, "gain block too short");
        continue;
      }
      const uint8_t* b = blk->Bytes();
      uint16_t kind = moddata::Get16(b + 8), index = moddata::Get16(b + 10);
      const uint8_t* values = b + 28;
      if (kind == 0 && index < 2) {
        m_cTestGain[index].AddFreqRange(blk, values);
      } else if (kind == 1 && index < 34) {
        m_cPathGain[index].AddFreqRange(blk, values);
      } else if (kind == 2) {
        // One block can serve several sets: index 0 goes to set 0, 1 and 2 to set 2, 3 to 6 to
        // sets 0 and 2, 8 to set 1, 9 and 10 to set 3, and 11 upwards to sets 1 and 3. BandIndex
        // picks among these sets.
        if (index == 0 || (index >= 3 && index <= 6)) m_cBandGain[0].AddFreqRange(blk, values);
        if (index >= 8 && index != 9 && index != 10) m_cBandGain[1].AddFreqRange(blk, values);
        if (index >= 1 && index <= 6) m_cBandGain[2].AddFreqRange(blk, values);
        if (index >= 9) m_cBandGain[3].AddFreqRange(blk, values);
      } else {
        RefuseBlock(blk, "gain block of unknown kind or index");
      }
    }
  }
  // Every table falls back on its own, so stored blocks and zero-gain defaults can stand side by
  // side.
  for (auto& c : m_cTestGain)
    if (c.GetRangeCount() == 0) c.AddFreqRange(&m_cDefaultGain, m_cDefaultGainValues);
  for (auto& c : m_cPathGain)
    if (c.GetRangeCount() == 0) c.AddFreqRange(&m_cDefaultGain, m_cDefaultGainValues);
  static const int kBroadbandBands[] = {0, 3, 4, 5, 6};
  for (int set = 0; set < 4; set++) {
    CGainBlock& c = m_cBandGain[set];
    if (c.GetRangeCount() != 0) continue;
    // Sets 0 and 1 are the broadband ones and take the undivided band 0 in place of bands 1 and 2.
    if (set < 2) {
      for (int band : kBroadbandBands) c.AddFreqRange(&m_cDefaultGainBlock2[band], m_cDefaultGainValues);
    } else {
      for (int band = 1; band < kBands; band++)
        c.AddFreqRange(&m_cDefaultGainBlock2[band], m_cDefaultGainValues);
    }
  }
}

// The order matters: settling times and tables must be ready before the first DAC wait and the
// first SetFrequency. The result is that of the base class; the steps after it run whatever it
// was.
int32_t CModPreselKZ720::Init() {
  int32_t r = CModuleVN460::Init();
  ComputeSettlingTimes();
  m_nDAC = 0;
  LoadTuneRanges();
  LoadGainBlocks();

  // Hardware reset of the tuning DAC, then mid-scale.
  SetBusClock(kClockDAC);
  // Written directly and not through WriteDACA, which would drop a value equal to the cached one
  // and so skip the reset.
  Write(kAddrDAC, 0);
  Write(kAddrDAC, 0);
  Latch();
  Write(kAddrDAC, 0);
  Write(kAddrDAC, 0);
  Latch();
  m_nDAC = 0;
  SetBusClock(kClockDAC);
  Write(kAddrDAC, kDACLoad);
  Write(kAddrDAC, 128);
  Latch();
  // The DAC goes from 0 to 128, hence a wait for 128 steps.
  Settle(128);
  m_nDAC = 128;

  // Sets the mode registers before tuning; SetAttenuator below derives the mode afresh and writes
  // again only if a register value changes.
  WriteMode(m_nMode);
  SetFrequency(98500000);
  Switch_Presel_Testspectrum(0);
  Switch_Presel_Modulation(0);
  SetAttenuator(0);
  SetBroadband(0);
  return r;
}

// ---- bus --------------------------------------------------------------------------------------

void CModPreselKZ720::SetBusClock(int32_t hz) {
  if (m_pSPIBus) m_pSPIBus->SetBusClock(hz);
}

void CModPreselKZ720::Write(uint8_t address, uint8_t value) {
  // Results are not evaluated: the caches follow what was asked for.
  if (m_pSPIBus) m_pSPIBus->WriteByte(address, value);
}

// The transfer has length 0: only the latch address matters, and the buffer just supplies a valid
// pointer.
void CModPreselKZ720::Latch() {
  alignas(4) unsigned char none[4] = {};
  if (m_pSPIBus) m_pSPIBus->Write(kAddrLatch, none, 0);
}

// Waits of up to 75 us are left out altogether.
void CModPreselKZ720::Settle(uint32_t steps) {
  uint32_t us = GetSettlingTime(steps);
  if (us <= 75) return;
  Wait(us);
}

void CModPreselKZ720::Wait(uint32_t us) {
  if (m_pSPIBus == nullptr) return;  // nothing was written
  CWait w;  // spins up to 100 us, sleeps beyond
  w.Start(us);
  w.Wait();
}

// Writes only on a change. The cache must match the hardware, so the band code must not be written
// past this method.
void CModPreselKZ720::WriteSWBus(uint8_t code) {
  if (code == m_nBandSW) return;
  SetBusClock(kClockRegs);
  Write(kAddrBand, code);
  m_nBandSW = code;
}

void CModPreselKZ720::WriteDACA(uint8_t value) {
  if (value == m_nDAC) return;
  SetBusClock(kClockDAC);
  Write(kAddrDAC, kDACLoad);
  Write(kAddrDAC, value);
  Latch();
  // The wait depends on the distance from the old value, so the cache may change only afterwards:
  // going from 128 to 100 waits for 28 steps.
  Settle(uint32_t(value > m_nDAC ? value - m_nDAC : m_nDAC - value));
  m_nDAC = value;
}

// ---- tuning and modes -------------------------------------------------------------------------

int32_t CModPreselKZ720::SetFrequency(uint64_t f) {
  // Only the low 32 bits of the frequency are used. Outside the band or tuning ranges the matching
  // hardware setting stays as it was, and the result is still 0.
  const uint32_t fl = uint32_t(f);
  m_nFrequency = fl;
  if (CRange* band = CurrentBandSet().GetRange(fl)) WriteSWBus(m_nRange2SW[band->m_nTag & 7]);
  CRange* tune = m_cTune.GetRange(fl);
  if (tune == nullptr) return 0;
  WriteDACA(uint8_t(tune->GetValue(fl, m_nTemperature) & 255));
  return 0;
}

int32_t CModPreselKZ720::SetBroadband(int16_t b) {
  m_nBroadband = b != 0 ? 1 : 0;
  // Tunes again because the flag changes the band set: with the default bands, 100 MHz has tag 0
  // in broadband and tag 2 otherwise, which gives another switch code.
  return SetFrequency(m_nFrequency);
}

// Turns RF mode and attenuation into a mode and an extra attenuation, and stores both for
// WriteMode. In RF mode 0, attenuation 10 gives mode 4 with 10 extra, while 20 gives mode 5 with 6
// extra. RF mode 2 adds nothing up to 14.
int32_t CModPreselKZ720::getMode() {
  const int32_t att = m_nAtt;
  int32_t mode, extra;
  switch (m_nRfMode) {
    case 0:
      mode = att < 1 ? 0 : att <= 14 ? 4 : 5;
      extra = att < 1 ? 0 : att <= 14 ? att : att - 14;
      break;
    case 1:
      mode = att < 1 ? 2 : att <= 14 ? 7 : 6;
      extra = att < 1 ? 0 : att <= 14 ? att : att - 14;
      break;
    case 2:
      mode = att <= 14 ? 1 : 3;
      extra = att <= 14 ? 0 : att - 14;
      break;
    default:
      mode = -1;
      extra = 0;
      break;
  }
  m_nMode = mode;
  m_nExtraAtt = extra;
  return mode;
}

void CModPreselKZ720::WriteMode(int32_t mode) {
  // No mode for an RF mode outside 0..2: the registers keep the last valid setting.
  if (mode < 0 || mode > 7) return;
  // Keeps the test spectrum bits in register A. The extra attenuation comes from the last getMode,
  // so that must run first.
  const uint8_t a = uint8_t(m_nModeAReg2Ctrl[mode] | (m_nRegA & 3));
  const uint8_t b = uint8_t(m_nModeBReg2Ctrl[mode] | (m_nExtraAtt & 0xFF));
  uint32_t d = GetDepend();
  // Bit 0x40 of each register is mirrored in the dependency flags, even when the registers need no
  // write.
  d = (a & 0x40) ? (d | kDependModeA) : (d & ~kDependModeA);
  d = (b & 0x40) ? (d | kDependModeB) : (d & ~kDependModeB);
  SetDepend(d);
  if (a != m_nRegA || b != m_nRegB) {
    SetBusClock(kClockRegs);
    Write(kAddrModeA, a);
    Write(kAddrModeB, b);
    // A flip of bit 0x40 in register B needs the long wait: mode 0 to mode 1 goes from 0x60 to
    // 0x00. The comparison needs the old value, so the caches are updated last.
    Wait(((b ^ m_nRegB) & 0x40) ? m_nLongWait : m_nShortWait);
  }
  m_nRegA = a;
  m_nRegB = b;
}

void CModPreselKZ720::SetAttenuator(int16_t att) {
  m_nAtt = att;
  WriteMode(getMode());
}

int32_t CModPreselKZ720::SetRfMode(int16_t mode) {
  // Refused before anything is stored, so the current mode stays in force.
  if (mode < 0 || mode > 2) return -1;
  m_nRfMode = mode;
  WriteMode(getMode());
  return 0;
}

void CModPreselKZ720::Switch_Presel_Testspectrum(uint16_t on) {
  // The two lowest bits become 1 for on and 2 for off; the mode bits above them are kept.
  const uint8_t a = uint8_t((m_nRegA & 0xFC) | (on ? 1 : 2));
  if (a == m_nRegA) return;
  SetBusClock(kClockRegs);
  Write(kAddrModeA, a);
  Wait(m_nShortWait);
  m_nRegA = a;
}

// ---- gain, noise figure, test points ----------------------------------------------------------

int32_t CModPreselKZ720::PathIndex() const {
  switch ((m_nRegA >> 2) & 3) {
    case 3: return 0;
    case 2: return 1;
    // Indices 0 and 1 belong to the two cases above, so attenuated paths start at 2. Register B =
    // 0x6A, mode 4 with 10 extra, gives index 12.
    case 1: return (m_nRegB + 2) & 31;
    default: return -1;  // before the first mode write: no path set
  }
}

int32_t CModPreselKZ720::BandIndex() const {
  // Bit 0x20 of register B picks the second set of a pair: 0 or 1 for broadband, 2 or 3 otherwise.
  if (m_nBroadband) return (m_nRegB >> 5) & 1;
  return (m_nRegB & 0x20) ? 3 : 2;
}

int32_t CModPreselKZ720::GetModuleGain(long* gain) { return GetModuleGain_FromFreq(gain, m_nFrequency); }

int32_t CModPreselKZ720::GetModuleGain_FromFreq(long* gain, uint64_t f) {
  *gain = 0;
  const int32_t ti = TestPathIndex(), pi = PathIndex(), bi = BandIndex();
  const uint32_t fl = uint32_t(f);
  // The last result is reused only if frequency, temperature and all three table indices match, so
  // a new temperature reading forces a new sum.
  if ((f >> 32) == 0 && ti == m_nGainTest && pi == m_nGainPath && bi == m_nGainBand &&
      fl == m_nGainFreq && m_nTemperature == m_nGainTemp) {
    *gain = m_nGainCache;
    return 0;
  }
  m_nGainComputations++;
  CRange* r1 = m_cTestGain[ti].GetRange(fl);
  CRange* r2 = pi >= 0 ? m_cPathGain[pi].GetRange(fl) : nullptr;
  CRange* r3 = m_cBandGain[bi].GetRange(fl);
  // If one of the three ranges is missing, the gain stays 0, and that 0 is cached too.
  if (r1 && r2 && r3)
    *gain = long(r1->GetInterpolatedValue(fl, m_nTemperature)) + r2->GetInterpolatedValue(fl, m_nTemperature) +
            r3->GetInterpolatedValue(fl, m_nTemperature);
  m_nGainCache = *gain;
  m_nGainTest = ti;
  m_nGainPath = pi;
  m_nGainBand = bi;
  m_nGainFreq = fl;
  m_nGainTemp = m_nTemperature;
  return 0;
}

int32_t CModPreselKZ720::GetNoiseFigure() {
  const uint32_t f = m_nFrequency;
  if (f <= m_nHFLimit || m_nMode < 0 || m_nMode > 7) return 0;
  int32_t nf = m_nMode2NF[m_nMode];
  // Above 2 GHz each full 50 MHz adds 1: at 3 GHz, mode 4 with 10 extra gives 120 + 20 + 100 =
  // 240.
  if (f > 2000000000u) nf += int32_t((f - 2000000000u) / 50000000u);
  return nf + 10 * m_nExtraAtt;
}

int32_t CModPreselKZ720::MeasureTestpoint(int32_t tp) {
  if (tp < 0 || tp > 7) return 0;
  uint32_t raw = ReadMAX192_147(kAddrConverter, uint8_t(tp));
  // The gain factor has 16 fractional bits; the product is formed in 64 bits so that it cannot
  // overflow before the shift.
  int32_t value = int32_t(((int64_t(raw >> 4) * m_nTCGain) >> 16) + m_nTCOffset);
  // Reading test point 0 also updates the temperature used for tuning and gain: 1475 gives 25.
  if (tp == 0) m_nTemperature = (value - 1225) / 10;
  return value;
}

void CModPreselKZ720::GetCurrentLimits(int32_t tp, long* low, long* high) {
  if (tp != 1) return;
  // DAC value 128 gives 1250 mV, so the limits are 1050 and 1450. Other test points leave the
  // caller's limits untouched.
  long nominal = long(m_nDAC) * 2500 >> 8;  // mV of the tuning voltage
  *low = nominal - 200;
  *high = nominal + 200;
}

MODULE_ERROR_TYPE CModPreselKZ720::GetModuleError() {
  if (!m_bDefective) return MODULE_ERROR_TYPE{0, 0, 0};
  CTestpoint* temp = GetTestpoint(0);
  // A reported fault at test point 0 gets its own code; other defects share 59.
  if (temp != nullptr && temp->IsReported()) return MODULE_ERROR_TYPE{60, 30, 0};
  return MODULE_ERROR_TYPE{59, 30, 0};
}

int32_t CModPreselKZ720::CheckForErrors(CTestResult* r) {
  if (r == nullptr) return 0;
  int32_t added = 0;
  CGainBlock& bands = CurrentBandSet();
  for (int32_t i = 0; i < bands.GetRangeCount(); i++) {
    CRange* b = bands.GetRangeAt(i);
    // Only the part of the band above the lower limit counts. The error number carries the band
    // tag, so tag 3 is reported as 94.
    uint64_t lo = m_nHFLimit < b->m_nStart ? uint64_t(b->m_nStart) : uint64_t(m_nHFLimit) + 1;
    if (r->GetFreqRangeNotOk(lo, b->GetStopFreq())) {
      r->AddError(MODULE_ERROR_TYPE{37, 91 + (b->m_nTag & 7), 0});
      added = 1;
    }
  }
  return added;
}

// ---- test spectrum ----------------------------------------------------------------------------

int32_t CModPreselKZ720::TestTestgenerator() {
  return m_pTestSpectrum != nullptr && m_pTestSpectrum->GetRangeCount() >= 1 ? 1 : 0;
}

// Finds the range by pointer, not by content; null means it was the last one or is not in the
// list. The callers make sure that a spectrum exists.
CRange* CModPreselKZ720::NextComb(const CRange* r) const {
  for (int32_t i = 0; i + 1 < m_pTestSpectrum->GetRangeCount(); i++)
    if (m_pTestSpectrum->GetRangeAt(i) == r) return m_pTestSpectrum->GetRangeAt(i + 1);
  return nullptr;
}

CRange* CModPreselKZ720::PrevComb(const CRange* r) const {
  for (int32_t i = 1; i < m_pTestSpectrum->GetRangeCount(); i++)
    if (m_pTestSpectrum->GetRangeAt(i) == r) return m_pTestSpectrum->GetRangeAt(i - 1);
  return nullptr;
}

// Looks for a comb line in the same band as f, starting from the nearest one. The return value is
// always 0; a line of 0 tells the caller that none was found.
int32_t CModPreselKZ720::GetTestSpectrumLevel(uint64_t f, uint64_t* line, long* level) {
  *line = 0;
  *level = 0;
  if (m_pTestSpectrum == nullptr) return 0;
  if ((f >> 32) == 0 && f <= m_nHFLimit) return 0;
  const uint32_t fl = f > UINT32_MAX ? UINT32_MAX : uint32_t(f);
  CGainBlock& bands = CurrentBandSet();
  CRange* b = bands.GetRange(fl);
  CRange* c = m_pTestSpectrum->GetRange(fl);
  if (c == nullptr) return 0;
  const uint64_t last = uint64_t(c->m_nStart) + uint64_t(c->m_nCount ? c->m_nCount - 1 : 0) * c->m_nStep;
  uint64_t x;
  if (fl < c->m_nStart) {
    x = c->m_nStart;
  } else if (fl >= c->GetStopFreq()) {
    x = last;
  } else {
    uint64_t step = c->m_nStep ? c->m_nStep : 1;
    // Rounds to the nearest line: 14 above the start with step 10 gives (14 + 5) / 10 = 1, so
    // start + 10.
    x = c->m_nStart + ((uint64_t(fl) - c->m_nStart + step / 2) / step) * step;
  }
  // Walk the comb towards f's band. Turning back means that band has no comb line.
  int dir = 0;
  // The pointers are compared, so an f outside all bands accepts a line that is outside them too.
  for (int guard = 0; bands.GetRange(uint32_t(x)) != b; guard++) {
    const int want = x > fl ? -1 : 1;
    if ((dir != 0 && want != dir) || guard > 100000) return 0;
    dir = want;
    if (want < 0) {
      if (x <= c->m_nStart || c->m_nStep == 0) {
        c = PrevComb(c);
        if (c == nullptr) return 0;
        // Enters the lower range from its top end, since the walk is going down.
        x = c->GetStopFreq();
      } else {
        x -= c->m_nStep;
      }
    } else {
      if (x >= c->GetStopFreq() || c->m_nStep == 0) {
        c = NextComb(c);
        if (c == nullptr) return 0;
        x = c->m_nStart;
      } else {
        x += c->m_nStep;
      }
    }
  }
  // A frequency equal to the limit counts as below it, so the line is moved up by one.
  if (x == m_nHFLimit) x++;
  *line = x;
  *level = c->GetValue(uint32_t(x), m_nTemperature);
  return 0;
}

uint64_t CModPreselKZ720::Get_First_TestFrequency(long* level) {
  if (m_pTestSpectrum == nullptr) {
    *level = 0;
    return 0;
  }
  m_pTestRange = nullptr;
  m_nTestFreq = 0;
  // A walk can start only while the limit is 0. Otherwise the range stays null and
  // Get_Next_TestFrequency returns 0 as well.
  if (m_nHFLimit != 0) return 0;
  m_pTestRange = m_pTestSpectrum->GetRangeAt(0);
  if (m_pTestRange == nullptr) return 0;
  m_nTestFreq = m_pTestRange->m_nStart;
  *level = m_pTestRange->GetValue(uint32_t(m_nTestFreq), m_nTemperature);
  return m_nTestFreq;
}

uint64_t CModPreselKZ720::Get_Next_TestFrequency(long* level) {
  if (m_pTestSpectrum == nullptr) {
    *level = 0;
    return 0;
  }
  if (m_pTestRange == nullptr) {
    m_nTestFreq = 0;
    return 0;
  }
  // One step of the walk: false when the ranges ran out.
  auto advance = [this]() {
    uint64_t next = m_nTestFreq + m_pTestRange->m_nStep;
    // The stop frequency itself is still a line. A range with step 0 yields its start only.
    if (m_pTestRange->m_nStep != 0 && next <= m_pTestRange->GetStopFreq()) {
      m_nTestFreq = next;
      return true;
    }
    m_pTestRange = NextComb(m_pTestRange);
    if (m_pTestRange == nullptr) {
      m_nTestFreq = 0;
      return false;
    }
    m_nTestFreq = m_pTestRange->m_nStart;
    return true;
  };
  // Must be taken before advance changes the frequency; it tells whether this step crosses the
  // limit.
  const bool wasBelow = m_nTestFreq <= m_nHFLimit;
  const bool more = advance();
  if (wasBelow && (!more || m_nTestFreq > m_nHFLimit)) {
    // The lower limit was raised during the walk: start again above it.
    m_pTestRange = m_pTestSpectrum->GetRangeAt(0);
    m_nTestFreq = m_pTestRange ? m_pTestRange->m_nStart : 0;
    while (m_pTestRange != nullptr && m_nTestFreq <= m_nHFLimit)
      if (!advance()) break;
  }
  if (m_pTestRange == nullptr) {
    m_nTestFreq = 0;
    return 0;
  }
  *level = m_pTestRange->GetValue(uint32_t(m_nTestFreq), m_nTemperature);
  return m_nTestFreq;
}
