/*
 * Writes parameter values as text, each as "index value", with the parts of composite values
 * separated by slashes. The methods keep no state: position and room come in as arguments, and the
 * returned count leads to the NUL just written, where the next piece starts. PrintInstNo opens a
 * record with a zero length, items and delimiters follow, and SetInstNoLen patches the length in
 * once it is known. A return of 0 makes the piece unusable, even if some bytes were already
 * written.
 */
#include "database/parameter/printinterface.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// snprintf into the room when more than lNeed - 1 bytes are there; 0 when it does not fit.
int32_t Fmt(char* pBuf, int32_t lLen, int32_t lNeed, const char* pszFmt, ...) {
  if (pBuf == nullptr || lLen < lNeed) return 0;
  va_list ap;
  va_start(ap, pszFmt);
  const int n = std::vsnprintf(pBuf, static_cast<size_t>(lLen), pszFmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have, without the NUL, so n == lLen already
  // means that the last character was cut off.
  return (n < 0 || n >= lLen) ? 0 : n;
}

// One character and its NUL.
int32_t Delimiter(char c, char* pBuf, int32_t lLen) {
  if (pBuf == nullptr || lLen < 2) return 0;
  pBuf[0] = c;
  pBuf[1] = '\0';
  return 1;
}

// Entry thresholds, not upper bounds of the text: "%d %d" can run to 11 + 1 + 11 = 23 characters,
// so Fmt checks the real length again after formatting.
constexpr int32_t NUMBER_ROOM = 21;
constexpr int32_t RECORD_ROOM = 51;

}  // namespace

int32_t CPrintInterface::Print(int32_t lValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Fmt(pBuf, lLen, NUMBER_ROOM, "%d %d", lIndex, lValue);
}
int32_t CPrintInterface::Print(uint32_t ulValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Fmt(pBuf, lLen, NUMBER_ROOM, "%d %u", lIndex, ulValue);
}
int32_t CPrintInterface::Print(int64_t llValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  const auto ull = static_cast<uint64_t>(llValue);
  // The high word carries the sign and the low word is printed as plain bits: -2 at index 0 gives
  // "0 -1/4294967294".
  return Fmt(pBuf, lLen, NUMBER_ROOM, "%d %d/%u", lIndex, static_cast<int32_t>(static_cast<uint32_t>(ull >> 32)),
             static_cast<uint32_t>(ull));
}
int32_t CPrintInterface::Print(uint64_t ullValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Fmt(pBuf, lLen, NUMBER_ROOM, "%d %u/%u", lIndex, static_cast<uint32_t>(ullValue >> 32),
             static_cast<uint32_t>(ullValue));
}
int32_t CPrintInterface::Print(int16_t sValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Print(static_cast<int32_t>(sValue), lIndex, pBuf, lLen);
}
int32_t CPrintInterface::Print(uint16_t usValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Print(static_cast<uint32_t>(usValue), lIndex, pBuf, lLen);
}
int32_t CPrintInterface::Print(double lfValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  // Ten fixed decimals and no exponent, so the text grows with the magnitude, and a value too long
  // for the room returns 0.
  return Fmt(pBuf, lLen, NUMBER_ROOM, "%d %.10f", lIndex, lfValue);
}
int32_t CPrintInterface::Print(float fValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Print(static_cast<double>(fValue), lIndex, pBuf, lLen);
}
int32_t CPrintInterface::Print(int8_t cValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Print(static_cast<int32_t>(cValue), lIndex, pBuf, lLen);
}
int32_t CPrintInterface::Print(uint8_t ucValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Print(static_cast<uint32_t>(ucValue), lIndex, pBuf, lLen);
}
int32_t CPrintInterface::Print(const kzt::Bool32& bValue, int32_t lIndex, char* pBuf, int32_t lLen) {
  return Print(static_cast<uint32_t>(bValue ? 1 : 0), lIndex, pBuf, lLen);
}

