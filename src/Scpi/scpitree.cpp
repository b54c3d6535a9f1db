/*
 * Turns two definition lists into the parser's constant tables by including them repeatedly under
 * different row macros. The first passes declare the tables, the next ones fill them, and the
 * later ones build datatab and the listings by name. Each pass defines only the macros it needs
 * and sets them again without an undef, so the definition files themselves have to supply the
 * remaining ones and clear them all at their end.
 */
#include "Scpi/scpitree.h"

namespace scpi {

namespace {
constexpr uint32_t NONE = kNoCode;
constexpr uint8_t NODATA = kNoData;
constexpr const tabelement* LEAF = nullptr;
}  // namespace

// Every table is declared first: children may point forward, sideways and back up.
#define KZ_TREE_TABLE(Table) extern const tabelement Table[];
#include "Scpi/scpitree.def"
#define KZ_SUFFIX_TABLE(Table) extern const suffixelement Table[];
#define KZ_CHAR_TABLE(Table) extern const chartabelement Table[];
#include "Scpi/scpidata.def"

#define KZ_SUFFIX_TABLE(Table) const suffixelement Table[] = {
#define KZ_SUFFIX(Name, Value) {Name, Value},
// Closes the array that the table macro opened. The table carries no length, so this last row is
// what marks its end.
#define KZ_SUFFIX_END() {"", 0}};
#define KZ_CHAR_TABLE(Table) const chartabelement Table[] = {
#define KZ_CHAR(Name, Value, Class) {Name, Value, Class},
#define KZ_CHAR_END() {"", 0, 0}};
#include "Scpi/scpidata.def"

#define KZ_TREE_TABLE(Table) const tabelement Table[] = {
#define KZ_NODE(Name, CodeA, Child, Follow, DataRow, CodeB) {Name, CodeA, Child, Follow, DataRow, CodeB},
#define KZ_TREE_END() {"", NONE, nullptr, 0, 0, NONE}};
#include "Scpi/scpitree.def"

namespace {
constexpr datatabelement MakeRow(uint32_t mask, uint8_t exponent, uint8_t count, const suffixelement* suffix,
                                 const chartabelement* chartab, uint8_t next) {
  return datatabelement{mask, exponent, count, suffix, chartab, next};
}

struct DataTable {
  datatabelement rows[kDataRows];
};

constexpr DataTable MakeDataTable() {
  DataTable t{};
  // Rows the list does not mention keep this filling. Plain zeroes would leave 0 in next, which is
  // a valid row number, instead of NODATA.
  for (datatabelement& r : t.rows) r = MakeRow(0, 0, 0, nullptr, nullptr, NODATA);
#define KZ_DATA_ROW(Row, Mask, Exponent, Values, SuffixTable, CharTable, Next) \
  static_assert(Row < kDataRows);                                              \
  t.rows[Row] = MakeRow(Mask, Exponent, Values, SuffixTable, CharTable, Next);
#include "Scpi/scpidata.def"
  return t;
}

constexpr DataTable kDataTable = MakeDataTable();
}  // namespace

const datatabelement (&datatab)[kDataRows] = kDataTable.rows;
const tabelement* const start_table_ptr[2] = {maintree, service_maintree};
const int datatablen = kDataRows;

// The listing takes the name from the table's own identifier, so the two cannot drift apart.
#define KZ_TREE_TABLE(Table) {#Table, Table},
const NamedTree kTreeTables[] = {
#include "Scpi/scpitree.def"
};
const int kTreeTableCount = sizeof(kTreeTables) / sizeof(kTreeTables[0]);

#define KZ_CHAR_TABLE(Table) {#Table, Table},
const NamedChars kCharTables[] = {
#include "Scpi/scpidata.def"
};
const int kCharTableCount = sizeof(kCharTables) / sizeof(kCharTables[0]);

#define KZ_SUFFIX_TABLE(Table) {#Table, Table},
const NamedSuffixes kSuffixTables[] = {
#include "Scpi/scpidata.def"
};
const int kSuffixTableCount = sizeof(kSuffixTables) / sizeof(kSuffixTables[0]);

}  // namespace scpi
