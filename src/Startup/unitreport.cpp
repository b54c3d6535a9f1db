/*
 * Passes the unit's states straight through to the sub data container and turns a raw test-point
 * record into the TestPoints list that the container takes.
 */
#include "Startup/unitreport.h"

#include <algorithm>
#include <cstring>

#include "database/datatypes/testpoints.h"
#include "database/parameter/subdaco.h"

int16_t CUnitReport::getWarmingUp() { return m_Dc.getWarmingUp(); }
void CUnitReport::setWarmingUp(int16_t v) { m_Dc.setWarmingUp(v, nullptr); }
int16_t CUnitReport::getRefSettling() { return m_Dc.getRefSettling(); }
void CUnitReport::setRefSettling(int16_t v) { m_Dc.setRefSettling(v, nullptr); }
void CUnitReport::setStateVoltage(int16_t v) { m_Dc.setStateVoltage(v, nullptr); }
void CUnitReport::setStateFreq(int16_t v) { m_Dc.setStateFreq(v, nullptr); }
void CUnitReport::setStateTemp(int16_t v) { m_Dc.setStateTemp(v, nullptr); }
void CUnitReport::setStateICom(int16_t v) { m_Dc.setStateICom(v, nullptr); }

void CUnitReport::setTestPointData(const TESTPOINT_RECORD_TYPE& rec, int16_t instance) {
  TestPoints tp;
  // The count comes from the record, so it is limited to 0..kMax before it bounds the loop. A
  // negative count gives an empty list, which is still set and so replaces nothing by chance but
  // by an empty report.
  const int n = std::clamp<int>(rec.m_nCount, 0, TESTPOINT_RECORD_TYPE::kMax);
  for (int i = 0; i < n; ++i) {
    const TESTPOINT_ENTRY_TYPE& e = rec.m_aEntry[i];
    char name[sizeof e.m_szName + 1] = {};  // terminated even when the entry's name is not
    std::memcpy(name, e.m_szName, sizeof e.m_szName);
    tp.Add(name, uint16_t(e.m_nValue), e.m_nRangeState, e.m_nLimitsValid != 0, e.m_nLower, e.m_nUpper);
  }
  m_Dc.setTestPointData(tp, instance, nullptr);
}
