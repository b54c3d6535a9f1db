// The parameter set as the generated accessors and the change-set slots use it: one slot per
// element id, the carried ids in order of first entry, the originator, the rights check, the
// save filter, the apply mode and the error record that keeps the first error.
#pragma once

#include <cstdint>

#include "OSLayer/signal.h"
#include "database/parameter/catalogue.h"
#include "database/parameter/error.h"
#include "database/parameter/transport.h"

class CDataContainerBase;
class CParameterInterface;
class CUBPara;

enum SETALLPARAMS_MODE : int32_t {
  SETALLPARAMS_SINGLE = 0,  // one pass: every setter stores and notifies
  SETALLPARAMS_TWO = 1,     // store everything first, then notify
};

class CParameterBase : public CSignal {
 public:
  CParameterBase();
  ~CParameterBase() override;
  CParameterBase(const CParameterBase&) = delete;
  CParameterBase& operator=(const CParameterBase&) = delete;

  virtual void init(CParameterInterface* pFrom, bool bCheckAccessRights);
  virtual void setFrom(CParameterInterface* pFrom);
  virtual bool isEmpty() const { return m_nInstNoCount == 0; }
  virtual void empty();
  virtual void setAllParams(CDataContainerBase* pDc, CParameterInterface* pFrom, bool bUnused);
  virtual void copyGeneric(int32_t nId, CUBPara* pLive);
  virtual void copyParameter(const CParameterBase* pOther);
  virtual CError checkPara(int32_t nId, CUBPara* pLive);
  virtual void setResetParameters();

  // Puts one value in: 0 taken (or skipped by the save filter), -1 below the minimum or index
  // below 0, 1 above the maximum or index too high, -2 refused.
  template <class T>
  int32_t setGeneric(int32_t nId, const T& value);
  template <class T>
  int32_t setGeneric(int32_t nId, const T& value, int32_t nIndex, bool bOn);
  // The carried value of an instance, or null.
  template <class T>
  void getGeneric(int32_t nId, const T** ppOut, int32_t nIndex) const;
  template <class T>
  void getGeneric(int32_t nId, const T** ppOut, int32_t nIndex, bool* pOn) const;

  void Delete(int32_t nId);
  void Delete(int32_t nId, int32_t nFirst, int32_t nLast);
  void AppendOrOverwrite(int32_t nId);
  bool isInstNoEmpty(int32_t nId) const { return Position(nId) < 0; }
  CTransport* getFirstPara(int32_t* pPos, int32_t* pId) const;
  CTransport* getNextPara(int32_t* pPos, int32_t* pId) const;
  CTransport* getTransport(int32_t nId) const {
    return (nId >= 0 && nId < CreateTabLen) ? m_pTransport[nId] : nullptr;
  }
  int32_t getCarriedCount() const { return m_nInstNoCount; }
  int32_t getCarriedId(int32_t nPos) const { return (nPos >= 0 && nPos < m_nInstNoCount) ? m_pInstNo[nPos] : -1; }

  void EnableCheckAccessRights(bool b) { m_bCheckAccessRights = b; }
  void EnableCheckConsistency(bool b) { m_bCheckConsistency = b; }
  bool GetCheckConsistencyEnable() const { return m_bCheckConsistency; }
  void SetOnlySave(bool b) { m_bOnlySave = b; }
  CParameterInterface* getFrom() const { return m_pFrom; }
  void setsetAllParamsMode(SETALLPARAMS_MODE e) { m_eSetAllParamsMode = e; }
  SETALLPARAMS_MODE getsetAllParamsMode() const { return m_eSetAllParamsMode; }
  const CError& getError() const { return m_Error; }

  // ---- the commit's view of the set ----
  // The container records the reason a commit refused the set.
  void SetError(const CError& error) { m_Error = error; }

