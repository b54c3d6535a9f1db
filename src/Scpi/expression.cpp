/*
 * Reads a channel list with a table-driven scanner and stores its channels within the bounds given
 * by the caller. ParseExpr wants "@" first and then has ReadChannel fetch one channel at a time,
 * two for a range, which PutRange spells out. Numeric channels go through put_in_chn_list for the
 * checks. The read position is kept in m_Scan across these calls, so a token is gone once it was
 * fetched; that is why ReadChannel hands the token that ended a channel back as separator.
 */
#include "Scpi/expression.h"

#include <cstring>

#include "Scpi/scantables.h"
#include "Scpi/scpihelp.h"

namespace {

// Columns of the scan table. E stands apart from the other letters because it can open an exponent
// as well as a name.
enum : uint8_t { NU, AT, DG, LT, EE, CM, DT, CO, PL, MI, BL, LP, RP, BA, OT, kClasses };
constexpr int kStates = 12;
// The token numbers are the bit positions of EXPR_TOK_BI_TYPE, 0 to 9, so 10 is free to mean that
// the token goes on.
constexpr uint8_t kNoToken = 10;

constexpr uint8_t ClassOf(int c) {
  if (c == 0) return NU;
  if (c >= '0' && c <= '9') return DG;
  if (c == 'E' || c == 'e') return EE;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return LT;
  if (c == '\n') return OT;
  if (c <= 0x20) return BL;
  switch (c) {
    case '@': return AT;
    case ',': return CM;
    case '.': return DT;
    case ':': return CO;
    case '+': return PL;
    case '-': return MI;
    case '(': return LP;
    case ')': return RP;
    case '!': return BA;
    default: return OT;
  }
}

struct Cell {
  uint8_t next, action, token;
};
struct Exception {
  uint8_t state, cls;
  Cell cell;
};

constexpr Cell kOthers[kStates] = {
    {0, 3, 3},         {0, 3, 4},         {0, 3, 8},          {0, 3, 8},         {10, 3, kNoToken}, {10, 3, kNoToken},
    {10, 3, kNoToken}, {0, 3, 9},         {10, 3, kNoToken},  {0, 3, 4},         {10, 1, kNoToken}, {11, 0, kNoToken},
};

// "1.5E2" runs from state 0 through 2 and 3, where E ends the number "1.5" without being consumed.
// The next call starts with that E in state 6, and the digit 2 replaces it in the token, so the
// exponent comes back as "2".
constexpr Exception kExceptions[] = {
    {0, AT, {0, 1, 7}}, {0, DG, {2, 4, kNoToken}}, {0, LT, {1, 0, kNoToken}}, {0, EE, {6, 0, kNoToken}},
    {0, CM, {0, 1, 2}}, {0, DT, {5, 4, kNoToken}}, {0, CO, {0, 1, 1}}, {0, PL, {4, 1, kNoToken}},
    {0, MI, {4, 4, kNoToken}}, {0, BL, {0, 1, kNoToken}}, {0, LP, {11, 1, kNoToken}}, {0, RP, {10, 1, 5}},
    {0, BA, {0, 1, 0}}, {0, OT, {10, 1, kNoToken}},
    {1, DG, {1, 0, kNoToken}}, {1, LT, {1, 0, kNoToken}}, {1, EE, {1, 0, kNoToken}},
    {2, DG, {2, 4, kNoToken}}, {2, DT, {3, 4, kNoToken}},
    {3, DG, {3, 4, kNoToken}},
    {4, DG, {2, 4, kNoToken}}, {4, DT, {5, 4, kNoToken}},
    {5, DG, {3, 4, kNoToken}},
    {6, NU, {0, 3, 4}}, {6, DG, {7, 2, kNoToken}}, {6, LT, {1, 0, kNoToken}}, {6, EE, {1, 0, kNoToken}},
    {6, PL, {8, 6, kNoToken}}, {6, MI, {8, 2, kNoToken}}, {6, BL, {9, 3, kNoToken}},
    {7, DG, {7, 5, kNoToken}},
    {8, DG, {7, 5, kNoToken}},
    {9, DG, {7, 2, kNoToken}}, {9, PL, {8, 6, kNoToken}}, {9, MI, {8, 2, kNoToken}}, {9, BL, {9, 1, kNoToken}},
    {10, NU, {0, 3, 6}},
    {11, NU, {0, 3, 6}}, {11, RP, {0, 1, 5}},
};

constexpr auto kTables = MakeScanTables<kStates, kClasses>(ClassOf, kOthers, kExceptions);

}  // namespace

