/*
 * Turns a receive or LO frequency into a row of the current mode's synthesizer table. SetFrequency
 * and SetLO1 both end in SelectRow, which gets the row from GetLOTabIndex and stores it for
 * GetRow. The lookup rests on static tables shared by the instances, which EnsureIndex prepares on
 * the first use after InstallModeTables. Mode switching and the test converter's read are here
 * too.
 */
#include "DrvModule/synrfc.h"

#include <cmath>

#include "OSLayer/timeout.h"

SYNTAB_ROW* CSynRfc::m_pModeTab[3] = {syntab::mode1, syntab::mode2, syntab::mode3};
uint32_t CSynRfc::m_nModeLen[3] = {1, 1, 1};
uint16_t CSynRfc::m_nLOFreq2Index[3][kIndexEntries] = {};
bool CSynRfc::m_bIndexBuilt = false;
bool CSynRfc::m_bRecalc = true;

namespace {
// Tables whose starts are already in Hz (a set may be installed more than once).
SYNTAB_ROW* g_apConverted[16] = {};
int g_nConverted = 0;

// Tables are recognised by address because EnsureIndex scales them in place; a second pass would
// multiply the starts by a million again.
bool Converted(const SYNTAB_ROW* t) {
  for (int i = 0; i < g_nConverted; i++)
    if (g_apConverted[i] == t) return true;
  return false;
}
}  // namespace

CSynRfc::CSynRfc() {}

void CSynRfc::InstallModeTables(const SYNTAB_SET& set) {
  bool same = true;
  for (int m = 0; m < 3; m++) same = same && m_pModeTab[m] == set.m_apTab[m];
  if (same && m_bIndexBuilt) return;
  for (int m = 0; m < 3; m++) m_pModeTab[m] = set.m_apTab[m];
  m_bRecalc = set.m_bRecalcRatios;
  m_bIndexBuilt = false;
}

void CSynRfc::ResetTables() {
  // Back to MHz for every table converted so far.
  for (int i = 0; i < g_nConverted; i++)
    for (SYNTAB_ROW* r = g_apConverted[i]; r->m_lfStart > 0.0; r++)
      r->m_lfStart = std::round(r->m_lfStart / 10000.0) / 100.0;  // the starts lie on a 10 kHz grid
  g_nConverted = 0;
  // The standard tables hold their ratios to four decimals.
  for (SYNTAB_ROW* t : syntab::kStandard.m_apTab)
    for (SYNTAB_ROW* r = t; r->m_lfStart > 0.0; r++) r->m_lfRatio = std::round(r->m_lfRatio * 10000.0) / 10000.0;
  for (int m = 0; m < 3; m++) m_pModeTab[m] = syntab::kStandard.m_apTab[m];
  m_bRecalc = true;
  m_bIndexBuilt = false;
  for (auto& n : m_nModeLen) n = 1;
  for (auto& blk : m_nLOFreq2Index)
    for (auto& e : blk) e = 0;
}

// The ratio is the mean of w[10] over f - 1 cycles and w[11] over one: with 4, 5 and f = 5 it is
// (4 * 4 + 5) / 5 = 4.2.
void CSynRfc::RecalcRatios() {
  for (int m = 0; m < 3; m++)
    for (uint32_t r = 0; r < m_nModeLen[m]; r++) {
      SYNTAB_ROW& row = m_pModeTab[m][r];
      double n = row.w[10], f = row.w[12], mm = row.w[11];
      // A row without a cycle count keeps its ratio.
      if (row.w[12] != 0) row.m_lfRatio = (n * (f - 1.0) + mm) / f;
    }
}

void CSynRfc::EnsureIndex() {
  if (m_bIndexBuilt) return;
  for (int m = 0; m < 3; m++) {
    SYNTAB_ROW* tab = m_pModeTab[m];
    const bool hz = Converted(tab);
    // The starts may be in MHz or already in Hz, so the scale brings both to Hz before they are
    // compared.
    const double scale = hz ? 1.0 : 1000000.0;
    uint32_t n = 0;
    while (tab[n].m_lfStart > 0.0) n++;
    m_nModeLen[m] = n > 0 ? n : 1;

    uint32_t r = 0;
    for (uint32_t k = 0; k < kIndexEntries; k++) {
      uint64_t target = (kIndexBaseMHz + k) * 1000000ull;
      while (r < n && uint64_t(tab[r].m_lfStart * scale + 0.5) <= target) r++;
      // r counts the rows starting at or below this MHz, so the entry is r - 1. With starts at
      // 3700 and 3705 MHz, 3704 gives row 0 and 3705 gives row 1. An LO below the first start also
      // gets row 0.
      m_nLOFreq2Index[m][k] = uint16_t((r > 0 ? r : 1) - 1);
    }
  }
  if (m_bRecalc) RecalcRatios();
  for (int m = 0; m < 3; m++) {
    SYNTAB_ROW* tab = m_pModeTab[m];
    if (Converted(tab) || g_nConverted >= 16) continue;
    for (uint32_t r = 0; tab[r].m_lfStart > 0.0; r++) tab[r].m_lfStart *= 1000000.0;
    g_apConverted[g_nConverted++] = tab;
  }
  m_bIndexBuilt = true;
}

