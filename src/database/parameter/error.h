// The error record of the parameter database: {error type, device-dependent code, value}.
// Type 0 means no error; the type indexes the remote control's error table.
#pragma once

#include <cstdint>

struct CError {
  int32_t m_nType = 0;
  int32_t m_nCode = 0;
  int32_t m_nValue = 0;

  constexpr CError() = default;
  constexpr CError(int32_t nType, int32_t nCode, int32_t nValue) : m_nType(nType), m_nCode(nCode), m_nValue(nValue) {}
  constexpr bool IsError() const { return m_nType != 0; }
  friend constexpr bool operator==(const CError& a, const CError& b) {
    return a.m_nType == b.m_nType && a.m_nCode == b.m_nCode && a.m_nValue == b.m_nValue;
  }
};

// Error types and codes the parameter sets and accessors use.
enum : int32_t {
  E_SETTINGS_CONFLICT = 34,  // with code 112: write protected
  E_DATA_OUT_OF_RANGE = 35,  // code 2 value too low, 3 too high, 0 no further text
  E_HARDWARE_MISSING = 38,
  E_DEVICE_DEPENDENT = 57,
  E_CODE_WRITE_PROTECTED = 112,
  E_CODE_TOO_LOW = 2,
  E_CODE_TOO_HIGH = 3,
};
