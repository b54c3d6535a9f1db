// CTransportPara<T,n>: the change-set slot of an element of value type T with n instances.
// One template serves every (type, count) pair of the catalogue; what differs per value type
// (range test, copy, text of one instance, the live store's member) is in CSlotRules<T>.
#pragma once

#include <cstdint>
#include <cstring>

#include "database/parameter/datacontainerbase.h"
#include "database/parameter/descriptor_access.h"
#include "database/parameter/parameterinterface.h"
#include "database/parameter/slotrules.h"
#include "database/parameter/textcodec.h"
#include "database/parameter/transport.h"

template <class T, int32_t n>
class CTransportPara : public CTransportTyped<T> {
  static_assert(n >= 1, "an element has at least one instance");

 public:
  using PlainSetter = void (CParameterInterface::*)(T, CParameterInterface*);
  using IndexedSetter = void (CParameterInterface::*)(T, int16_t, CParameterInterface*);
  using OnOffSetter = void (CParameterInterface::*)(T, bool, CParameterInterface*);
  using SpareSetter = void (CParameterInterface::*)(T, CParameterInterface*, uint16_t*);

  // A new slot carries nothing: every value is the default, the changed range is (n-1, 0).
  CTransportPara(int32_t lInstNo, int32_t lResetPass, bool bOnOff, const T& min, const T& max, const T& def,
                 const T& res)
      : CTransportTyped<T>(lResetPass, n),
        m_ulValid(bOnOff ? 1 : 0),
        m_pValues(new T[n]),
        m_lInstNo(lInstNo),
        m_Min(min),
        m_Max(max),
        m_Def(def),
        m_Res(res),
        m_ulResValid(bOnOff ? 1 : 0),
        m_pusChanged(new uint16_t[n]) {
    for (int32_t i = 0; i < n; ++i) {
      CSlotRules<T>::Assign(m_pValues[i], m_Def);
      m_pusChanged[i] = 0;
    }
  }
  ~CTransportPara() override {
    delete[] m_pValues;
    delete[] m_pusChanged;
  }

  void SetSetter(PlainSetter p) { m_pPlain = p; }
  void SetSetter(IndexedSetter p) { m_pIndexed = p; }
  void SetSetter(OnOffSetter p) { m_pOnOff = p; }
  void SetSetter(SpareSetter p) { m_pSpare = p; }
  bool HasPlainSetter() const { return m_pPlain != nullptr; }
  bool HasIndexedSetter() const { return m_pIndexed != nullptr; }
  bool HasOnOffSetter() const { return m_pOnOff != nullptr; }
  bool HasSpareSetter() const { return m_pSpare != nullptr; }

  // Hands every carried instance to the container's setter of the element.
  void Set(CDataContainerBase* pDc, CParameterInterface* pFrom, bool bProtect) override {
    if (pDc == nullptr) return;
    if (pFrom == nullptr) pFrom = this->m_pFrom;
    CParameterInterface* pTarget = pDc;
    if (m_pIndexed != nullptr) {
      for (int32_t i = this->m_lMinChanged; i <= this->m_lMaxChanged; ++i) {
        if (m_pusChanged[i] == 0) continue;
        if (bProtect) pDc->setProtectedInstNo(m_lInstNo, i);
        T copy(m_pValues[i]);  // the setter takes its own copy
        (pTarget->*m_pIndexed)(copy, static_cast<int16_t>(i), pFrom);
      }
      return;
    }
    if (m_pusChanged[0] == 0) return;
    if (bProtect) pDc->setProtectedInstNo(m_lInstNo, 0);
    T copy(m_pValues[0]);
    if (m_pPlain != nullptr)
      (pTarget->*m_pPlain)(copy, pFrom);
    else if (m_pOnOff != nullptr)
      (pTarget->*m_pOnOff)(copy, m_ulValid == 0, pFrom);
    else if (m_pSpare != nullptr)
      (pTarget->*m_pSpare)(copy, pFrom, &this->m_usSpare);
  }

