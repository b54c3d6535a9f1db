/*
 * Turns the rows of selections.def into the constant arrays declared in selections.h.
 */
#include "database/parameter/selections.h"

#define KZ_SELECTION_BEGIN(Table) const SELECTION_TYPE Table[] = {
#define KZ_SELECTION_ROW(Value, Name) {Value, Name},
#define KZ_SELECTION_END(Table) {-1, nullptr}};
#include "database/parameter/selections.def"
