/*
 * Keeps a change set as one owned slot per element id plus a compact list of the ids carried.
 * Storing, copying and resetting fill a slot and then enter its id; commit, copy and iteration
 * walk only the list, so a filled slot whose id is not listed is passed over. Removal has to keep
 * both in step.
 */
#include "database/parameter/parameterbase.h"

#include "database/parameter/createtabs.h"
#include "database/parameter/datacontainerbase.h"

CParameterBase::CParameterBase() {
  for (int32_t nId = 0; nId < CreateTabLen; ++nId)
    m_pTransport[nId] = CreateTransportTab[nId] ? CreateTransportTab[nId]() : nullptr;
}

CParameterBase::~CParameterBase() {
  for (CTransport*& p : m_pTransport) {
    delete p;
    p = nullptr;
  }
}

void CParameterBase::init(CParameterInterface* pFrom, bool bCheckAccessRights) {
  // The pending flag forces the first call through: a null pFrom equals the initial m_pFrom, and
  // the slots would otherwise not be told.
  if (m_bSetFromPending || pFrom != m_pFrom) setFrom(pFrom);
  m_bSetFromPending = false;
  m_bCheckAccessRights = bCheckAccessRights;
  m_Error = CError();
  empty();
}

void CParameterBase::setFrom(CParameterInterface* pFrom) {
  m_pFrom = pFrom;
  for (CTransport* p : m_pTransport)
    if (p != nullptr) p->SetFrom(pFrom);
}

void CParameterBase::empty() {
  for (CTransport* p : m_pTransport)
    if (p != nullptr) p->Empty();
  m_nInstNoCount = 0;
}

void CParameterBase::setAllParams(CDataContainerBase* pDc, CParameterInterface* pFrom, bool) {
  if (m_Error.IsError() || pDc == nullptr) return;
  const bool bTwoPass = m_eSetAllParamsMode == SETALLPARAMS_TWO;
  if (bTwoPass)
    for (int32_t k = 0; k < m_nInstNoCount; ++k) m_pTransport[m_pInstNo[k]]->Set2DC(pDc, pFrom);
  for (int32_t k = 0; k < m_nInstNoCount; ++k) m_pTransport[m_pInstNo[k]]->Set(pDc, pFrom, bTwoPass);
  // Back to the rest state, so that no instance stays marked as already stored after this commit.
  if (bTwoPass) pDc->setProtectedInstNo(-1, 0);
}

void CParameterBase::copyGeneric(int32_t nId, CUBPara* pLive) {
  CTransport* pSlot = getTransport(nId);
  if (pSlot == nullptr || pLive == nullptr) return;
  if (m_bOnlySave && (pSlot->GetAccessRights() & ACCESS_S) == 0) return;
  pSlot->Copy(pLive);
  AppendOrOverwrite(nId);
}

// Merges: ids carried only here stay, and neither the save filter nor the rights check is applied
// at this level.
void CParameterBase::copyParameter(const CParameterBase* pOther) {
  if (pOther == nullptr || pOther == this) return;
  int32_t nPos = 0, nId = -1;
  for (CTransport* pSrc = pOther->getNextPara(&nPos, &nId); pSrc != nullptr; pSrc = pOther->getNextPara(&nPos, &nId)) {
    CTransport* pDest = getTransport(nId);
    if (pDest == nullptr) break;
    pSrc->Copy(pDest);
    AppendOrOverwrite(nId);
  }
}

CError CParameterBase::checkPara(int32_t nId, CUBPara* pLive) {
  if (isInstNoEmpty(nId)) return CError();
  CTransport* pSlot = getTransport(nId);
  const int32_t nResult = pSlot ? pSlot->checkExternal(pLive) : 0;
  if (nResult == 1) return CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_HIGH, 0);
  if (nResult == -1) return CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_LOW, 0);
  return CError();
}

// One sweep per pass, so newly entered ids of pass 1 precede those of pass 2 whatever their
// numbers; ids already carried keep their position.
void CParameterBase::setResetParameters() {
  for (int32_t nPass = 1; nPass <= 5; ++nPass)
    for (int32_t nId = 0; nId < CreateTabLen; ++nId) {
      CTransport* p = m_pTransport[nId];
      if (p == nullptr || p->GetResetPass() != nPass) continue;
      p->Reset();
      AppendOrOverwrite(nId);
    }
}

// A pending error refuses every further store with -2 until the record is cleared, as init does.
// The save filter comes before the rights check, so a filtered element gives 0 and leaves no
// error.
bool CParameterBase::MayTake(CTransport* pSlot, int32_t* pResult) {
  *pResult = -2;
  if (m_Error.IsError() || pSlot == nullptr) return false;
  const uint32_t ulAccess = pSlot->GetAccessRights();
  if (m_bOnlySave && (ulAccess & ACCESS_S) == 0) {
    *pResult = 0;
    return false;
  }
  if (m_bCheckAccessRights && (ulAccess & ACCESS_W) == 0) {
    m_Error = CError(E_SETTINGS_CONFLICT, E_CODE_WRITE_PROTECTED, 0);
    return false;
  }
  return true;
}

int32_t CParameterBase::Position(int32_t nId) const {
  for (int32_t k = 0; k < m_nInstNoCount; ++k)
    if (m_pInstNo[k] == nId) return k;
  return -1;
}

void CParameterBase::AppendOrOverwrite(int32_t nId) {
  if (Position(nId) >= 0 || m_nInstNoCount >= m_nInstNoMax) return;
  m_pInstNo[m_nInstNoCount++] = nId;
}

void CParameterBase::Delete(int32_t nId) {
  const int32_t nPos = Position(nId);
  if (nPos < 0) return;
  if (CTransport* p = getTransport(nId)) p->Empty();
  // Closes the gap in order: removing 3 from {7, 3, 9} moves 9 to position 1 and leaves a count of
  // 2.
  for (int32_t k = nPos + 1; k < m_nInstNoCount; ++k) m_pInstNo[k - 1] = m_pInstNo[k];
  --m_nInstNoCount;
}

void CParameterBase::Delete(int32_t nId, int32_t nFirst, int32_t nLast) {
  CTransport* p = getTransport(nId);
  const int32_t nPos = Position(nId);
  if (nPos < 0 || p == nullptr) return;
  if (nLast < 0) nLast = nFirst;
  for (int32_t i = nFirst; i <= nLast; ++i) {
    // A result of 1 drops the id and ends the loop, leaving later indexes unvisited.
    if (p->clear(i) == 1) {
      for (int32_t k = nPos + 1; k < m_nInstNoCount; ++k) m_pInstNo[k - 1] = m_pInstNo[k];
      --m_nInstNoCount;
      return;
    }
  }
}

CTransport* CParameterBase::getFirstPara(int32_t* pPos, int32_t* pId) const {
  *pPos = 0;
  return getNextPara(pPos, pId);
}

// The cursor already points past the returned entry, so deleting that entry during a walk makes
// the next one be skipped.
CTransport* CParameterBase::getNextPara(int32_t* pPos, int32_t* pId) const {
  if (*pPos < 0 || *pPos >= m_nInstNoCount) return nullptr;
  *pId = m_pInstNo[*pPos];
  ++*pPos;
  return getTransport(*pId);
}
