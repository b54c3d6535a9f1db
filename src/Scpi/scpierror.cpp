/*
 * Builds the SCPI error rows and the device texts at compile time from one definition list, and
 * turns errors into text with functions that keep no state. DeviceText renders a record's own
 * text, QueueEntryText brings a text to entry size, and ReadOutEntry joins an entry text to the
 * row of its type. Type and code serve directly as row indexes, so the lookups rest on the static
 * assertions about row order.
 */
#include "Scpi/scpierror.h"

#include <array>
#include <cstring>

namespace {

struct ErrRow {
  E_TYPE type;
  int32_t number;
  const char* description;
  uint16_t esrBit;
};

constexpr uint16_t ESR_NONE = 0, ESR_CMD = 0x20, ESR_EXE = 0x10, ESR_QRY = 0x04, ESR_DEV = 0x08;

constexpr ErrRow kErrRows[] = {
#define KZ_SCPI_ERROR(Type, Number, Description, Class) {Type, Number, Description, ESR_##Class},
#include "Scpi/scpierrors.def"
};

struct DevRow {
  DD_TYPE code;
  const char* text;
};

constexpr DevRow kDevRows[] = {
#define KZ_DEVICE_TEXT(Code, Text) {Code, Text},
#include "Scpi/scpierrors.def"
};

constexpr size_t Length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Row i has to carry key i, because the lookups index by type or code instead of searching. A row
// added out of order stops the build.
template <size_t N, typename Row>
constexpr bool Numbered(const Row (&rows)[N], int32_t Row::*key) {
  for (size_t i = 0; i < N; ++i)
    if (rows[i].*key != static_cast<int32_t>(i)) return false;
  return true;
}

static_assert(std::size(kErrRows) == kScpiErrorRows && Numbered(kErrRows, &ErrRow::type));
static_assert(std::size(kDevRows) == kDeviceTextRows && Numbered(kDevRows, &DevRow::code));

// The digits are produced lowest first and copied back in reverse: for 113 the buffer holds 3, 1,
// 1. The array starts zeroed, so what follows the closing quote is terminator and padding.
constexpr std::array<char, kErrRowSize> ErrRowText(const ErrRow& r) {
  std::array<char, kErrRowSize> row{};
  char digits[12] = {};
  size_t n = 0, k = 0;
  uint32_t v = r.number < 0 ? static_cast<uint32_t>(-r.number) : static_cast<uint32_t>(r.number);
  do digits[n++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
  if (r.number < 0) row[k++] = '-';
  while (n) row[k++] = digits[--n];
  row[k++] = ',';
  row[k++] = '"';
  for (const char* p = r.description; *p; ++p) row[k++] = *p;
  row[k++] = '"';
  return row;
}

// The 14 covers a sign, ten digits, the comma and two quotes. With rows of 51 bytes a description
// may have 36 characters, which fills 50 and leaves the NUL.
constexpr bool RowsFit() {
  for (const ErrRow& r : kErrRows)
    if (Length(r.description) + 14 >= kErrRowSize) return false;
  for (const DevRow& r : kDevRows)
    if (Length(r.text) >= kDevRowSize) return false;
  return true;
}
static_assert(RowsFit());

}  // namespace

namespace {

struct ErrTable {
  char rows[kScpiErrorRows][kErrRowSize];
};
struct DevTable {
  char rows[kDeviceTextRows][kDevRowSize];
};

constexpr ErrTable MakeErrTable() {
  ErrTable t{};
  for (int32_t i = 0; i < kScpiErrorRows; ++i) {
    const std::array<char, kErrRowSize> row = ErrRowText(kErrRows[i]);
    for (size_t k = 0; k < kErrRowSize; ++k) t.rows[i][k] = row[k];
  }
  return t;
}

constexpr DevTable MakeDevTable() {
  DevTable t{};
  for (int32_t i = 0; i < kDeviceTextRows; ++i)
    for (size_t k = 0; kDevRows[i].text[k]; ++k) t.rows[i][k] = kDevRows[i].text[k];
  return t;
}

constexpr ErrTable kErrTable = MakeErrTable();
constexpr DevTable kDevTable = MakeDevTable();

bool EndsInAt(DD_TYPE dd) { return dd == 50 || dd == 51 || dd == 59; }

}  // namespace

const char (&iec_err_mess_tab)[kScpiErrorRows][kErrRowSize] = kErrTable.rows;
const char (&dev_dep_err_tab)[kDeviceTextRows][kDevRowSize] = kDevTable.rows;

int32_t ScpiErrorNumber(E_TYPE type) {
  return type >= 0 && type < kScpiErrorRows ? kErrRows[type].number : 0;
}

// A type outside the table latches the device-dependent bit, although ScpiErrorNumber gives 0 for
// it.
uint16_t EsrBitOfType(E_TYPE type) {
  if (type == 0) return 0;
  return type > 0 && type < kScpiErrorRows ? kErrRows[type].esrBit : ESR_DEV;
}

size_t DeviceText(const CError& error, char* out) {
  size_t n = 0;
  const DD_TYPE dd = error.m_nCode;
  if (dd > 0 && dd < kDeviceTextRows) {
    const char* row = dev_dep_err_tab[dd];
    while (n < 44 && row[n]) {
      out[n] = row[n];
      ++n;
    }
  }
  out[n] = '\0';
  // n is at most 44 here, so the subtraction cannot wrap. The frequency needs n below 37: the
  // largest value, 4294967295 Hz, gives "4294 MHz" with 8 characters, and 36 + 8 stays within 44.
  if (EndsInAt(dd) && 45 - n > 8) {
    // The record carries the frequency in Hz as an unsigned 32-bit word.
    char digits[12];
    size_t d = 0;
    uint32_t mhz = static_cast<uint32_t>(error.m_nValue) / 1000000u;
    do digits[d++] = static_cast<char>('0' + mhz % 10); while ((mhz /= 10) != 0);
    while (d) out[n++] = digits[--d];
    std::memcpy(out + n, " MHz", 5);
    n += 4;
  }
  return n;
}

void QueueEntryText(const char* text, char* out) {
  out[0] = '\0';
  if (!text) return;
  size_t n = std::strlen(text);
  if (n == 0) {
    std::memcpy(out, "\"\"", 3);
    return;
  }
  // n is at least 1 here, so the index is valid. A lone carriage return leaves an empty entry, not
  // two quotes.
  if (text[n - 1] == '\r') --n;
  if (n >= 46) {
    std::memcpy(out, text, 45);
    std::memcpy(out + 45, "...", 4);
    return;
  }
  std::memcpy(out, text, n);
  out[n] = '\0';
}

size_t ReadOutEntry(E_TYPE type, const char* entryText, char* out, size_t size) {
  if (type < 0 || type >= kScpiErrorRows) type = 0;
  const char* row = iec_err_mess_tab[type];
  const size_t rowLen = std::strlen(row);
  const size_t textLen = entryText ? std::strlen(entryText) : 0;
  // The semicolon replaces the row's closing quote and a new quote follows the text, so a row of
  // 20 characters and a text of 5 give 26.
  const size_t total = textLen ? rowLen + textLen + 1 : rowLen;
  if (total + 1 > size) return 0;
  std::memcpy(out, row, rowLen);
  if (textLen) {
    out[rowLen - 1] = ';';  // the closing quote of the row
    std::memcpy(out + rowLen, entryText, textLen);
    out[rowLen + textLen] = '"';
  }
  out[total] = '\0';
  return total;
}
