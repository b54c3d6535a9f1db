// A geographic position in degrees and minutes; part of the parameter interface only.
#pragma once

#include <cstdint>

struct CGpsData {
  int16_t m_cLatHemisphere = 'N';   // 'N' or 'S'
  int16_t m_nLatDegrees = 0;
  int32_t m_nLatMinutes = 0;        // minutes times 1000000
  int16_t m_cLongHemisphere = 'E';  // 'E' or 'W'
  int16_t m_nLongDegrees = 0;
  int32_t m_nLongMinutes = 0;

  // Angles in radians; zero counts as north and east.
  void SetLatLong(double latitude, double longitude);
  // One angle, without taking its absolute value; negative fractions give 0 minutes.
  static void ConvertRad2DegMin(double angle, int16_t* degrees, int32_t* minutes);

  bool IsSame(const CGpsData& o) const {
    return m_cLatHemisphere == o.m_cLatHemisphere && m_nLatDegrees == o.m_nLatDegrees &&
           m_nLatMinutes == o.m_nLatMinutes && m_cLongHemisphere == o.m_cLongHemisphere &&
           m_nLongDegrees == o.m_nLongDegrees && m_nLongMinutes == o.m_nLongMinutes;
  }
  friend bool operator==(const CGpsData& a, const CGpsData& b) { return a.IsSame(b); }
};
