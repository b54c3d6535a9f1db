// The self-test result table: one row per test measurement and a short list of error records.
// The self test fills the rows; the drivers' fault diagnosis reads them by frequency or
// bandwidth range and adds errors of its own.
#pragma once

#include <cstdint>

#include "DrvModule/module.h"

class CTestResult {
 public:
  static constexpr int32_t kMaxErrors = 10;
  static constexpr int32_t kMaxRows = 1000;

  struct ROW_TYPE {
    uint64_t m_nFreq;
    uint32_t m_nBandwidth;
    int16_t m_nLow;
    int16_t m_nHigh;
    int16_t m_nLevel;
    int16_t m_nIndex;
    int16_t m_nFlag;
  };

  CTestResult() = default;

  // A row beyond the 1000th and an error beyond the tenth are dropped.
  void AddTestResult(uint64_t freq, uint32_t bandwidth, long index, long low, long high, long level,
                     long flag);
  void AddError(MODULE_ERROR_TYPE e);
  MODULE_ERROR_TYPE GetFirstError();
  MODULE_ERROR_TYPE GetNextError();
  int32_t GetErrorCount() const { return m_nErrors; }
  int32_t GetRowCount() const { return m_nRows; }
  // Row i, null outside the rows stored.
  const ROW_TYPE* GetRow(int32_t i) const { return (i >= 0 && i < m_nRows) ? &m_aRows[i] : nullptr; }

  long GetAllOk() const;
  long getNumFailed() const;
  long GetAllNotOk() const;
  long GetFreqRangeOk(uint64_t lo, uint64_t hi) const;
  long GetFreqRangeNotOk(uint64_t lo, uint64_t hi) const;
  long GetBwRangeOk(uint32_t lo, uint32_t hi) const;
  long GetBwRangeNotOk(uint32_t lo, uint32_t hi) const;
  long GetFreqBwRangeOk(uint64_t flo, uint64_t fhi, uint32_t blo, uint32_t bhi) const;
  long GetFreqBwRangeNotOk(uint64_t flo, uint64_t fhi, uint32_t blo, uint32_t bhi) const;

 private:
  static bool Passes(const ROW_TYPE& r) { return r.m_nLow <= r.m_nLevel && r.m_nLevel <= r.m_nHigh; }
  // ok: 0 when a selected row fails; notOk: 1 when rows were selected and all fail.
  void Scan(uint64_t flo, uint64_t fhi, uint32_t blo, uint32_t bhi, long* ok, long* notOk) const;

  MODULE_ERROR_TYPE m_aErrors[kMaxErrors] = {};
  int32_t m_nErrors = 0;
  ROW_TYPE m_aRows[kMaxRows] = {};
  int32_t m_nRows = 0;
  int32_t m_nRead = 0;
  int32_t m_nReserved = 0;
};
