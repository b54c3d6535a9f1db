/*
 * Turns a parsed channel list into settings of the crosspoint matrix and reads single crosspoints
 * back. Lists count connections from 1, the matrix from 0, so both functions pass InMatrix before
 * they subtract 1.
 */
#include "Scpi/crossswitch.h"

#include "Scpi/scpihelp.h"

namespace {

bool InMatrix(const CMultiDim& c) {
  return c.GetDimension() == 2 && c[0] >= 1 && c[0] <= CCrossSwitchMatrix::SIZE && c[1] >= 1 &&
         c[1] <= CCrossSwitchMatrix::SIZE;
}

CMultiDim Connection(int32_t x, int32_t y) {
  CMultiDim c;
  c.Add(x);
  c.Add(y);
  return c;
}

}  // namespace

E_TYPE CCrossSwitchMatrix::string2number(char* name) {
  if (my_stricmp(name, "default") != 0) return 0;
  // The bounds given to ParseExpr hold for the name too: its error comes back if either connection
  // lies outside them.
  if (const E_TYPE e = put_in_chn_list(Connection(9, 7))) return e;
  return put_in_chn_list(Connection(7, 9));
}

CError CloseCrosspoints(const CExpression& list, DB_XY_MATRIX& matrix) {
  for (int i = 0; i < list.GetCount(); ++i)
    if (!InMatrix(list.GetChannel(i))) return CError(E_DATA_OUT_OF_RANGE, 0, 0);
  for (int i = 0; i < list.GetCount(); ++i) {
    const CMultiDim& c = list.GetChannel(i);
    matrix.Set(static_cast<unsigned>(c[0] - 1), static_cast<unsigned>(c[1] - 1), 1);
  }
  return CError();
}

int CrosspointClosed(const DB_XY_MATRIX& matrix, const CMultiDim& channel) {
  if (!InMatrix(channel)) return 0;
  return matrix.Get(static_cast<unsigned>(channel[0] - 1), static_cast<unsigned>(channel[1] - 1)) != 0 ? 1 : 0;
}
