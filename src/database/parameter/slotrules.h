// What the change-set slot does differently per value type: the range test and copy rule (those
// of the store), the work value of a scan and the text of one carried instance.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "database/parameter/catalogue_types.h"
#include "database/parameter/textcodec.h"
#include "database/valuerules.h"

namespace kzslot {

// The cast matters where char is signed: std::isdigit is undefined for a negative argument other
// than EOF, and a byte above 127 would give one.
inline bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Reads "index blank" of an item without consuming it: the position after the blank, or null
// (status set) when the item does not start so.
inline char* PeekIndex(char* pText, int32_t lLen, int32_t* pIndex, int32_t* pStatus) {
  // On success *pStatus is left as it was, so callers clear it first; on failure *pIndex is not
  // written.
  int32_t i = 0;
  if (i < lLen && (pText[i] == '-' || pText[i] == '+')) ++i;
  // Marks where the digits must start, so a sign with no digit after it counts as no number
  // (status 1) and not as index 0.
  const int32_t lDigits = i;
  int64_t llIndex = 0;
  while (i < lLen && IsDigit(pText[i])) {
    // Digits beyond the ninth significant one are passed over but not added, so the result stays
    // below 1000000000 and fits int32_t: "1234567890123" yields 123456789.
    if (llIndex < 100000000) llIndex = llIndex * 10 + (pText[i] - '0');
    ++i;
  }
  if (i == lDigits) {
    *pStatus = 1;
    return nullptr;
  }
  // "12/5" ends here with status 2: the number is there, but the blank is not.
  if (i >= lLen || pText[i] != ' ') {
    *pStatus = 2;
    return nullptr;
  }
  *pIndex = static_cast<int32_t>(pText[0] == '-' ? -llIndex : llIndex);
  return pText + i + 1;
}

// Reads a decimal count at the position; -1 when there is none.
inline int64_t PeekCount(const char* pText, int32_t lLen) {
  // Moves nothing for the caller, who has to step over the number itself. A plus sign is not
  // accepted, and "-1" gives the same result as no number.
  int32_t i = 0;
  const bool bNeg = i < lLen && pText[i] == '-';
  if (bNeg) ++i;
  if (i >= lLen || !IsDigit(pText[i])) return -1;
  // Adding stops once the value reaches 1000000, so at most seven significant digits count:
  // "12345678" yields 1234567. That is enough to exceed small limits without overflow.
  int64_t ll = 0;
  while (i < lLen && IsDigit(pText[i]) && ll < 1000000) ll = ll * 10 + (pText[i++] - '0');
  return bNeg ? -ll : ll;
}

}  // namespace kzslot

// Value types whose text the codec writes and reads in one member.
template <class T, class Enable = void>
struct CSlotRules {
  static int32_t Range(const T& value, const T& min, const T& max) {
    return static_cast<int32_t>(CheckValueRange<T>(value, min, max));
  }
  static void Assign(T& dst, const T& src) { CValueRules<T>::Store(dst, src); }
  static T WorkValue() { return T(); }
  static int32_t PrintItem(CPrintInterface* pPrinter, const T& value, int32_t lIndex, char* pBuf, int32_t lLen) {
    return pPrinter->Print(value, lIndex, pBuf, lLen);
  }
  static char* ScanItem(CScannerInterface* pScanner, T* pWork, int32_t* pIndex, char* pText, int32_t lLen,
                        int32_t* pStatus) {
    char* pEnd = pScanner->Scan(pWork, pIndex, pText, lLen, pStatus);
    // A reading that stops right after the index and its blank has read no value.
    if constexpr (std::is_arithmetic_v<T>) {
      // For "5 ;" the scanner may stop behind the blank with status 0; the character before pEnd
      // is then no digit, and the item becomes status 1. Testing pEnd == pText first keeps
      // pEnd[-1] from reaching in front of the text.
      if (*pStatus == 0 && (pEnd == pText || !kzslot::IsDigit(pEnd[-1]))) *pStatus = 1;
    }
    return pEnd;
  }
};

