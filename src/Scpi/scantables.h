// The state table of a table-driven scanner: a class for every 7-bit character and, per state and
// class, the cell to go on with. Each state has one cell for most classes and a short list of
// exceptions, so the tables are written as that and expanded at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

template <int States, int Classes, class Cell>
struct CScanTables {
  uint8_t cls[128];
  Cell cell[States][Classes];
};

// Exception rows carry state, cls and cell.
template <int States, int Classes, class Cell, class ClassFn, class Exception, std::size_t N>
constexpr CScanTables<States, Classes, Cell> MakeScanTables(ClassFn classOf, const Cell (&others)[States],
                                                            const Exception (&exceptions)[N]) {
  CScanTables<States, Classes, Cell> t{};
  for (int c = 0; c < 128; ++c) t.cls[c] = static_cast<uint8_t>(classOf(c));
  for (int s = 0; s < States; ++s)
    for (int c = 0; c < Classes; ++c) t.cell[s][c] = others[s];
  for (const Exception& e : exceptions) t.cell[e.state][e.cls] = e.cell;
  return t;
}
