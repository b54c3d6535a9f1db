/*
 * Measures a test point, chooses the limits that suit the current condition word, and traces a
 * failure back through the preconditions to the point that caused it. The blamed point alone marks
 * its module defective.
 */
#include "DrvModule/testpoints.h"

#include "DrvModule/module.h"

CTestpoint::CTestpoint(CModule* module) : m_pModule(module) {}

bool CTestpoint::AddDependency(const DEPEND_TYPE* d) {
  if (m_nDepends >= kMaxDepends) return false;
  m_aDepends[m_nDepends++] = *d;
  return true;
}

bool CTestpoint::AddPrecondition(CTestpoint* tp) {
  if (tp == nullptr || m_nPreconds >= kMaxPreconds) return false;
  m_apPreconds[m_nPreconds++] = tp;
  return true;
}

void CTestpoint::RemovePrecondition(CTestpoint* tp) {
  for (int32_t i = 0; i < m_nPreconds; i++) {
    if (m_apPreconds[i] != tp) continue;
    // Closing the gap keeps the remaining order, which decides the point that CheckTestpoint
    // blames first. One occurrence is removed per call.
    for (int32_t j = i + 1; j < m_nPreconds; j++) m_apPreconds[j - 1] = m_apPreconds[j];
    m_apPreconds[--m_nPreconds] = nullptr;
    return;
  }
}

void CTestpoint::ReplacePrecondition(CTestpoint* oldTp, CTestpoint* newTp) {
  RemovePrecondition(oldTp);
  AddPrecondition(newTp);
}

void CTestpoint::SetOutOfRange(int32_t state) {
  if (state == m_nRangeState) return;
  m_nRangeState = state;
  m_pModule->TPStateChanged(state, this);
}

int32_t CTestpoint::SelectEntry(uint32_t w) {
  auto fits = [&](int32_t i) { return (m_aDepends[i].m_nMask & w) == m_aDepends[i].m_nMask; };
  // The previous entry is kept while it still fits, so the limits do not jump when several masks
  // match. A mask matches when its bits are all in w.
  if (m_nSelected >= 0 && m_nSelected < m_nDepends && fits(m_nSelected)) return m_nSelected;
  for (int32_t i = 0; i < m_nDepends; i++)
    if (fits(i)) return i;
  for (int32_t i = 0; i < m_nDepends; i++)
    if (m_aDepends[i].m_nMask & kMaskDefault) return i;
  for (int32_t i = 0; i < m_nDepends; i++) {
    if (!(m_aDepends[i].m_nMask & kMaskAskModule)) continue;
    long lo = m_aDepends[i].m_nLower, hi = m_aDepends[i].m_nUpper;
    m_pModule->GetCurrentLimits(m_nIndex, &lo, &hi);
    m_aDepends[i].m_nLower = int16_t(lo);
    m_aDepends[i].m_nUpper = int16_t(hi);
    return i;
  }
  return -1;
}

CTestpoint* CTestpoint::CheckTestpoint(uint32_t word) {
  // Bit 0 is stripped so that an entry marked kMaskDefault cannot match directly and is left to
  // the fallback in SelectEntry.
  const uint32_t w = word & ~1u;
  m_bChecking = true;
  m_nValue = m_pModule->MeasureTestpoint(m_nIndex);
  m_nSelected = SelectEntry(w);

  CTestpoint* result = nullptr;
  if (m_nSelected < 0) {
    SetOutOfRange(0);
  } else {
    const DEPEND_TYPE& d = m_aDepends[m_nSelected];
    SetOutOfRange(m_nValue < d.m_nLower ? 1 : m_nValue > d.m_nUpper ? 2 : 0);
    if (m_nRangeState != 0) {
      for (int32_t i = 0; i < m_nPreconds && result == nullptr; i++) {
        CTestpoint* p = m_apPreconds[i];
        // A point already being checked further up the recursion is passed over, which ends a
        // precondition loop.
        if (p == nullptr || p->m_bChecking) continue;
        result = p->CheckTestpoint(w);
      }
      if (result == nullptr) result = this;
    }
  }

  if (result == this) {
    // m_bReported makes the module hear of a change once, not on each failing check.
    if (!m_bReported) {
      m_bReported = 1;
      m_pModule->SetDefective(true);
    }
  } else if (m_bReported) {
    m_bReported = 0;
    m_pModule->SetDefective(false);
  }
  m_bChecking = false;
  return result;
}