int32_t CSynRfc::GetLOTabIndex(int32_t mode, uint64_t lo) {
  if (mode < 0 || mode > 2) return kErrLO;
  EnsureIndex();
  uint64_t mhz = lo / 1000000u;
  if (mhz < kIndexBaseMHz || mhz - kIndexBaseMHz >= kIndexEntries) return kErrLO;
  uint32_t k = uint32_t(mhz - kIndexBaseMHz);
  const SYNTAB_ROW* tab = m_pModeTab[mode];
  // The index is exact for the whole MHz; the loop then passes rows that start within that MHz, at
  // or below lo.
  uint32_t row = m_nLOFreq2Index[mode][k];
  while (row + 1 < m_nModeLen[mode] && uint64_t(tab[row + 1].m_lfStart + 0.5) <= lo) row++;
  return int32_t(row);
}

// m_nMode starts at 3, which has no table, so tuning is refused until SetMode has chosen 0 to 2.
int32_t CSynRfc::SelectRow(uint64_t lo) {
  int32_t row = GetLOTabIndex(m_nMode, lo);
  if (row < 0) return kErrLO;
  m_nLO = lo;
  m_nLOIndex = int32_t(lo / 1000000u - kIndexBaseMHz);
  m_nRow = row;
  m_bTuned = true;
  return 0;
}

const SYNTAB_ROW* CSynRfc::GetRow() const {
  if (!m_bTuned || m_nMode < 0 || m_nMode > 2) return nullptr;
  // A row of a table set that has since been replaced is not used.
  EnsureIndex();
  if (m_nRow < 0 || uint32_t(m_nRow) >= m_nModeLen[m_nMode]) return nullptr;
  return &m_pModeTab[m_nMode][m_nRow];
}

// With the default IF and no offset, 98.5 MHz becomes an LO of 4727.9 MHz, which is index entry
// 1027.
int32_t CSynRfc::SetFrequency(uint64_t f) { return SelectRow(Rf2Lo(uint32_t(f))); }

int32_t CSynRfc::SetLO1(uint64_t lo) { return SelectRow(lo); }

int32_t CSynRfc::SetMode(int32_t mode) {
  // Three tables: another mode is refused and the mode in force stays.
  if (mode < 0 || mode > 2) return m_nMode;
  // In LO mode the request is kept for later, and Set_LO_Mode(false) applies it.
  if (m_nLOMode)
    m_nSavedMode = mode;
  else
    m_nMode = mode;
  return m_nMode;
}

int32_t CSynRfc::SetFrequencyOffset(int32_t offset) {
  int32_t changed = offset != m_nFreqOffset ? 1 : 0;
  m_nFreqOffset = offset;
  m_lfFreqOffset = double(offset);
  return changed;
}

int32_t CSynRfc::Set_LO_Mode(bool on) {
  if (on && !m_nLOMode) {
    m_nSavedMode = m_nMode;
    // SetMode must run while the flag is still clear, or it would just store the 1 as the saved
    // mode. Leaving clears the flag first for the same reason.
    SetMode(1);
    m_nLOMode = 1;
  } else if (!on && m_nLOMode) {
    m_nLOMode = 0;
    SetMode(m_nSavedMode);
  }
  return 0;
}

int32_t CSynRfc::ConfigureTestconverter() {
  // Two fixed points: 4096 mV at reading 1024, 0 mV at reading 0.
  m_nTCGain = int32_t((int64_t(4096 - 0) * 65536) / (1024 - 0));
  m_nTCOffset = 0;
  return 0;
}

uint32_t CSynRfc::ReadMAX192_147(uint16_t address, uint8_t channel) {
  static const uint8_t kCode[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  if (m_pSPIBus == nullptr || channel > 7) return 0;
  m_pSPIBus->SetBusClock(m_nTCClock);
  // The channel code sits in bits 4 to 6: channel 3 has code 5 and sends 0xDE.
  m_pSPIBus->WriteByte(address, uint8_t(((kCode[channel] << 4) | 0x8E) & 0xFE));
  CTimeout t;  // conversion time, on the time base
  t.SetTimeout(50);
  t.Start();
  while (!t.Expired()) {
  }
  m_pSPIBus->Write(address & 0x0F00, nullptr, 0);
  m_cRx[0] = m_cRx[1] = 0;
  m_pSPIBus->WriteRead(address, nullptr, 0, m_cRx, 2);
  m_pSPIBus->Write(address & 0x0F00, nullptr, 0);
  return SynAdcWord(m_cRx[0], m_cRx[1]);
}
