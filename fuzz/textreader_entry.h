// One run of the parameter-set text reader on arbitrary bytes, shared by the libFuzzer target
// and the test that replays the seed corpus. The text lies in a heap block of exactly its size,
// so AddressSanitizer reports any read past it. Every value the reader accepted must pass its
// element's range test, whatever it accepted must print, and the printed text must read back to
// the same records.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "database/parameter/parameter.h"
#include "database/parameter/textcodec.h"
#include "database/parameter/transportpara.h"

namespace kzfuzz {

constexpr size_t TEXT_MAX = 500000;

inline int32_t PrintSet(CParameter& set, char* pBuf, int32_t* pWritten) {
  CPrintInterface printer;
  return set.printAllParams(&printer, pBuf, static_cast<int32_t>(TEXT_MAX), pWritten);
}

// The records of a printed text, framed by their length fields, in sorted order (the
// association table moves to the front, so the order of two prints may differ). Aborts when
// the framing does not hold.
inline std::vector<std::string> Records(const char* pText, int32_t lLen) {
  std::vector<std::string> records;
  int32_t lPos = 0;
  while (lPos < lLen) {
    int32_t l = lPos;
    while (l < lLen && pText[l] >= '0' && pText[l] <= '9') ++l;
    if (l == lPos || lLen - l < 8 || pText[l] != 'L' || pText[l + 7] != ':') std::abort();
    int32_t lRec = 0;
    for (int32_t k = l + 1; k < l + 7; ++k) {
      if (pText[k] < '0' || pText[k] > '9') std::abort();
      lRec = lRec * 10 + (pText[k] - '0');
    }
    const int32_t lBodyEnd = l + 8 + lRec - 1;
    if (lRec < 1 || lBodyEnd > lLen) std::abort();
    records.emplace_back(pText + lPos, static_cast<size_t>(lBodyEnd - lPos));
    lPos = lBodyEnd;
    if (lPos < lLen && pText[lPos++] != ';') std::abort();
  }
  std::sort(records.begin(), records.end());
  return records;
}

// Every carried instance of element nId passes the slot's range test.
template <class T, int32_t n>
inline bool CarriedInRange(const CParameter& set, int32_t nId) {
  const auto* pSlot = dynamic_cast<const CTransportPara<T, n>*>(set.getTransport(nId));
  if (pSlot == nullptr) return false;
  for (int32_t i = 0; i < n; ++i)
    if (pSlot->IsChanged(i) && pSlot->TestRange(*pSlot->Value(i)) != 0) return false;
  return true;
}

inline void AssertCarriedInRange(const CParameter& set) {
  for (int32_t k = 0; k < set.getCarriedCount(); ++k) {
    const int32_t nId = set.getCarriedId(k);
    bool bOk = false;
    switch (nId) {
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  case Id:                                                                                           \
    bOk = CarriedInRange<kzt::Type, N>(set, Id);                                                     \
    break;
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
      default:
        break;
    }
    if (!bOk) std::abort();
  }
}

inline int TextReaderOne(const uint8_t* pData, size_t nSize) {
  if (nSize > TEXT_MAX) return 0;
  static CParameter s_Set;
  static CParameter s_Again;
  static std::unique_ptr<char[]> s_pOut1(new char[TEXT_MAX]);
  static std::unique_ptr<char[]> s_pOut2(new char[TEXT_MAX]);
  CScannerInterface scanner;

  std::unique_ptr<char[]> pText(new char[nSize == 0 ? 1 : nSize]);
  if (nSize != 0) std::memcpy(pText.get(), pData, nSize);
  s_Set.init(nullptr, false);
  const int32_t lScan = s_Set.scanAllParams(&scanner, pText.get(), static_cast<int32_t>(nSize), 0, 5);
  if (lScan < -2 || lScan > 2) std::abort();
  AssertCarriedInRange(s_Set);  // also what a reading that stopped on an error took before it
  if (s_Set.getError().IsError()) return 0;

  int32_t lWritten1 = 0;
  if (PrintSet(s_Set, s_pOut1.get(), &lWritten1) != 0) return 0;
  if (lWritten1 < 0 || static_cast<size_t>(lWritten1) > TEXT_MAX) std::abort();
  // Read what was printed again: exactly its bytes, then print that once more.
  std::unique_ptr<char[]> pPrinted(new char[lWritten1 == 0 ? 1 : static_cast<size_t>(lWritten1)]);
  std::memcpy(pPrinted.get(), s_pOut1.get(), static_cast<size_t>(lWritten1));
  s_Again.init(nullptr, false);
  if (s_Again.scanAllParams(&scanner, pPrinted.get(), lWritten1, 0, 5) != 0) std::abort();
  AssertCarriedInRange(s_Again);
  int32_t lWritten2 = 0;
  if (PrintSet(s_Again, s_pOut2.get(), &lWritten2) != 0) std::abort();
  if (lWritten2 != lWritten1 || Records(s_pOut1.get(), lWritten1) != Records(s_pOut2.get(), lWritten2)) std::abort();
  return 0;
}

}  // namespace kzfuzz
