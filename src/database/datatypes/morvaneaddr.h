// An address of the binary command protocol: network address and component.
#pragma once

#include <cstdint>

class MORVANE_ADDR_TYPE {
 public:
  constexpr MORVANE_ADDR_TYPE() = default;
  constexpr MORVANE_ADDR_TYPE(uint32_t na, uint32_t cpt) : m_nNA(na), m_nCpt(cpt) {}
  MORVANE_ADDR_TYPE(const MORVANE_ADDR_TYPE& o) : m_nNA(o.GetNA()), m_nCpt(o.GetCpt()) {}
  MORVANE_ADDR_TYPE& operator=(const MORVANE_ADDR_TYPE& o) {
    m_nNA = o.GetNA();
    m_nCpt = o.GetCpt();
    return *this;
  }

  constexpr uint32_t GetNA() const { return m_nNA; }
  constexpr uint32_t GetCpt() const { return m_nCpt; }
  void SetNA(uint32_t na) { m_nNA = na; }
  void SetCpt(uint32_t cpt) { m_nCpt = cpt; }

  // Below only when both fields are below; above when either is above (unsigned).
  constexpr bool IsBelow(const MORVANE_ADDR_TYPE& m) const { return m_nNA < m.m_nNA && m_nCpt < m.m_nCpt; }
  constexpr bool IsAbove(const MORVANE_ADDR_TYPE& m) const { return m_nNA > m.m_nNA || m_nCpt > m.m_nCpt; }
  constexpr bool IsSame(const MORVANE_ADDR_TYPE& m) const { return m_nNA == m.m_nNA && m_nCpt == m.m_nCpt; }
  friend constexpr bool operator==(const MORVANE_ADDR_TYPE& a, const MORVANE_ADDR_TYPE& b) {
    return a.IsSame(b);
  }

 private:
  uint32_t m_nNA = 0;
  uint32_t m_nCpt = 0;
};
