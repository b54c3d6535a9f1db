/*
 * Tunes the first LO by computing a fractional divider from the selected table row and writing it
 * to the sweep Syncon. SetFrequency and SetLO1 let the base class pick the row, then Retune either
 * sweeps from the previous divider or falls back to FullRetune. Registers go out through PutSyn,
 * PutCtrl and PutLO2, whose shadows are the base for later bit changes, so a write past them would
 * leave the shadows wrong. Init must bring up the hardware and choose a mode before tuning. The
 * rest handles reference, comb and OCXO settings, and the test points with their limits.
 */
#include "DrvModule/synrfc1.h"

#include <cmath>
#include <limits>
#include <cstring>

#include "DrvModule/synthtestpoints.h"
#include "DrvModule/unit.h"
#include "OSLayer/signal.h"
#include "OSLayer/wait.h"
#include "kernel/os.h"

using namespace moddata;

// Settling time in microseconds by class. Retune also derives the longest sweep from it, 20 kHz
// per microsecond: class 0 allows 20 MHz, class 4 allows 10 MHz.
const uint32_t CSynRfc1::m_nWait600[5] = {1000, 1000, 900, 650, 500};
const uint16_t CSynRfc1::m_nGain600Tab[5] = {0x0F, 0x0E, 0x0D, 0x0B, 0x07};
// Step n of SetFineComb uses entry n - 1 of both this table and the CPLD table, so the two must
// keep the same order and length.
const uint32_t CSynRfc1::m_nFineCombTab[9] = {0x0000C802, 0x00001402, 0x00000A02, 0x00000402, 0x00000202,
                                              0x00000102, 0x00000082, 0x00000042, 0x00000000};
const uint32_t CSynRfc1::m_nFineCombTabCPLD[9] = {0x31FF, 0x04FF, 0x027F, 0x00FF, 0x007F,
                                                  0x003F, 0x001F, 0x000F, 0x0000};

namespace {
constexpr double k2p40 = 1099511627776.0;  // 2^40
constexpr double kF640 = 640000000.0;
}  // namespace

// out needs room for five bytes. Register 3 with 0x00100F gives 00 10 0F 03 and a length of 4.
int SynconFrame(uint8_t reg, uint32_t value, uint8_t* out) {
  int n;
  switch (reg) {
    case 7: n = 1; break;
    case 0: case 6: case 14: case 15: n = 2; break;
    case 3: case 5: n = 3; break;
    default: n = 4; break;
  }
  for (int i = 0; i < n; i++) out[i] = uint8_t(value >> (8 * (n - 1 - i)));
  out[n] = reg;
  return n + 1;
}

// N = 2.5 gives 1.5 * 2^40, whose upper half is 0x180 and lower half 0. N = 1 gives 0. The negated
// comparison also sends a NaN to 0.
uint64_t SynDividerWord(double n) {
  double v = (n - 1.0) * k2p40 + 0.5;
  // A divider outside the 24.40 word gives the nearest end.
  if (!(v > 0.0)) return 0;
  // As a double this limit is 2^64, and converting a value that large to uint64_t would be
  // undefined.
  if (v >= 18446744073709551615.0) return ~uint64_t(0);
  return uint64_t(v);
}

// Each halving drops the lowest bit and is counted in the shift. An increment of 0.004 is about
// 4398046511 in units of 2^-40, just over 32 bits, so it goes out as 2199023255 with shift 1.
uint32_t SynIncrement(double inc, uint32_t* shift) {
  double v = inc * k2p40 + 0.5;
  uint64_t w = !(v > 0.0) ? 0 : v >= 18446744073709551615.0 ? ~uint64_t(0) : uint64_t(v);
  uint32_t s = 0;
  while (w > 0xFFFFFFFFull) {
    w >>= 1;
    s++;
  }
  *shift = s;
  return uint32_t(w);
}

// ---- construction -------------------------------------------------------------------------------

CSynRfc1::CSynRfc1() {
  m_nCPLDBase = kCPLDBase;
  m_nTCClock = 1000000;
  m_WarmUp.Start();
}

CModule* CSynRfc1::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CSynRfc1>("SYNTHESIZER", unit, bus, type, address, ident);
}

namespace {
// The settling and switching waits: CWait spins up to 100 us and sleeps beyond.
void Pause(uint32_t us) {
  CWait w;
  w.Start(us);
  w.Wait();
}
}  // namespace

// ---- bus access ---------------------------------------------------------------------------------------

