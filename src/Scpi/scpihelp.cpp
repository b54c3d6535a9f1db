/*
 * Matches command tokens against table names and converts numbers between decimal text and binary.
 * Letter case is folded by ASCII range alone, so no locale plays a part. Both checked integer
 * conversions run through one template, and only a text it rejects is examined again for the
 * infinity and not-a-number forms. A failed conversion leaves the caller's result untouched.
 */
#include "Scpi/scpihelp.h"

#include <cstring>

namespace {
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
char Upper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The special values arrive as "99", a third digit and 35 zeros.
int SpecialValue(const char* digits, bool negative) {
  // The length is checked first, which keeps the indexes up to 37 inside the text.
  if (std::strlen(digits) != 38 || digits[0] != '9' || digits[1] != '9') return -1;
  for (int i = 3; i < 38; ++i)
    if (digits[i] != '0') return -1;
  if (digits[2] == '0') return negative ? -3 : -2;
  if (digits[2] == '1') return -4;
  return -1;
}

// Shared by both widths: a further digit is refused once the value reached beforeLimit, and
// the result must stay below afterLimit.
template <typename T>
int AscBin(const char* text, T* result, T beforeLimit, T afterLimit) {
  bool negative = false;
  if (*text == '-' || *text == '+' || *text == ' ') negative = *text++ == '-';
  T value = 0;
  bool ok = *text != '\0';
  for (const char* p = text; ok && *p; ++p) {
    // The limit is tested before the multiplication, so the value cannot overflow. In 32 bits
    // 2147483629 passes, as its first nine digits give 214748362, while 2147483630 is refused at
    // its last digit.
    if (!IsDigit(*p) || value >= beforeLimit) ok = false;
    else value = static_cast<T>(value * 10 + static_cast<T>(*p - '0'));
  }
  if (!ok || value >= afterLimit) return SpecialValue(text, negative);
  *result = negative ? static_cast<T>(0 - value) : value;
  return 0;
}
}  // namespace

// Only the name is folded to capitals, so the token has to arrive in upper case.
int scpicompare(const char* token, const char* name, long length) {
  int noMatch = 1;
  if (*name == '[') {
    ++name;
    noMatch = 2;
  }
  for (long i = 0; i < length; ++i)
    if (name[i] == '\0' || name[i] == ']' || Upper(name[i]) != token[i]) return noMatch;
  const char next = name[length];
  if (next == '\0' || next == ']') return 0;
  // The short form ends where the capitals do: for FREQuency the token FREQ matches, but FREQU
  // does not, because its last letter is already a small one in the name.
  if (IsLower(next) && length > 0 && !IsLower(name[length - 1])) return 0;
  return noMatch;
}

int short_form_length(const char* name) {
  int n = 0;
  while (name[n] >= 'A' && name[n] <= 'Z') ++n;
  return n;
}

int cnvt_float_int(char* out, const char* mantissa, short exponent) {
  if (exponent >= 38) return 1;
  const char* p = mantissa;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  else if (*p == '+') ++p;
  char* digits = o;
  while (IsDigit(*p)) *o++ = *p++;
  if (exponent > 0) {
    const char* frac = *p == '.' ? p + 1 : p;
    for (short i = 0; i < exponent; ++i) *o++ = IsDigit(*frac) ? *frac++ : '0';
  } else if (exponent < 0) {
    // A negative exponent cuts digits from the right: 12345 with -2 keeps 3 digits and gives 123.
    const long keep = (o - digits) + exponent;
    o = keep > 0 ? digits + keep : digits;
  }
  // With no digit left the text restarts at out, which also drops a stored minus sign: -5 with
  // exponent -1 gives 0.
  if (o == digits) {
    std::memcpy(out, "0", 2);
    return 0;
  }
  *o = '\0';
  return 0;
}

int ascbin64(const char* text, uint64_t* result) {
  return AscBin<uint64_t>(text, result, uint64_t{1} << 48, uint64_t{1} << 48);
}

// At most 2147483629: the firmware refused a digit once the value reached 214748363.
int ascbin32(const char* text, uint32_t* result) { return AscBin<uint32_t>(text, result, 214748363u, 0xFFFFFFFFu); }

int dotted2address(const char* text, uint32_t* address) {
  uint32_t a = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *text++ != '.') return -1;
    if (!IsDigit(*text)) return -1;
    uint32_t v = 0;
    int digits = 0;
    while (IsDigit(*text)) {
      // A fourth digit is refused even after leading zeros, so 0001 fails and v stays below 1000.
      if (++digits > 3) return -1;
      v = v * 10 + static_cast<uint32_t>(*text++ - '0');
    }
    if (v > 255) return -1;
    a = a << 8 | v;
  }
  if (*text != '\0') return -1;
  *address = a;
  return 0;
}

void uint2string(uint32_t value, char* out) {
  char d[12];
  int n = 0;
  do d[n++] = static_cast<char>('0' + value % 10); while ((value /= 10) != 0);
  while (n) *out++ = d[--n];
  *out = '\0';
}

void bool_2string(short value, char* out) {
  out[0] = value ? '1' : '0';
  out[1] = '\0';
}

int my_stricmp(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Upper(*a) != Upper(*b)) return 1;
  return *a == *b ? 0 : 1;
}

int my_strnicmp(const char* a, const char* b, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) {
    // The difference is tested before the NUL, so a shorter text fails at its end and neither text
    // is read past it.
    if (Upper(a[i]) != Upper(b[i])) return 1;
    if (a[i] == '\0') return 0;
  }
  return 0;
}
