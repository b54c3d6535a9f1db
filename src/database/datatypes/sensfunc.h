// The sensor-function set: which measured values a client wants. 64 flags held as two
// 32-bit words, high word first; ordered and assigned as one unsigned 64-bit number.
#pragma once

#include <cstdint>

// Joins the two words into one 64-bit number for single-flag access and ordering, while the set
// operators work on each word separately. Both words start at zero, so a default object has no
// flag set. A flag number of 64 or more is ignored when setting or clearing and tests as false.
struct SENSFUNC_TYPE {
  uint32_t m_nHigh = 0;   // flags 32..63
  uint32_t m_nLow = 0;    // flags 0..31

  constexpr SENSFUNC_TYPE() = default;
  constexpr SENSFUNC_TYPE(uint32_t high, uint32_t low) : m_nHigh(high), m_nLow(low) {}

  static constexpr SENSFUNC_TYPE FromU64(uint64_t v) {
    return SENSFUNC_TYPE(uint32_t(v >> 32), uint32_t(v));
  }
  constexpr uint64_t ToU64() const { return uint64_t(m_nHigh) << 32 | m_nLow; }

  // The range test comes first because shifting a 64-bit number by 64 or more is undefined. Flag
  // 32 is the lowest bit of m_nHigh.
  constexpr bool TestBit(unsigned k) const { return k < 64 && ((ToU64() >> k) & 1u) != 0; }
  constexpr void SetBit(unsigned k) {
    // The one is widened before the shift; a plain int could not reach flags 32 to 63.
    if (k < 64) *this = FromU64(ToU64() | (uint64_t(1) << k));
  }
  constexpr void ClearBit(unsigned k) {
    if (k < 64) *this = FromU64(ToU64() & ~(uint64_t(1) << k));
  }
  constexpr bool IsEmpty() const { return m_nHigh == 0 && m_nLow == 0; }

  constexpr SENSFUNC_TYPE& operator|=(const SENSFUNC_TYPE& o) {
    m_nHigh |= o.m_nHigh;
    m_nLow |= o.m_nLow;
    return *this;
  }
  constexpr SENSFUNC_TYPE& operator&=(const SENSFUNC_TYPE& o) {
    m_nHigh &= o.m_nHigh;
    m_nLow &= o.m_nLow;
    return *this;
  }
  friend constexpr SENSFUNC_TYPE operator|(SENSFUNC_TYPE a, const SENSFUNC_TYPE& b) { return a |= b; }
  friend constexpr SENSFUNC_TYPE operator&(SENSFUNC_TYPE a, const SENSFUNC_TYPE& b) { return a &= b; }
  constexpr SENSFUNC_TYPE operator~() const { return SENSFUNC_TYPE(~m_nHigh, ~m_nLow); }

  friend constexpr bool operator==(const SENSFUNC_TYPE& a, const SENSFUNC_TYPE& b) {
    return a.m_nHigh == b.m_nHigh && a.m_nLow == b.m_nLow;
  }
  friend constexpr bool operator<(const SENSFUNC_TYPE& a, const SENSFUNC_TYPE& b) {
    return a.ToU64() < b.ToU64();
  }
  friend constexpr bool operator>(const SENSFUNC_TYPE& a, const SENSFUNC_TYPE& b) {
    return a.ToU64() > b.ToU64();
  }
};
