/*
 * Reads the text form of parameter items back into values, as the counterpart of CPrintInterface.
 * A Scan normally runs StartItem for the index and its blank, then number readers that stop at the
 * end of the room, and stores the value once it has passed the checks. Position and status are the
 * only state handed from step to step: the status is cleared at the start of a scan and the later
 * helpers only raise it. Status 1 means that a number or another part is missing, 2 that a
 * delimiter is missing, 3 that a value is out of range.
 */
#include "database/parameter/scannerinterface.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Sign and magnitude of a decimal number as strtol reads it (blanks, sign, digits), never
// looking past pEnd. Returns the position after the digits, or pText (and *pOk false) when there
// are none.
char* ReadDecimal(char* pText, const char* pEnd, bool* pNeg, uint64_t* pMag, bool* pOk) {
  char* p = pText;
  while (p < pEnd && IsSpace(*p)) ++p;
  *pNeg = false;
  if (p < pEnd && (*p == '+' || *p == '-')) *pNeg = *p++ == '-';
  const char* pDigits = p;
  uint64_t ullMag = 0;
  while (p < pEnd && IsDigit(*p)) {
    // Digits stop counting once the magnitude reaches 2^40 but are still consumed, so the position
    // ends behind the whole number. At most about 1.1e13 is reached, which fits int64_t with
    // either sign and lies far beyond the 32-bit limits the callers clamp to.
    if (ullMag < (uint64_t(1) << 40)) ullMag = ullMag * 10 + static_cast<uint64_t>(*p - '0');  // saturates
    ++p;
  }
  *pOk = p != pDigits;
  // Blanks and a sign already passed are given back, so a lone "-" leaves the position unmoved.
  if (!*pOk) return pText;
  *pMag = ullMag;
  return p;
}

// strtol of a 32-bit long: clamped at the limits.
char* ReadLong(char* pText, const char* pEnd, int32_t* pValue, bool* pOk) {
  bool bNeg = false;
  uint64_t ullMag = 0;
  char* p = ReadDecimal(pText, pEnd, &bNeg, &ullMag, pOk);
  const int64_t ll = bNeg ? -static_cast<int64_t>(ullMag) : static_cast<int64_t>(ullMag);
  // Without a number *pValue keeps its old value. "3000000000" reads as 2147483647 and still
  // counts as a number.
  if (*pOk) *pValue = static_cast<int32_t>(ll < INT32_MIN ? INT32_MIN : (ll > INT32_MAX ? INT32_MAX : ll));
  return p;
}

// strtoul of a 32-bit long: clamped at the top, a sign negates modulo 2^32.
char* ReadULong(char* pText, const char* pEnd, uint32_t* pValue, bool* pOk) {
  bool bNeg = false;
  uint64_t ullMag = 0;
  char* p = ReadDecimal(pText, pEnd, &bNeg, &ullMag, pOk);
  // The clamp comes before the sign: "-1" gives 0xFFFFFFFF by wrapping, "-4294967297" gives it by
  // clamping.
  if (*pOk)
    *pValue = ullMag > 0xFFFFFFFFull ? 0xFFFFFFFFu
                                     : (bNeg ? 0u - static_cast<uint32_t>(ullMag) : static_cast<uint32_t>(ullMag));
  return p;
}

// strtod on a terminated copy of at most 511 bytes of the text; "nan", "inf" and numbers too
// large for a double are no numbers here.
char* ReadDouble(char* pText, const char* pEnd, double* pValue, bool* pOk) {
  char acCopy[512];
  // strtod needs a terminator, which the text need not have at pEnd. A number running past 511
  // characters is read only up to the cut.
  const size_t nCopy = static_cast<size_t>(pEnd - pText) < sizeof acCopy - 1 ? static_cast<size_t>(pEnd - pText)
                                                                             : sizeof acCopy - 1;
  std::memcpy(acCopy, pText, nCopy);
  acCopy[nCopy] = '\0';
  char* pStop = acCopy;
  const double lf = std::strtod(acCopy, &pStop);
  *pOk = pStop != acCopy && std::isfinite(lf);
  if (!*pOk) return pText;
  *pValue = lf;
  return pText + (pStop - acCopy);
}

