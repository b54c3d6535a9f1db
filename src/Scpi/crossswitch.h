// Channel lists of the crosspoint switch: connections (x,y) of the 11 x 11 matrix, and the
// name "default" for the two connections the switch is delivered with.
#pragma once

#include "Scpi/expression.h"
#include "database/datatypes/valuetypes.h"

class CCrossSwitchMatrix : public CExpression {
 public:
  enum { SIZE = 11 };
  // "default" adds (9,7) and (7,9); every other name adds nothing.
  E_TYPE string2number(char* name) override;
};

// Closes every connection of the list in the matrix. A connection outside the matrix refuses
// the whole list with type 35 and leaves the matrix as it was: a list is applied whole or not.
CError CloseCrosspoints(const CExpression& list, DB_XY_MATRIX& matrix);
// 1 when connection (x,y) lies in the matrix and is closed, else 0.
int CrosspointClosed(const DB_XY_MATRIX& matrix, const CMultiDim& channel);
