/*
 * Parses program messages that arrive in chunks cut at any byte and calls the actions for their
 * units. ParseSlice fetches tokens with scanner(), and Token() tests each against m_nExpected, the
 * set of tokens allowed next, which the handlers renew as they go. Header handlers walk the
 * keyword tables and leave codes and suffixes; data handlers keep one item until Comma or
 * EndOfUnit passes it on through CallAction. Block data goes past the scanner through Block().
 * Errors wait in m_Pending until the unit ends or a block fails, and the state is held in members,
 * so parsing resumes with the next chunk.
 */
#include "Scpi/parser.h"

#include <cstdio>
#include <cstring>

#include "Scpi/scpihelp.h"

using namespace scpi;

namespace {
constexpr uint32_t kMessageStart = 0x800000E7;
constexpr uint32_t kUnitStart = 0x800000C7;
constexpr uint32_t kEnd = TK_SEMICOLON | TK_NEWLINE;
constexpr uint32_t kNoNode = 0xFFFE;
constexpr uint16_t kSliceMax = 0xFFFF;
enum Kind : uint8_t { NONE_KIND, NUMERIC, CHARACTER, BLOCK, STRING, EXPRESSION, NAME };
}  // namespace

CParser::CParser() = default;

void CParser::switch_starttab_indx(short index) {
  if (index != 0 && index != 1) return;
  m_nRootIndex = static_cast<uint16_t>(index);
  // At level 0 the next mnemonic without a colon starts from the new root instead of the path left
  // in the old tree.
  m_nLevel = 0;
  m_bRestart = false;
}

const tabelement* CParser::Root() const { return m_bInService ? service_maintree : start_table_ptr[m_nRootIndex]; }

void CParser::ParseString(char* chunk, unsigned long length) {
  if (m_pActions) m_pActions->notifyTraffic();
  // The actions take the bytes left of a chunk as a 16-bit count: longer chunks go in slices,
  // which parse as if they had arrived one by one.
  while (length > 0) {
    // 70000 bytes go as 65535 and 4465.
    const uint16_t n = length > kSliceMax ? kSliceMax : static_cast<uint16_t>(length);
    ParseSlice(chunk, n);
    chunk += n;
    length -= n;
  }
}

CParser::Result CParser::ParseSlice(char* chunk, uint16_t length) {
  m_pChunk = chunk;
  m_nRemaining = length;
  // The reset at the end of the last message is repeated here, because switch_starttab_indx may
  // have changed the root since then and a first colon header starts at m_pNode.
  if (m_bNewMessage) MessageReset();
  m_bNewMessage = false;
  for (;;) {
    if (m_bSkipToEnd) {
      // The rest of a message abandoned by a block fault, up to its line feed.
      while (m_nRemaining && (*m_pChunk & 0x7F) != '\n') Consume();
      if (!m_nRemaining) return MORE;
      Consume();
      m_bSkipToEnd = false;
      MessageReset();
      if (m_pPace) m_pPace->Pace();
      if (!m_nRemaining) {
        m_bNewMessage = true;
        return DONE;
      }
      continue;
    }
    Step step = GO_ON;
    // Block bytes may hold any value, so they must not reach the scanner while a block is open.
    if (m_nBlockState) {
      step = Block();
    } else {
      if (scanner() != 0) return MORE;
      step = Token();
    }
    if (step == BLOCK_FAULT) {
      // The message ends here: an announced query without answer is discarded, answers of
      // earlier units go out now instead of joining the next message's line.
      if (m_pState) m_pState->WriteErrQueue(m_Pending);
      // State 1 is a query announced but not answered, state 2 a message with an answer to send.
      if (m_nReplyState == 1 && m_pScpiOut) m_pScpiOut->Abort();
      if (m_nReplyState == 2 && m_pScpiOut) m_pScpiOut->EndOfString();
      m_nReplyState = 0;
      m_nBlockState = 0;
      m_bSkipToEnd = true;
      continue;
    }
    if (step == MESSAGE_END) {
      MessageReset();
      if (m_pPace) m_pPace->Pace();
      if (!m_nRemaining) {
        m_bNewMessage = true;
        return DONE;
      }
      continue;
    }
    if (step == BLOCK_WAIT || !m_nRemaining) return MORE;
  }
}

