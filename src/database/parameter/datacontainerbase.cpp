#include "database/parameter/datacontainerbase.h"

#include "database/parameter/createtabs.h"

CDataContainerBase::CDataContainerBase() {
  for (int32_t nId = 0; nId < CreateTabLen; ++nId) m_pPara[nId] = CreateParaTab[nId] ? CreateParaTab[nId]() : nullptr;
  // Linked limits: the named element's first value becomes the limit.
  for (int32_t nId = 0; nId < CreateTabLen; ++nId) {
    CUBPara* p = m_pPara[nId];
    if (p == nullptr) continue;
    if (p->getInstNoMin() >= 0) p->setParaMin(getPara(p->getInstNoMin()));
    if (p->getInstNoMax() >= 0) p->setParaMax(getPara(p->getInstNoMax()));
  }
}

CDataContainerBase::~CDataContainerBase() {
  for (CUBPara*& p : m_pPara) {
    delete p;
    p = nullptr;
  }
}

long CDataContainerBase::Dispatcher(CSignal* pSig) {
  if (pSig != nullptr && pSig->GetSigNoRoot() == CRead::SIGNO) {
    auto* pRead = static_cast<CRead*>(pSig);
    CUBPara* p = getPara(pRead->m_nInstNo);
    if (p != nullptr) p->DoRead(pRead);
  }
  return CSignalHandler::Dispatcher(pSig);
}
