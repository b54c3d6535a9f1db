/*
 * Computes magnitudes for the coefficient range rules, dividing by the larger part first so that
 * squaring cannot overflow, and tests for finiteness.
 */
#include "database/datatypes/complexes.h"

#include <cmath>

double CComplex::Magnitude() const {
  double a = std::fabs(m_lfRe);
  double b = std::fabs(m_lfIm);
  if (a == 0.0) return b;
  if (b == 0.0) return a;
  double big = a >= b ? a : b;
  double small = a >= b ? b : a;
  double q = small / big;
  return big * std::sqrt(1.0 + q * q);
}

bool CComplex::IsFinite() const { return std::isfinite(m_lfRe) && std::isfinite(m_lfIm); }
