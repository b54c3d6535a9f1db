// Built-in test points: one measured quantity of a module with limits selected by the
// condition bits of the unit, and links to the test points it depends on.
#pragma once

#include <cstdint>

class CModule;

// A dependency entry as kept in the test point (decoded from the little-endian block).
struct DEPEND_TYPE {
  uint32_t m_nMask;
  int16_t m_nLower;
  int16_t m_nUpper;
};

class CTestpoint {
 public:
  static constexpr int32_t kMaxDepends = 10;
  static constexpr int32_t kMaxPreconds = 20;
  static constexpr uint32_t kMaskDefault = 0x0001;
  static constexpr uint32_t kMaskAskModule = 0x8000;

  explicit CTestpoint(CModule* module);

  // Both refuse (false) when the table is full.
  bool AddDependency(const DEPEND_TYPE* d);
  bool AddPrecondition(CTestpoint* tp);
  void RemovePrecondition(CTestpoint* tp);
  void ReplacePrecondition(CTestpoint* oldTp, CTestpoint* newTp);
  void SetOutOfRange(int32_t state);
  // Measures and compares; returns the test point to blame for a failure, or null.
  CTestpoint* CheckTestpoint(uint32_t word);

  int32_t GetIndex() const { return m_nIndex; }
  const char* GetName() const { return m_szName; }
  int32_t GetValue() const { return m_nValue; }
  int32_t GetRangeState() const { return m_nRangeState; }
  bool IsReported() const { return m_bReported != 0; }
  CModule* GetModule() const { return m_pModule; }
  int32_t GetSelected() const { return m_nSelected; }
  const DEPEND_TYPE* GetSelectedEntry() const {
    return m_nSelected >= 0 ? &m_aDepends[m_nSelected] : nullptr;
  }
  int32_t GetDependCount() const { return m_nDepends; }
  int32_t GetPrecondCount() const { return m_nPreconds; }
  CTestpoint* GetPrecond(int32_t i) const { return i >= 0 && i < m_nPreconds ? m_apPreconds[i] : nullptr; }

  int32_t m_nIndex = -1;
  char m_szName[12] = {};
  int32_t m_nSelected = -1;
  int32_t m_nValue = 0;
  int32_t m_nRangeState = 0;
  int32_t m_bReported = 0;
  CModule* m_pModule;
  int32_t m_nDepends = 0;
  DEPEND_TYPE m_aDepends[kMaxDepends] = {};
  int32_t m_nPreconds = 0;
  CTestpoint* m_apPreconds[kMaxPreconds] = {};

 private:
  int32_t SelectEntry(uint32_t w);
  bool m_bChecking = false;  // guards against a precondition loop
};