int32_t CSynRfc1::WriteDev(uint16_t off, const uint8_t* data, int n, int32_t clock) {
  // Without a bus, or with more bytes than m_cTx holds, nothing is sent and the shadows of the
  // callers stay as they were.
  if (m_pSPIBus == nullptr) return -1;
  if (n < 0 || n > int(sizeof m_cTx)) return -1;
  std::memcpy(m_cTx, data, size_t(n));
  m_pSPIBus->SetBusClock(clock);
  return int32_t(m_pSPIBus->Write(m_nCPLDBase + off, m_cTx, n));
}

int32_t CSynRfc1::WriteSyncon(uint16_t off, uint8_t reg, uint32_t value) {
  uint8_t f[5];
  int n = SynconFrame(reg, value, f);
  return WriteDev(off, f, n, m_nSynClock);
}

uint32_t CSynRfc1::GetSynReg(int reg) const {
  switch (reg) {
    case 1: return m_nSyn1;
    case 3: return m_nSyn3;
    case 4: return m_nSyn4;
    case 5: return m_nSyn5;
    case 13: return m_nSyn13;
    case 14: return m_nSyn14;
    default: return 0;
  }
}

// The shadow follows a successful write only, so after a failure the same value is sent again on
// the next call. Registers without a shadow go out on each call.
int32_t CSynRfc1::PutSyn(uint8_t reg, uint32_t value, bool always) {
  uint32_t* shadow;
  switch (reg) {
    case 1: shadow = &m_nSyn1; break;
    case 3: shadow = &m_nSyn3; break;
    case 4: shadow = &m_nSyn4; break;
    case 5: shadow = &m_nSyn5; break;
    case 13: shadow = &m_nSyn13; break;
    case 14: shadow = &m_nSyn14; break;
    default: return WriteSyncon(OFF_SWEEPSYN, reg, value);
  }
  if (!always && *shadow == value) return 0;
  int32_t r = WriteSyncon(OFF_SWEEPSYN, reg, value);
  if (r == 0) *shadow = value;
  return r;
}

int32_t CSynRfc1::PutCtrl(uint16_t word, int32_t clock, bool always) {
  if (!always && word == m_nCtrl) return 0;
  uint8_t b[2] = {uint8_t(word >> 8), uint8_t(word)};
  int32_t r = WriteDev(OFF_CTRL, b, 2, clock);
  if (r == 0) m_nCtrl = word;
  return r;
}

// The 3 ms settling time is spent only when the word really changes and the write succeeds.
// Callers may therefore repeat a word at no cost.
int32_t CSynRfc1::PutLO2(uint16_t word) {
  if (word == m_nLO2Word) return 0;
  uint8_t b[2] = {uint8_t(word >> 8), uint8_t(word)};
  int32_t r = WriteDev(OFF_LO2, b, 2, m_nSynClock);
  if (r != 0) return r;
  Pause(3000);
  m_nLO2Word = word;
  return 0;
}

// ---- register level ---------------------------------------------------------------------------------

int32_t CSynRfc1::SetMux(int32_t input) {
  // The write is forced, so it goes out even if the input is already selected, and it runs at the
  // converter's clock rather than the Syncon's.
  return PutCtrl(uint16_t((m_nCtrl & ~0x0007) | (input & 7)), m_nTCClock, true);
}

int32_t CSynRfc1::SetResetSYN_CPLD(uint16_t set, uint16_t clear) {
  // A bit given in both masks ends up cleared, because clear is applied last.
  return PutCtrl(uint16_t((m_nCtrl | set) & ~clear), m_nSynClock);
}

int32_t CSynRfc1::SetMode(int32_t mode) {
  int32_t old = m_nMode;
  int32_t now = CSynRfc::SetMode(mode);
  // Bit 0x0800 is set in mode 0 and clear in the others. It follows the mode actually in force, so
  // a refused request, or one deferred by LO mode, leaves it alone.
  if (now != old) PutCtrl(uint16_t(now == 0 ? m_nCtrl | 0x0800 : m_nCtrl & ~0x0800), m_nSynClock);
  return now;
}

int32_t CSynRfc1::SetGain600(int16_t cls) {
  // Five settling classes; another value is refused.
  if (cls < 0 || cls > 4) return -1;
  int32_t r = PutSyn(3, (m_nSyn3 & ~0x0Fu) | m_nGain600Tab[cls]);
  // Retune compares this class to decide whether it may sweep, so it must name the gain the loop
  // really has.
  if (r == 0) m_nSettleClass = cls;
  return r;
}

