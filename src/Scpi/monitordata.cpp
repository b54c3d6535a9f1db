/*
 * Formats test points for the monitor answer into buffers of the caller, either packed or as text.
 * PackMonitor measures the whole block before it writes a byte, MonitorLine checks the space after
 * each part; both report too little space by returning 0.
 */
#include "Scpi/monitordata.h"

#include <cstdio>
#include <cstring>

namespace {

// High byte first unless swapped: 0x1234 is stored as 12 34, swapped as 34 12.
void Put16(unsigned char* p, uint16_t v, bool swapped) {
  p[swapped ? 1 : 0] = static_cast<unsigned char>(v >> 8);
  p[swapped ? 0 : 1] = static_cast<unsigned char>(v);
}

char StateChar(uint8_t state) {
  switch (state) {
    case 0: return ' ';
    case 1: return 'v';
    case 2: return '^';
    default: return '?';
  }
}

}  // namespace

size_t PackMonitor(const MonitorModule* modules, size_t count, bool swapped, char* out, size_t space) {
  size_t points = 0;
  for (size_t m = 0; m < count; ++m)
    if (modules[m].m_pPoints != nullptr) points += static_cast<size_t>(modules[m].m_pPoints->GetCount());
  const size_t data = points * kMonitorRecordBytes;
  // Without a buffer snprintf just returns the length. Two records are 44 bytes, which takes two
  // digits, so the prefix is "#244" and n is 4.
  const int n = std::snprintf(nullptr, 0, "#%d%zu", std::snprintf(nullptr, 0, "%zu", data), data);
  // The prefix is written with its terminator, which the first record then overwrites.
  if (out == nullptr || n < 0 || static_cast<size_t>(n) + (data > 0 ? data : 1) > space) return 0;
  std::snprintf(out, space, "#%d%zu", std::snprintf(nullptr, 0, "%zu", data), data);
  unsigned char* p = reinterpret_cast<unsigned char*>(out) + n;
  for (size_t m = 0; m < count; ++m) {
    const TestPoints* tp = modules[m].m_pPoints;
    if (tp == nullptr) continue;
    const char* key = modules[m].m_pKeyword != nullptr ? modules[m].m_pKeyword : "";
    for (int16_t i = 0; i < tp->GetCount(); ++i) {
      const TESTPOINT_ENTRY& e = *tp->Entry(i);
      p[0] = static_cast<unsigned char>(key[0]);
      // An empty keyword has no second character to read; both bytes are then 0.
      p[1] = static_cast<unsigned char>(key[0] ? key[1] : 0);
      std::memcpy(p + 2, e.m_szName, sizeof(e.m_szName));
      Put16(p + 14, e.m_nAttr16, swapped);
      p[16] = e.m_nAttr8;
      p[17] = e.m_nLimitFlag;
      Put16(p + 18, static_cast<uint16_t>(e.m_nLower), swapped);
      Put16(p + 20, static_cast<uint16_t>(e.m_nUpper), swapped);
      p += kMonitorRecordBytes;
    }
  }
  return static_cast<size_t>(n) + data;
}

size_t MonitorLine(const char* keyword, const TESTPOINT_ENTRY& entry, char* out, size_t space) {
  // One byte longer than the field, so that a name filling it still gets a terminator.
  char name[sizeof(entry.m_szName) + 1];
  std::memcpy(name, entry.m_szName, sizeof(entry.m_szName));
  name[sizeof(entry.m_szName)] = '\0';
  int n = std::snprintf(out, space, "%s\t%-11.11s %c %6d", keyword, name, StateChar(entry.m_nAttr8),
                        static_cast<int16_t>(entry.m_nAttr16));
  // snprintf returns the length it needed, so a value of space or more means the line was cut.
  if (n < 0 || static_cast<size_t>(n) >= space) return 0;
  size_t len = static_cast<size_t>(n);
  if (entry.m_nLimitFlag) {
    n = std::snprintf(out + len, space - len, "   ( %6d / %6d )", entry.m_nLower, entry.m_nUpper);
    if (n < 0 || len + static_cast<size_t>(n) >= space) return 0;
    len += static_cast<size_t>(n);
  }
  // Room for CR, LF and the terminator, which the returned length leaves out.
  if (len + 3 > space) return 0;
  out[len++] = '\r';
  out[len++] = '\n';
  out[len] = '\0';
  return len;
}