  // ---- text form of the set (parameterbase_text.cpp) ----
  // Prints the carried elements as parameter-set text, as many whole records as fit (of an
  // element whose instances do not all fit, a record with the instances that do): 0 printed
  // (*pWritten = the text length), what was printed leaves the set and the rest stays for the
  // next call; 1 an error is pending; 2 not even one instance fits: *pWritten = 0 and the set
  // keeps every change.
  virtual int32_t printAllParams(CPrintInterface* pPrinter, char* pBuf, int32_t lLen, int32_t* pWritten);
  // Reads the records of pText[0..lLen-1] into the set, storing the elements whose reset pass
  // lies in lFirstPass..lLastPass: 0 read to the end; 1 stopped on an error (error record set);
  // 2 stopped on a record length not followed by ":"; -2 an element without W under the rights
  // check. Never reads or writes outside the text.
  virtual int32_t scanAllParams(CScannerInterface* pScanner, char* pText, int32_t lLen, int32_t lFirstPass,
                                int32_t lLastPass);
  // What the last scanAllParams passed over besides the records of elements this set does not
  // have (a text of another version): the first of {35, 0, 0} a record of a known element whose
  // body did not read, skipped by its length, or {3, 0, 0} a record prefix that did not read.
  // Type 0 when nothing else was passed over. A reader that must take a text whole looks here.
  const CError& getScanPassedOver() const { return m_ScanPassedOver; }
  // ---- end of text form ----

 protected:
  int32_t Position(int32_t nId) const;
  int32_t Refuse(int32_t nResult, const CError& error) {
    m_Error = error;
    return nResult;
  }
  // Shared first steps of both store forms: 1 to go on, else *pResult holds the result.
  bool MayTake(CTransport* pSlot, int32_t* pResult);

  CParameterInterface* m_pFrom = nullptr;
  bool m_bSetFromPending = true;
  bool m_bCheckAccessRights = true;
  bool m_bCheckConsistency = true;
  bool m_bOnlySave = false;
  SETALLPARAMS_MODE m_eSetAllParamsMode = SETALLPARAMS_SINGLE;
  CError m_Error;
  CError m_ScanPassedOver;
  CTransport* m_pTransport[CreateTabLen] = {};
  int32_t m_pInstNo[CreateTabLen] = {};
  int32_t m_nInstNoMax = CreateTabLen;
  int32_t m_nInstNoCount = 0;
};

// ---- templates --------------------------------------------------------------------------------

template <class T>
int32_t CParameterBase::setGeneric(int32_t nId, const T& value) {
  auto* pSlot = dynamic_cast<CTransportTyped<T>*>(getTransport(nId));
  int32_t nResult = -2;
  if (!MayTake(pSlot, &nResult)) return nResult;
  const int32_t nRange = pSlot->TestRange(value);
  if (nRange < 0) return Refuse(-1, CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_LOW, 0));
  if (nRange > 0) return Refuse(1, CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_HIGH, 0));
  pSlot->Store(value, 0);
  AppendOrOverwrite(nId);
  return 0;
}

template <class T>
int32_t CParameterBase::setGeneric(int32_t nId, const T& value, int32_t nIndex, bool bOn) {
  auto* pSlot = dynamic_cast<CTransportTyped<T>*>(getTransport(nId));
  int32_t nResult = -2;
  if (!MayTake(pSlot, &nResult)) return nResult;
  if (!bOn && pSlot->GetInvalidAllowed() == 0) return Refuse(-2, CError(E_DATA_OUT_OF_RANGE, 0, 0));
  pSlot->SetValid(bOn ? 0 : 1);  // kept even when the value is refused below
  const int32_t nRange = pSlot->TestRange(value);
  if (nRange < 0) return Refuse(-1, CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_LOW, 0));
  if (nRange > 0) return Refuse(1, CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_HIGH, 0));
  if (nIndex < 0) return Refuse(-1, CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_LOW, 0));
  if (nIndex >= pSlot->GetCount()) return Refuse(1, CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_HIGH, 0));
  pSlot->Store(value, nIndex);
  AppendOrOverwrite(nId);
  return 0;
}

template <class T>
void CParameterBase::getGeneric(int32_t nId, const T** ppOut, int32_t nIndex) const {
  getGeneric<T>(nId, ppOut, nIndex, nullptr);
}

template <class T>
void CParameterBase::getGeneric(int32_t nId, const T** ppOut, int32_t nIndex, bool* pOn) const {
  if (ppOut == nullptr) return;
  *ppOut = nullptr;
  if (isInstNoEmpty(nId)) return;
  auto* pSlot = dynamic_cast<const CTransportTyped<T>*>(getTransport(nId));
  if (pSlot == nullptr) return;
  if (pOn != nullptr) *pOn = pSlot->GetValid() == 0;
  if (pSlot->IsChanged(nIndex)) *ppOut = pSlot->Value(nIndex);
}
