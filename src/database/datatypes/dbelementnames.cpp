// The receiver's own element names and ids, sorted by name in strcmp order: every catalogue row
// plus the ids that name a function of the receiver but hold no value. Built at compile time
// from the catalogue, so a name or id is written in one place only.
#include <algorithm>
#include <array>

#include "database/datatypes/dbelementtable.h"
#include "database/parameter/catalogue.h"

static_assert(CDBElementTable::LOCAL_IDS == static_cast<uint32_t>(CreateTabLen),
              "the association maps every element id");

namespace {

using Row = CDBElementTable::TableType;

// Ids without storage that peers still name.
constexpr Row kWithoutStorage[] = {
    {"FScanClearSuppress", 45}, {"FScanFreqStartStopStep", 36}, {"FScanSortSuppress", 46},
    {"FScanSuppress", 44},      {"InitiateContinue", 27},       {"InitiateImmediate", 26},
    {"PScanFreqStartStopStep", 53}, {"RxParameterSet", 18},     {"ScanEvents", 120},
    {"TestpointValue", 88},
};
constexpr size_t kRows = static_cast<size_t>(kzcat::ElementCount) + std::size(kWithoutStorage);

// Byte-wise comparison as strcmp makes it.
constexpr bool NameLess(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

constexpr std::array<Row, kRows> MakeTable() {
  std::array<Row, kRows> rows{};
  size_t k = 0;
  for (const kzcat::CElementInfo& info : kzcat::ElementInfoTab)
    rows[k++] = {info.m_pszName, static_cast<uint32_t>(info.m_nId)};
  for (const Row& row : kWithoutStorage) rows[k++] = row;
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return NameLess(a.m_pszName, b.m_pszName); });
  return rows;
}

constexpr std::array<Row, kRows> kTable = MakeTable();

constexpr bool NamesUnique() {
  for (size_t i = 1; i < kRows; ++i)
    if (!NameLess(kTable[i - 1].m_pszName, kTable[i].m_pszName)) return false;
  return true;
}
static_assert(NamesUnique(), "every element name once");
static_assert(kRows == 217);

}  // namespace

const CDBElementTable::TableType* const CDBElementTable::compiledInTable = kTable.data();
const uint32_t CDBElementTable::compiledInTableLength = static_cast<uint32_t>(kRows);
