#include "database/parameter/parameter.h"

void CParameter::resetCalFilterData() {
  constexpr int32_t CALFILTERDATA_ID = 223;
  CTransport* p = getTransport(CALFILTERDATA_ID);
  if (p == nullptr) return;
  p->Reset();
  AppendOrOverwrite(CALFILTERDATA_ID);
}