// Takes exactly one c. It never sets the status back to 0, so a caller has to clear it before
// testing it afterwards.
char* Expect(char* p, const char* pEnd, char c, int32_t* pStatus) {
  if (p < pEnd && *p == c) return p + 1;
  *pStatus = 2;
  return p;
}

// "index blank": the position of the value, or where reading stopped with the status set.
char* ReadIndex(char* pText, const char* pEnd, bool bUnsigned, int32_t* pIndex, int32_t* pStatus) {
  bool bOk = false;
  char* p = pText;
  // The index is read with the signedness of the value's scan: "4294967295" gives -1 here, but is
  // clamped to 2147483647 in the other branch.
  if (bUnsigned) {
    uint32_t ul = 0;
    p = ReadULong(pText, pEnd, &ul, &bOk);
    if (bOk) *pIndex = static_cast<int32_t>(ul);
  } else {
    p = ReadLong(pText, pEnd, pIndex, &bOk);
  }
  if (!bOk) {
    *pStatus = 1;
    return pText;
  }
  // *pIndex is already set when the blank turns out to be missing. Blanks beyond the first are
  // skipped by the number reader that comes next.
  return Expect(p, pEnd, ' ', pStatus);
}

// Start of an item: status 0, the end of the room and "index blank"; on a bad index the status
// is set and the position is where reading stopped.
char* StartItem(char* pText, int32_t lLen, bool bUnsigned, int32_t* pIndex, int32_t* pStatus, const char** ppEnd) {
  *pStatus = 0;
  *ppEnd = pText + (lLen > 0 ? lLen : 0);
  return ReadIndex(pText, *ppEnd, bUnsigned, pIndex, pStatus);
}

// A number the form expects: status 1 (position unchanged) when there is none.
char* ExpectLong(char* p, const char* pEnd, int32_t* pValue, int32_t* pStatus) {
  bool bOk = false;
  char* pNext = ReadLong(p, pEnd, pValue, &bOk);
  if (!bOk) *pStatus = 1;
  return pNext;
}
char* ExpectULong(char* p, const char* pEnd, uint32_t* pValue, int32_t* pStatus) {
  bool bOk = false;
  char* pNext = ReadULong(p, pEnd, pValue, &bOk);
  if (!bOk) *pStatus = 1;
  return pNext;
}

// A run of numbers separated by "/", read as one formatted scan reads "%d/%u/...": the number of
// fields read. abUnsigned[k] says whether field k is read as unsigned.
int32_t ReadFields(char** ppPos, const char* pEnd, const bool* abUnsigned, int32_t nMax, uint32_t* aulOut) {
  // Stops at the first field that is missing and reports the count, leaving it to the caller which
  // counts are acceptable. "3/4/x" with room for five fields gives 2 and stays on the second
  // slash.
  char* p = *ppPos;
  int32_t n = 0;
  for (; n < nMax; ++n) {
    if (n > 0) {
      if (p >= pEnd || *p != '/') break;
      ++p;
    }
    bool bOk = false;
    char* pNext = p;
    if (abUnsigned[n]) {
      pNext = ReadULong(p, pEnd, &aulOut[n], &bOk);
    } else {
      int32_t l = 0;
      pNext = ReadLong(p, pEnd, &l, &bOk);
      // A negative field is kept as its 32-bit pattern, and the caller's cast back to a signed
      // type restores it.
      aulOut[n] = static_cast<uint32_t>(l);
    }
    if (!bOk) {
      if (n > 0) --p;  // the "/" stays unread
      break;
    }
    p = pNext;
  }
  *ppPos = p;
  return n;
}

// Whatever stands between a composite value and its end is passed over.
char* SkipToItemEnd(char* p, const char* pEnd) {
  while (p < pEnd && *p != ',' && *p != ';' && *p != '\n' && *p != '\0') ++p;
  // The delimiter itself stays unread for ScanIndexDelimiter or ScanInstNoDelimiter. Further
  // fields behind the known ones are ignored this way.
  return p;
}