  // Stores the carried values straight into the live store, notifying nobody. Instances the
  // store reports unchanged (2) lose their mark. Elements the container does not store keep
  // their marks for the setters of the second pass.
  int32_t Set2DC(CDataContainerBase* pDc, CParameterInterface* pFrom) override {
    if (pDc == nullptr || !pDc->StoresElement(m_lInstNo)) return 0;
    int32_t lResult = 0;
    if (m_pIndexed != nullptr) {
      for (int32_t i = this->m_lMinChanged; i <= this->m_lMaxChanged; ++i) {
        if (m_pusChanged[i] == 0) continue;
        const int32_t r = pDc->template setGeneric<T>(m_lInstNo, m_pValues[i], pFrom, i, true);
        if (r != 0) {
          lResult = r;
          if (r == 2) m_pusChanged[i] = 0;
        }
      }
      return lResult;
    }
    int32_t r = 0;
    if (m_pPlain != nullptr || (m_pOnOff == nullptr && m_pSpare != nullptr))
      r = pDc->template setGeneric<T>(m_lInstNo, m_pValues[0], pFrom);
    else if (m_pOnOff != nullptr)
      r = pDc->template setGeneric<T>(m_lInstNo, m_pValues[0], pFrom, 0, m_ulValid == 0);
    if (r == 2) m_pusChanged[0] = 0;
    return r;
  }

  // Validity prefix, then "index value" per carried instance, separated by ",", as many whole
  // items as fit.
  int32_t Print(CPrintInterface* pPrinter, char* pBuf, int32_t lLen, int32_t* pLast = nullptr,
                bool* pComplete = nullptr) override {
    int32_t lDummy = 0;
    bool bDummy = false;
    if (pLast == nullptr) pLast = &lDummy;
    if (pComplete == nullptr) pComplete = &bDummy;
    *pLast = -1;
    *pComplete = false;
    if (pPrinter == nullptr || pBuf == nullptr) return 0;
    int32_t lDone = pPrinter->PrintValid(m_ulValid, pBuf, lLen);
    if (lDone == 0) return 0;
    for (int32_t i = this->m_lMinChanged; i <= this->m_lMaxChanged; ++i) {
      if (m_pusChanged[i] == 0) continue;
      const int32_t lMark = lDone;
      int32_t l = 0;
      if (lLen - lDone >= 3 && *pLast >= 0) l = pPrinter->PrintIndexDelimiter(pBuf + lDone, lLen - lDone);
      if (lLen - lDone >= 3 && (*pLast < 0 || l > 0)) {
        const int32_t lItem = CSlotRules<T>::PrintItem(pPrinter, m_pValues[i], i, pBuf + lDone + l, lLen - lDone - l);
        if (lItem > 0) {
          lDone += l + lItem;
          *pLast = i;
          continue;
        }
      }
      return *pLast < 0 ? 0 : lMark;  // the rest waits for the next print
    }
    *pComplete = true;
    return lDone;
  }

