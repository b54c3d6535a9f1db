#include "database/parameter/datacontainerbase.h"

#include "database/parameter/createtabs.h"

CDataContainerBase::CDataContainerBase() {
  m_ParaTab.InitDescriptors(CreateParaTab, CreateTabLen);
  m_ParaTab.initDynParamLimits();
}

long CDataContainerBase::Dispatcher(CSignal* pSig) {
  if (pSig != nullptr) m_ParaTab.AnswerRead(pSig);
  return CSignalHandler::Dispatcher(pSig);
}
