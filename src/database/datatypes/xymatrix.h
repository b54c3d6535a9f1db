// The crosspoint-switch matrix: row = switch output, column = switch input; a nonzero cell
// connects that input to that output.
#pragma once

#include <cstdint>

template <unsigned R, unsigned C>
struct X_Y_MATRIX_TYPE {
  uint32_t m_aCells[R][C] = {};
  uint32_t m_nRows = R;
  uint32_t m_nCols = C;

  X_Y_MATRIX_TYPE() = default;
  X_Y_MATRIX_TYPE(const X_Y_MATRIX_TYPE& o) : m_nRows(o.m_nRows), m_nCols(o.m_nCols) { CopyCells(o); }
  // Copies the cells; the size fields stay.
  X_Y_MATRIX_TYPE& operator=(const X_Y_MATRIX_TYPE& o) {
    if (this != &o) CopyCells(o);
    return *this;
  }

  uint32_t Get(unsigned row, unsigned col) const { return row < R && col < C ? m_aCells[row][col] : 0; }
  void Set(unsigned row, unsigned col, uint32_t v) {
    if (row < R && col < C) m_aCells[row][col] = v;
  }

  // Same sizes and equal cells within them (sizes bounded by the array).
  bool IsSame(const X_Y_MATRIX_TYPE& o) const {
    if (m_nRows != o.m_nRows || m_nCols != o.m_nCols) return false;
    unsigned rows = m_nRows < R ? m_nRows : R;
    unsigned cols = m_nCols < C ? m_nCols : C;
    for (unsigned r = 0; r < rows; ++r)
      for (unsigned c = 0; c < cols; ++c)
        if (m_aCells[r][c] != o.m_aCells[r][c]) return false;
    return true;
  }
  friend bool operator==(const X_Y_MATRIX_TYPE& a, const X_Y_MATRIX_TYPE& b) { return a.IsSame(b); }

 private:
  void CopyCells(const X_Y_MATRIX_TYPE& o) {
    for (unsigned r = 0; r < R; ++r)
      for (unsigned c = 0; c < C; ++c) m_aCells[r][c] = o.m_aCells[r][c];
  }
};
