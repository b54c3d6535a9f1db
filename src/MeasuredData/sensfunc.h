// The sensor functions this device offers: the device mask, counts over it, and the translation
// between function sets and their SCPI names. m_Parse is the one table of each function's name,
// flag and value width; trace buffers, datagrams and the remote trace commands all read it.
#pragma once

#include <cstdint>

#include "database/datatypes/sensfunc.h"

struct SENSFUNC_PARSE {
  const char* m_pName;    // SCPI name; capitals are the short form, [..] marks an optional keyword
  uint32_t m_nReserved;   // always 0
  uint32_t m_nHigh;       // flag, high word
  uint32_t m_nLow;        // flag, low word
  int16_t m_nBytes;       // width of one value in a trace row or datagram; 0 carries no value

  constexpr SENSFUNC_TYPE Mask() const { return SENSFUNC_TYPE(m_nHigh, m_nLow); }
};

class SensFunc {
 public:
  static constexpr int32_t enumcount = 26;          // rows of m_Parse
  static constexpr int32_t enumIdxSensFuncMax = 17;  // last row of the default device mask
  // A keyword or a function name (short form) never exceeds this, terminator included.
  static constexpr int32_t kNameMax = 32;
  static const SENSFUNC_PARSE m_Parse[enumcount];

  SensFunc();

  void setSensorFunctionMask(const SENSFUNC_TYPE& mask);
  const SENSFUNC_TYPE& getSensorFunctionMask() const { return m_DeviceMask; }
  const SENSFUNC_TYPE& getHighestFlag() const { return m_HighestFlag; }
  const SENSFUNC_TYPE& getLowestFlag() const { return m_LowestFlag; }
  // The device mask plus the flags every trace may carry whatever the device supplies.
  const SENSFUNC_TYPE& getAlwaysSent() const { return m_AlwaysSent; }

  static void addFuncForRx(SENSFUNC_TYPE& s) { s.m_nLow |= 0x7FF; }
  static void addFuncForWGP(SENSFUNC_TYPE& s) { s.m_nLow |= 0x47800; }
  static void addFuncForWGP5G(SENSFUNC_TYPE& s) { s.m_nLow |= 0xC8000; }

  // Single flags from the lowest to the highest device flag set in both s and the device mask.
  int32_t getCount(const SENSFUNC_TYPE& s) const;
  int32_t getMaxCount() const;

  // Writes the short-form name of the first row (table order) whose flag is in s; buf holds at
  // least kNameMax bytes. Nothing is written for an empty set or a null buffer.
  void getStringForFunc(const SENSFUNC_TYPE& s, char* buf) const;

  // The flag of the first row whose name matches text, among the device's functions
  // (all = false) or the always-sent set (all = true); the empty set when none matches.
  SENSFUNC_TYPE getBasicFuncForString(const char* text, bool all) const;
  SENSFUNC_TYPE getFuncForString(const char* text) const { return getBasicFuncForString(text, false); }
  SENSFUNC_TYPE getAllFuncForString(const char* text) const { return getBasicFuncForString(text, true); }

  // Value width of a single flag, found by walking the table in order while the row's flag is
  // not above the highest device flag; 0 when no such row holds the flag.
  int16_t getByteWidth(const SENSFUNC_TYPE& flag) const;

  // Copies the keyword starting at text[pos] into out (at most outSize - 1 characters, always
  // terminated) and returns the number of characters consumed, a closing ':' included.
  // optional tells whether the keyword was in brackets (the brackets are not copied).
  static int getToken(const char* text, int pos, char* out, int outSize, bool& optional);

 private:
  SENSFUNC_TYPE m_DeviceMask;
  SENSFUNC_TYPE m_HighestFlag;
  SENSFUNC_TYPE m_LowestFlag;
  SENSFUNC_TYPE m_AlwaysSent;
};

extern SensFunc* pSensFunc;

// Start-up: creates the one instance if there is none and gives it this receiver's functions.
void BringUpSensFunc();