// Follows the table from state 0 until a cell carries a token. Text comes back with bit 7 cleared
// and in upper case, and info->token is terminated after each character.
int CExpression::expr_scanner(EXPR_SCANNER_INFO_TYPE* info, EXPR_TOK_BI_TYPE* token) {
  size_t len = 0;
  info->state = 0;
  info->token[0] = '\0';
  for (;;) {
    char c = static_cast<char>(info->text[info->pos] & 0x7F);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const Cell cell = kTables.cell[info->state][kTables.cls[static_cast<uint8_t>(c)]];
    bool consumed = true;
    int overflow = 0;
    switch (cell.action) {
      case 0:
        // Stops at 79 characters so that the terminator still fits into the 80 bytes.
        if (len >= 79) overflow = E_MNEMONIC_TOO_LONG;
        else info->token[len++] = c;
        break;
      case 2: len = 0; info->token[len++] = c; break;
      case 3: consumed = false; break;
      case 4:
        if (len >= 40) overflow = E_TOO_MANY_DIGITS;
        else info->token[len++] = c;
        break;
      case 5:
        if (len >= 3) overflow = E_EXPONENT_TOO_LARGE;
        else info->token[len++] = c;
        break;
      case 6: len = 0; break;
      default: break;
    }
    info->token[len] = '\0';
    if (overflow) {
      *token = EXPR_INVALID;
      return overflow;
    }
    // The end of the text is never passed.
    if (consumed && c != '\0') ++info->pos;
    info->state = cell.next;
    if (cell.token != kNoToken) {
      *token = static_cast<EXPR_TOK_BI_TYPE>(1u << cell.token);
      info->state = 0;
      return cell.token == 6 ? E_SYNTAX : 0;
    }
  }
}

// Bounds are inclusive, and a channel given twice is stored twice. The limit of 255 channels is
// also the largest count that m_nChannels can hold as a uint8_t.
E_TYPE CExpression::put_in_chn_list(CMultiDim channel) {
  const long dims = channel.GetDimension();
  if (dims != m_Upper.GetDimension()) return E_INVALID_EXPRESSION;
  for (long i = 0; i < dims; ++i)
    if (channel[i] < m_Lower[i] || channel[i] > m_Upper[i]) return E_DATA_OUT_OF_RANGE;
  if (m_nChannels > 0 && dims != m_aChannels[0].GetDimension()) return E_INVALID_EXPRESSION;
  if (m_nChannels >= kMaxChannels) return E_INVALID_EXPRESSION;
  m_aChannels[m_nChannels++] = channel;
  return 0;
}

