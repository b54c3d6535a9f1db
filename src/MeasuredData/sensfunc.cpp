/*
 * Holds the table of sensor functions and answers questions about it: which flags the device has,
 * how wide a value is, and how names and flags translate into each other. setSensorFunctionMask
 * derives the lowest, highest and always-sent flags from the device mask, and the lookups filter
 * or stop by them, so changing the mask changes their answers. Name handling in both directions
 * splits keywords with getToken. BringUpSensFunc has to run before anything uses the shared
 * pSensFunc, which is null until then.
 */
#include "MeasuredData/sensfunc.h"

#include <cstring>

#include "Scpi/scpihelp.h"

// Not in flag order: walks that stop at the first row above a bound rely on this order.
const SENSFUNC_PARSE SensFunc::m_Parse[SensFunc::enumcount] = {
    {"[SENSe]:VOLTage:AC", 0, 0, 0x1, 2},
    {"[SENSe]:FREQuency:OFFSet", 0, 0, 0x2, 4},
    {"FSTRength", 0, 0, 0x4, 2},
    {"AM", 0, 0, 0x8, 2},
    {"AM:POSitive", 0, 0, 0x10, 2},
    {"AM:NEGative", 0, 0, 0x20, 2},
    {"FM", 0, 0, 0x40, 4},
    {"FM:POSitive", 0, 0, 0x80, 4},
    {"FM:NEGative", 0, 0, 0x100, 4},
    {"PM", 0, 0, 0x200, 2},
    {"BANDwidth", 0, 0, 0x400, 4},
    {"DFLevel", 0, 0, 0x800, 2},
    {"AZIMuth", 0, 0, 0x1000, 2},
    {"DFQuality", 0, 0, 0x2000, 2},
    {"DFFStrength", 0, 0, 0x4000, 2},
    {"LEVelcont", 0, 0, 0x8000, 2},
    {"ELEVation", 0, 0, 0x40000, 2},
    {"CHSTatus", 0, 0, 0x80000, 2},
    {"CHANnel", 0, 0, 0x10000, 2},
    {"FREQuency:RX", 0, 0, 0x20000, 4},
    {"FREQuency:HIGH:RX", 0, 0, 0x200000, 4},
    {"SWAP", 0, 0, 0x20000000, 0},
    {"SQUelch", 0, 0, 0x40000000, 0},
    {"OPTional", 0, 0, 0x80000000, 0},
    {"WDE:THReshold", 0, 0x1, 0, 2},
    {"WDE:FLAG", 0, 0x2, 0, 2},
};

SensFunc* pSensFunc = nullptr;

namespace {
// Flags every trace may carry: WDE:THReshold, WDE:FLAG, CHANnel, FREQuency:RX,
// FREQuency:HIGH:RX, SWAP, SQUelch, OPTional.
constexpr SENSFUNC_TYPE kAlwaysSentExtra(0x3, 0xE0230000u);

// Bit number of a set's lowest/highest flag; -1 for the empty set.
int LowestBit(uint64_t v) {
  for (int k = 0; k < 64; ++k)
    if ((v >> k) & 1u) return k;
  return -1;
}
int HighestBit(uint64_t v) {
  for (int k = 63; k >= 0; --k)
    if ((v >> k) & 1u) return k;
  return -1;
}

// A row keyword matches a text keyword in full or as its short form, whatever the case.
bool KeywordMatches(const char* text, const char* row) {
  // An empty keyword, as between the colons of "AM::POS", names nothing.
  if (*text == '\0') return false;
  if (my_stricmp(text, row) == 0) return true;
  const int n = short_form_length(row);
  // The length test rules out forms between short and full: "FREQ" and "frequency" match
  // FREQuency, "FREQU" does not.
  return n > 0 && std::strlen(text) == static_cast<std::size_t>(n) &&
         my_strnicmp(text, row, static_cast<unsigned int>(n)) == 0;
}

// Does text name the row? Returns -1 when a keyword of text is bracketed (no row may match).
int RowMatches(const char* text, const char* name) {
  char rowKey[SensFunc::kNameMax];
  char textKey[SensFunc::kNameMax];
  const int textLen = static_cast<int>(std::strlen(text));
  const int nameLen = static_cast<int>(std::strlen(name));
  int tp = 0;
  int np = 0;
  while (tp < textLen) {
    bool textOptional = false;
    const int start = tp;
    tp += SensFunc::getToken(text, tp, textKey, sizeof(textKey), textOptional);
    if (textOptional) return -1;
    // A keyword too long for the buffer was cut; it cannot name any row.
    if (tp - start >= static_cast<int>(sizeof(textKey))) return 0;
    // Bracketed row keywords may be passed over, others must match. For "FREQ:OFFS" against
    // "[SENSe]:FREQuency:OFFSet", SENSe is skipped, then both keywords match in turn.
    for (;;) {
      if (np >= nameLen) return 0;
      bool rowOptional = false;
      np += SensFunc::getToken(name, np, rowKey, sizeof(rowKey), rowOptional);
      if (KeywordMatches(textKey, rowKey)) break;
      if (!rowOptional) return 0;
    }
  }
  // Row keywords left over must all be optional; otherwise "AM" would also name the row
  // "AM:POSitive".
  while (np < nameLen) {
    bool rowOptional = false;
    np += SensFunc::getToken(name, np, rowKey, sizeof(rowKey), rowOptional);
    if (!rowOptional) return 0;
  }
  return 1;
}
}  // namespace

