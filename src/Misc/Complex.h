// Complex double of the equaliser design, the matrices and the calibration filter values
// (element CalFilterData); the same layout as cplx.
#pragma once

#include <cmath>

#include "Misc/FFTKernel.h"

class CComplex {
 public:
  double re = 0.0;
  double im = 0.0;

  constexpr CComplex() = default;
  constexpr CComplex(double r, double i = 0.0) : re(r), im(i) {}
  constexpr CComplex(const cplx &c) : re(c.re), im(c.im) {}
  constexpr operator cplx() const { return cplx{re, im}; }

  constexpr CComplex operator+(const CComplex &b) const { return {re + b.re, im + b.im}; }
  constexpr CComplex operator-(const CComplex &b) const { return {re - b.re, im - b.im}; }
  constexpr CComplex operator-() const { return {-re, -im}; }
  constexpr CComplex operator*(const CComplex &b) const {
    return {re * b.re - im * b.im, re * b.im + im * b.re};
  }
  constexpr CComplex operator*(double s) const { return {re * s, im * s}; }
  // Smith's method: no overflow from squaring the larger part of the divisor.
  CComplex operator/(const CComplex &b) const {
    if (std::fabs(b.re) >= std::fabs(b.im)) {
      if (b.re == 0.0) return {re / b.re, im / b.re};  // 0 / 0: follows IEEE
      const double r = b.im / b.re, d = b.re + r * b.im;
      return {(re + im * r) / d, (im - re * r) / d};
    }
    const double r = b.re / b.im, d = b.im + r * b.re;
    return {(re * r + im) / d, (im * r - re) / d};
  }
  CComplex &operator+=(const CComplex &b) { return *this = *this + b; }
  CComplex &operator-=(const CComplex &b) { return *this = *this - b; }
  CComplex &operator*=(const CComplex &b) { return *this = *this * b; }
  CComplex &operator/=(const CComplex &b) { return *this = *this / b; }
  constexpr bool operator==(const CComplex &b) const { return re == b.re && im == b.im; }

  constexpr CComplex Conj() const { return {re, -im}; }
  // |z| as |a| * sqrt(1 + (b/a)^2) with |a| >= |b|, without overflow.
  double Abs() const {
    const double a = std::fabs(re), b = std::fabs(im);
    if (a == 0.0) return b;
    if (b == 0.0) return a;
    if (a >= b) return a * std::sqrt(1.0 + (b / a) * (b / a));
    return b * std::sqrt(1.0 + (a / b) * (a / b));
  }
  double Magnitude() const { return Abs(); }
  bool IsFinite() const { return std::isfinite(re) && std::isfinite(im); }
};

static_assert(sizeof(CComplex) == sizeof(cplx), "CComplex has the layout of cplx");
