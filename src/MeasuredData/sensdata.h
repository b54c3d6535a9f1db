// The reply of [SENSe]:DATA?: the measured values of the selected sensor functions, as text
// ("-12.3, 150") or as one definite-length block of 16- and 32-bit values whose layout a
// client derives from the function widths alone. A value without a source, or an invalid one,
// is written as its missing-value marker, never left out, so the layout always holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MeasuredData/sensfunc.h"
#include "database/datatypes/sensfunc.h"

// One reading with its display state; only state 2 is a valid value.
struct SensReading {
  int32_t m_nValue = 0;
  int16_t m_nDisplay = 0;
};

// Where the readings come from: the data container in the receiver, a table in tests.
class CSensSource {
 public:
  enum : int16_t { DISPLAY_VALID = 2 };
  virtual ~CSensSource() = default;
  // False when the function has no value source.
  virtual bool Read(uint64_t flag, SensReading& reading) = 0;
};

struct SensFormat {
  bool m_bPacked = false;   // FORMat PACKed
  bool m_bSwapped = false;  // FORMat:BORDer SWAPped
};

// Markers of a missing value in the packed form, by function.
enum : int32_t {
  SENS_LEVEL_MISSING = 1999,
  SENS_OFFSET_MISSING = 9999999,
  SENS_FSTRENGTH_MISSING = 0x7FFE,
  SENS_BAND_MISSING = 0x7FFFFFFE,
};
inline constexpr char kSensMissingText[] = "-9.9E37";

// Writes the reply for the selected set into out, walking the device's flags from the lowest
// to the highest with the widths of the function table; returns its length (0 when out is too
// small or, in the text form, nothing is selected).
long FormatSensData(char* out, size_t space, SENSFUNC_TYPE selected, const SensFunc& funcs,
                    const SensFormat& format, CSensSource& source);
