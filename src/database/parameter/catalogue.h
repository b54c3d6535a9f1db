// What the receiver knows of its elements without their value types: the rows of
// catalogue.def as plain data (names, counts, forms, access, reset pass, links, and the value
// columns as written). Used to look elements up by id or name and to check the catalogue.
#pragma once

#include <cstdint>

// Length of both creation tables: element ids run 0..CreateTabLen-1.
constexpr int32_t CreateTabLen = 282;

namespace kzcat {

// Setter form of an element, fixed by its instance count and on/off property.
enum ESetterForm : int32_t { PLAIN = 0, INDEXED = 1, ONOFF = 2 };

struct CElementInfo {
  int32_t m_nId;
  const char* m_pszName;      // element name, as the descriptor carries it
  const char* m_pszAccessor;  // accessor stem
  const char* m_pszType;      // value type token of the row
  int32_t m_nCount;           // instances
  ESetterForm m_eForm;
  const char* m_pszAccess;
  const char* m_pszMin;       // value columns as written in the row
  const char* m_pszMax;
  const char* m_pszDefault;
  const char* m_pszReset;
  int32_t m_nResetPass;
  const char* m_pszSelection;  // "NoSelection" when the element has none
  int32_t m_nLinkedMin;
  int32_t m_nLinkedMax;
};

inline constexpr CElementInfo ElementInfoTab[] = {
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  {Id, #Name, #Stem, #Type, N, Form, Access, #Min, #Max, #Def, #Res, Pass, #Sel, LMin, LMax},
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
};

// Number of elements (rows), in catalogue order.
inline constexpr int32_t ElementCount =
    static_cast<int32_t>(sizeof(ElementInfoTab) / sizeof(ElementInfoTab[0]));

// Instances of the element with this id, 0 for ids without element; for compile-time checks of
// sizes that follow the table.
constexpr int32_t InstanceCount(int32_t nId) {
  for (const CElementInfo& info : ElementInfoTab)
    if (info.m_nId == nId) return info.m_nCount;
  return 0;
}

constexpr int32_t HighestId() {
  int32_t nMax = -1;
  for (const CElementInfo& info : ElementInfoTab)
    if (info.m_nId > nMax) nMax = info.m_nId;
  return nMax;
}
static_assert(CreateTabLen == HighestId() + 1, "the creation tables end with the highest element id");

// Row of the element with this id, or null for ids that carry no element.
const CElementInfo* FindElement(int32_t nId);
// Row of the element with this name (exact match), or null.
const CElementInfo* FindElementByName(const char* pszName);
// Position of an element in catalogue order (0-based), -1 for ids without element.
int32_t CataloguePosition(int32_t nId);

}  // namespace kzcat

// The element ids by element name, from the same rows: code names an element, never its number.
namespace kzid {
enum EElementId : int32_t {
#define KZ_ELEMENT(Id, Name, ...) Name = Id,
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
};
}  // namespace kzid