void CParser::MessageReset() {
  m_bInService = false;
  m_pNode = Root();
  m_nExpected = kMessageStart;
  m_nDataRow = kNoData;
  m_nItems = 0;
  m_nHeaderState = 0;
  m_nLevel = 0;
  m_bRestart = false;
  m_nDataMode = 0;
  m_Pending = CError();
  m_nDataKind = NONE_KIND;
  m_nCodeA = kNoNode;
  m_nCodeB = kNoCode;
  m_nQuery = 0;
  m_bFirstQuery = true;
  m_nReplyState = 0;
  std::memset(m_aSuffix, 0, sizeof(m_aSuffix));
  std::memset(m_aImplied, 0, sizeof(m_aImplied));
  m_nBlockState = 0;
  m_nScanState = 0;
  m_nUnitBytes = 0;
  m_nHeaderTokens = 0;
}

// Unlike MessageReset this keeps m_nLevel and the table stack, so a unit without a leading colon
// goes on beside the last keyword of the unit before: in "A:B 1;C 2" C is looked up in the table
// of B. m_bRestart sends a leading colon back to the root. The reply state and m_bFirstQuery stay
// too, as they count for the whole message.
void CParser::UnitReset() {
  m_nExpected = kUnitStart;
  m_nItems = 0;
  m_bRestart = true;
  m_nHeaderState = 1;
  m_nCodeA = kNoNode;
  m_nCodeB = kNoCode;
  m_nDataKind = NONE_KIND;
  m_nDataMode = 0;
  m_nQuery = 0;
  m_nUnitBytes = 0;
  m_nHeaderTokens = 0;
  m_bInService = false;
}

// Keeps the first error of a unit, so that what follows from it does not hide the cause.
void CParser::Record(E_TYPE type) {
  if (!m_Pending.IsError()) m_Pending = CError(type, 0, 0);
}

// Picks the error from both sides, the expected set first: where a comma or separator was due, the
// token does not matter. A number is a type error if some other numeric form was allowed, else
// numbers are not allowed here at all.
void CParser::Misplaced(uint32_t token) {
  E_TYPE type = E_SYNTAX;
  const bool numericExpected = (m_nExpected & (TK_NUMBER | TK_BASED)) != 0;
  if (m_nExpected & (TK_COMMA | TK_SEPARATOR)) type = E_INVALID_SEPARATOR;
  else if (token & (TK_NUMBER | TK_BASED)) type = numericExpected ? E_DATA_TYPE : E_NUMERIC_NOT_ALLOWED;
  else if (token & TK_BLOCK) type = (m_nExpected & TK_BLOCK) ? E_DATA_TYPE : E_BLOCK_NOT_ALLOWED;
  else if (token & TK_STRING) type = E_STRING_NOT_ALLOWED;
  else if (token & TK_EXPRESSION) type = E_EXPRESSION_NOT_ALLOWED;
  Record(type);
}

void CParser::HeaderError(E_TYPE type) {
  Record(type);
  // With nothing but terminators expected, Token() passes over the rest of the unit up to its end.
  m_nExpected = kEnd;
}

void CParser::DataError(E_TYPE type) {
  Record(type);
  m_nExpected = kEnd;
}

