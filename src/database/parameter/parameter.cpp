#include "database/parameter/parameter.h"

void CParameter::resetCalFilterData() {
  constexpr int32_t CALFILTERDATA_ID = 223;
  CTransport* p = getTransport(CALFILTERDATA_ID);
  if (p == nullptr) return;
  p->Reset();
  AppendOrOverwrite(CALFILTERDATA_ID);
}

int32_t CParameter::scanAllParams(CScannerInterface* pScanner, char* pText, int32_t lLen, int32_t lFirstPass,
                                  int32_t lLastPass) {
  constexpr int32_t RXCONFSYSTEMRESET_ID = 72;
  const int32_t nResult = CParameterBase::scanAllParams(pScanner, pText, lLen, lFirstPass, lLastPass);
  const CTransport* p = getTransport(RXCONFSYSTEMRESET_ID);
  if (!isInstNoEmpty(RXCONFSYSTEMRESET_ID) && p != nullptr && p->IsChanged(0)) setResetParameters();
  return nResult;
}
