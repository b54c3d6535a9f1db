// The complex coefficients of one calibration filter (element CalFilterData).
// Never more than six values are held or counted as in use, whatever a count says.
#pragma once

#include <cstdint>

#include "Misc/Complex.h"

class CComplexVectorBase {
 public:
  explicit CComplexVectorBase(int32_t capacity) : m_nCapacity(capacity), m_nUsed(capacity) {}
  virtual ~CComplexVectorBase() = default;
  CComplexVectorBase(const CComplexVectorBase&) = default;
  CComplexVectorBase& operator=(const CComplexVectorBase&) = default;

  int32_t GetCapacity() const { return m_nCapacity; }
  // Values in use, bounded to 0..capacity.
  int32_t GetUsed() const { return m_nUsed < 0 ? 0 : (m_nUsed > m_nCapacity ? m_nCapacity : m_nUsed); }
  void SetUsed(long n) { m_nUsed = int32_t(n < 0 ? 0 : (n > m_nCapacity ? m_nCapacity : n)); }

 protected:
  int32_t m_nCapacity;
  int32_t m_nUsed;
  uint32_t m_aReserved[2] = {0, 0};
};

template <class C, unsigned N>
class CComplexVector : public CComplexVectorBase {
 public:
  CComplexVector() : CComplexVectorBase(int32_t(N)) {}
  ~CComplexVector() override = default;
  CComplexVector(const CComplexVector& o) : CComplexVectorBase(int32_t(N)) { CopyFrom(o); }
  // Copies the values, the number in use and the two further words; the capacity stays.
  CComplexVector& operator=(const CComplexVector& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }

  C& operator[](unsigned i) { return m_aValues[i < N ? i : N - 1]; }
  const C& operator[](unsigned i) const { return m_aValues[i < N ? i : N - 1]; }
  const C* Values() const { return m_aValues; }
  C* Values() { return m_aValues; }

 protected:
  void CopyFrom(const CComplexVector& o) {
    for (unsigned i = 0; i < N; ++i) m_aValues[i] = o.m_aValues[i];
    SetUsed(o.m_nUsed);
    m_aReserved[0] = o.m_aReserved[0];
    m_aReserved[1] = o.m_aReserved[1];
  }

  C m_aValues[N];
};

template <unsigned N>
class CComplexes : public CComplexVector<CComplex, N> {
 public:
  CComplexes() = default;
  ~CComplexes() override = default;
  CComplexes(const CComplexes&) = default;
  CComplexes& operator=(const CComplexes&) = default;

  // Range rules by magnitude over the whole capacity, used or not.
  bool IsBelow(const CComplexes& min) const {
    for (unsigned i = 0; i < N; ++i)
      if (!(this->m_aValues[i].Magnitude() < min.m_aValues[i].Magnitude())) return false;
    return true;
  }
  // A coefficient that is not a finite number lies above every maximum.
  bool IsAbove(const CComplexes& max) const {
    for (unsigned i = 0; i < N; ++i)
      if (!this->m_aValues[i].IsFinite() || !(this->m_aValues[i].Magnitude() <= max.m_aValues[i].Magnitude()))
        return true;
    return false;
  }
  // Unchanged test: the values equal byte for byte.
  bool IsSame(const CComplexes& o) const;
  friend bool operator==(const CComplexes& a, const CComplexes& b) { return a.IsSame(b); }
};

template <unsigned N>
bool CComplexes<N>::IsSame(const CComplexes& o) const {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(this->m_aValues);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(o.m_aValues);
  for (unsigned i = 0; i < N * sizeof(CComplex); ++i)
    if (a[i] != b[i]) return false;
  return true;
}