  // Reads what Print writes. Items read before a failing item stay stored.
  char* Scan(CScannerInterface* pScanner, char* pText, int32_t lLen, int32_t* pStatus, bool bParseOnly) override {
    int32_t lDummy = 0;
    if (pStatus == nullptr) pStatus = &lDummy;
    *pStatus = SCAN_OK;
    char* pPos = pText;
    if (pScanner != nullptr && pText != nullptr) {
      uint32_t ulValid = 0;
      char* pNext = pScanner->ScanValid(pPos, lLen, &ulValid, pStatus);
      if (*pStatus != SCAN_OK) pPos = pNext;  // where the reading stopped
      if (*pStatus == SCAN_OK) {
        lLen -= static_cast<int32_t>(pNext - pPos);
        pPos = pNext;
        if (ulValid == 1 && m_ulInvalidAllowed == 0) {
          *pStatus = SCAN_NOT_OFF;
          return pPos;
        }
        if (!bParseOnly) m_ulValid = ulValid;
        for (int32_t k = 0; k < m_lCount && *pStatus == SCAN_OK && lLen > 0; ++k) {
          if (k > 0) {
            pNext = pScanner->ScanIndexDelimiter(pPos, lLen, pStatus);
            if (*pStatus != SCAN_OK) {
              // The record may carry fewer instances than n: its end ";" stops the reading.
              int32_t lEnd = SCAN_OK;
              pScanner->ScanInstNoDelimiter(pPos, lLen, &lEnd);
              *pStatus = (lEnd == SCAN_OK) ? SCAN_OK : SCAN_NO_DELIM;
              return pPos;
            }
            lLen -= static_cast<int32_t>(pNext - pPos);
            pPos = pNext;
          } else if (*pPos == ';') {
            break;  // a record with the validity only, as the printer writes a slot without instances
          }
          int32_t lIndex = -1;
          // Every instance starts clean: nothing of the one read before carries over.
          T work = CSlotRules<T>::WorkValue();
          pNext = CSlotRules<T>::ScanItem(pScanner, &work, &lIndex, pPos, lLen, pStatus);
          if (*pStatus != SCAN_OK) {
            pPos = pNext;
            break;
          }
          lLen -= static_cast<int32_t>(pNext - pPos);
          pPos = pNext;
          *pStatus = SCAN_BAD_VALUE;
          if (TestRange(work) != 0) break;
          if (lIndex < 0 || lIndex >= m_lCount) break;
          *pStatus = SCAN_OK;
          if (!bParseOnly) Store(work, lIndex);
        }
      }
    }
    if (lLen < 0 && *pStatus == SCAN_OK) *pStatus = SCAN_OVERRUN;
    return pPos;
  }

  int32_t clear(int32_t lIndex) override {
    if (lIndex >= 0 && lIndex < n) m_pusChanged[lIndex] = 0;
    for (int32_t i = this->m_lMinChanged; i <= this->m_lMaxChanged; ++i)
      if (m_pusChanged[i] != 0) return 0;
    return 1;
  }

  void Empty() override {
    for (int32_t i = 0; i < n; ++i) m_pusChanged[i] = 0;
    this->m_lMinChanged = n - 1;
    this->m_lMaxChanged = 0;
  }

  void Reset() override {
    Empty();
    for (int32_t i = 0; i < m_lCount; ++i) CSlotRules<T>::Assign(m_pValues[i], m_Res);
    if (m_ulInvalidAllowed != 0) m_ulValid = m_ulResValid;
    MarkAll();
  }

  // Takes every instance, the validity and the invalid-allowed word of the live descriptor.
  void Copy(CUBPara* pLive) override {
    if (DescriptorTyped<T>(pLive) == nullptr) return;  // not a descriptor of this element's type
    m_lCount = n;
    const int32_t lLiveCount = DescriptorCount(pLive);
    for (int32_t i = 0; i < n; ++i) {
      const T* pSrc = DescriptorValue<T>(pLive, lLiveCount == n ? i : 0);
      if (pSrc != nullptr) CSlotRules<T>::Assign(m_pValues[i], *pSrc);
    }
    m_ulValid = DescriptorValid(pLive);
    m_ulInvalidAllowed = DescriptorInvalidAllowed(pLive);
    MarkAll();
  }

  // Hands the validity and every carried instance to the same element's slot of another set.
  void Copy(CTransport* pDest) override {
    auto* pOther = dynamic_cast<CTransportPara<T, n>*>(pDest);
    if (pOther == nullptr) return;
    pOther->m_ulValid = m_ulValid;
    for (int32_t i = this->m_lMinChanged; i <= this->m_lMaxChanged; ++i) {
      if (m_pusChanged[i] == 0) continue;
      CSlotRules<T>::Assign(pOther->m_pValues[i], m_pValues[i]);
      pOther->m_pusChanged[i] = 1;
      pOther->Widen(i);
    }
  }

