// The keyword tables of the command tree by name, for the actions that print keywords.
#pragma once

#include "Scpi/scpitree.h"

namespace scpi {
#define KZ_CHAR_TABLE(Table) extern const chartabelement Table[];
#include "Scpi/scpidata.def"
}  // namespace scpi