CParser::Step CParser::Token() {
  const uint32_t token = m_nTokenWord;
  uint32_t matched = token & m_nExpected;
  // A terminator ends the unit even where it was not expected. The error is recorded first, so
  // EndOfUnit reports the unit instead of running it.
  if (!matched && (token & kEnd)) {
    Misplaced(token);
    matched = token & kEnd;
  }
  if (matched & TK_SEPARATOR) {
    if (m_nHeaderState == 0) {
      m_nHeaderState = 1;
      m_nExpected &= ~TK_SEPARATOR;
    } else {
      Separator();
    }
  } else if (matched & kEnd) {
    EndOfUnit(token == TK_NEWLINE);
    return token == TK_NEWLINE ? MESSAGE_END : GO_ON;
  } else if (matched & TK_BLOCK) {
    ++m_nItems;
    m_bIndefinite = matched == TK_BLOCK0;
    m_nBlockLength = 0;
    m_nContinuation = 0;
    // "#3100" announces three length digits, which Block() reads; the indefinite form has none and
    // goes straight to the data.
    m_nLengthDigits = static_cast<uint16_t>(m_cBlockDigit - '0');
    m_nBlockState = m_bIndefinite ? 2 : 1;
  } else if (matched & TK_INVALID) {
    m_Pending = CError(E_INVALID_CHARACTER, 0, 0);
    m_nExpected = TK_INVALID | kEnd;
  } else if (matched) {
    if (m_nHeaderState == 0) m_nHeaderState = 1;
    switch (matched) {
      case TK_COMMON: CommonHeader(); break;
      case TK_COLON_MNEMONIC: ColonMnemonic(); break;
      case TK_MNEMONIC:
        // The same token is a keyword, a unit or character data, depending on how far the unit has
        // got.
        if (m_nDataMode == 0) Mnemonic();
        else if (m_nDataMode == 1) UnitSuffix();
        else CharacterData();
        break;
      case TK_QUERY: Query(); break;
      case TK_UINT: case TK_NINT: case TK_UDEC: case TK_NDEC: Number(m_szToken); break;
      case TK_HEX: case TK_BIN: case TK_OCT: Based(); break;
      case TK_EXPONENT: Exponent(); break;
      case TK_UNIT_SUFFIX: UnitSuffix(); break;
      case TK_STRING: Text(STRING); break;
      case TK_EXPRESSION: Text(EXPRESSION); break;
      case TK_COMMA: Comma(); break;
      default: Misplaced(token); break;
    }
  } else {
    if (!m_Pending.IsError()) Misplaced(token);
    m_nExpected = TK_INVALID | kEnd;
  }
  return GO_ON;
}

void CParser::TakeRow(const tabelement* row) {
  m_pNode = row->child;
  m_nDataRow = row->datarow;
  m_nExpected = row->follow;
  m_nCodeB = row->codeB;
  m_nCodeA = row->codeA;
}

void CParser::CommonHeader() {
  if (m_nTextLen >= 13) return HeaderError(E_MNEMONIC_TOO_LONG);
  // The table stack is left alone, so the header after a common command still continues the
  // earlier path.
  for (const tabelement* row = com_0; row->name[0]; ++row)
    if (scpicompare(m_szToken, row->name, m_nTextLen) == 0) return TakeRow(row);
  HeaderError(E_UNDEFINED_HEADER);
}

// Keeps the header's mnemonics for a second walk from the service root.
void CParser::RecordHeaderToken(uint32_t kind) {
  // A replay runs the same handlers, which must not record its tokens a second time.
  if (m_bReplaying || m_nHeaderTokens > kMaxLevels) return;
  HeaderToken& t = m_aHeader[m_nHeaderTokens++];
  t.kind = kind;
  std::memcpy(t.text, m_szToken, sizeof(t.text) - 1);
  t.text[sizeof(t.text) - 1] = '\0';
  t.suffixDigits = m_nSuffixDigits;
}

void CParser::ColonMnemonic() {
  RecordHeaderToken(TK_COLON_MNEMONIC);
  if (m_bRestart) {
    m_pNode = Root();
    m_nLevel = 0;
    m_bRestart = false;
  }
  // Deeper headers are refused: the suffix array holds nine levels and its end mark.
  if (!m_pNode || m_nLevel >= kMaxLevels) return HeaderError(E_UNDEFINED_HEADER);
  m_aTableStack[m_nLevel++] = m_pNode;
  MatchLoop();
}

void CParser::Mnemonic() {
  RecordHeaderToken(TK_MNEMONIC);
  // At level 0 the search starts at the root. Otherwise equal tables on top of the stack come from
  // optional keywords that MatchLoop passed through; dropping them returns to the table that holds
  // the optional keyword, so the search can go through it again or take a neighbour of it.
  if (m_nLevel == 0) {
    m_nLevel = 1;
    m_aTableStack[0] = m_pNode = Root();
  } else {
    while (m_nLevel >= 2 && m_aTableStack[m_nLevel - 1] == m_aTableStack[m_nLevel - 2]) --m_nLevel;
    m_pNode = m_aTableStack[m_nLevel - 1];
  }
  MatchLoop();
  if (!m_Pending.IsError()) m_bRestart = false;
}

