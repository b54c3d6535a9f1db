// The scanner of the SCPI parser: a state machine over character classes. Per (state, class)
// the tables give the next state and the action; a token is complete when the state returns to 0.
#include <cstring>

#include "Scpi/parser.h"
#include "Scpi/scantables.h"

using namespace scpi;

namespace {

// The columns of the scan tables. E stands apart from the other letters because it may open an
// exponent. kClasses must stay last, since it gives the number of columns.
enum Class : uint8_t {
  PL, DG, DT, EE, LT, ST, QU, SL, CO, BL, SC, CM, LF, HS, PU, MI, DQ, SQ, LP, RP, AM, kClasses
};
constexpr int kStates = 36;

constexpr Class ClassOf(int c) {
  if (c >= '0' && c <= '9') return DG;
  if (c == 'E' || c == 'e') return EE;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return LT;
  // Newline has to be tested before the blanks, as it also lies below 0x20; a carriage return
  // counts as a blank.
  if (c == '\n') return LF;
  if (c <= 0x20) return BL;
  switch (c) {
    case '+': return PL;
    case '.': return DT;
    case '*': return ST;
    case '?': return QU;
    case '/': return SL;
    case ':': return CO;
    case ';': return SC;
    case ',': return CM;
    case '#': return HS;
    case '-': return MI;
    case '"': return DQ;
    case '\'': return SQ;
    case '(': return LP;
    case ')': return RP;
    case '&': return AM;
    default: return PU;
  }
}

struct Cell {
  uint8_t next;
  uint8_t action;
};
struct Exception {
  uint8_t state;
  Class cls;
  Cell cell;
};

// Per state the cell of every class not listed below.
constexpr Cell kOthers[kStates] = {
    {19, 2}, {19, 2}, {0, 15}, {0, 4},  {19, 2}, {0, 17}, {0, 15}, {19, 2}, {19, 2},  {19, 2}, {19, 2}, {0, 15},
    {0, 20}, {19, 2}, {0, 15}, {19, 2}, {0, 15}, {0, 11}, {0, 15}, {19, 0}, {0, 19},  {0, 15}, {19, 2}, {19, 2},
    {0, 4},  {0, 23}, {19, 2}, {19, 2}, {0, 15}, {29, 27}, {0, 15}, {31, 27}, {0, 15}, {33, 27}, {34, 27}, {19, 2},
};

// Reads as state, class, next state, action. State 0 starts a token and state 19 swallows an
// invalid one up to a semicolon or newline. For "12.5 " the states run 5, 5, 6, 6; the blank has
// no entry in state 6, so the default {0, 15} ends the token and leaves the blank unread.
constexpr Exception kExceptions[] = {
    {0, PL, 7, 6}, {0, DG, 5, 0}, {0, DT, 8, 6}, {0, EE, 9, 1}, {0, LT, 3, 0}, {0, ST, 1, 3}, {0, QU, 0, 9},
    {0, SL, 13, 1}, {0, CO, 4, 5}, {0, BL, 17, 1}, {0, SC, 18, 13}, {0, CM, 18, 12}, {0, LF, 0, 14},
    {0, HS, 26, 1}, {0, MI, 22, 18}, {0, DQ, 29, 26}, {0, SQ, 31, 26}, {0, LP, 33, 28}, {0, AM, 35, 29},
    {1, EE, 2, 0}, {1, LT, 2, 0}, {1, AM, 35, 29},
    {2, DG, 25, 21}, {2, EE, 2, 0}, {2, LT, 2, 0}, {2, AM, 35, 29},
    {3, PL, 15, 10}, {3, DG, 24, 21}, {3, DT, 13, 10}, {3, EE, 3, 0}, {3, LT, 3, 0}, {3, SL, 13, 10},
    {3, MI, 15, 10}, {3, AM, 35, 29},
    {4, EE, 2, 0}, {4, LT, 2, 0}, {4, AM, 35, 29},
    {5, DG, 5, 0}, {5, DT, 6, 6}, {5, MI, 0, 19}, {5, AM, 35, 29},
    {6, DG, 6, 0}, {6, LP, 19, 2}, {6, RP, 19, 2}, {6, AM, 35, 29},
    {7, DG, 5, 0}, {7, DT, 8, 0}, {7, AM, 35, 29},
    {8, DG, 6, 0}, {8, AM, 35, 29},
    {9, PL, 10, 8}, {9, DG, 11, 8}, {9, EE, 3, 16}, {9, LT, 3, 16}, {9, QU, 0, 20}, {9, CO, 0, 20},
    {9, BL, 12, 1}, {9, SC, 0, 20}, {9, LF, 0, 20}, {9, MI, 10, 8}, {9, AM, 35, 29},
    {10, DG, 11, 0}, {10, AM, 35, 29},
    {11, DG, 11, 0}, {11, AM, 35, 29},
    {12, PL, 10, 8}, {12, DG, 11, 8}, {12, BL, 12, 1}, {12, MI, 10, 8}, {12, AM, 35, 29},
    {13, EE, 14, 10}, {13, LT, 14, 10}, {13, AM, 35, 29},
    {14, PL, 15, 0}, {14, DG, 16, 0}, {14, DT, 13, 0}, {14, EE, 14, 0}, {14, LT, 14, 0}, {14, SL, 13, 0},
    {14, MI, 15, 0}, {14, AM, 35, 29},
    {15, DG, 16, 0}, {15, AM, 35, 29},
    {16, DG, 16, 0}, {16, DT, 13, 0}, {16, SL, 13, 0}, {16, AM, 35, 29},
    {17, BL, 17, 1}, {17, SC, 18, 13}, {17, CM, 18, 12}, {17, LF, 0, 14}, {17, AM, 35, 29},
    {18, BL, 18, 1},
    {19, SC, 0, 15}, {19, LF, 0, 15}, {19, AM, 35, 29},
    {20, DG, 20, 0}, {20, DT, 21, 18}, {20, AM, 35, 29},
    {21, DG, 21, 0}, {21, AM, 35, 29},
    {22, DG, 20, 0}, {22, DT, 23, 0}, {22, AM, 35, 29},
    {23, DG, 21, 0}, {23, AM, 35, 29},
    {24, PL, 15, 10}, {24, DG, 24, 0}, {24, DT, 13, 10}, {24, EE, 3, 22}, {24, LT, 3, 22}, {24, SL, 13, 10},
    {24, MI, 15, 10}, {24, AM, 35, 29},
    {25, DG, 25, 0}, {25, EE, 2, 22}, {25, LT, 2, 22}, {25, AM, 35, 29},
    {26, DG, 0, 7}, {26, LT, 27, 24}, {26, AM, 35, 29},
    {27, DG, 28, 25}, {27, EE, 28, 25}, {27, LT, 28, 25}, {27, AM, 35, 29},
    {28, DG, 28, 25}, {28, EE, 28, 25}, {28, LT, 28, 25}, {28, AM, 35, 29},
    {29, DQ, 30, 1},
    {30, DQ, 29, 0}, {30, AM, 35, 29},
    {31, SQ, 32, 1},
    {32, SQ, 31, 0}, {32, AM, 35, 29},
    {33, SC, 19, 2}, {33, LF, 19, 2}, {33, LP, 34, 27}, {33, RP, 0, 1},
    {34, SC, 19, 2}, {34, LF, 19, 2}, {34, LP, 19, 2}, {34, RP, 33, 27},
    {35, EE, 35, 31}, {35, LT, 35, 31}, {35, BL, 35, 31}, {35, LF, 35, 30},
};

constexpr auto kTables = MakeScanTables<kStates, kClasses>(ClassOf, kOthers, kExceptions);

// Bus messages a client may embed with "&"; only the serial poll acts.
constexpr char kBusMessages[][4] = {"POL", "GET", "GTL", "LLO", "SFC", "HFC", "DFC"};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void CParser::ResetToken() {
  m_nTokenWord = 0;
  m_nTextLen = 0;
  m_nSuffixMark = -1;
  m_nSuffixDigits = 0;
  m_nEmuCount = 0;
}

// Keeps counting when the buffer is full without storing, which lets scanner() notice the
// overflow. The count is pulled back there.
void CParser::Append(char c) {
  if (m_nTextLen < kTokenMax) m_szToken[m_nTextLen] = c;
  ++m_nTextLen;
}

// Takes one byte off the chunk; at least one must remain. The unit text keeps the first 48 bytes
// as scanner() rewrote them, and the byte count stops at 0xFFFF instead of wrapping.
void CParser::Consume() {
  if (m_nUnitBytes < sizeof(m_szUnit)) m_szUnit[m_nUnitBytes] = *m_pChunk;
  if (m_nUnitBytes < 0xFFFF) ++m_nUnitBytes;
  ++m_pChunk;
  --m_nRemaining;
}

// Compares the collected bus-message characters. A known one leaves the token as it was; an
// unknown one ends the token as invalid with the characters in its text.
bool CParser::Emulation(int& next) {
  for (const char* name : kBusMessages) {
    // Only the characters collected so far are compared, because a newline can end the message
    // before the third: "P" alone matches POL.
    if (std::memcmp(m_aEmu, name, m_nEmuCount) != 0) continue;
    // The first letter is enough to tell the serial poll while no other name in the table begins
    // with P.
    if (name[0] == 'P' && m_pScpiOut) m_pScpiOut->ReadStatusbyte();
    next = m_nSavedState;
    m_nEmuCount = 0;
    return false;
  }
  for (uint32_t i = 0; i < m_nEmuCount && m_nTextLen < kTokenMax; ++i) Append(m_aEmu[i]);
  m_nTokenWord = TK_INVALID;
  m_nEmuCount = 0;
  next = 0;
  return true;
}

// Runs the table machine byte by byte until a token ends. State, text and token kind live in
// members, so the next call resumes in the middle of a token; only a call that finds state 0
// starts afresh. A byte that is not consumed is read again as the start of the next token.
int CParser::scanner() {
  if (m_nScanState == 0) ResetToken();
  while (m_nRemaining) {
    // Dropping the top bit keeps the class lookup within 0 to 127. The result is written back into
    // the caller's chunk, upper-cased except for action 27, the text of strings and expressions.
    const char received = static_cast<char>(*m_pChunk & 0x7F);
    const uint8_t state = m_nScanState;
    const Cell cell = kTables.cell[state][kTables.cls[static_cast<uint8_t>(received)]];
    *m_pChunk = cell.action == 27 ? received : Upper(received);
    const char c = *m_pChunk;
    int next = cell.next;
    bool consumed = true;
    bool ended = false;  // the token ends although the state went back to 0 without a token end
    // Set when a bus message has been cut out and scanning goes on. Without it, a message that
    // arrived in state 0, before any token, would be returned as an empty token.
    bool resumed = false;
    switch (cell.action) {
      case 0: case 27: Append(c); break;
      case 1: break;
      // The offending byte stays unread, so that state 19 can see it: a semicolon or newline there
      // ends the invalid token and is still delivered afterwards.
      case 2: m_nTokenWord = TK_INVALID; consumed = false; break;
      case 3: m_nTokenWord = TK_COMMON; break;
      case 4: m_nTokenWord = TK_MNEMONIC; [[fallthrough]];
      // The digits since the mark form the numeric suffix. "TRACE12:" marks index 5 and ends with
      // length 7, which gives 2 digits. Action 23 does the same for names after a star or colon,
      // whose kind is already set.
      case 23:
        if (m_nSuffixMark >= 0) m_nSuffixDigits = static_cast<uint16_t>(m_nTextLen - m_nSuffixMark);
        consumed = false;
        break;
      case 5: m_nTokenWord = TK_COLON_MNEMONIC; break;
      case 6: m_nTokenWord = TK_UDEC; Append(c); break;
      // The token ends right after this digit. Block data must not pass through here, since the
      // scanner alters the bytes it reads.
      case 7:
        m_nTokenWord = c == '0' ? TK_BLOCK0 : TK_BLOCKN;
        m_cBlockDigit = c;
        break;
      case 8: m_nTokenWord = TK_EXPONENT; Append(c); break;
      case 9: m_nTokenWord = TK_QUERY; break;
      // What began as a mnemonic proves to be a unit, as the slash in "M/S" shows. Its digits are
      // then no header suffix, so the mark is dropped.
      case 10: m_nTokenWord = TK_UNIT_SUFFIX; Append(c); m_nSuffixMark = -1; break;
      // Blanks become a separator only if something else follows; before a comma, semicolon or
      // newline they are absorbed into that token.
      case 11: m_nTokenWord = TK_SEPARATOR; consumed = false; break;
      case 12: m_nTokenWord = TK_COMMA; break;
      case 13: m_nTokenWord = TK_SEMICOLON; break;
      case 14: m_nTokenWord = TK_NEWLINE; break;
      case 15: consumed = false; break;
      // The leading E was held back until the next byte decided its meaning. "EL" restores it and
      // goes on as a mnemonic, while "E3" becomes an exponent with the text "3".
      case 16: Append('E'); Append(c); break;
      // A sign or first digit cannot tell an integer from a decimal. "+5" counts as TK_UDEC from
      // its sign on and turns into TK_UINT here, when no point has followed.
      case 17: m_nTokenWord = TK_UINT; consumed = false; break;
      case 18: m_nTokenWord = TK_NDEC; Append(c); break;
      case 19: m_nTokenWord = TK_NINT; consumed = false; break;
      case 20:
        m_nTextLen = 0;
        Append('E');
        m_nTokenWord = TK_MNEMONIC;
        consumed = false;
        break;
      case 21: Append(c); m_nSuffixMark = static_cast<int16_t>(m_nTextLen - 1); break;
      // A letter after the digits makes them part of the name, so they are no longer a suffix.
      case 22: Append(c); m_nSuffixMark = -1; break;
      case 24:
        if (c == 'H') m_nTokenWord = TK_HEX;
        else if (c == 'B') m_nTokenWord = TK_BIN;
        else if (c == 'Q') m_nTokenWord = TK_OCT;
        else next = 19;
        break;
      case 25: {
        const bool hex = m_nTokenWord == TK_HEX;
        const char top = m_nTokenWord == TK_BIN ? '1' : m_nTokenWord == TK_OCT ? '7' : '9';
        if (c >= '0' && c <= top) Append(c);
        else if (hex && c >= 'A' && c <= 'F') Append(static_cast<char>(':' + (c - 'A')));
        else {
          m_nTokenWord = TK_INVALID;
          next = 19;
        }
        break;
      }
      // The quotes are not stored, and a doubled quote yields one. The string therefore ends only
      // when the byte after its closing quote has arrived.
      case 26: m_nTokenWord = TK_STRING; break;
      // The outer parentheses are dropped and one inner level is kept: "(1,(2,3))" gives
      // "1,(2,3)". A deeper level makes the token invalid.
      case 28: m_nTokenWord = TK_EXPRESSION; break;
      // Remembers where the token stood, so "TR&POLAC" polls and still yields TRAC. Inside strings
      // and expressions the ampersand is plain text.
      case 29:
        m_nSavedState = state;
        m_nEmuCount = 0;
        break;
      case 30:
        ended = Emulation(next);
        resumed = !ended;
        break;
      case 31:
        m_aEmu[m_nEmuCount++] = c;
        if (m_nEmuCount == 3) {
          ended = Emulation(next);
          resumed = !ended;
        }
        break;
      default: break;
    }
    if (consumed) Consume();
    m_nScanState = static_cast<uint8_t>(next);
    // A token holds at most 81 characters. The 82nd makes it invalid, and the rest is skipped in
    // state 19 with the length held at the limit.
    if (m_nTextLen > kTokenMax - 1) {
      m_nTextLen = kTokenMax;
      m_nTokenWord = TK_INVALID;
      if (m_nScanState != 0) m_nScanState = 19;
    }
    if ((m_nScanState == 0 && !resumed) || ended) {
      m_nScanState = 0;
      m_szToken[m_nTextLen < kTokenMax ? m_nTextLen : kTokenMax] = '\0';
      return 0;
    }
  }
  // The chunk is used up. A number at its very end also stays open, because more digits may follow
  // in the next one.
  return 1;
}