// A value with a state word: "index value/state".
template <class V>
struct CSlotRules<CPar<V>> {
  using T = CPar<V>;
  static int32_t Range(const T& value, const T& min, const T& max) {
    return static_cast<int32_t>(CheckValueRange<T>(value, min, max));
  }
  static void Assign(T& dst, const T& src) { CValueRules<T>::Store(dst, src); }
  static T WorkValue() { return T(); }
  static int32_t PrintItem(CPrintInterface* pPrinter, const T& value, int32_t lIndex, char* pBuf, int32_t lLen) {
    // Each part is written behind the previous one with only the remaining length, and a zero from
    // any part makes the whole item zero. Index 3, value 7 and state 2 give "3 7/2": 3 + 1 + 1 = 5
    // bytes.
    const int32_t l1 = pPrinter->Print(value.m_nValue, lIndex, pBuf, lLen);
    if (l1 == 0) return 0;
    const int32_t l2 = pPrinter->PrintStructDelimiter(pBuf + l1, lLen - l1);
    if (l2 == 0) return 0;
    const int32_t l3 = pPrinter->PrintINT32(value.m_nState, pBuf + l1 + l2, lLen - l1 - l2);
    if (l3 == 0) return 0;
    return l1 + l2 + l3;
  }
  static char* ScanItem(CScannerInterface* pScanner, T* pWork, int32_t* pIndex, char* pText, int32_t lLen,
                        int32_t* pStatus) {
    *pStatus = 0;
    // The value is read into a local and *pWork is filled only after the state has been read too,
    // so a failed scan leaves the work value unchanged. *pIndex may already be set by then.
    V value = 0;
    char* pPos = pScanner->Scan(&value, pIndex, pText, lLen, pStatus);
    if (*pStatus == 0 && (pPos == pText || !kzslot::IsDigit(pPos[-1]))) *pStatus = 1;
    if (*pStatus != 0) return pPos;
    // lLen must shrink with every advance of the position, or the next read could pass the end of
    // the text.
    lLen -= static_cast<int32_t>(pPos - pText);
    char* pNext = pScanner->ScanStructDelimiter(pPos, lLen, pStatus);
    if (*pStatus != 0) {
      *pStatus = 2;
      return pPos;
    }
    lLen -= static_cast<int32_t>(pNext - pPos);
    pPos = pNext;
    int32_t lState = 0;
    pNext = pScanner->ScanINT32(pPos, lLen, &lState, pStatus);
    // Every failure of the state is reported as 1, including a number outside the range, which the
    // scanner itself reports as 3.
    if (*pStatus != 0) {
      *pStatus = 1;
      return pNext;
    }
    pWork->m_nValue = value;
    pWork->m_nState = lState;
    // A scanned value has all three flags set; the text carries none of them.
    pWork->m_aFlags[0] = pWork->m_aFlags[1] = pWork->m_aFlags[2] = 1;
    return pNext;
  }
};

// A fixed text: "index length/" and the characters, which may hold any separator.
template <unsigned N>
struct CSlotRules<STRING<N>> {
  using T = STRING<N>;
  static int32_t Range(const T& value, const T& min, const T& max) {
    return static_cast<int32_t>(CheckValueRange<T>(value, min, max));
  }
  static void Assign(T& dst, const T& src) { CValueRules<T>::Store(dst, src); }
  static T WorkValue() { return T(); }
  static int32_t PrintItem(CPrintInterface*, const T& value, int32_t lIndex, char* pBuf, int32_t lLen) {
    // strnlen stops at N, so even a text filling its whole storage without a terminator is
    // measured within bounds.
    const int32_t lText = static_cast<int32_t>(strnlen(value.c_str(), N));
    // The 20 spare bytes are for the index, the blank, the length and the slash; the exact test
    // follows once the prefix has been printed.
    if (lLen <= lText + 20) return 0;
    const int l = std::snprintf(pBuf, static_cast<size_t>(lLen), "%d %d/", static_cast<int>(lIndex),
                                static_cast<int>(lText));
    if (l <= 0 || l + lText >= lLen) return 0;
    // Copied by length, so separators inside need no escaping: index 2 with "ab;c" gives "2
    // 4/ab;c" and returns 8. The end is marked by the returned length, not by a terminator.
    std::memcpy(pBuf + l, value.c_str(), static_cast<size_t>(lText));
    return l + lText;
  }
  static char* ScanItem(CScannerInterface* pScanner, T* pWork, int32_t* pIndex, char* pText, int32_t lLen,
                        int32_t* pStatus) {
    *pStatus = 0;
    char* pPos = kzslot::PeekIndex(pText, lLen, pIndex, pStatus);
    if (pPos == nullptr) return pText;
    lLen -= static_cast<int32_t>(pPos - pText);
    const int64_t llLen = kzslot::PeekCount(pPos, lLen);
    if (llLen < 0) {  // no length, or a negative one
      *pStatus = 1;
      return pPos;
    }
    // PeekCount did not move the position and may have ignored late digits, so the whole number is
    // skipped here to reach the slash.
    while (lLen > 0 && (*pPos == '-' || kzslot::IsDigit(*pPos))) {
      ++pPos;
      --lLen;
    }
    char* pNext = pScanner->ScanStructDelimiter(pPos, lLen, pStatus);
    if (*pStatus != 0) {
      *pStatus = 2;
      return pPos;
    }
    lLen -= static_cast<int32_t>(pNext - pPos);
    pPos = pNext;
    // The length must fit both the bytes left and the storage with its terminator: with N = 16, 15
    // characters pass and 16 are refused. This has to precede the copy, since the length comes
    // from the text.
    if (llLen > lLen || llLen >= static_cast<int64_t>(N)) {
      *pStatus = 1;
      return pPos;
    }
    pWork->assign(pPos, static_cast<size_t>(llLen));  // always terminated
    // Steps over the characters by count, so a ";" or "," among them is not taken for a separator
    // by whoever reads on.
    return pPos + llLen;
  }
};

