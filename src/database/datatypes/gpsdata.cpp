/*
 * Turns radians into a hemisphere letter, whole degrees and scaled minutes. SetLatLong takes the
 * letter from the sign and passes on the absolute value, because ConvertRad2DegMin gives 0 minutes
 * for a negative fraction.
 */
#include "database/datatypes/gpsdata.h"

#include <cmath>

namespace {
constexpr double kPi = 3.1415926535898;

// Truncates toward zero into the field's width; values beyond it saturate instead of wrapping.
template <class I>
I Trunc(double v) {
  double lo = double(INT32_MIN), hi = double(INT32_MAX);
  if constexpr (sizeof(I) == 2) {
    lo = double(INT16_MIN);
    hi = double(INT16_MAX);
  }
  // Only NaN differs from itself; it passes both bounds below and has no defined integer
  // conversion.
  if (!(v == v)) return 0;
  if (v <= lo) return I(lo);
  if (v >= hi) return I(hi);
  return I(v);
}
}  // namespace

void CGpsData::ConvertRad2DegMin(double angle, int16_t* degrees, int32_t* minutes) {
  double deg = angle / kPi * 180.0;
  double whole = std::trunc(deg);
  if (degrees != nullptr) *degrees = Trunc<int16_t>(whole);
  double frac = deg - whole;
  // A fraction of 0.5 degrees becomes 30000000.
  if (minutes != nullptr) *minutes = frac >= 0.0 ? Trunc<int32_t>(frac * 60.0 * 1000000.0) : 0;
}

void CGpsData::SetLatLong(double latitude, double longitude) {
  m_cLatHemisphere = latitude < 0.0 ? 'S' : 'N';
  m_cLongHemisphere = longitude < 0.0 ? 'W' : 'E';
  ConvertRad2DegMin(std::fabs(latitude), &m_nLatDegrees, &m_nLatMinutes);
  ConvertRad2DegMin(std::fabs(longitude), &m_nLongDegrees, &m_nLongMinutes);
}