const char* EndOf(char* pText, int32_t lLen) { return pText + (lLen > 0 ? lLen : 0); }

// *pValue is written only when the number is in range. A missing number returns the start of the
// value, an out-of-range one the position behind it: 40000 for int16_t gives status 3.
template <class T>
char* ScanSigned(T* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus, int64_t llMin,
                 int64_t llMax) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  int32_t l = 0;
  char* pNext = ExpectLong(p, pEnd, &l, pStatus);
  if (*pStatus != 0) return p;
  // For int32_t this never fails, as ReadLong has already clamped the number to the limits.
  if (l < llMin || l > llMax) {
    *pStatus = 3;
    return pNext;
  }
  *pValue = static_cast<T>(l);
  return pNext;
}

template <class T>
char* ScanUnsigned(T* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus, uint32_t ulMax) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, true, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  uint32_t ul = 0;
  char* pNext = ExpectULong(p, pEnd, &ul, pStatus);
  if (*pStatus != 0) return p;
  // A minus wraps in ReadULong, so "-1" is 4294967295 here: too large for the 8-bit and 16-bit
  // types, accepted for uint32_t.
  if (ul > ulMax) {
    *pStatus = 3;
    return pNext;
  }
  *pValue = static_cast<T>(ul);
  return pNext;
}

// "index high/low" with the high word read signed or unsigned and the low word unsigned.
char* ScanTwoWords(bool bHighUnsigned, uint32_t* pHigh, uint32_t* pLow, int32_t* pIndex, char* pText, int32_t lLen,
                   int32_t* pStatus) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  bool bOk = false;
  // Kept in locals until both words are read, so a failure changes neither output.
  uint32_t ulHigh = 0;
  char* pNext = p;
  // The two ways differ for a high word above 2147483647, which the signed reading clamps and the
  // unsigned one keeps.
  if (bHighUnsigned) {
    pNext = ReadULong(p, pEnd, &ulHigh, &bOk);
  } else {
    int32_t l = 0;
    pNext = ReadLong(p, pEnd, &l, &bOk);
    ulHigh = static_cast<uint32_t>(l);
  }
  if (!bOk) {
    *pStatus = 1;
    return p;
  }
  // A single number without a slash ends here with status 2, the case in which Scan for
  // SENSFUNC_TYPE tries again.
  p = Expect(pNext, pEnd, '/', pStatus);
  if (*pStatus != 0) return p;
  uint32_t ulLow = 0;
  pNext = ReadULong(p, pEnd, &ulLow, &bOk);
  if (!bOk) {
    *pStatus = 1;
    return p;
  }
  *pHigh = ulHigh;
  *pLow = ulLow;
  return pNext;
}

}  // namespace

char* CScannerInterface::Scan(int32_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  return ScanSigned(pValue, pIndex, pText, lLen, pStatus, INT32_MIN, INT32_MAX);
}
char* CScannerInterface::Scan(uint32_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  return ScanUnsigned(pValue, pIndex, pText, lLen, pStatus, 0xFFFFFFFFu);
}
char* CScannerInterface::Scan(int64_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  uint32_t ulHigh = 0, ulLow = 0;
  char* p = ScanTwoWords(false, &ulHigh, &ulLow, pIndex, pText, lLen, pStatus);
  // Joined in unsigned arithmetic, so a negative high word is shifted as plain bits: "0
  // -1/4294967294" gives 0xFFFFFFFFFFFFFFFE, which is -2.
  if (*pStatus == 0) *pValue = static_cast<int64_t>(static_cast<uint64_t>(ulHigh) << 32 | ulLow);
  return p;
}
char* CScannerInterface::Scan(uint64_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  uint32_t ulHigh = 0, ulLow = 0;
  char* p = ScanTwoWords(true, &ulHigh, &ulLow, pIndex, pText, lLen, pStatus);
  if (*pStatus == 0) *pValue = static_cast<uint64_t>(ulHigh) << 32 | ulLow;
  return p;
}
char* CScannerInterface::Scan(int16_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  return ScanSigned(pValue, pIndex, pText, lLen, pStatus, INT16_MIN, INT16_MAX);
}
char* CScannerInterface::Scan(uint16_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  return ScanUnsigned(pValue, pIndex, pText, lLen, pStatus, 0xFFFFu);
}

