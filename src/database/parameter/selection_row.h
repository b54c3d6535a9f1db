// One row of a selection table: a value of an enumerated element and its name.
#pragma once

#include <cstdint>

struct CSelectionRow {
  int32_t m_lValue;
  const char* m_pszName;  // null in the closing row
};
