// Channel lists in SCPI expression data: "@" and channels separated by ",", a channel being a
// number or two joined by "!", ranges written with ":". Every coordinate is checked against the
// bounds of the object that owns the list.
#pragma once

#include <cstdint>

#include "Scpi/scpierror.h"

class CMultiDim {
 public:
  static constexpr int32_t kMaxDims = 2;
  void Clear() { m_nDims = 0; }
  long GetDimension() const { return m_nDims; }
  long operator[](long i) const { return i >= 0 && i < m_nDims ? m_aCoord[i] : 0; }
  // Appends a coordinate; false when the channel has both already.
  bool Add(int32_t v) {
    if (m_nDims >= kMaxDims) return false;
    m_aCoord[m_nDims++] = v;
    return true;
  }
  void Set(long i, int32_t v) {
    if (i >= 0 && i < m_nDims) m_aCoord[i] = v;
  }
  bool operator==(const CMultiDim& o) const {
    if (m_nDims != o.m_nDims) return false;
    for (int32_t i = 0; i < m_nDims; ++i)
      if (m_aCoord[i] != o.m_aCoord[i]) return false;
    return true;
  }

 private:
  int32_t m_nDims = 0;
  int32_t m_aCoord[kMaxDims] = {};
};

// Expression tokens: the token word is 1 shifted by the number.
enum EXPR_TOK_BI_TYPE : uint32_t {
  EXPR_BANG = 1u << 0,
  EXPR_COLON = 1u << 1,
  EXPR_COMMA = 1u << 2,
  EXPR_END = 1u << 3,
  EXPR_NAME = 1u << 4,
  EXPR_GROUP = 1u << 5,
  EXPR_INVALID = 1u << 6,
  EXPR_AT = 1u << 7,
  EXPR_NUMBER = 1u << 8,
  EXPR_EXPONENT = 1u << 9,
};

struct EXPR_SCANNER_INFO_TYPE {
  const char* text = nullptr;
  uint16_t pos = 0;
  uint8_t state = 0;
  char token[80] = {};
  uint8_t started = 0;
};

class CExpression {
 public:
  static constexpr int kMaxChannels = 255;

  CExpression() = default;
  virtual ~CExpression() = default;

  void ParseExpr(char* text, CMultiDim& lower, CMultiDim& upper, CError& error);
  // Checks and appends one channel; returns an error type (0 appended).
  E_TYPE put_in_chn_list(CMultiDim channel);
  // Names in the list; this object takes none.
  virtual E_TYPE string2number(char* name) { return E_CHARACTER_NOT_ALLOWED; }
  // Returns 0 with a token, the error type of an overlong token, or 3 for an invalid one.
  int expr_scanner(EXPR_SCANNER_INFO_TYPE* info, EXPR_TOK_BI_TYPE* token);

  int GetCount() const { return m_nChannels; }
  const CMultiDim& GetChannel(int i) const { return m_aChannels[i >= 0 && i < kMaxChannels ? i : 0]; }

 private:
  E_TYPE ReadChannel(CMultiDim& channel, EXPR_TOK_BI_TYPE& separator);
  E_TYPE PutRange(const CMultiDim& from, const CMultiDim& to);

  CMultiDim m_aChannels[kMaxChannels];
  uint8_t m_nChannels = 0;
  CMultiDim m_Lower, m_Upper;
  EXPR_SCANNER_INFO_TYPE m_Scan;
};