char* CScannerInterface::Scan(double* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  bool bOk = false;
  char* pNext = ReadDouble(p, pEnd, pValue, &bOk);
  if (!bOk) *pStatus = 1;
  return pNext;
}
char* CScannerInterface::Scan(float* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  double lf = 0.0;
  char* p = Scan(&lf, pIndex, pText, lLen, pStatus);
  if (*pStatus != 0) return p;
  // Tested before the cast, because converting a double outside the float range is undefined. 1e39
  // ends with status 3.
  if (std::fabs(lf) > static_cast<double>(FLT_MAX)) {
    *pStatus = 3;
    return p;
  }
  *pValue = static_cast<float>(lf);
  return p;
}

char* CScannerInterface::Scan(int8_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  int32_t l = 0;
  char* p = Scan(&l, pIndex, pText, lLen, pStatus);
  if (*pStatus != 0) return p;
  if (static_cast<uint32_t>(l) > 255u) {
    *pStatus = 3;
    return p;
  }
  *pValue = static_cast<int8_t>(static_cast<uint8_t>(l));
  return p;
}
char* CScannerInterface::Scan(uint8_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  return ScanUnsigned(pValue, pIndex, pText, lLen, pStatus, 0xFFu);
}
char* CScannerInterface::Scan(kzt::Bool32* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  uint32_t ul = 0;
  char* p = Scan(&ul, pIndex, pText, lLen, pStatus);
  if (*pStatus == 0) *pValue = ul != 0;
  return p;
}

char* CScannerInterface::Scan(CModuleInfo* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  static const bool abUnsigned[6] = {true, true, true, true, true, true};
  uint32_t aul[6] = {};
  // All six numbers and the slash before the text must be there; nothing is stored in *pValue
  // until the text has been found too.
  if (ReadFields(&p, pEnd, abUnsigned, 6, aul) != 6 || p >= pEnd || *p != '/') {
    *pStatus = 1;
    return p;
  }
  ++p;
  // The printer pads the text to 15 characters with leading blanks; they are not part of it.
  const char* pText15 = p;
  // The text ends at a delimiter or after TEXT_LEN characters, so a comma or semicolon cannot be
  // part of it.
  int32_t n = 0;
  while (p < pEnd && n < CModuleInfo::TEXT_LEN && *p != ',' && *p != ';' && *p != '\n' && *p != '\0') {
    ++p;
    ++n;
  }
  // A missing text is an error, but one made only of blanks passes and is stored empty after the
  // stripping below.
  if (n == 0) {
    *pStatus = 1;
    return p;
  }
  while (n > 0 && *pText15 == ' ') {
    ++pText15;
    --n;
  }
  pValue->m_nNumber1 = aul[0];
  pValue->m_nNumber2 = static_cast<uint8_t>(aul[1]);
  pValue->m_nNumber3 = static_cast<uint8_t>(aul[2]);
  pValue->m_nNumber4 = static_cast<uint16_t>(aul[3]);
  pValue->m_nNumber5 = aul[4];
  pValue->m_nNumber6 = static_cast<uint16_t>(aul[5]);
  // Clears what an earlier, longer text left behind, since only the n characters found are copied.
  std::memset(pValue->m_acText, 0, sizeof pValue->m_acText);
  std::memcpy(pValue->m_acText, pText15, static_cast<size_t>(n));
  return SkipToItemEnd(p, pEnd);
}

