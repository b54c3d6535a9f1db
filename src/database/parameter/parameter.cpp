/*
 * Enters reset values into the set as carried changes, either for one element or, after a scan,
 * for all.
 */
#include "database/parameter/parameter.h"

void CParameter::resetCalFilterData() {
  CTransport* p = getTransport(kzid::CalFilterData);
  if (p == nullptr) return;
  p->Reset();
  AppendOrOverwrite(kzid::CalFilterData);
}

int32_t CParameter::scanAllParams(CScannerInterface* pScanner, char* pText, int32_t lLen, int32_t lFirstPass,
                                  int32_t lLastPass) {
  const int32_t nResult = CParameterBase::scanAllParams(pScanner, pText, lLen, lFirstPass, lLastPass);
  const CTransport* p = getTransport(kzid::RxConfSystemReset);
  // The scan's result is not consulted, so a reset read before an error still applies.
  if (!isInstNoEmpty(kzid::RxConfSystemReset) && p != nullptr && p->IsChanged(0)) setResetParameters();
  return nResult;
}
