// Selection tables of the enumerated elements (rows of selections.def), each closed by {-1, null}.
#pragma once

#include "database/para.h"

#define KZ_SELECTION_BEGIN(Table) extern const SELECTION_TYPE Table[];
#define KZ_SELECTION_ROW(Value, Name)
#define KZ_SELECTION_END(Table)
#include "database/parameter/selections.def"
#undef KZ_SELECTION_BEGIN
#undef KZ_SELECTION_ROW
#undef KZ_SELECTION_END

// Elements without selection table name this one: no table.
inline constexpr const SELECTION_TYPE* NoSelection = nullptr;