char* CScannerInterface::Scan(CMemPacked* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  int32_t lEmpty = 0;
  char* pNext = ExpectLong(p, pEnd, &lEmpty, pStatus);
  if (*pStatus != 0) return p;
  // An empty record has no further fields to read: the value is reset to a default-constructed one
  // and anything behind the flag is skipped.
  if (lEmpty != 0) {
    *pValue = CMemPacked();
    return SkipToItemEnd(pNext, pEnd);
  }
  p = Expect(pNext, pEnd, '/', pStatus);
  if (*pStatus != 0) return p;
  // status-valid, status, AFC, antenna, attenuation, attenuation on, bandwidth, frequency high and
  // low word, demodulation, squelch on, squelch threshold
  static const bool abUnsigned[12] = {false, false, false, false, false, false, false, true, true, false, false, false};
  uint32_t aul[12] = {};
  if (ReadFields(&p, pEnd, abUnsigned, 12, aul) != 12) {
    *pStatus = 1;
    return p;
  }
  // Without a valid status the number in aul[1] is ignored and STATUS_OCCUPIED is stored.
  const bool bStatusValid = aul[0] != 0;
  // SetFields takes the fields in another order than the text, hence the mixed indices. The
  // frequency is rejoined from its two words: 1/705032704 gives 1 * 4294967296 + 705032704 =
  // 5000000000.
  pValue->SetFields(0, bStatusValid ? 1 : 0, static_cast<uint64_t>(aul[7]) << 32 | aul[8], static_cast<int16_t>(aul[9]),
                    static_cast<int32_t>(aul[6]), static_cast<int16_t>(aul[4]), aul[5] != 0 ? 1 : 0,
                    static_cast<int16_t>(aul[2]), static_cast<int16_t>(aul[11]), static_cast<int16_t>(aul[10]),
                    static_cast<int16_t>(aul[3]),
                    bStatusValid ? static_cast<int16_t>(aul[1]) : int16_t(CMemPacked::STATUS_OCCUPIED));
  return SkipToItemEnd(p, pEnd);
}

char* CScannerInterface::Scan(SENSFUNC_TYPE* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  uint64_t ull = 0;
  // The "high/low" form is tried first. If it fails, the item is read again from pText, and
  // StartItem clears the status for the second try. "0 -2147483648" stops at the missing slash and
  // then gives the low word 0x80000000.
  char* p = Scan(&ull, pIndex, pText, lLen, pStatus);
  if (*pStatus == 0) {
    *pValue = SENSFUNC_TYPE::FromU64(ull);
    return p;
  }
  // A single number is the low word: the printer writes it signed when the high word is 0.
  int32_t l = 0;
  p = Scan(&l, pIndex, pText, lLen, pStatus);
  if (*pStatus == 0) *pValue = SENSFUNC_TYPE(0, static_cast<uint32_t>(l));
  return p;
}

char* CScannerInterface::SearchNextInstNo(char* pText, int32_t lLen, int32_t* pStatus) {
  *pStatus = 0;
  const char* pEnd = EndOf(pText, lLen);
  for (char* p = pText; p < pEnd; ++p)
    if (*p == ';') return p + 1;
  // Without a semicolon the result is the end of the room with status 0, so only the position
  // shows that no record follows.
  return pText + (lLen > 0 ? lLen : 0);
}

char* CScannerInterface::ScanInstNo(char* pText, int32_t lLen, int32_t* pInstNo, int32_t* pStatus, int32_t* pLength) {
  *pStatus = 0;
  *pLength = 0;
  const char* pEnd = EndOf(pText, lLen);
  bool bOk = false;
  char* p = ReadLong(pText, pEnd, pInstNo, &bOk);
  if (!bOk) {
    *pStatus = 1;
    return pText;
  }
  if (p < pEnd && *p == ':') return p + 1;
  if (p >= pEnd || *p != 'L') {
    *pStatus = 2;
    return p;
  }
  int32_t lNumber = 0;
  p = ReadLong(p + 1, pEnd, &lNumber, &bOk);
  if (p >= pEnd || *p != ':') {
    *pLength = lNumber;
    *pStatus = 2;
    return p;
  }
  *pLength = lNumber == INT32_MIN ? INT32_MIN : lNumber - 1;
  // *pLength is one less than the number in the text: "12L000345:" gives 344, and the zeros
  // PrintInstNo leaves give -1. INT32_MIN is passed on as it is, since subtracting would overflow.
  return p + 1;
}