// The header so far again, from the service root; true when it was found there.
bool CParser::ServiceReplay() {
  // A replay runs at most once per unit: m_bInService and m_bReplaying keep a miss in the service
  // tree from starting another. The result true means the replay ran; a keyword missing there has
  // recorded its error already, so MatchLoop just returns.
  if (!m_bServiceOption || m_bInService || m_bReplaying || m_nRootIndex != 0) return false;
  m_bInService = true;
  m_bReplaying = true;
  m_nLevel = 0;
  m_bRestart = false;
  m_pNode = Root();
  char saved[sizeof(m_szToken)];
  // The handlers read their keyword from m_szToken, so the current token is put aside and
  // restored.
  std::memcpy(saved, m_szToken, sizeof(saved));
  for (uint16_t i = 0; i < m_nHeaderTokens && !m_Pending.IsError(); ++i) {
    const HeaderToken& t = m_aHeader[i];
    std::memcpy(m_szToken, t.text, sizeof(t.text));
    m_nTextLen = static_cast<uint16_t>(std::strlen(t.text));
    m_nSuffixDigits = t.suffixDigits;
    if (t.kind == TK_COLON_MNEMONIC) ColonMnemonic();
    else Mnemonic();
  }
  std::memcpy(m_szToken, saved, sizeof(saved));
  m_bReplaying = false;
  return true;
}

void CParser::MatchLoop() {
  if (m_nTextLen >= 13) return HeaderError(E_MNEMONIC_TOO_LONG);
  // Digits at the end are the suffix and are not compared: "OUTP12" has 6 characters and 2 digits,
  // so 4 are compared.
  const long compareLength = static_cast<long>(m_nTextLen) - m_nSuffixDigits;
  const tabelement* row = nullptr;
  for (;;) {
    const tabelement* optional = nullptr;
    for (const tabelement* r = m_pNode; r->name[0]; ++r) {
      if (scpicompare(m_szToken, r->name, compareLength) == 0) {
        row = r;
        break;
      }
      if (r->name[0] == '[') optional = r;
    }
    if (row) break;
    if (!optional) {
      if (ServiceReplay()) return;
      return HeaderError(E_UNDEFINED_HEADER);
    }
    // No keyword fits, so the optional one is taken as given, with suffix 1, and the search goes
    // on among its children. The same table is pushed again, the mark that Mnemonic() uses to undo
    // the step.
    if (!optional->child || m_nLevel >= kMaxLevels) return HeaderError(E_UNDEFINED_HEADER);
    m_aSuffix[m_nLevel - 1] = 1;
    m_aImplied[m_nLevel - 1] = 1;
    m_aTableStack[m_nLevel] = m_aTableStack[m_nLevel - 1];
    ++m_nLevel;
    m_pNode = optional->child;
  }
  TakeRow(row);
  uint32_t suffix = 1;
  m_aImplied[m_nLevel - 1] = m_nSuffixDigits == 0;
  if (m_nSuffixDigits > 2) return HeaderError(E_HEADER_SUFFIX);
  if (m_nSuffixDigits) {
    suffix = 0;
    for (long i = compareLength; i < m_nTextLen; ++i) suffix = suffix * 10 + static_cast<uint32_t>(m_szToken[i] - '0');
    // A suffix other than 1 needs the row's permission, and 0 is refused in any case; a suffix
    // left out counts as 1.
    if (suffix < 1 || (suffix != 1 && !(row->follow & TK_SUFFIX_ALLOWED))) return HeaderError(E_HEADER_SUFFIX);
  }
  m_aSuffix[m_nLevel - 1] = static_cast<uint16_t>(suffix);
  // The zero ends the list, so deeper suffixes of an earlier header are not taken for this one's.
  m_aSuffix[m_nLevel] = 0;
}