SensFunc::SensFunc() {
  SENSFUNC_TYPE mask;
  // The bound is inclusive and ends at CHSTatus, so the channel and receive frequency rows after
  // it are reachable only through the always-sent set.
  for (int32_t i = 0; i <= enumIdxSensFuncMax; ++i) mask |= m_Parse[i].Mask();
  setSensorFunctionMask(mask);
}

// The derived flags are computed here together, so the mask must not be changed any other way. A
// mask of 0x7FF gives highest 0x400 and lowest 0x1; an empty mask leaves both empty, which tells
// walkers to do nothing.
void SensFunc::setSensorFunctionMask(const SENSFUNC_TYPE& mask) {
  m_DeviceMask = mask;
  const uint64_t v = mask.ToU64();
  const int hi = HighestBit(v);
  const int lo = LowestBit(v);
  m_HighestFlag = hi < 0 ? SENSFUNC_TYPE() : SENSFUNC_TYPE::FromU64(uint64_t(1) << hi);
  m_LowestFlag = lo < 0 ? SENSFUNC_TYPE() : SENSFUNC_TYPE::FromU64(uint64_t(1) << lo);
  m_AlwaysSent = mask | kAlwaysSentExtra;
}

int32_t SensFunc::getCount(const SENSFUNC_TYPE& s) const {
  // The walk from lowest to highest flag covers exactly the device mask's bits.
  uint64_t v = (s & m_DeviceMask).ToU64();
  int32_t n = 0;
  // Each step clears the lowest set bit, so 0x15 goes to 0x14, 0x10 and 0, which counts three.
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

int32_t SensFunc::getMaxCount() const { return getCount(m_DeviceMask); }

void SensFunc::getStringForFunc(const SENSFUNC_TYPE& s, char* buf) const {
  if (s.IsEmpty() || buf == nullptr) return;
  buf[0] = '\0';
  for (const SENSFUNC_PARSE& row : m_Parse) {
    if ((row.Mask() & s).IsEmpty()) continue;
    const char* name = row.m_pName;
    const int len = static_cast<int>(std::strlen(name));
    char key[kNameMax];
    std::size_t out = 0;
    for (int pos = 0; pos < len;) {
      bool optional = false;
      pos += getToken(name, pos, key, sizeof(key), optional);
      // Optional keywords are left out, so "[SENSe]:VOLTage:AC" becomes "VOLT:AC".
      if (optional) continue;
      const int n = short_form_length(key);
      if (out != 0) buf[out++] = ':';
      std::memcpy(buf + out, key, static_cast<std::size_t>(n));
      out += static_cast<std::size_t>(n);
    }
    buf[out] = '\0';
    return;
  }
}

SENSFUNC_TYPE SensFunc::getBasicFuncForString(const char* text, bool all) const {
  if (text == nullptr || *text == '\0') return SENSFUNC_TYPE();
  const SENSFUNC_TYPE& candidates = all ? m_AlwaysSent : m_DeviceMask;
  for (const SENSFUNC_PARSE& row : m_Parse) {
    // Functions outside the candidate set are passed over, so a valid name the device lacks gives
    // the same empty set as an unknown one.
    if ((row.Mask() & candidates).IsEmpty()) continue;
    const int r = RowMatches(text, row.m_pName);
    if (r < 0) return SENSFUNC_TYPE();
    if (r > 0) return row.Mask();
  }
  return SENSFUNC_TYPE();
}

int16_t SensFunc::getByteWidth(const SENSFUNC_TYPE& flag) const {
  for (const SENSFUNC_PARSE& row : m_Parse) {
    // Stops at the first higher row, not the last lower one. With highest flag 0x40000 the walk
    // ends at CHSTatus (0x80000), so CHANnel, listed after it, reports 0 although its flag is
    // lower.
    if (row.Mask() > m_HighestFlag) break;
    if (row.Mask() == flag) return row.m_nBytes;
  }
  return 0;
}

// The caller keeps pos within the string. Callers add the result to their position, so a cut
// keyword is still consumed in full: at pos 0, "[SENSe]:FREQ" yields "SENSe" and 8.
int SensFunc::getToken(const char* text, int pos, char* out, int outSize, bool& optional) {
  optional = false;
  if (out == nullptr || outSize < 1) return 0;
  out[0] = '\0';
  if (text == nullptr || text[0] == '\0' || pos < 0) return 0;
  const int start = pos;
  if (text[pos] == '[') {
    optional = true;
    ++pos;
  }
  int n = 0;
  while (text[pos] != '\0' && text[pos] != ':') {
    if (n < outSize - 1) out[n++] = text[pos];
    ++pos;
  }
  out[n] = '\0';
  if (text[pos] == ':') ++pos;
  if (optional && n > 0 && out[n - 1] == ']') out[--n] = '\0';
  return pos - start;
}

void BringUpSensFunc() {
  if (pSensFunc != nullptr) return;
  // The constructor installs the table's default mask, which is then replaced by the eleven
  // receiver functions, 0x1 to 0x400. A later call returns early and leaves a changed mask alone.
  pSensFunc = new SensFunc();
  SENSFUNC_TYPE rx;
  SensFunc::addFuncForRx(rx);
  pSensFunc->setSensorFunctionMask(rx);
}
