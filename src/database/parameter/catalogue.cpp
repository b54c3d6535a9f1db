/*
 * Finds catalogue rows by id or by name. An id goes through a table built at compile time, so that
 * search costs one array access, while a name is compared with the rows one after another.
 */
#include "database/parameter/catalogue.h"

#include <cstring>

namespace kzcat {

namespace {
// Position in catalogue order by id; built at compile time from the rows.
struct CPositionTab {
  int16_t m_nPos[CreateTabLen];
  constexpr CPositionTab() : m_nPos{} {
    // Position 0 is a real row, so ids without a row need -1.
    for (int32_t i = 0; i < CreateTabLen; ++i) m_nPos[i] = -1;
    for (int32_t k = 0; k < ElementCount; ++k) m_nPos[ElementInfoTab[k].m_nId] = static_cast<int16_t>(k);
  }
};
constexpr CPositionTab PositionTab;
}  // namespace

int32_t CataloguePosition(int32_t nId) {
  if (nId < 0 || nId >= CreateTabLen) return -1;
  return PositionTab.m_nPos[nId];
}

const CElementInfo* FindElement(int32_t nId) {
  const int32_t nPos = CataloguePosition(nId);
  return nPos < 0 ? nullptr : &ElementInfoTab[nPos];
}

const CElementInfo* FindElementByName(const char* pszName) {
  if (pszName == nullptr) return nullptr;
  for (const CElementInfo& info : ElementInfoTab)
    if (std::strcmp(info.m_pszName, pszName) == 0) return &info;
  return nullptr;
}

}  // namespace kzcat
