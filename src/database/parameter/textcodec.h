// The text codec as the change-set slots use it: the printer and the scanner of the
// parameter-set text.
#pragma once

#include "database/parameter/printinterface.h"
#include "database/parameter/scannerinterface.h"
