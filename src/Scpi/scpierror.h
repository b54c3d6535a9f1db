// Error texts of the SCPI remote control: the SCPI error table, the device-dependent texts, and
// the rules by which a CError becomes an error-queue entry and the line a client reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/parameter/error.h"

using E_TYPE = int32_t;
using DD_TYPE = int32_t;

inline constexpr int32_t kScpiErrorRows = 65;
inline constexpr int32_t kDeviceTextRows = 116;
inline constexpr size_t kErrRowSize = 51;
inline constexpr size_t kDevRowSize = 46;
// 44 characters of text, then at most 15 of frequency and unit.
inline constexpr size_t kDeviceTextMax = 44 + 15;
// A queue entry: 45 characters and "...".
inline constexpr size_t kEntryTextMax = 48;

// Rows as the client reads them: number, comma, quoted description; NUL-padded.
extern const char (&iec_err_mess_tab)[kScpiErrorRows][kErrRowSize];
extern const char (&dev_dep_err_tab)[kDeviceTextRows][kDevRowSize];

// Error types the parser and the queue name.
enum : E_TYPE {
  E_NO_ERROR = 0,
  E_COMMAND = 1,
  E_INVALID_CHARACTER = 2,
  E_SYNTAX = 3,
  E_INVALID_SEPARATOR = 4,
  E_DATA_TYPE = 5,
  E_PARAMETER_NOT_ALLOWED = 7,
  E_MISSING_PARAMETER = 8,
  E_HEADER_SEPARATOR = 9,
  E_MNEMONIC_TOO_LONG = 10,
  E_UNDEFINED_HEADER = 11,
  E_HEADER_SUFFIX = 13,
  E_EXPONENT_TOO_LARGE = 15,
  E_TOO_MANY_DIGITS = 16,
  E_NUMERIC_NOT_ALLOWED = 17,
  E_INVALID_SUFFIX = 18,
  E_SUFFIX_TOO_LONG = 20,
  E_INVALID_CHARACTER_DATA = 22,
  E_CHARACTER_TOO_LONG = 24,
  E_CHARACTER_NOT_ALLOWED = 25,
  E_STRING_NOT_ALLOWED = 27,
  E_INVALID_BLOCK = 28,
  E_BLOCK_NOT_ALLOWED = 29,
  E_INVALID_EXPRESSION = 30,
  E_EXPRESSION_NOT_ALLOWED = 31,
  E_EXECUTION = 32,
  E_MASS_STORAGE = 39,
  E_MEDIA_FULL = 40,
  E_DIRECTORY_FULL = 41,
  E_FILE_NAME = 43,
  E_QUEUE_OVERFLOW = 48,
};
// Types 34 (settings conflict), 35 (data out of range) and 57 (device-dependent) are the
// database's own: E_SETTINGS_CONFLICT, E_DATA_OUT_OF_RANGE, E_DEVICE_DEPENDENT.

// SCPI error number of a type (0 for a type outside the table).
int32_t ScpiErrorNumber(E_TYPE type);

// The standard-event-status bit an error of this type latches: 0x20 command, 0x10 execution,
// 0x04 query, 0x08 device-dependent; 0 for type 0.
uint16_t EsrBitOfType(E_TYPE type);

// Device text of a record: at most 44 characters of row dd, completed with "<MHz> MHz" for the
// rows that end in "at ". A code outside the table gives an empty text. Returns the length.
// out holds kDeviceTextMax + 1 bytes.
size_t DeviceText(const CError& error, char* out);

// Text stored in a queue entry (out holds kEntryTextMax + 1 bytes): null stays empty, an empty
// text becomes two double quotes, one final carriage return is dropped, 46 characters or more
// are cut to 45 and "...".
void QueueEntryText(const char* text, char* out);

// The line a client reads for an entry: the row of the type, with the entry text inserted
// after ";" when there is one. Returns the length; nothing is written (and 0 returned) when the
// line and its NUL do not fit size.
size_t ReadOutEntry(E_TYPE type, const char* entryText, char* out, size_t size);
