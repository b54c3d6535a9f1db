// How the store and the change set treat a value of each element type: the range test
// (below the minimum, above the maximum), the unchanged test and the copy.
#pragma once

#include <type_traits>

#include "database/datatypes/valuetypes.h"

template <class T, class Enable = void>
struct CValueRules {
  // Composite types bring their own comparisons.
  static constexpr bool m_bRanged = true;
  static bool Below(const T& v, const T& min) { return v.IsBelow(min); }
  static bool Above(const T& v, const T& max) { return v.IsAbove(max); }
  static bool Same(const T& a, const T& b) { return a.IsSame(b); }
  static void Store(T& dst, const T& src) { dst = src; }
};

// Plain numbers: signed or unsigned comparison by their own type.
template <class T>
struct CValueRules<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
  static constexpr bool m_bRanged = true;
  static bool Below(const T& v, const T& min) { return v < min; }
  static bool Above(const T& v, const T& max) { return v > max; }
  static bool Same(const T& a, const T& b) { return a == b; }
  static void Store(T& dst, const T& src) { dst = src; }
};

template <>
struct CValueRules<SENSFUNC_TYPE> {
  static constexpr bool m_bRanged = true;
  static bool Below(const SENSFUNC_TYPE& v, const SENSFUNC_TYPE& min) { return v < min; }
  static bool Above(const SENSFUNC_TYPE& v, const SENSFUNC_TYPE& max) { return v > max; }
  static bool Same(const SENSFUNC_TYPE& a, const SENSFUNC_TYPE& b) { return a == b; }
  static void Store(SENSFUNC_TYPE& dst, const SENSFUNC_TYPE& src) { dst = src; }
};

// Types without a range test: their limits describe the type and restrict nothing.
template <class T>
struct CUnrangedRules {
  static constexpr bool m_bRanged = false;
  static bool Below(const T&, const T&) { return false; }
  static bool Above(const T&, const T&) { return false; }
  static bool Same(const T& a, const T& b) { return a.IsSame(b); }
  static void Store(T& dst, const T& src) { dst = src; }
};

template <>
struct CValueRules<CModuleInfo> : CUnrangedRules<CModuleInfo> {};
template <>
struct CValueRules<TestPoints> : CUnrangedRules<TestPoints> {};
template <>
struct CValueRules<TracUdp> : CUnrangedRules<TracUdp> {};
template <>
struct CValueRules<DB_XY_MATRIX> : CUnrangedRules<DB_XY_MATRIX> {};
template <>
struct CValueRules<CDBElementTable> : CUnrangedRules<CDBElementTable> {};

// The range test of a value against a pair of limits: -1 below, 1 above, else 0.
template <class T>
long CheckValueRange(const T& v, const T& min, const T& max) {
  if constexpr (CValueRules<T>::m_bRanged) {
    if (CValueRules<T>::Below(v, min)) return -1;
    if (CValueRules<T>::Above(v, max)) return 1;
  }
  return 0;
}