// The crosspoint matrix has no text form.
template <unsigned R, unsigned C>
struct CSlotRules<X_Y_MATRIX_TYPE<R, C>> {
  using T = X_Y_MATRIX_TYPE<R, C>;
  static int32_t Range(const T& value, const T& min, const T& max) {
    return static_cast<int32_t>(CheckValueRange<T>(value, min, max));
  }
  static void Assign(T& dst, const T& src) { CValueRules<T>::Store(dst, src); }
  static T WorkValue() { return T(); }
  static int32_t PrintItem(CPrintInterface*, const T&, int32_t, char*, int32_t) { return 0; }
  // Neither the index nor the work value is touched, and the position returned is the start.
  static char* ScanItem(CScannerInterface*, T*, int32_t*, char* pText, int32_t, int32_t* pStatus) {
    *pStatus = 1;
    return pText;
  }
};

// Calibration filter values: "index count" and "/re/im" per value in use; never more values
// than the six held.
template <unsigned N>
struct CSlotRules<CComplexes<N>> {
  using T = CComplexes<N>;
  static int32_t Range(const T& value, const T& min, const T& max) {
    return static_cast<int32_t>(CheckValueRange<T>(value, min, max));
  }
  static void Assign(T& dst, const T& src) { CValueRules<T>::Store(dst, src); }
  static T WorkValue() { return T(); }
  static int32_t PrintItem(CPrintInterface*, const T& value, int32_t lIndex, char* pBuf, int32_t lLen) {
    const int32_t lCount = value.GetUsed();
    if (lCount < 0 || lCount > static_cast<int32_t>(N)) return 0;
    // A first estimate of 40 bytes per value plus 20 for the prefix: two values need more than 100
    // bytes. Large numbers can print longer, so the loop checks each pair again.
    if (lLen <= 40 * lCount + 20) return 0;
    int l = std::snprintf(pBuf, static_cast<size_t>(lLen), "%d %d", static_cast<int>(lIndex),
                          static_cast<int>(lCount));
    if (l <= 0 || l >= lLen) return 0;
    for (int32_t i = 0; i < lCount; ++i) {
      const int k = std::snprintf(pBuf + l, static_cast<size_t>(lLen - l), "/%.10lf/%.10lf",
                                  value[static_cast<unsigned>(i)].re, value[static_cast<unsigned>(i)].im);
      // snprintf returns the length it wanted, so a sum reaching lLen means the pair was cut off,
      // and the item is given up as a whole.
      if (k <= 0 || l + k >= lLen) return 0;
      l += k;
    }
    return l;
  }
  static char* ScanItem(CScannerInterface* pScanner, T* pWork, int32_t* pIndex, char* pText, int32_t lLen,
                        int32_t* pStatus) {
    *pStatus = 0;
    int32_t lPeek = 0;
    // The index goes into lPeek because this is only a look ahead; Scan below reads the item again
    // from pText and sets *pIndex.
    char* pCount = kzslot::PeekIndex(pText, lLen, &lPeek, pStatus);
    if (pCount != nullptr && kzslot::PeekCount(pCount, lLen - static_cast<int32_t>(pCount - pText)) > static_cast<int64_t>(N)) {
      *pStatus = 1;  // more coefficients than the value holds
      return pCount;
    }
    *pStatus = 0;
    // Items whose index or count could not be peeked also arrive here, with the peek's status
    // cleared, so the scanner decides on the status of malformed text.
    return pScanner->Scan(pWork, pIndex, pText, lLen, pStatus);
  }
};

// Test-point records: at most 40 entries.
template <>
struct CSlotRules<TestPoints> {
  using T = TestPoints;
  static int32_t Range(const T& value, const T& min, const T& max) {
    return static_cast<int32_t>(CheckValueRange<T>(value, min, max));
  }
  static void Assign(T& dst, const T& src) { CValueRules<T>::Store(dst, src); }
  static T WorkValue() { return T(); }
  static int32_t PrintItem(CPrintInterface* pPrinter, const T& value, int32_t lIndex, char* pBuf, int32_t lLen) {
    // A count outside 0 to MAX_ENTRIES prints nothing, so the printer is not handed a record
    // claiming more entries than it can hold.
    if (value.GetCount() < 0 || value.GetCount() > T::MAX_ENTRIES) return 0;
    return pPrinter->Print(value, lIndex, pBuf, lLen);
  }
  static char* ScanItem(CScannerInterface* pScanner, T* pWork, int32_t* pIndex, char* pText, int32_t lLen,
                        int32_t* pStatus) {
    *pStatus = 0;
    int32_t lPeek = 0;
    char* pCount = kzslot::PeekIndex(pText, lLen, &lPeek, pStatus);
    // Same look ahead as for the calibration values: with a limit of 40, "0 41" is refused at the
    // count, before the scanner gets the work value.
    if (pCount != nullptr &&
        kzslot::PeekCount(pCount, lLen - static_cast<int32_t>(pCount - pText)) > T::MAX_ENTRIES) {
      *pStatus = 1;  // more test points than a record holds
      return pCount;
    }
    *pStatus = 0;
    return pScanner->Scan(pWork, pIndex, pText, lLen, pStatus);
  }
};