void CParser::Query() {
  if (m_bFirstQuery) {
    if (m_pScpiOut) m_pScpiOut->QueryCmnd();
    m_nReplyState = 1;
    m_bFirstQuery = false;
  }
  m_nQuery = 1;
  m_nExpected = (m_nExpected & TK_SEPARATOR) ? (TK_SEPARATOR | kEnd) : kEnd;
}

void CParser::UseDataRow(uint8_t row) {
  m_nDataRow = row;
  if (row >= kDataRows) {
    m_nExpected = 0;
    m_pSuffixTab = nullptr;
    m_pCharTab = nullptr;
    return;
  }
  const datatabelement& d = datatab[row];
  m_nExpected = d.mask;
  m_pSuffixTab = d.suffix;
  m_pCharTab = d.chartab;
}

void CParser::Separator() {
  if (m_nHeaderState == 1) {
    m_nHeaderState = 2;
    UseDataRow(static_cast<uint8_t>(m_nDataRow));
    m_nValueCount = m_nDataRow < kDataRows ? datatab[m_nDataRow].count : 0;
    if (m_nDataMode != 1) m_nDataMode = 2;
  } else {
    ++m_nHeaderState;
    m_nExpected &= ~TK_SEPARATOR;
  }
}

uint32_t CParser::CountSet() const {
  // A count of 0 leaves the number of items open. With 3, a comma has to follow items 1 and 2 and
  // a terminator item 3.
  if (m_nValueCount == 0) return TK_COMMA | kEnd;
  return m_nItems < m_nValueCount ? TK_COMMA : kEnd;
}

void CParser::Number(const char* text) {
  if (std::strlen(text) >= 41) return DataError(E_TOO_MANY_DIGITS);
  if (*text == '+') ++text;
  std::strcpy(m_szData, text);
  m_nPoints = 0;
  for (const char* p = m_szData; *p; ++p) m_nPoints = static_cast<uint16_t>(m_nPoints + (*p == '.'));
  m_nExponent = 0;
  // The first unit of the table applies when none is given.
  m_nSuffixValue = m_pSuffixTab ? m_pSuffixTab[0].value : 0;
  ++m_nItems;
  m_nExpected = CountSet();
  const bool exponent = m_nDataRow < kDataRows && datatab[m_nDataRow].exponent;
  if (exponent) m_nExpected |= TK_EXPONENT | TK_SEPARATOR;
  if (m_pSuffixTab) {
    m_nDataMode = 1;
    m_nExpected |= TK_UNIT_SUFFIX | TK_SEPARATOR | TK_MNEMONIC;
  }
  m_nDataKind = NUMERIC;
}

void CParser::Based() {
  const uint32_t base = m_nTokenWord == TK_HEX ? 16 : m_nTokenWord == TK_BIN ? 2 : 8;
  const uint16_t maxDigits = base == 16 ? 8 : base == 2 ? 32 : 16;
  if (m_nTextLen > maxDigits) return DataError(E_TOO_MANY_DIGITS);
  uint64_t value = 0;
  // Sixteen octal digits are 48 bits, so the sum cannot overflow before the range test below.
  for (uint16_t i = 0; i < m_nTextLen; ++i) value = value * base + static_cast<uint64_t>(m_szToken[i] - '0');
  // Octal digits can reach past 32 bits: refused, not wrapped.
  if (value > 0xFFFFFFFFu) return DataError(E_DATA_OUT_OF_RANGE);
  // Continues as a decimal number: binary 1010 becomes "10" and gets its exponent, unit and count
  // handling in Number().
  char text[12];
  uint2string(static_cast<uint32_t>(value), text);
  Number(text);
}

void CParser::Exponent() {
  // The sign counts: "-12" fits, "+123" does not.
  if (m_nTextLen > 3) return DataError(E_EXPONENT_TOO_LARGE);
  const char* p = m_szToken;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int value = 0;
  while (*p) value = value * 10 + (*p++ - '0');
  m_nExponent = static_cast<int16_t>(negative ? -value : value);
  m_nExpected = CountSet();
  if (m_pSuffixTab) {
    m_nDataMode = 1;
    m_nExpected |= TK_UNIT_SUFFIX | TK_SEPARATOR | TK_MNEMONIC;
  }
}

