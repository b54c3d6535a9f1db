// Dense matrix and vector templates of the signal-processing library (complex, double, long).
// Storage is one element array, row after row, with a table of row pointers. An object whose
// allocation failed has no storage and 0 rows and columns; IsValid() tells.
#pragma once

#include <cstdint>
#include <new>

template <typename T>
class CMatrix {
 public:
  CMatrix(uint32_t rows, uint32_t cols) { allocate(rows, cols); }
  virtual ~CMatrix() { release(); }
  CMatrix(const CMatrix &) = delete;
  CMatrix &operator=(const CMatrix &) = delete;

  bool IsValid() const { return m_pElements != nullptr || m_nRows * m_nCols == 0; }
  uint32_t GetRows() const { return m_nRows; }
  uint32_t GetCols() const { return m_nCols; }
  T *operator[](uint32_t row) { return m_ppRows[row]; }
  const T *operator[](uint32_t row) const { return m_ppRows[row]; }
  T &At(uint32_t row, uint32_t col) { return m_ppRows[row][col]; }
  const T &At(uint32_t row, uint32_t col) const { return m_ppRows[row][col]; }
  T *GetData() { return m_pElements; }
  const T *GetData() const { return m_pElements; }

  void Clear() {
    for (uint32_t i = 0; i < m_nRows * m_nCols; ++i) m_pElements[i] = T();
  }

  // this = a * b; false (nothing changed) when the shapes do not fit.
  bool Product(const CMatrix &a, const CMatrix &b) {
    if (a.m_nCols != b.m_nRows || m_nRows != a.m_nRows || m_nCols != b.m_nCols) return false;
    if (this == &a || this == &b) return false;
    for (uint32_t i = 0; i < m_nRows; ++i)
      for (uint32_t j = 0; j < m_nCols; ++j) {
        T s = T();
        for (uint32_t k = 0; k < a.m_nCols; ++k) s += a.m_ppRows[i][k] * b.m_ppRows[k][j];
        m_ppRows[i][j] = s;
      }
    return true;
  }

 protected:
  void allocate(uint32_t rows, uint32_t cols) {
    m_nRows = m_nCols = 0;
    m_pElements = nullptr;
    m_ppRows = nullptr;
    const uint64_t count = (uint64_t)rows * cols;
    if (count == 0 || count > 0x10000000u) return;
    m_pElements = new (std::nothrow) T[count]();
    m_ppRows = new (std::nothrow) T *[rows];
    if (m_pElements == nullptr || m_ppRows == nullptr) {
      release();
      return;
    }
    for (uint32_t r = 0; r < rows; ++r) m_ppRows[r] = m_pElements + (uint64_t)r * cols;
    m_nRows = rows;
    m_nCols = cols;
  }
  void release() {
    delete[] m_ppRows;
    delete[] m_pElements;
    m_ppRows = nullptr;
    m_pElements = nullptr;
    m_nRows = m_nCols = 0;
  }

  T **m_ppRows = nullptr;
  T *m_pElements = nullptr;
  uint32_t m_nRows = 0;
  uint32_t m_nCols = 0;
};

// A matrix of one row.
template <typename T>
class CVector : public CMatrix<T> {
 public:
  explicit CVector(uint32_t n) : CMatrix<T>(1, n) {}
  uint32_t GetSize() const { return this->m_nCols; }
  T &operator()(uint32_t i) { return this->m_pElements[i]; }
  const T &operator()(uint32_t i) const { return this->m_pElements[i]; }

  // Clears this vector and copies the source's elements into the existing storage, without
  // reallocating; a longer source is cut to this vector's size.
  CVector &operator=(const CVector &src) {
    if (this == &src) return *this;
    this->Clear();
    const uint32_t n = src.GetSize() < GetSize() ? src.GetSize() : GetSize();
    for (uint32_t i = 0; i < n; ++i) this->m_pElements[i] = src.m_pElements[i];
    return *this;
  }
};
