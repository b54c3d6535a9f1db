// The keyword tables of the command tree by name, for the actions that print keywords.
#pragma once

#include "Remote/scpitree.h"

namespace scpi {
#define KZ_CHAR_TABLE(Table) extern const chartabelement Table[];
#include "Remote/scpidata.def"
}  // namespace scpi
