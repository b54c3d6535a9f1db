/*
 * Stores the self test's measurements and errors and answers pass or fail questions about them. A
 * row passes when its level lies within its limits, both included. The range queries all go
 * through Scan, while the error list is read with a cursor that GetFirstError rewinds.
 */
#include "DrvInterface/testresult.h"

void CTestResult::AddTestResult(uint64_t freq, uint32_t bandwidth, long index, long low, long high,
                                long level, long flag) {
  if (m_nRows >= kMaxRows) return;
  m_aRows[m_nRows++] = ROW_TYPE{freq, bandwidth, int16_t(low), int16_t(high), int16_t(level),
                                int16_t(index), int16_t(flag)};
}

void CTestResult::AddError(MODULE_ERROR_TYPE e) {
  if (m_nErrors < kMaxErrors) m_aErrors[m_nErrors++] = e;
}

MODULE_ERROR_TYPE CTestResult::GetFirstError() {
  m_nRead = 0;
  return GetNextError();
}

MODULE_ERROR_TYPE CTestResult::GetNextError() {
  // An all-zero record marks the end of the list, and the cursor stays there until GetFirstError.
  if (m_nRead >= m_nErrors) return MODULE_ERROR_TYPE{0, 0, 0};
  return m_aErrors[m_nRead++];
}

// A nonzero flag fails a row here and in getNumFailed, even with its level within limits;
// GetAllNotOk and Scan ignore the flag.
long CTestResult::GetAllOk() const {
  for (int32_t i = 0; i < m_nRows; i++)
    if (!Passes(m_aRows[i]) || m_aRows[i].m_nFlag != 0) return 0;
  return 1;
}

long CTestResult::getNumFailed() const {
  long n = 0;
  for (int32_t i = 0; i < m_nRows; i++)
    if (!Passes(m_aRows[i]) || m_aRows[i].m_nFlag != 0) n++;
  return n;
}

long CTestResult::GetAllNotOk() const {
  for (int32_t i = 0; i < m_nRows; i++)
    if (Passes(m_aRows[i])) return 0;
  // An empty table also gives 1, whereas Scan reports notOk = 0 when no row is selected.
  return 1;
}

// Bounds are inclusive. One passing and one failing row give ok = 0 and notOk = 0; an empty
// selection gives 1 and 0.
void CTestResult::Scan(uint64_t flo, uint64_t fhi, uint32_t blo, uint32_t bhi, long* ok,
                       long* notOk) const {
  bool any = false, anyPass = false, anyFail = false;
  for (int32_t i = 0; i < m_nRows; i++) {
    const ROW_TYPE& r = m_aRows[i];
    if (r.m_nFreq < flo || r.m_nFreq > fhi || r.m_nBandwidth < blo || r.m_nBandwidth > bhi) continue;
    any = true;
    (Passes(r) ? anyPass : anyFail) = true;
  }
  *ok = anyFail ? 0 : 1;
  *notOk = any && !anyPass ? 1 : 0;
}

long CTestResult::GetFreqRangeOk(uint64_t lo, uint64_t hi) const {
  long ok, notOk;
  // The full bandwidth span leaves frequency as the only filter.
  Scan(lo, hi, 0, UINT32_MAX, &ok, &notOk);
  return ok;
}

long CTestResult::GetFreqRangeNotOk(uint64_t lo, uint64_t hi) const {
  long ok, notOk;
  Scan(lo, hi, 0, UINT32_MAX, &ok, &notOk);
  return notOk;
}

long CTestResult::GetBwRangeOk(uint32_t lo, uint32_t hi) const {
  long ok, notOk;
  Scan(0, UINT64_MAX, lo, hi, &ok, &notOk);
  return ok;
}

long CTestResult::GetBwRangeNotOk(uint32_t lo, uint32_t hi) const {
  long ok, notOk;
  Scan(0, UINT64_MAX, lo, hi, &ok, &notOk);
  return notOk;
}

long CTestResult::GetFreqBwRangeOk(uint64_t flo, uint64_t fhi, uint32_t blo, uint32_t bhi) const {
  long ok, notOk;
  Scan(flo, fhi, blo, bhi, &ok, &notOk);
  return ok;
}

long CTestResult::GetFreqBwRangeNotOk(uint64_t flo, uint64_t fhi, uint32_t blo, uint32_t bhi) const {
  long ok, notOk;
  Scan(flo, fhi, blo, bhi, &ok, &notOk);
  return notOk;
}