int32_t CSynRfc1::SetSweepUp(bool up) { return PutSyn(3, up ? m_nSyn3 | 0x1000u : m_nSyn3 & ~0x1000u); }

int32_t CSynRfc1::EnableSweep(bool on) { return PutSyn(13, on ? m_nSyn13 | 0x100000u : m_nSyn13 & ~0x100000u); }

int32_t CSynRfc1::SetNDivider(double n) {
  uint64_t w = SynDividerWord(n);
  // Register 5 takes the 24 bits above the low 32 and register 4 the low 32. Both are forced,
  // since during a sweep the hardware moves away from the last written value.
  int32_t r = PutSyn(5, uint32_t(w >> 32) & 0xFFFFFF, true);
  int32_t r4 = PutSyn(4, uint32_t(w), true);
  if (r == 0) r = r4;
  // A divider only half written is unknown: the next retune cannot sweep from it.
  m_lfN = r == 0 ? n : std::numeric_limits<double>::quiet_NaN();
  return r;
}

int32_t CSynRfc1::SetSweepIncrement(double inc) {
  uint32_t shift;
  uint32_t w = SynIncrement(inc, &shift);
  // The shift goes into bits 24 to 27 of register 13, ahead of the increment it belongs to; the
  // other bits, including the sweep enable, are kept.
  PutSyn(13, (m_nSyn13 & ~0x0F000000u) | ((shift & 0x0F) << 24));
  return PutSyn(1, w, true);
}

