// One memory-channel function request (element MemFunction).
#pragma once

#include <cstdint>

struct MEMFCT_S {
  enum : int16_t {
    FCT_CLEAR_SELECTION = 0,   // clear the selection bit of first..second
    FCT_SET_SELECTION = 1,     // set it
    FCT_EXCHANGE = 2,          // exchange the two channels (or a channel and the receiver)
    FCT_CLEAR = 3,             // clear the channels first..second
    FCT_COPY = 4,              // copy first to second
  };
  enum : int16_t {
    CH_RECEIVER = -1,   // the receiver's current setting
    CH_CURRENT = -2,    // the current channel (MemNo)
    CH_NEXT_FREE = -3,  // the next free channel, substituted at commit
    CH_EXTENDED = -4,   // the text form carries the two further numbers
  };

  int16_t m_nFunction = 0;
  int16_t m_nFirst = 0;
  int16_t m_nSecond = 0;
  int16_t m_nPar1 = 0;
  int16_t m_nPar2 = 0;

  constexpr MEMFCT_S() = default;
  constexpr MEMFCT_S(int16_t fct, int16_t first, int16_t second, int16_t p1 = 0, int16_t p2 = 0)
      : m_nFunction(fct), m_nFirst(first), m_nSecond(second), m_nPar1(p1), m_nPar2(p2) {}

  // Below only when every field is below; above as soon as one field is above.
  constexpr bool IsBelow(const MEMFCT_S& m) const {
    return m_nFunction < m.m_nFunction && m_nFirst < m.m_nFirst && m_nSecond < m.m_nSecond &&
           m_nPar1 < m.m_nPar1 && m_nPar2 < m.m_nPar2;
  }
  constexpr bool IsAbove(const MEMFCT_S& m) const {
    return m_nFunction > m.m_nFunction || m_nFirst > m.m_nFirst || m_nSecond > m.m_nSecond ||
           m_nPar1 > m.m_nPar1 || m_nPar2 > m.m_nPar2;
  }
  constexpr bool IsSame(const MEMFCT_S& m) const {
    return m_nFunction == m.m_nFunction && m_nFirst == m.m_nFirst && m_nSecond == m.m_nSecond &&
           m_nPar1 == m.m_nPar1 && m_nPar2 == m.m_nPar2;
  }
  friend constexpr bool operator==(const MEMFCT_S& a, const MEMFCT_S& b) { return a.IsSame(b); }
};
