/*
 * Drives the mode, divider and attenuator bits of two converter boards. New register words are
 * built from the copies in m_nReg and written with Put, so a setter must carry over the bits that
 * belong to another one. The first class replaces the register addresses, the mode tables and the
 * divider encoding. The second adds a 120 MHz filter path, marked by bit 15 of register 3, and a
 * minimum attenuation that depends on the frequency and on register 3. Its IF2 setters therefore
 * end by working out that minimum again, while SetFrequency does so before tuning.
 */
#include <cmath>

#include "DrvModule/synrfc2.h"
#include "DrvModule/unit.h"

using namespace moddata;

// ---- the 52817063 board ---------------------------------------------------------------------------

const uint16_t CSynRfc2TRVM::m_cTfSynthTab[8] = {8, 0, 8, 3, 16, 5, 6, 7};
const uint16_t CSynRfc2TRVM::m_nTRVMPrescaleTab[5] = {0, 0, 256, 0, 512};

CSynRfc2TRVM::CSynRfc2TRVM() { InstallModeTables(syntab::kNeu); }

CModule* CSynRfc2TRVM::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                    MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CSynRfc2TRVM>("RFCONVERTER", unit, bus, type, address, ident);
}

uint16_t CSynRfc2TRVM::RegAddr(int reg) const {
  switch (reg) {
    case 1: return uint16_t(m_nCPLDBase - 2);
    case 2: return uint16_t(m_nCPLDBase - 3);
    default: return uint16_t(m_nCPLDBase + reg);
  }
}

int32_t CSynRfc2TRVM::Init() {
  // The tables are picked before the base Init runs, so that it starts from the final choice:
  // product index 499 takes kNeu, 500 takes kNeuQmr07.
  InstallModeTables(GetProductIndex() >= 500 ? syntab::kNeuQmr07 : syntab::kNeu);
  return CSynRfc2::Init();
}

int32_t CSynRfc2TRVM::SetMode(int32_t mode) {
  int32_t old = m_nMode;
  int32_t now = CSynRfc::SetMode(mode);
  if (now == old) return now;
  // Bits 4 and 8 of register 0 are a complementary pair: mode 2 sets bit 8 and clears bit 4, other
  // modes do the reverse.
  Put(0, uint16_t(now != 2 ? (m_nReg[0] | 0x0010) & ~0x0100 : (m_nReg[0] | 0x0100) & ~0x0010));
  Put(1, uint16_t(now != 0 ? m_nReg[1] | 0x0080 : m_nReg[1] & ~0x0080));
  return now;
}

void CSynRfc2TRVM::SetSweepDiv(int16_t a, int16_t, int16_t c, int16_t d) {
  // A divider beyond the table is refused; the register keeps its setting.
  if (a < 0 || a >= 8) return;
  // Bits 7, 11 and 12 are carried over; bit 7 belongs to SetMode. With a = 2, c = 0, d = 1 and
  // those bits clear, the word becomes 0x0008 | 0x0400 | 0x2000 = 0x2408.
  uint16_t v = uint16_t(m_cTfSynthTab[a] | (m_nReg[1] & 0x1880));
  switch (c) {
    case 0: v |= 0x400; break;
    case 1: v |= 0x200; break;
    case 2: v |= 0x600; break;
    default: break;
  }
  v |= uint16_t((d << 13) & 0xE000);
  Put(1, v);
}

void CSynRfc2TRVM::SetYigDiv(int16_t, int16_t, int16_t f, int16_t presc, double ratio) {
  if (presc < 0 || presc >= 5 || !std::isfinite(ratio) || ratio < 0 || ratio > 4000.0) return;
  // The ratio is written in rounded sixteenths: 3.0625 gives 49, and with presc 2 the word is 256
  // | 49 = 305. Ratios in the kNeu and kNeuQmr07 tables reach at most 15, or 240 sixteenths, and
  // so stay below the prescaler bits.
  uint16_t y = uint16_t(int32_t(ratio * 16 + 0.5));
  Put(2, uint16_t((m_nTRVMPrescaleTab[presc] | y) & 0xFFFF));
  // The cycle field has two bits (6 and 7).
  Put(0, uint16_t(((f << 6) & 0x00C0) | (m_nReg[0] & 0xFF3F)));
}

// ---- the variant with the 120 MHz IF2 filter --------------------------------------------------------

CModule* CSynRfc2TRVM120MHz::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type,
                                          long address, MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CSynRfc2TRVM120MHz>("RFCONVERTER", unit, bus, type, address, ident);
}

int32_t CSynRfc2TRVM120MHz::Init() {
  InstallModeTables(syntab::kNeuQmr07);
  m_nIP3Att = m_nReqAtt = m_nMinAtt = 0;
  m_nLoss120 = m_nLoss120Tab2 = 200;
  int32_t r = CSynRfc2::Init();
  if (IsEEPromAvailable()) {
    int32_t v;
    if (const MODULEDATA_BLOCK_UNION* b = FindBlock(kBlkLoss120, 24)) {
      // Losses are kept in hundredths, so the default 200 stands for 2.00. The double at offset 16
      // ends at byte 24, the figure passed to FindBlock.
      if (SynNearest16(100.0 * GetF64(b->Bytes() + 16), &v))
        m_nLoss120 = v;
      else
        RefuseBlock(b, "filter loss not a number of 16 bits");
    }
    if (const MODULEDATA_BLOCK_UNION* b = FindBlock(kBlkTab2Offset, 24)) {
      if (SynNearest16(100.0 * GetF64(b->Bytes() + 16), &v) && v >= -400 && v <= 400)
        m_nLoss120Tab2 = v;
      else
        m_nLoss120Tab2 = m_nLoss120;
    }
  }
  return r;
}