  void SetAccessRights(const char* pszAccess) override {
    m_ulAccess &= ~(ACCESS_W | ACCESS_S | ACCESS_N);
    if (pszAccess == nullptr) return;
    if (std::strchr(pszAccess, 'W') != nullptr) m_ulAccess |= ACCESS_W;
    if (std::strchr(pszAccess, 'S') != nullptr) m_ulAccess |= ACCESS_S;
    if (std::strchr(pszAccess, 'N') != nullptr) m_ulAccess |= ACCESS_N;
  }
  uint32_t GetAccessRights() const override { return m_ulAccess; }

  // Tests the carried instances against the live descriptor's limits, linked ones included.
  int32_t checkExternal(CUBPara* pLive) override {
    if (pLive == nullptr) return 0;
    T liveMin = m_Min, liveMax = m_Max;
    DescriptorLimits<T>(pLive, &liveMin, &liveMax);
    int32_t lResult = 0;
    for (int32_t i = this->m_lMinChanged; i <= this->m_lMaxChanged && lResult == 0; ++i) {
      if (m_pusChanged[i] == 0) continue;
      lResult = CSlotRules<T>::Range(m_pValues[i], liveMin, liveMax);
    }
    return lResult;
  }

  int32_t GetInstNo() const override { return m_lInstNo; }
  int32_t GetCount() const override { return m_lCount; }
  bool IsChanged(int32_t lIndex) const override {
    return lIndex >= 0 && lIndex < n && m_pusChanged[lIndex] != 0;
  }
  uint32_t GetValid() const override { return m_ulValid; }
  uint32_t GetInvalidAllowed() const override { return m_ulInvalidAllowed; }

  int32_t TestRange(const T& value) const override {
    T lo = m_Min, hi = m_Max;
    if (m_pParaMin != nullptr) DescriptorFirstValue<T>(m_pParaMin, &lo);
    if (m_pParaMax != nullptr) DescriptorFirstValue<T>(m_pParaMax, &hi);
    return CSlotRules<T>::Range(value, lo, hi);
  }
  void Store(const T& value, int32_t lIndex) override {
    if (lIndex < 0 || lIndex >= n) return;
    CSlotRules<T>::Assign(m_pValues[lIndex], value);
    m_pusChanged[lIndex] = 1;
    this->Widen(lIndex);
  }
  const T* Value(int32_t lIndex) const override {
    return (lIndex >= 0 && lIndex < n) ? &m_pValues[lIndex] : nullptr;
  }
  void SetValid(uint32_t ulValid) override { m_ulValid = ulValid; }

  const T& GetMin() const { return m_Min; }
  const T& GetMax() const { return m_Max; }
  const T& GetDefault() const { return m_Def; }
  const T& GetResetValue() const { return m_Res; }
  uint32_t GetResetValid() const { return m_ulResValid; }

 private:
  void MarkAll() {
    for (int32_t i = 0; i < n; ++i) m_pusChanged[i] = 1;
    this->m_lMinChanged = 0;
    this->m_lMaxChanged = n - 1;
  }

  // The descriptor copy: the element's validity, values, access, id, limits and reset value.
  uint32_t m_ulValid;
  uint32_t m_ulInvalidAllowed = 1;  // every slot may carry the off state
  T* m_pValues;
  int32_t m_lCount = n;
  uint32_t m_ulAccess = 0;
  int32_t m_lInstNo;
  T m_Min;
  T m_Max;
  CUBPara* m_pParaMin = nullptr;  // linked limits live only in the live descriptors
  CUBPara* m_pParaMax = nullptr;
  T m_Def;
  T m_Res;
  uint32_t m_ulResValid;

  PlainSetter m_pPlain = nullptr;
  IndexedSetter m_pIndexed = nullptr;
  OnOffSetter m_pOnOff = nullptr;
  SpareSetter m_pSpare = nullptr;
  uint16_t* m_pusChanged;
};