int32_t CSynRfc1::SetDACs(uint16_t dac1, uint16_t dac2) {
  // Each value has 12 bits: 2048 and 1024 make 0x800400. A larger dac2 would run into dac1, which
  // is why the callers limit the tuning value to 4095.
  uint32_t w = (uint32_t(dac1) << 12) | dac2;
  uint8_t b[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
  return WriteDev(OFF_DAC, b, 4, 1000000);
}

void CSynRfc1::SweepTimer_Start(uint32_t rate, uint32_t ticks) {
  if (m_pSweepTimer) m_pSweepTimer->SweepTimer_Start(rate, ticks);
}

void CSynRfc1::SweepTimer_Stop() {
  if (m_pSweepTimer) m_pSweepTimer->SweepTimer_Stop();
}

bool CSynRfc1::SweepTimer_Wait(uint32_t us) {
  return m_pSweepTimer != nullptr && m_pSweepTimer->SweepTimer_WaitFor(us);
}

void CSynRfc1::DrainSweepEnd() {
  if (m_pSweepTimer) m_pSweepTimer->SweepTimer_Drain();
}

uint64_t CSynRfc1::Get_Next_SweepLimit(uint64_t f, uint32_t* out) {
  *out = 0;
  uint32_t f32 = uint32_t(f);
  if (f32 > m_nVUHFLimit) return 26500000000ull;
  if (f32 > m_nHFLimit) return m_nVUHFLimit;
  return 0;
}

// ---- retune -------------------------------------------------------------------------------------------

int32_t CSynRfc1::FullRetune(double n, const SYNTAB_ROW& row, uint16_t cls, bool lo2) {
  // Divider, LO2 and loop gain are set in this order, and the class's settling time comes last so
  // that it covers them all. The result 1 tells a full retune from a sweep, which gives 0.
  SetNDivider(n);
  if (lo2) {
    const uint16_t w8 = row.w[8];
    uint16_t word;
    // Without a tuning word, bits 5 to 7 of the present word are replaced by 0xA0 and the DRO
    // dependency is dropped; otherwise w[8] itself forms the new word.
    if (w8 == 0) {
      word = uint16_t((m_nLO2Word & 0xFF1F) | 0xA0);
      Depend(kDepDRO, false);
    } else {
      word = uint16_t(w8 | 0xC0);
      Depend(kDepDRO, true);
    }
    // The tuning is noted only after a good write. After a failed change the old value still
    // differs from the row's, which keeps Retune from sweeping.
    if (PutLO2(word) == 0) {
      m_nLO2On = 1;
      m_nLO2Tune = int16_t(w8);
    }
  }
  SetGain600(int16_t(cls));
  Pause(m_nWait600[cls]);
  return 1;
}

int32_t CSynRfc1::Retune(bool lo) {
  // Works on the row that SelectRow stored, so the base class call must come first. Returns
  // kErrLO, 0 after a sweep or small step, or 1 after a full retune.
  const SYNTAB_ROW* row = GetRow();
  if (row == nullptr) return kErrLO;
  const uint16_t w0 = row->w[0], w8 = row->w[8], w9 = row->w[9];
  const uint32_t k = (uint32_t(row->w[4]) << 16) | row->w[5];
  // A settling class beyond the tables takes the slowest loop.
  const uint16_t cls = row->w[6] <= 4 ? row->w[6] : 0;
  const double ratio = row->m_lfRatio;
  // All three are divisors below, so a row with a zero here cannot be tuned.
  if (w0 == 0 || w9 == 0 || !(ratio > 0.0)) return kErrLO;

  const double L = double(m_nLO);
  double X;
  if (m_nMode == 2) {
    // For a receive frequency of 98.5 MHz the LO is 4727.9 MHz, which leaves 503.9 MHz.
    X = L - 4224000000.0;
  } else {
    // Half of 96 MHz / w[8] is taken off before the division by four: w[8] = 4 takes off 12 MHz.
    // An LO set directly in LO mode skips this.
    double c = w8 != 0 ? (96000000.0 / w8) * 0.5 : 0.0;
    if (lo && m_nLOMode) c = 0.0;
    X = (L - c) * 0.25;
  }
  const double F = X * 2.0 * k / (double(w0) * ratio * w9);
  const double den = m_nMode == 0 ? F : kF640 - F;
  if (den == 0.0 || !std::isfinite(F)) return kErrLO;
  // With F = 600 MHz mode 0 gives 640 / 600, about 1.067, and the other modes give 640 / 40 = 16.
  const double N = m_nMode == 0 ? kF640 / F : kF640 / (kF640 - F);

  // The old values are the start of the sweep and must be read before m_lfF is overwritten.
  const double prevF = m_lfF, prevN = m_lfN;
  // A sweep moves nothing but the divider, so LO2 tuning and settling class must already match,
  // the distance must suit the class, and a timer must be present.
  const bool sweep = int16_t(w8) == m_nLO2Tune && cls == m_nSettleClass &&
                     std::fabs(F - prevF) <= double(m_nWait600[cls]) * 20000.0 && SweepAllowed();
  m_lfF = F;
  if (!sweep) return FullRetune(N, *row, cls, !lo);

  // The timer is stopped and drained first, so that an end left over from an earlier sweep is not
  // taken for the end of this one.
  SweepTimer_Stop();
  DrainSweepEnd();
  double S;
  if (m_nMode == 0) {
    double Fm = F > prevF ? F : prevF;
    S = (10000.0 * kF640 / (10000.0 + kF640)) / Fm;
  } else {
    // S is the rise of N for 10 kHz at the lower end of the move, where N changes least. From 600
    // to 608 MHz N goes from 16 to 20, S is about 0.004001 and q is 999.75.
    double Fm = F < prevF ? F : prevF;
    S = (10000.0 * kF640 / ((kF640 - Fm) - 10000.0)) / (kF640 - Fm);
  }
  double q = (N - prevN) / S;
  // More steps than the timer counts cannot be swept: a full retune does it.
  if (!std::isfinite(q) || std::fabs(q) > 1.0e9) return FullRetune(N, *row, cls, !lo);
  int64_t steps = int64_t(q);
  // A change smaller than one step needs no sweep; the divider is simply written at the end.
  if (steps != 0) {
    double delta;
    if (steps < 0) {
      SetSweepUp(false);
      delta = prevN - N;
      steps = -steps;
    } else {
      SetSweepUp(true);
      delta = N - prevN;
    }
    uint32_t shift;
    // In the example 999 steps make 1000 ticks of 0.004 each, which last 500 us at 2 MHz.
    uint32_t inc = SynIncrement(delta / double(steps + 1), &shift);
    PutSyn(13, (m_nSyn13 & ~0x0F000000u) | ((shift & 0x0F) << 24));
    PutSyn(1, inc, true);
    // Direction, shift and increment are in place before the sweep is enabled, and the timer
    // starts after that.
    EnableSweep(true);
    SweepTimer_Start(2000000, uint32_t(steps + 1));
    // The sweep lasts (steps + 1) half microseconds; a timer that does not answer within twice
    // that and 10 ms more is given up.
    uint64_t bound = uint64_t(steps + 1) + 10000u;
    bool ended = SweepTimer_Wait(uint32_t(bound > 0xFFFFFFF0u ? 0xFFFFFFF0u : bound));
    EnableSweep(false);
    SweepTimer_Stop();
    // Without an end signal the divider's position is unknown, so the target is set afresh by a
    // full retune and the event is counted.
    if (!ended) {
      m_nSweepTimeouts++;
      return FullRetune(N, *row, cls, !lo);
    }
    Pause(100);
  }
  // Rounded increments need not land exactly on N. This write sets the exact divider and records
  // it as the start of the next sweep.
  SetNDivider(N);
  return 0;
}

int32_t CSynRfc1::SetFrequency(uint64_t f) {
  // A frequency outside this module's range returns 0 and leaves the hardware and the stored row
  // untouched.
  if (f <= m_nHFLimit || f > m_nVUHFLimit) return 0;
  int32_t r = CSynRfc::SetFrequency(f);
  if (r != 0) return r;
  return Retune(false);
}

int32_t CSynRfc1::SetLO1(uint64_t lo) {
  int32_t r = CSynRfc::SetLO1(lo);
  if (r != 0) return r;
  // The flag keeps FullRetune from touching LO2.
  return Retune(true);
}

// ---- bring-up, reference and calibration ------------------------------------------------------------

int32_t CSynRfc1::SweepSynconInit() {
  static const struct {
    uint8_t reg;
    uint32_t value;
  } kSeq[] = {{7, 0x00}, {7, 0xFF}, {7, 0x00}, {15, 0x0000}, {0, 0x8017}, {1, 0}, {3, 0x00100F},
              {6, 0x0200}, {5, 0x002000}, {4, 0}, {13, 0x00400000}, {14, 0x415C}};
  int32_t r = 0;
  // The shadows start at zero, so without forcing, the zero values for registers 1 and 4 would not
  // be sent. This also brings the shadows in line with the device.
  for (auto& s : kSeq) r = PutSyn(s.reg, s.value, true);
  return r;
}

int32_t CSynRfc1::RefSynconInit() {
  static const struct {
    uint8_t reg;
    uint32_t value;
  } kSeq[] = {{7, 0x00}, {7, 0xFF}, {7, 0x00}, {15, 0x0000}, {0, 0x8017}, {1, 0},
              {3, 0x000025}, {6, 0x0202}, {5, 0x002000}, {4, 0}};
  int32_t r = 0;
  // Written directly, because the shadows behind PutSyn belong to the sweep Syncon.
  for (auto& s : kSeq) r = WriteSyncon(OFF_REFSYN, s.reg, s.value);
  return r;
}

int32_t CSynRfc1::Init() {
  CModuleVN460::Init();
  // The warm-up time starts anew with each Init, and its dependency stays set until
  // MeasureTestpoint finds the time has passed.
  m_WarmUp.Start();
  m_nWarmedUp = 0;
  SetDepend(m_nDepend | kDepWarmUp);
  if (IsEEPromAvailable()) {
    MODULEDATA_BLOCK_UNION* b;
    if (ParseModuleData(kBlkOCXO, 0, &b) >= 0 && b) {
      if (b->Length() >= 18 && Get16(b->Bytes() + 16) <= 4095)
        m_nDac1 = Get16(b->Bytes() + 16);
      else
        RefuseBlock(b, "OCXO setting");
    }
    // Read after the OCXO block, so a valid calibration value replaces the one from there. Values
    // above 4095 are refused because the DAC field has 12 bits.
    if (ParseModuleData(kBlkCalOCXO, 0, &b) >= 0 && b) {
      if (b->Length() >= 12 && Get16(b->Bytes() + 8) <= 4095) {
        m_nDac1 = Get16(b->Bytes() + 8);
        CModuleData::Bin2Date(Get16(b->Bytes() + 10), &m_nCalYear, &m_nCalMonth, &m_nCalDay);
      } else {
        RefuseBlock(b, "OCXO calibration");
      }
    }
    if (ParseModuleData(kBlkSpectrum, 0, &b) >= 0 && b) {
      if (b->Length() >= 64)
        m_TestSpectrum.AddFreqRange(b, b->Bytes() + 64);
      else
        RefuseBlock(b, "test spectrum block too short");
    }
  }
  SetDACs(m_nDac1, m_nDac2);
  SweepSynconInit();
  RefSynconInit();
  PutCtrl(uint16_t((m_nCtrl | 0x8000) & 0xE31F), m_nSynClock);
  Depend(kDepExtRef, false);
  // Selects the same bits as SetRef(1); the 400 ms wait is needed only if the selection changed.
  uint16_t w = uint16_t((m_nCtrl & 0xFFE7) | 0x0008);
  if (w != m_nCtrl && PutCtrl(w, m_nSynClock) == 0) Pause(400000);
  Depend(kDepCal128, false);
  PutCtrl(uint16_t(m_nCtrl & 0xFCFF), m_nSynClock);
  static const uint32_t kGen[2] = {0x00001701, 0x0000000F};
  for (uint32_t v : kGen) {
    uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    WriteDev(OFF_COMB, be, 4, m_nSynClock);
  }
  PutCtrl(uint16_t(m_nCtrl & 0x9FFF), m_nSynClock, true);
  m_nSettleClass = 0;
  PutSyn(3, (m_nSyn3 & ~0x0Fu) | 0x0F);
  Depend(kDepDRO, false);
  m_nLO2On = 1;
  PutLO2(uint16_t((m_nLO2Word & 0xFF1F) | 0xA0));
  m_nLO2Tune = 0;
  // A mode with a table must be set before the first tune, whose result becomes the result of
  // Init.
  SetMode(2);
  return SetFrequency(98500000);
}

int32_t CSynRfc1::SetRef(int16_t mode) {
  uint16_t w = uint16_t(m_nCtrl & ~0x0018);
  switch (mode) {
    case 0: Depend(kDepExtRef, true); break;
    case 1: w |= 0x0008; Depend(kDepExtRef, false); break;
    case 2: w |= 0x0010; Depend(kDepExtRef, true); break;
    default: break;
  }
  if (w == m_nCtrl) return 0;
  int32_t r = PutCtrl(w, m_nSynClock);
  // A newly selected reference gets 400 ms to settle; selecting the present one returns earlier
  // without a wait.
  if (r == 0) Pause(400000);
  return r;
}

int32_t CSynRfc1::SetCal128(int16_t mode) {
  uint16_t w = uint16_t(m_nCtrl & ~0x0300);
  switch (mode) {
    case 0: Depend(kDepCal128, false); break;
    case 1: w |= 0x0100; Depend(kDepCal128, true); break;
    case 2: w |= 0x0300; Depend(kDepCal128, true); break;
    default: break;
  }
  return PutCtrl(w, m_nSynClock);
}

int32_t CSynRfc1::SetFineComb(int16_t n) {
  // Nine comb steps; another value is refused and nothing changes.
  if (n < 0 || n > 9) return -1;
  uint16_t w = uint16_t(m_nCtrl & ~0x6000);
  uint32_t gen = 0x00001701;
  // Step 0 leaves both comb bits clear, step 1 sets 0x2000 and steps 2 to 9 set 0x4000.
  if (n == 1) {
    gen = 0x00001F01;
    w |= 0x2000;
  } else if (n > 1) {
    gen = 0x00001F01;
    w |= 0x4000;
  }
  auto put32 = [&](uint32_t v) {
    uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    WriteDev(OFF_COMB, be, 4, m_nSynClock);
  };
  put32(gen);
  put32(0x0000000F);
  // Step 0 has no table entry, so neither divider is written for it.
  if (n != 0) {
    put32(m_nFineCombTab[n - 1]);
    uint16_t d = uint16_t(m_nFineCombTabCPLD[n - 1]);
    uint8_t be[2] = {uint8_t(d >> 8), uint8_t(d)};
    WriteDev(OFF_COMBDIV, be, 2, m_nSynClock);
  }
  return PutCtrl(w, m_nSynClock, true);
}

int32_t CSynRfc1::SetCalOCXOVal(int32_t v) {
  // A negative tuning value is refused.
  if (v < 0) return -1;
  m_nDac1 = uint16_t(v > 4095 ? 4095 : v);
  return SetDACs(m_nDac1, m_nDac2);
}

int32_t CSynRfc1::SetCalOCXOStore(int32_t year, int32_t month, int32_t day) {
  if (!IsEEPromAvailable()) return 0;
  // The value lies at offset 8 and the date at 10, where Init reads them back; the two layouts
  // must change together.
  alignas(8) uint8_t blk[12] = {};
  Put16(blk, kBlkCalOCXO);
  Put16(blk + 2, 12);
  Put16(blk + 8, m_nDac1);
  Put16(blk + 10, CModuleData::Date2Bin(year, month, day));
  return AppendOrOverwriteBlock(reinterpret_cast<MODULEDATA_BLOCK_UNION*>(blk));
}

void CSynRfc1::GetCalOCXOValues(long* value, long* year, long* month, long* day) const {
  *value = m_nDac1;
  *year = m_nCalYear;
  *month = m_nCalMonth;
  *day = m_nCalDay;
}

int32_t CSynRfc1::Enable_LO2(bool on) {
  if (on == (m_nLO2On != 0)) return 0;
  uint16_t w;
  if (on) {
    // Bits 5 to 7 hold the switch state and the rest is kept: 0x01E5 becomes 0x01A5 when switched
    // on.
    w = uint16_t((m_nLO2Word & 0xFF1F) | 0xA0);
    m_nLO2On = 1;
  } else {
    m_nLO2On = 0;
    w = uint16_t((m_nLO2Word & 0xFF1F) | 0x40);
  }
  Depend(kDepDRO, false);
  int32_t r = PutLO2(w);
  // With the tuning cleared, a later row that has a nonzero w[8] fails the sweep test and gets a
  // full retune, which writes its tuning.
  m_nLO2Tune = 0;
  return r;
}

int32_t CSynRfc1::SetDRO(bool on, int16_t tuning) {
  uint16_t w;
  if (on && tuning != 0) {
    // Has the same form as the word FullRetune builds from w[8], so a row with this tuning finds
    // LO2 already set.
    w = uint16_t(tuning | 0xC0);
    Depend(kDepDRO, true);
    m_nLO2On = 1;
  } else if (on) {
    w = uint16_t((m_nLO2Word & 0xFF1F) | 0xA0);
    Depend(kDepDRO, false);
    m_nLO2On = 1;
  } else {
    m_nLO2On = 0;
    w = uint16_t((m_nLO2Word & 0xFF1F) | 0x40);
    Depend(kDepDRO, false);
  }
  int32_t r = PutLO2(w);
  m_nLO2Tune = tuning;
  return r;
}

int32_t CSynRfc1::Enable_LO3(bool on) {
  return PutLO2(uint16_t(on ? m_nLO2Word | 0x0100 : m_nLO2Word & ~0x0100));
}

int32_t CSynRfc1::Set_640MHz_Output(bool on) {
  PutCtrl(uint16_t(on ? m_nCtrl | 0x1000 : m_nCtrl & ~0x1000), m_nSynClock);
  return 0;
}

// ---- self test ------------------------------------------------------------------------------------

using synthtp::kTPSynRows;
using synthtp::TP_ROW;
using synthtp::TPSyn;

int32_t CSynRfc1::LimitFromRaw(uint16_t raw) const {
  // A raw limit of 512 gives 2048 mV with the 4.0 gain. The product needs 64 bits: 65535 times the
  // gain of 262144 exceeds 32.
  return int32_t(((int64_t(raw) * m_nTCGain) >> 16) + m_nTCOffset);
}

void CSynRfc1::ConfigureTestpoint() {
  // The scale must be set before the limits are read, since LimitFromRaw uses it.
  ConfigureTestconverter();
  if (!IsEEPromAvailable()) return;
  MODULEDATA_BLOCK_UNION* b;
  if (ParseModuleData(kBlkLimits, 0, &b) < 0 || b == nullptr) return;
  // The limits follow a 16 byte header, eight bytes to a row, with the lower limit first and the
  // upper one two bytes on.
  if (b->Length() < 16 + 8 * kTPSynRows) {
    RefuseBlock(b, "test point limits too short");
    return;
  }
  const uint8_t* p = b->Bytes();
  auto make = [&](const TP_ROW& row, DEPEND_TYPE d) {
    auto* tp = new CTestpoint(this);
    tp->m_nIndex = int32_t(row.m_nNumber);
    std::strncpy(tp->m_szName, row.m_pszName, 12);
    // strncpy writes no terminator when the name fills all 12 characters.
    tp->m_szName[11] = '\0';
    tp->AddDependency(&d);
    return tp;
  };
  for (int r = 0; r < kTPSynRows; r++) {
    const TP_ROW& row = TPSyn[r];
    int32_t lo = LimitFromRaw(Get16(p + 16 + 8 * r)), hi = LimitFromRaw(Get16(p + 18 + 8 * r));
    CTestpoint* tp = nullptr;
    if (row.m_nFlag == 0) {
      uint32_t mask = r == 16 ? kDepCal128 : r == 18 ? 0x02000000u : r == 19 ? 0x00000200u
                    : r == 20 ? kDepDRO : 0x00000001u;
      tp = make(row, DEPEND_TYPE{mask, int16_t(lo), int16_t(hi)});
      if (r == 1 || r == 7 || r == 24) {
        DEPEND_TYPE warm{kDepWarmUp, 0, 5000};
        tp->AddDependency(&warm);
      }
    } else if (r == 9) {
      tp = make(row, DEPEND_TYPE{0x8000, 0, 0});
      // Rows 9 and 11 supply the lower and upper tuning limit of one loop, rows 12 and 15 those of
      // the other. GetCurrentLimits hands them out.
      m_nUtune600Lo = lo;
    } else if (r == 11) {
      m_nUtune600Hi = hi;
    } else if (r == 12) {
      tp = make(row, DEPEND_TYPE{0x8000, 0, 0});
      m_nUtune4224Hi = hi;
    } else if (r == 15) {
      m_nUtune4224Lo = lo;
    } else if (r == 23) {
      tp = make(row, DEPEND_TYPE{0x00000001, int16_t(hi), 4096});
    }
    // A test point that the module does not accept still belongs to this function and is freed
    // here.
    if (tp && !AddTestpoint(tp)) delete tp;
  }
  if (m_nTestpoints == 0) return;
  SortTestpoints();
  if (CTestpoint* ref = GetTestpoint(int32_t(0))) {
    for (int32_t n : {5, 7, 11, 14, 16, 17, 18, 19})
      if (CTestpoint* t = GetTestpoint(n)) t->AddPrecondition(ref);
  }
}

int32_t CSynRfc1::MeasureTestpoint(int32_t n) {
  // Numbers 0..15 through the multiplexer on channels 0 and 1, 16..21 on channels 2..7.
  if (n < 0 || n > 21) return 0;
  uint8_t ch;
  int32_t input = 0;
  // Number 13 is channel 1 with input 5; number 20 is channel 6 and needs no multiplexer.
  if (n <= 15) {
    ch = uint8_t(n / 8);
    input = n & 7;
    int32_t before = m_nCtrl & 7;
    SetMux(input);
    if (input != before) Pause(200);
  } else {
    ch = uint8_t(n - 14);
  }
  uint32_t raw = ReadMAX192_147(uint16_t(m_nCPLDBase + OFF_ADC), ch);
  // The converter word is left-aligned, so the shift by 6 leaves the 10-bit reading.
  int32_t value = Raw2mV(int32_t(raw >> 6));
  // The next input is selected ahead, so measuring in ascending order finds it already set and
  // skips the 200 us wait.
  if (ch <= 1) SetMux((input + 1) % 8);
  // The sensor voltage counts 10 mV per degree from 2730 mV: 2980 mV gives 25.
  if (n == 15) m_nTemperature = (value - 2730) / 10;
  if (n == 13) m_nOCXOTemp = (value - 2730) / 10;
  // This is the place where warm-up ends, so the dependency is cleared by the first measurement
  // made more than 100 s after the start.
  if (!m_nWarmedUp) {
    uint64_t us = CTimeout::TicksToUs(CTimeout::GetTime() - m_WarmUp.m_nStart);
    if (us > 0xFFFFFFFFull) us = 0xFFFFFFFFull;
    if (us > kWarmUpUs) {
      m_nWarmedUp = 1;
      Depend(kDepWarmUp, false);
    }
  }
  return value;
}

void CSynRfc1::GetCurrentLimits(int32_t n, long* lower, long* upper) {
  *lower = 0;
  *upper = 0;
  // Points other than 18 and 20 get 0 for both limits. With LO2 off its tuning voltage has no
  // meaning, and point 20 accepts 0 to 5000.
  if (n == 18) {
    *lower = m_nUtune600Lo;
    *upper = m_nUtune600Hi;
  } else if (n == 20) {
    if (m_nLO2On) {
      *lower = m_nUtune4224Lo;
      *upper = m_nUtune4224Hi;
    } else {
      *upper = 5000;
    }
  }
}

MODULE_ERROR_TYPE CSynRfc1::GetModuleError() {
  if (!m_bDefective) return {0, 0, 0};
  MODULE_ERROR_TYPE e{59, 41, 0};
  CTestpoint* ref = GetTestpoint(int32_t(0));
  CTestpoint* unl = GetTestpoint(int32_t(14));
  // The reference error needs test point 0 reported and the external reference dependency set. The
  // temperature check comes later and so overrides it.
  if (ref && (ref->IsReported() || (unl && unl->IsReported())) && (m_nDepend & kDepExtRef))
    e = {59, 46, 0};
  CTestpoint* temp = GetTestpoint(int32_t(15));
  if (temp && temp->IsReported()) e = {60, 41, 0};
  return e;
}
