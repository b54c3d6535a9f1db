/*
 * Turns address text into a 32-bit number with the first part in the top byte, and stores it in a
 * request. setIpAddr handles the broadcast text itself and leaves the rest to
 * ConvertDottedAddress, which writes its result only once the whole text has been accepted.
 */
#include "database/datatypes/tracudp.h"

#include <cstring>

bool ConvertDottedAddress(const char* text, uint32_t* out) {
  if (text == nullptr || out == nullptr) return false;
  uint32_t parts[4] = {};
  int count = 0;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    unsigned base = 10;
    if (*p == '0') {
      base = 8;
      ++p;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        ++p;
      }
    }
    bool digits = base == 8;   // the leading 0 is a digit itself
    for (;; ++p) {
      unsigned d;
      if (*p >= '0' && *p <= '9') d = unsigned(*p - '0');
      else if (base == 16 && *p >= 'a' && *p <= 'f') d = unsigned(*p - 'a' + 10);
      else if (base == 16 && *p >= 'A' && *p <= 'F') d = unsigned(*p - 'A' + 10);
      else break;
      // Refuses 8 and 9 in an octal part, so "08" fails while "010" is 8.
      if (d >= base) return false;
      v = v * base + d;
      // Testing after each digit keeps v within 32 bits, so the next step cannot overflow 64.
      if (v > 0xFFFFFFFFu) return false;
      digits = true;
    }
    if (!digits) return false;
    if (count == 4) return false;
    parts[count++] = uint32_t(v);
    if (*p == '.') {
      ++p;
      continue;
    }
    break;
  }
  // Text after white space is ignored; any other trailing character fails.
  if (*p != 0 && *p != ' ' && *p != '\t' && *p != '\n') return false;
  uint32_t addr = 0;
  switch (count) {
    case 1:
      addr = parts[0];
      break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return false;
      // The last part fills three bytes: "10.258" gives 10.0.1.2.
      addr = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return false;
      addr = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    case 4:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFF || parts[3] > 0xFF) return false;
      addr = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
      break;
    default:
      return false;
  }
  *out = addr;
  return true;
}

long TracUdp::setIpAddr(const char* text) {
  // Set first, so that each failing return leaves all ones.
  m_nAddress = BROADCAST;
  if (text != nullptr && std::strcmp(text, "255.255.255.255") == 0) return 0;
  uint32_t addr;
  if (!ConvertDottedAddress(text, &addr)) return 1;
  // The stack's conversion cannot tell the broadcast address from a failure.
  if (addr == BROADCAST) return 1;
  m_nAddress = addr;
  return 0;
}
