// Civil dates and days since 1970-01-01 (proleptic Gregorian), for the receiver's clock.
#pragma once

#include <cstdint>

namespace rxtime {

inline void CivilFromDays(int64_t z, int32_t* y, int32_t* m, int32_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = int32_t(doy - (153 * mp + 2) / 5 + 1);
  *m = int32_t(mp < 10 ? mp + 3 : mp - 9);
  *y = int32_t(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

inline int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since 1970 of a broken-down UTC time (year in full, month 1..12).
inline int64_t MakeGmTime(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// The broken-down UTC time of seconds since 1970.
struct Civil {
  int32_t year, month, day, hour, minute, second;
};
inline Civil CivilFromSeconds(int64_t t) {
  const int64_t days = (t >= 0 ? t : t - 86399) / 86400;
  const int64_t sec = t - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = int32_t(sec / 3600);
  c.minute = int32_t(sec / 60 % 60);
  c.second = int32_t(sec % 60);
  return c;
}

}  // namespace rxtime