void CParser::UnitSuffix() {
  if (m_nTextLen >= 13) return DataError(E_SUFFIX_TOO_LONG);
  const suffixelement* row = m_pSuffixTab;
  while (row && row->name[0] && my_stricmp(row->name, m_szToken) != 0) ++row;
  if (!row || !row->name[0]) return DataError(E_INVALID_SUFFIX);
  m_nSuffixValue = row->value;
  m_nExpected = CountSet();
}

void CParser::CharacterData() {
  if (m_nTextLen >= 13) return DataError(E_CHARACTER_TOO_LONG);
  // Without a table any word is accepted and kept as text; with one it is reduced to the class and
  // value of its row.
  if (!m_pCharTab || !m_pCharTab[0].name[0]) {
    std::strcpy(m_szData, m_szToken);
    ++m_nItems;
    m_nDataKind = NAME;
  } else {
    const chartabelement* row = m_pCharTab;
    while (row->name[0] && scpicompare(m_szToken, row->name, m_nTextLen) != 0) ++row;
    if (!row->name[0]) return DataError(E_INVALID_CHARACTER_DATA);
    m_nDataKind = CHARACTER;
    m_nClass = row->cls;
    m_nCharValue = row->value;
    m_szData[0] = static_cast<char>(row->cls);
    m_szData[1] = '\0';
    ++m_nItems;
  }
  m_nExpected = CountSet();
}

void CParser::Text(uint8_t kind) {
  m_nDataKind = kind;
  std::strcpy(m_szData, m_szToken);
  ++m_nItems;
  m_nExpected = CountSet();
}

void CParser::Comma() {
  const uint8_t next = m_nDataRow < kDataRows ? datatab[m_nDataRow].next : kNoData;
  // The item goes out before the next one is read, with the comma telling the action that more is
  // to follow. The row's successor then sets what is allowed; a row without one refuses the comma.
  CallAction(',');
  m_nDataKind = NONE_KIND;
  if (!m_Pending.IsError() && next == kNoData) Record(E_COMMAND);
  if (m_Pending.IsError()) {
    m_nExpected = kEnd;
    return;
  }
  UseDataRow(next);
  m_nDataMode = 2;
}

void CParser::CallAction(char terminator) {
  if (!m_pActions) return;
  switch (m_nDataKind) {
    // Without data the action gets the header's m_nCodeA, with data m_nCodeB. A block falls to the
    // default, as Block() has already delivered it.
    case NONE_KIND:
      if (m_nCodeA != kNoNode) m_pActions->NoDataAction(m_nCodeA, m_aSuffix, m_nQuery, m_Pending);
      break;
    case NUMERIC:
      m_pActions->DataAction(m_nCodeB, m_aSuffix, m_nItems, m_szData, m_nExponent, m_nSuffixValue, m_nQuery,
                             terminator, m_Pending);
      break;
    case CHARACTER:
      m_pActions->CharacterAction(m_nCodeB, m_aSuffix, m_nItems, m_nClass, m_nCharValue, m_nQuery, terminator,
                                  m_Pending);
      break;
    case STRING:
      m_pActions->StringAction(m_nCodeB, m_aSuffix, m_nItems, m_szData, m_nQuery, terminator, m_Pending);
      break;
    case EXPRESSION:
      m_pActions->ExpressionAction(m_nCodeB, m_aSuffix, m_nItems, m_szData, m_nQuery, terminator, m_Pending);
      break;
    case NAME: m_pActions->NameAction(m_nCodeB, m_aSuffix, m_nItems, m_szData, m_nQuery, terminator, m_Pending); break;
    default: break;
  }
}