int32_t CPrintInterface::Print(const CModuleInfo& value, int32_t lIndex, char* pBuf, int32_t lLen) {
  // The text field holds no terminator when all 15 bytes are used; the precision bounds it.
  return Fmt(pBuf, lLen, RECORD_ROOM, "%d %u/%u/%u/%u/%u/%u/%15.15s", lIndex, value.m_nNumber1,
             static_cast<unsigned>(value.m_nNumber2), static_cast<unsigned>(value.m_nNumber3),
             static_cast<unsigned>(value.m_nNumber4), value.m_nNumber5, static_cast<unsigned>(value.m_nNumber6),
             value.m_acText);
}

int32_t CPrintInterface::Print(const CMemPacked& value, int32_t lIndex, char* pBuf, int32_t lLen) {
  // The first field tells the reader which form follows: 1 stands alone for an empty record, 0 is
  // followed by twelve fields that Scan takes by position.
  if (value.IsEmpty() != 0) return Fmt(pBuf, lLen, RECORD_ROOM, "%d 1", lIndex);
  const uint64_t ullFreq = value.GetFreq();
  return Fmt(pBuf, lLen, RECORD_ROOM, "%d 0/%d/%d/%d/%d/%d/%d/%d/%u/%u/%d/%d/%d", lIndex,
             static_cast<int32_t>(value.IsStatusValid()), value.GetStatus(), value.GetAfc(), value.GetAnt(),
             value.GetAtt(), static_cast<int32_t>(value.GetAttManual()), value.GetBw(),
             static_cast<uint32_t>(ullFreq >> 32), static_cast<uint32_t>(ullFreq), value.GetMod(),
             value.GetThresToggle(), value.GetThresVal());
}

// The six zeros hold the place for the length: id 12 gives "12L000000:". SetInstNoLen overwrites
// them in place, so the field must keep its width.
int32_t CPrintInterface::PrintInstNo(int32_t lInstNo, char* pBuf, int32_t lLen) {
  return Fmt(pBuf, lLen, 27, "%dL%06d:", lInstNo, 0);
}
int32_t CPrintInterface::PrintValid(uint32_t ulValid, char* pBuf, int32_t lLen) {
  // Printed signed, so 0xFFFFFFFF becomes "-1:"; ScanValid reads it signed and casts it back.
  return Fmt(pBuf, lLen, NUMBER_ROOM, "%d:", static_cast<int32_t>(ulValid));
}
int32_t CPrintInterface::PrintInstNoDelimiter(char* pBuf, int32_t lLen) { return Delimiter(';', pBuf, lLen); }
int32_t CPrintInterface::PrintIndexDelimiter(char* pBuf, int32_t lLen) { return Delimiter(',', pBuf, lLen); }
int32_t CPrintInterface::PrintStructDelimiter(char* pBuf, int32_t lLen) { return Delimiter('/', pBuf, lLen); }

void CPrintInterface::SetInstNoLen(uint32_t ulLength, char* pRecord) {
  // A length that needs more than six digits is not written, and the prefix keeps its zeros.
  if (pRecord == nullptr || ulLength > MAX_RECORD_LEN) return;
  // The prefix is "%dL%06d:": the "L" follows at most eleven characters of id.
  for (int32_t i = 0; i < 12 && pRecord[i] != '\0'; ++i) {
    if (pRecord[i] != 'L') continue;
    char acDigits[8];
    std::snprintf(acDigits, sizeof acDigits, "%06u", ulLength);
    // Six bytes without the NUL, because a terminator here would cut off the record behind the
    // prefix. A length of 345 turns "12L000000:" into "12L000345:".
    std::memcpy(pRecord + i + 1, acDigits, 6);
    pRecord[i + 7] = ':';
    return;
  }
}

int32_t CPrintInterface::PrintINT32(int32_t lValue, char* pBuf, int32_t lLen) {
  return Fmt(pBuf, lLen, NUMBER_ROOM, "%d", lValue);
}

