// The module classes that the unit's module list names; each row makes its module through the
// class's own CreateModule.
#pragma once

#include "DrvModule/dspifkz720.h"
#include "DrvModule/mainboard.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/synrfc1trvm.h"
#include "DrvModule/synrfc2.h"
#include "DrvModule/unit.h"