char* CScannerInterface::ScanValid(char* pText, int32_t lLen, uint32_t* pValid, int32_t* pStatus) {
  *pStatus = 0;
  const char* pEnd = EndOf(pText, lLen);
  int32_t l = 0;
  bool bOk = false;
  char* p = ReadLong(pText, pEnd, &l, &bOk);
  if (!bOk) {
    *pStatus = 1;
    return pText;
  }
  p = Expect(p, pEnd, ':', pStatus);
  // Turns the signed text of PrintValid back into the unsigned bits: "-1:" gives 0xFFFFFFFF.
  if (*pStatus == 0) *pValid = static_cast<uint32_t>(l);
  return p;
}

char* CScannerInterface::ScanInstNoDelimiter(char* pText, int32_t lLen, int32_t* pStatus) {
  *pStatus = 0;
  // A mismatch leaves the position unchanged, so another delimiter can be tried at the same place.
  return Expect(pText, EndOf(pText, lLen), ';', pStatus);
}
char* CScannerInterface::ScanIndexDelimiter(char* pText, int32_t lLen, int32_t* pStatus) {
  *pStatus = 0;
  return Expect(pText, EndOf(pText, lLen), ',', pStatus);
}
char* CScannerInterface::ScanStructDelimiter(char* pText, int32_t lLen, int32_t* pStatus) {
  *pStatus = 0;
  return Expect(pText, EndOf(pText, lLen), '/', pStatus);
}

char* CScannerInterface::ScanINT32(char* pText, int32_t lLen, int32_t* pValue, int32_t* pStatus) {
  *pStatus = 0;
  bool bOk = false;
  char* p = ReadLong(pText, EndOf(pText, lLen), pValue, &bOk);
  if (!bOk) *pStatus = 1;
  return p;
}

char* CScannerInterface::Scan(TracUdp* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  // delete, all, default slot, tag request, on, address, port, tags, flags low word, TCP,
  // destination list, flags high word
  static const bool abUnsigned[12] = {false, false, false, false, false, true, false, true, true, false, false, true};
  uint32_t aul[12] = {};
  const int32_t n = ReadFields(&p, pEnd, abUnsigned, 12, aul);
  // Nine, eleven and twelve fields are accepted. Ten is refused, because the TCP flag and the
  // destination list come as a pair.
  if (n < 9 || n == 10) {
    *pStatus = 1;
    return p;
  }
  // Starts from a fresh object, so fields missing from a shorter form do not keep values from the
  // old *pValue.
  TracUdp t;
  t.m_bDelete = aul[0] != 0;
  t.m_bAll = aul[1] != 0;
  t.m_bDefault = aul[2] != 0;
  t.m_bTagRequest = aul[3] != 0;
  t.m_bOn = aul[4] != 0;
  t.m_nAddress = aul[5];
  t.m_nPort = static_cast<uint16_t>(aul[6]);
  t.m_nTags = aul[7] & 0xFFFFu;
  t.m_Flags.m_nLow = aul[8];
  if (n >= 11) {
    t.m_bTcp = aul[9] != 0;
    t.m_nListIndex = static_cast<int32_t>(aul[10]);
  }
  if (n == 12) t.m_Flags.m_nHigh = aul[11];
  *pValue = t;
  return SkipToItemEnd(p, pEnd);
}

char* CScannerInterface::Scan(MEMFCT_S* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  // function, second channel, first channel, second and first further number
  static const bool abUnsigned[5] = {};
  uint32_t aul[5] = {};
  const int32_t n = ReadFields(&p, pEnd, abUnsigned, 5, aul);
  // With three fields the further numbers are 0 from the initialiser of aul. The text has the
  // second channel before the first: "0 1/7/3" is function 1, second channel 7, first channel 3.
  if (n != 3 && n != 5) {
    *pStatus = 1;
    return p;
  }
  *pValue = MEMFCT_S(static_cast<int16_t>(aul[0]), static_cast<int16_t>(aul[2]), static_cast<int16_t>(aul[1]),
                     static_cast<int16_t>(aul[4]), static_cast<int16_t>(aul[3]));
  return SkipToItemEnd(p, pEnd);
}

