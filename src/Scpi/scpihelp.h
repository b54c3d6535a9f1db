// Text and number helpers of the SCPI parser and the command actions. They hold no state.
#pragma once

#include <cstdint>

// 0 match, 1 no match, 2 no match of an optional (bracketed) name. A token matches the whole
// long form or exactly the capital short form.
int scpicompare(const char* token, const char* name, long length);
// Number of leading capitals A..Z of a table name.
int short_form_length(const char* name);
// The integer part of mantissa times ten to the exponent, truncated toward zero, as decimal
// text. out holds at least 84 bytes. Returns 1 (nothing written) when the exponent is 38 or more.
int cnvt_float_int(char* out, const char* mantissa, short exponent);
// Checked decimal conversions: 0 success; -1 invalid text or out of range; -2/-3 plus/minus
// infinity and -4 not-a-number (9.9E37, -9.9E37 and 9.91E37 written as integers).
int ascbin64(const char* text, uint64_t* result);
int ascbin32(const char* text, uint32_t* result);
// A dotted address: exactly four decimal parts 0..255, nothing else (no shortened forms, no
// octal or hex parts). Returns 0 and the address in host order, or -1. "255.255.255.255" is a
// valid address here; what it means is the caller's.
int dotted2address(const char* text, uint32_t* address);
void uint2string(uint32_t value, char* out);
void bool_2string(short value, char* out);
int my_stricmp(const char* a, const char* b);
int my_strnicmp(const char* a, const char* b, unsigned int n);