void CParser::WriteUnitError() {
  if (!m_pState) return;
  // An error with a code goes out as it is; the others get the text of the unit with them.
  if (m_Pending.m_nCode != 0) {
    m_pState->WriteErrQueue(m_Pending);
    return;
  }
  // The unit up to its terminator: every byte received for it but the last.
  char text[46];
  // Seven bytes received for "VOLT 5;" leave the six of "VOLT 5".
  size_t n = m_nUnitBytes ? m_nUnitBytes - 1u : 0u;
  if (n > 45) n = 45;
  std::memcpy(text, m_szUnit, n);
  text[n] = '\0';
  m_pState->WriteErrQueue(m_Pending.m_nType, text);
}

void CParser::EndOfUnit(bool newline) {
  const char terminator = newline ? '\n' : ';';
  // An error recorded before the unit's end (its text could not be read, or an item's action at
  // a comma refused it) keeps the unit from running at all.
  const bool unread = m_Pending.IsError();
  if (unread) {
    WriteUnitError();
  } else {
    if (m_pScpiOut) m_pScpiOut->CmdProcessed(m_nCodeB != kNoCode ? m_nCodeB : m_nCodeA, m_nQuery);
    CallAction(terminator);
    if (m_Pending.IsError()) WriteUnitError();
    else if (m_nQuery) m_nReplyState = 2;
  }
  // Every message ends its output, also when its last unit failed: earlier answers must not
  // wait for the next message. A query its action refused still ends the message with a line
  // (empty when nothing answered). Only a last unit that never ran, in a message that answered
  // nothing before it, sends nothing.
  if (newline) {
    if (m_pScpiOut) {
      if (unread && m_nReplyState == 1) m_pScpiOut->Abort();
      else m_pScpiOut->EndOfString();
    }
    if (m_pActions) {
      const CError e = m_pActions->sendParameter();
      if (e.IsError() && m_pState) m_pState->WriteErrQueue(e);
    }
  }
  m_Pending = CError();
  if (!newline) UnitReset();
}

CParser::Step CParser::Block() {
  if (m_nBlockState == 1) {
    // The digits may be spread over several slices; m_nLengthDigits and m_nBlockLength carry the
    // state. "#3100" builds 1, 10, 100.
    while (m_nLengthDigits && m_nRemaining) {
      const char c = static_cast<char>(*m_pChunk & 0x7F);
      Consume();
      if (c < '0' || c > '9') {
        Record(E_INVALID_BLOCK);
        if (c != '\n') return BLOCK_FAULT;
        // A line feed ends the message it fails in, as a unit's terminator: the next message
        // starts right behind it.
        m_nBlockState = 0;
        EndOfUnit(true);
        return MESSAGE_END;
      }
      m_nBlockLength = m_nBlockLength * 10 + static_cast<uint32_t>(c - '0');
      --m_nLengthDigits;
    }
    if (m_nLengthDigits) return GO_ON;
    if (m_nBlockLength == 0) {
      Record(E_INVALID_BLOCK);
      return BLOCK_FAULT;
    }
    m_nBlockState = 2;
    m_nContinuation = 0;
  }
  if (!m_nRemaining) return GO_ON;
  char* data = m_pChunk;
  uint16_t available = m_nRemaining;
  // 0 means the block is complete, 1 that more data is wanted, and other values are faults; the
  // preset 2 refuses blocks when no actions are set.
  long r = 2;
  if (m_pActions)
    r = m_pActions->BlockAction(m_nCodeB, m_aSuffix, m_nItems, &data, &available, static_cast<long>(m_nBlockLength),
                                m_nQuery, static_cast<short>(m_nContinuation), m_Pending);
  // The action may only move forward within the chunk.
  if (data < m_pChunk || data > m_pChunk + m_nRemaining) data = m_pChunk + m_nRemaining;
  while (m_pChunk < data) Consume();
  if (r == 1) {
    m_nContinuation = 1;
    return BLOCK_WAIT;
  }
  if (r != 0) {
    Record(E_INVALID_BLOCK);
    return BLOCK_FAULT;
  }
  m_nDataKind = BLOCK;
  // An indefinite block has no length, so just the line feed may follow it.
  m_nExpected = m_bIndefinite ? TK_NEWLINE : CountSet();
  m_nBlockState = 0;
  if (m_nQuery) m_nReplyState = 2;
  return GO_ON;
}