void CSynRfc2TRVM120MHz::CheckLO1Suppression(uint64_t f) {
  int16_t minimum = 0;
  const uint16_t r3 = m_nReg[3];
  if (f <= m_nVUHFLimit && f > m_nHFLimit && !(r3 & 0x0020) && !(r3 & 0x1000)) {
    if (f < 400000000u) minimum = m_nIP3Att;
    // With bit 8 or 9 set the threshold is 0 and the test below cannot hold. Otherwise the 120 MHz
    // path raises it from 25 to 70 MHz, and below it 16 replaces the IP3 value.
    uint64_t threshold = (r3 & 0x0300) ? 0 : (r3 & 0x8000) ? 70000000u : 25000000u;
    if (f < threshold) minimum = 16;
  }
  m_nMinAtt = minimum;
  int16_t step = m_nReqAtt > m_nMinAtt ? m_nReqAtt : m_nMinAtt;
  // The base setter is called directly so that m_nReqAtt keeps the caller's wish. A request of 5
  // is raised to 16 while the minimum is 16 and returns to 5 once the minimum drops to 0.
  if ((m_nReg[3] & 0x1F) != uint16_t(step)) CSynRfc2::SetStepAtt(step);
}

int32_t CSynRfc2TRVM120MHz::SetFrequency(uint64_t f) {
  CheckLO1Suppression(f);
  return CSynRfc2::SetFrequency(f);
}

int32_t CSynRfc2TRVM120MHz::SetStepAtt(int16_t step) {
  m_nReqAtt = step;
  return CSynRfc2::SetStepAtt(step > m_nMinAtt ? step : m_nMinAtt);
}

int32_t CSynRfc2TRVM120MHz::SetAdvancedIP3Boost(int16_t att) {
  m_nIP3Att = att;
  CheckLO1Suppression(m_nRFFreq);
  return 0;
}

int32_t CSynRfc2TRVM120MHz::SetIF2Bw(uint32_t bw) {
  int32_t r;
  if (bw == 120000000) {
    // Sets bits 11 and 15 and clears bits 8 to 10, which also puts CheckLO1Suppression on its 70
    // MHz threshold.
    r = Put(3, uint16_t((m_nReg[3] | 0x8800) & 0xF8FF));
  } else {
    Put(3, uint16_t(m_nReg[3] & 0x7FFF));
    r = CSynRfc2::SetIF2Bw(bw);
  }
  CheckLO1Suppression(m_nRFFreq);
  return r;
}

int32_t CSynRfc2TRVM120MHz::SetIF2BwSelect(int32_t sel) {
  Put(3, uint16_t(m_nReg[3] & 0x7FFF));
  int32_t r = CSynRfc2::SetIF2BwSelect(sel);
  CheckLO1Suppression(m_nRFFreq);
  return r;
}

int32_t CSynRfc2TRVM120MHz::SetIF2Output(bool on) {
  int32_t r = CSynRfc2::SetIF2Output(on);
  CheckLO1Suppression(m_nRFFreq);
  return r;
}

int32_t CSynRfc2TRVM120MHz::SetIF2Input(bool on) {
  int32_t r = CSynRfc2::SetIF2Input(on);
  CheckLO1Suppression(m_nRFFreq);
  return r;
}

int32_t CSynRfc2TRVM120MHz::CheckBestPreFilter(int32_t bw) {
  if (m_nBroadband) return 0;
  // On the 120 MHz path 0 is returned from just above 40 MHz to 80 MHz. The lower edge matches
  // SetBestPreFilter, which leaves this path at exactly 40 MHz.
  if (m_nReg[3] & 0x8000) return (bw >= 40000001 && bw <= 80000000) ? 0 : 1;
  return CSynRfc2::CheckBestPreFilter(bw);
}

int32_t CSynRfc2TRVM120MHz::SetBestPreFilter(int32_t bw) {
  if (m_nBroadband) return 0;
  if (bw <= 40000000) {
    SetIF2Output(bw > 20000000);
    CSynRfc2::SetBestPreFilter(bw);
  } else {
    SetIF2Output(true);
    SetIF2Bw(120000000);
  }
  return 0;
}

int32_t CSynRfc2TRVM120MHz::GetModuleGain_FromFreq(long* gain, uint64_t f) {
  int32_t r = CSynRfc2::GetModuleGain_FromFreq(gain, f);
  const uint16_t r3 = m_nReg[3];
  if (!(r3 & 0x1000) && f <= m_nVUHFLimit && f > m_nHFLimit && (r3 & 0x8000)) {
    // The correction is the loss relative to m_nLoss50, rounded from hundredths to tenths away
    // from zero at the half: 200 against 150 gives 50, and (50 + 5) / 10 takes 5 off the gain.
    int32_t c = m_nLoss120 - m_nLoss50;
    if (m_nCacheSel == 1) c = (m_nLoss120Tab2 - m_nTab2Offset) - m_nLoss50;
    *gain -= c < 0 ? (c - 5) / 10 : (c + 5) / 10;
  }
  return r;
}
