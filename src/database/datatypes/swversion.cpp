/*
 * Builds the version text at fixed positions and hands out its parts by writing terminators into
 * the one shared buffer. After a char* getter has run, c_str() ends at the earliest cut, while
 * later parts stay reachable through their own getters. parseDATE uses no object and turns a build
 * date into numbers.
 */
#include "database/datatypes/swversion.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

LocDatSwVersion::LocDatSwVersion() { std::memset(m_szText, 0, sizeof(m_szText)); }

LocDatSwVersion::LocDatSwVersion(const char* text) : LocDatSwVersion() {
  // At most 29 characters are copied, so the last byte keeps the zero from the delegated
  // constructor.
  if (text != nullptr) std::memcpy(m_szText, text, strnlen(text, TEXT_BYTES - 1));
}

void LocDatSwVersion::setVersion(bool beta, int32_t major, int32_t minor, int32_t year, int32_t month,
                                 int32_t day, uint32_t build) {
  std::memset(m_szText, 0, sizeof(m_szText));
  // Numbers wider than their fields lengthen the text; snprintf keeps it inside the 30 bytes.
  if (beta)
    std::snprintf(m_szText, sizeof(m_szText), "B%02d.%02d %04d-%02d-%02d build:%05d", int(major), int(minor),
                  int(year), int(month), int(day), int(build & 0xFFFF));
  else
    std::snprintf(m_szText, sizeof(m_szText), "V%02d.%02d %04d-%02d-%02d build:00000", int(major), int(minor),
                  int(year), int(month), int(day));
  // A version of 0.0 becomes six blanks, which noVersion() recognises.
  if (major == 0 && minor == 0) std::memset(m_szText, ' ', 6);
  if (year == 0 && month == 0 && day == 0) std::memset(m_szText + 7, ' ', 10);
  // The build part stays only for a beta with a nonzero build; otherwise noBuild() returns 0.
  if (!(beta && build != 0)) m_szText[18] = 0;
}

char* LocDatSwVersion::getVersion() {
  m_szText[6] = 0;
  return m_szText;
}
char* LocDatSwVersion::getYear() {
  m_szText[11] = 0;
  return m_szText + 7;
}
char* LocDatSwVersion::getMonth() {
  m_szText[14] = 0;
  return m_szText + 12;
}
char* LocDatSwVersion::getDay() {
  m_szText[17] = 0;
  return m_szText + 15;
}
char* LocDatSwVersion::getBuild() {
  m_szText[29] = 0;
  return m_szText + 18;
}

bool LocDatSwVersion::BlanksUpToEnd(int from, int to) const {
  for (int i = from; i <= to; ++i) {
    // A terminator ends the check early, so a blank date still counts as none after getYear() has
    // cut it at position 11.
    if (m_szText[i] == 0) break;
    if (m_szText[i] != ' ') return false;
  }
  return true;
}

bool LocDatSwVersion::noVersion() const { return BlanksUpToEnd(0, 5); }
bool LocDatSwVersion::noDate() const { return BlanksUpToEnd(7, 16); }

void parseDATE(const char* text, int32_t& month, int32_t& day, int32_t& year) {
  if (text == nullptr) return;
  char name[32] = {};
  int32_t d = 0, y = 0;
  int n = std::sscanf(text, "%31s %" SCNd32 " %" SCNd32, name, &d, &y);
  if (n >= 2) day = d;
  if (n >= 3) {
    year = y;
    name[3] = 0;
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The offset in the list gives the month: Mar is found at 6, and 6 / 3 + 1 = 3.
    const char* at = std::strstr(kMonths, name);
    month = at != nullptr ? int32_t((at - kMonths) / 3 + 1) : 1;
  }
}
