/*
 * Turns the selected sensor readings into one reply, either comma-separated text or a
 * length-prefixed binary block. FormatSensData walks the device's flag range in ascending order,
 * takes widths from the function table and values from the source, and leaves decimals, invalid
 * readings and byte order to the helpers. A selected function keeps its place in the reply even
 * when its reading is absent or invalid.
 */
#include "MeasuredData/sensdata.h"

#include <cstdio>
#include <cstring>

namespace {

enum : uint64_t {
  F_LEVEL = 0x1,
  F_OFFSET = 0x2,
  F_AM = 0x8,
  F_AM_POS = 0x10,
  F_AM_NEG = 0x20,
  F_PM = 0x200,
  F_BAND = 0x400,
};

// Decimal places of the text form: level and AM in tenths, PM in hundredths.
int Decimals(uint64_t flag) {
  if (flag == F_LEVEL || flag == F_AM || flag == F_AM_POS || flag == F_AM_NEG) return 1;
  return flag == F_PM ? 2 : 0;
}

// The packed value of an invalid reading: level, offset and bandwidth have markers of their
// own; the modulation values go out as read.
int32_t PackedValue(uint64_t flag, const SensReading& r) {
  if (r.m_nDisplay == CSensSource::DISPLAY_VALID) return r.m_nValue;
  if (flag == F_LEVEL) return SENS_LEVEL_MISSING;
  if (flag == F_OFFSET) return SENS_OFFSET_MISSING;
  if (flag == F_BAND) return SENS_BAND_MISSING;
  return r.m_nValue;
}

// Fixed point with the sign in front of the whole number: -5 tenths is "-0.5".
int FixedText(char* out, size_t space, int32_t value, int decimals) {
  // Widened first, because negating the lowest int32_t would overflow in 32 bits.
  const int64_t v = value;
  const uint64_t mag = static_cast<uint64_t>(v < 0 ? -v : v);
  if (decimals == 0) return std::snprintf(out, space, "%lld", static_cast<long long>(v));
  const uint64_t div = decimals == 1 ? 10u : 100u;
  // The sign is printed apart since -5 tenths has the whole part 0, which carries none. The
  // remainder is zero-padded: -105 with two decimals splits into 1 and 05, giving "-1.05".
  return std::snprintf(out, space, "%s%llu.%0*llu", v < 0 ? "-" : "", static_cast<unsigned long long>(mag / div),
                       decimals, static_cast<unsigned long long>(mag % div));
}

// Most significant byte first unless swapped. Only the low width bytes survive, so -5 in two bytes
// is FF FB, or FB FF when swapped.
void PutBytes(unsigned char* out, uint32_t value, int width, bool swapped) {
  for (int i = 0; i < width; ++i) {
    const int shift = swapped ? 8 * i : 8 * (width - 1 - i);
    out[i] = static_cast<unsigned char>(value >> shift);
  }
}

}  // namespace

long FormatSensData(char* out, size_t space, SENSFUNC_TYPE selected, const SensFunc& funcs,
                    const SensFormat& format, CSensSource& source) {
  const uint64_t lowest = funcs.getLowestFlag().ToU64();
  const uint64_t highest = funcs.getHighestFlag().ToU64();
  if (out == nullptr || space == 0 || lowest == 0) return 0;
  out[0] = '\0';
  const uint64_t set = selected.ToU64();
  // Every single flag from the lowest to the highest, without wrapping past bit 63.
  auto walk = [&](auto&& visit) {
    for (uint64_t f = lowest; f != 0 && f <= highest; f <<= 1)
      if (set & f) visit(f);
  };
  auto width = [&](uint64_t f) {
    const int16_t w = funcs.getByteWidth(SENSFUNC_TYPE::FromU64(f));
    return w > 0 ? int{w} : 0;
  };
  size_t pos = 0;
  bool fits = true;
  if (format.m_bPacked) {
    long data = 0;
    walk([&](uint64_t f) { data += width(f); });
    // The header is '#', the digit count of the length, then the length. Level and offset carry 2
    // + 4 bytes, so it reads "#16" and the reply takes nine bytes; an empty selection gives "#10".
    const int n = std::snprintf(out, space, "#%d%ld", std::snprintf(nullptr, 0, "%ld", data), data);
    if (n < 0 || static_cast<size_t>(n) + static_cast<size_t>(data) > space) return 0;
    pos = static_cast<size_t>(n);
    walk([&](uint64_t f) {
      const int w = width(f);
      SensReading r;
      int32_t v;
      // Without a source the marker depends on the width alone: a level with no source goes out as
      // 0x7FFE, an invalid level reading as 1999.
      if (source.Read(f, r)) v = PackedValue(f, r);
      else v = w == 2 ? SENS_FSTRENGTH_MISSING : SENS_BAND_MISSING;
      unsigned char* p = reinterpret_cast<unsigned char*>(out) + pos;
      if (w == 2 || w == 4) PutBytes(p, static_cast<uint32_t>(v), w, format.m_bSwapped);
      else std::memset(p, 0, static_cast<size_t>(w));
      pos += static_cast<size_t>(w);
    });
    return static_cast<long>(pos);
  }
  walk([&](uint64_t f) {
    if (!fits) return;
    char text[32];
    SensReading r;
    if (source.Read(f, r) && r.m_nDisplay == CSensSource::DISPLAY_VALID) FixedText(text, sizeof(text), r.m_nValue, Decimals(f));
    else std::snprintf(text, sizeof(text), "%s", kSensMissingText);
    const int n = std::snprintf(out + pos, space - pos, "%s%s", pos ? ", " : "", text);
    // snprintf returns the length it wanted, so reaching the remaining space means the text was
    // cut. Later flags are then skipped and the partial list is dropped.
    if (n < 0 || pos + static_cast<size_t>(n) >= space) fits = false;
    else pos += static_cast<size_t>(n);
  });
  if (!fits) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<long>(pos);
}
