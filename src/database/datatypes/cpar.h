// A number with a state, for settings that may also be unlimited (an endless cycle count).
#pragma once

#include <cstdint>

template <class T>
struct CPar {
  enum : int32_t {
    STATE_NUMBER = 0,      // the value counts as a number
    STATE_ABOVE_ALL = 1,   // above every number
    STATE_BELOW_ALL = 2,   // below every number
  };

  T m_nValue = 0;
  int32_t m_nState = STATE_NUMBER;
  uint8_t m_aFlags[3] = {1, 1, 1};   // copied with the value, never compared

  constexpr CPar() = default;
  constexpr CPar(T value, int32_t state = STATE_NUMBER, uint8_t f0 = 1, uint8_t f1 = 1, uint8_t f2 = 1)
      : m_nValue(value), m_nState(state), m_aFlags{f0, f1, f2} {}

  constexpr T GetValue() const { return m_nValue; }
  constexpr int32_t GetState() const { return m_nState; }

  // Range rules of the store and the change set.
  constexpr bool IsBelow(const CPar& min) const {
    if (m_nState == STATE_ABOVE_ALL) return false;
    if (m_nState == STATE_BELOW_ALL) return min.m_nState != STATE_BELOW_ALL;
    return m_nValue < min.m_nValue;
  }
  constexpr bool IsAbove(const CPar& max) const {
    if (m_nState == STATE_ABOVE_ALL) return max.m_nState != STATE_ABOVE_ALL;
    if (m_nState == STATE_BELOW_ALL) return false;
    return m_nValue > max.m_nValue;
  }
  // Unchanged test: value and state; the flags take no part.
  constexpr bool IsSame(const CPar& o) const { return m_nValue == o.m_nValue && m_nState == o.m_nState; }
};