int32_t CPrintInterface::Print(const MEMFCT_S& value, int32_t lIndex, char* pBuf, int32_t lLen) {
  // The two further numbers are sent only when either channel is CH_EXTENDED; the reader tells the
  // forms apart by counting three or five fields.
  if (value.m_nFirst != MEMFCT_S::CH_EXTENDED && value.m_nSecond != MEMFCT_S::CH_EXTENDED)
    return Fmt(pBuf, lLen, 69, "%d %d/%d/%d", lIndex, value.m_nFunction, value.m_nSecond, value.m_nFirst);
  return Fmt(pBuf, lLen, 69, "%d %d/%d/%d/%d/%d", lIndex, value.m_nFunction, value.m_nSecond, value.m_nFirst,
             value.m_nPar2, value.m_nPar1);
}

int32_t CPrintInterface::Print(const TracUdp& value, int32_t lIndex, char* pBuf, int32_t lLen) {
  // The high flag word is appended only when it is not zero; the 11 extra bytes then asked for
  // cover its slash and up to ten digits.
  const int32_t lEleven = Fmt(pBuf, lLen, value.m_Flags.m_nHigh == 0 ? 82 : 93, "%d %d/%d/%d/%d/%d/%u/%d/%u/%u/%d/%d",
                              lIndex, value.m_bDelete, value.m_bAll, value.m_bDefault, value.m_bTagRequest, value.m_bOn,
                              value.m_nAddress, static_cast<int32_t>(value.m_nPort), value.m_nTags,
                              value.m_Flags.m_nLow, value.m_bTcp, value.m_nListIndex);
  if (lEleven == 0 || value.m_Flags.m_nHigh == 0) return lEleven;
  const int32_t lHigh = Fmt(pBuf + lEleven, lLen - lEleven, 2, "/%u", value.m_Flags.m_nHigh);
  return lHigh == 0 ? 0 : lEleven + lHigh;
}

int32_t CPrintInterface::Print(const TestPoints& value, int32_t lIndex, char* pBuf, int32_t lLen) {
  const int32_t lCount = value.GetCount();
  if (lCount < 0 || lCount > TestPoints::MAX_ENTRIES) return 0;
  // Asks for the room of all entries up front: no entries need 21 bytes, one needs 73, two need
  // 145.
  int32_t lDone = Fmt(pBuf, lLen, lCount * 72 + 1 > NUMBER_ROOM ? lCount * 72 + 1 : NUMBER_ROOM, "%d %d/", lIndex, lCount);
  if (lDone == 0) return 0;
  for (int32_t i = 0; i < lCount; ++i) {
    const TESTPOINT_ENTRY* p = value.Entry(i);
    if (lLen - lDone <= 12) return 0;
    // The name field stays 12 bytes wide, but only the name itself is copied: the bytes after
    // its terminator are whatever the module data left there and are sent as zeros.
    const size_t nName = strnlen(p->m_szName, sizeof p->m_szName);
    // These zeros make NUL bytes part of the text, so its length has to come from the returned
    // count; strlen would stop inside the first short name.
    std::memset(pBuf + lDone, 0, sizeof p->m_szName);
    std::memcpy(pBuf + lDone, p->m_szName, nName);
    lDone += static_cast<int32_t>(sizeof p->m_szName);
    const int32_t l = Fmt(pBuf + lDone, lLen - lDone, 2, "/%d/%d/%d/%d/%d#", static_cast<int32_t>(p->m_nAttr16),
                          static_cast<int32_t>(p->m_nAttr8), static_cast<int32_t>(p->m_nLimitFlag),
                          static_cast<int32_t>(p->m_nLower), static_cast<int32_t>(p->m_nUpper));
    if (l == 0) return 0;
    lDone += l;
  }
  return lDone;
}

int32_t CPrintInterface::Print(const SENSFUNC_TYPE& value, int32_t lIndex, char* pBuf, int32_t lLen) {
  // Without a high word the low word goes out alone and signed, so 0x80000000 prints as
  // -2147483648. The missing slash is what lets Scan recognise this form.
  if (value.m_nHigh == 0) return Print(static_cast<int32_t>(value.m_nLow), lIndex, pBuf, lLen);
  return Print(value.ToU64(), lIndex, pBuf, lLen);
}

int32_t CPrintInterface::Print(const MORVANE_ADDR_TYPE&, int32_t, char*, int32_t) { return 0; }
int32_t CPrintInterface::Print(const CDBElementTable&, int32_t, char*, int32_t) { return 0; }