// One channel up to the token after it, which comes back in separator.
E_TYPE CExpression::ReadChannel(CMultiDim& channel, EXPR_TOK_BI_TYPE& separator) {
  channel.Clear();
  EXPR_TOK_BI_TYPE t;
  if (expr_scanner(&m_Scan, &t) != 0) return E_INVALID_EXPRESSION;
  for (;;) {
    if (t == EXPR_NAME) {
      if (const E_TYPE e = string2number(m_Scan.token)) return e;
      // The name has put its own channels into the list already; it must be the last entry, so
      // nothing but the end may follow.
      if (expr_scanner(&m_Scan, &t) != 0 || t != EXPR_END) return E_INVALID_EXPRESSION;
      separator = EXPR_NAME;
      return 0;
    }
    if (t != EXPR_NUMBER) return E_INVALID_EXPRESSION;
    char mantissa[44];
    // The next scan overwrites the token buffer, so the mantissa is copied first; the scanner
    // limits it to 40 characters.
    std::strcpy(mantissa, m_Scan.token);
    short exponent = 0;
    if (const int r = expr_scanner(&m_Scan, &t)) return r;
    if (t == EXPR_EXPONENT) {
      const char* p = m_Scan.token;
      const bool negative = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      int v = 0;
      while (*p) v = v * 10 + (*p++ - '0');
      exponent = static_cast<short>(negative ? -v : v);
      if (const int r = expr_scanner(&m_Scan, &t)) return r;
    }
    if (t != EXPR_BANG && t != EXPR_COLON && t != EXPR_COMMA && t != EXPR_END) return E_INVALID_EXPRESSION;
    char digits[84];
    uint64_t value = 0;
    if (cnvt_float_int(digits, mantissa, exponent) != 0 || ascbin64(digits, &value) != 0) return E_DATA_OUT_OF_RANGE;
    // Coordinates are 32-bit: a larger value is out of range, never wrapped into it.
    const int64_t v = static_cast<int64_t>(value);
    if (v < INT32_MIN || v > INT32_MAX) return E_DATA_OUT_OF_RANGE;
    if (!channel.Add(static_cast<int32_t>(v))) return E_INVALID_EXPRESSION;
    // "!" announces another coordinate: "1!2" takes two passes and gives (1,2).
    if (t != EXPR_BANG) {
      separator = t;
      return 0;
    }
    if (expr_scanner(&m_Scan, &t) != 0) return E_INVALID_EXPRESSION;
  }
}

// Every channel from one to the other, the last coordinate running first.
E_TYPE CExpression::PutRange(const CMultiDim& from, const CMultiDim& to) {
  const long dims = from.GetDimension();
  if (dims != to.GetDimension()) return E_INVALID_EXPRESSION;
  // A range that starts where it ends names its channel twice.
  if (from == to) {
    if (const E_TYPE e = put_in_chn_list(from)) return e;
  }
  // From (1,3) to (2,4) this gives (1,3), (1,4), (2,3), (2,4): a coordinate that has reached its
  // end goes back to its start and the one before it moves on. Each coordinate steps up or down by
  // itself, so ranges may run backwards.
  CMultiDim cur = from;
  for (;;) {
    if (const E_TYPE e = put_in_chn_list(cur)) return e;
    if (cur == to) return 0;
    for (long i = dims - 1; i >= 0; --i) {
      if (cur[i] != to[i]) {
        cur.Set(i, static_cast<int32_t>(cur[i] + (to[i] > from[i] ? 1 : -1)));
        break;
      }
      cur.Set(i, static_cast<int32_t>(from[i]));
    }
  }
}

void CExpression::ParseExpr(char* text, CMultiDim& lower, CMultiDim& upper, CError& error) {
  error = CError();
  m_Lower = lower;
  m_Upper = upper;
  m_Scan = EXPR_SCANNER_INFO_TYPE{};
  m_Scan.text = text;
  m_Scan.started = 1;
  EXPR_TOK_BI_TYPE t;
  if (expr_scanner(&m_Scan, &t) != 0 || t != EXPR_AT) {
    error = CError(E_INVALID_EXPRESSION, 0, 0);
    return;
  }
  // The old list is dropped once "@" was found; without it the earlier channels remain. Channels
  // stored before a later error remain too, so the error has to be looked at before the list is
  // used.
  m_nChannels = 0;
  E_TYPE e = 0;
  EXPR_TOK_BI_TYPE separator = EXPR_END;
  do {
    CMultiDim channel;
    if ((e = ReadChannel(channel, separator)) != 0) break;
    if (separator == EXPR_NAME) break;
    if (separator == EXPR_COLON) {
      CMultiDim last;
      if ((e = ReadChannel(last, separator)) != 0) break;
      if (separator != EXPR_COMMA && separator != EXPR_END) {
        e = E_INVALID_EXPRESSION;
        break;
      }
      e = PutRange(channel, last);
    } else {
      e = put_in_chn_list(channel);
    }
  } while (e == 0 && separator == EXPR_COMMA);
  if (e) error = CError(e, 0, 0);
}