char* CScannerInterface::Scan(TestPoints* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  int32_t lCount = 0;
  bool bOk = false;
  char* pNext = ReadLong(p, pEnd, &lCount, &bOk);
  if (!bOk || pNext >= pEnd || *pNext != '/' || lCount < 0 || lCount > TestPoints::MAX_ENTRIES) {
    *pStatus = 1;  // no count, no "/", or more entries than a record holds
    return bOk ? pNext : p;
  }
  p = pNext + 1;
  // From here on *pValue changes even when the scan fails: the count grows with each finished
  // entry, so an error in the third leaves two.
  pValue->SetCount(0);
  static const bool abUnsigned[5] = {};
  for (int32_t i = 0; i < lCount; ++i) {
    TESTPOINT_ENTRY* pEntry = pValue->Entry(i);
    const int32_t lName = static_cast<int32_t>(sizeof pEntry->m_szName);
    if (pEnd - p < lName) {  // the name is 12 raw bytes
      *pStatus = 1;
      return p;
    }
    // Copied by length, since the name may contain zeros or any delimiter character.
    std::memcpy(pEntry->m_szName, p, sizeof pEntry->m_szName);
    p += lName;
    uint32_t aul[5] = {};
    if (p >= pEnd || *p != '/') {
      *pStatus = 1;
      return p;
    }
    ++p;
    if (ReadFields(&p, pEnd, abUnsigned, 5, aul) != 5) {
      *pStatus = 1;
      return p;
    }
    while (p < pEnd && *p != '#' && *p != ',' && *p != ';' && *p != '\n' && *p != '\0') ++p;
    // Fields behind the fifth have been skipped up to the "#", which has to close the entry.
    if (p >= pEnd || *p != '#') {
      *pStatus = 1;
      return p;
    }
    ++p;
    pEntry->m_nAttr16 = static_cast<uint16_t>(aul[0]);
    pEntry->m_nAttr8 = static_cast<uint8_t>(aul[1]);
    pEntry->m_nLimitFlag = static_cast<uint8_t>(aul[2]);
    pEntry->m_nLower = static_cast<int16_t>(aul[3]);
    pEntry->m_nUpper = static_cast<int16_t>(aul[4]);
    pValue->SetCount(i + 1);
  }
  return p;
}

// No text form exists, matching the 0 that Print returns for this type: nothing is read, and
// neither index nor value is touched.
char* CScannerInterface::Scan(MORVANE_ADDR_TYPE*, int32_t*, char* pText, int32_t, int32_t* pStatus) {
  *pStatus = 1;
  return pText;
}
char* CScannerInterface::Scan(CDBElementTable*, int32_t*, char* pText, int32_t, int32_t* pStatus) {
  *pStatus = 1;
  return pText;
}

char* CScannerInterface::Scan(kzt::Complexes6* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) {
  const char* pEnd = nullptr;
  char* p = StartItem(pText, lLen, false, pIndex, pStatus, &pEnd);
  if (*pStatus != 0) return p;
  int32_t lCount = 0;
  bool bOk = false;
  char* pNext = ReadLong(p, pEnd, &lCount, &bOk);
  if (!bOk || lCount < 0 || lCount > pValue->GetCapacity()) {
    *pStatus = 1;  // no count, or more values than the record holds
    return bOk ? pNext : p;
  }
  p = pNext;
  // Values go into a copy, so an error halfway leaves *pValue whole.
  kzt::Complexes6 work(*pValue);
  for (int32_t i = 0; i < lCount; ++i) {
    // Real part first, then imaginary, each behind its own slash: "0 2/1.5/0/2/-1" gives 1.5 + 0i
    // and 2 - 1i.
    double* apPart[2] = {&work[static_cast<unsigned>(i)].re, &work[static_cast<unsigned>(i)].im};
    for (double* pPart : apPart) {
      p = Expect(p, pEnd, '/', pStatus);
      if (*pStatus != 0) return p;
      pNext = ReadDouble(p, pEnd, pPart, &bOk);
      if (!bOk) {
        *pStatus = 1;
        return p;
      }
      p = pNext;
    }
  }
  work.SetUsed(lCount);
  *pValue = work;
  return p;
}
