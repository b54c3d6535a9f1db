// The printer of the parameter-set text: record prefix and its length patch, separators, the
// validity prefix and the text of one instance per value type. Every member writes at pBuf into
// at most lLen bytes and returns the bytes written (without the terminating NUL it leaves), or 0
// when the room it needs is missing or the type has no text form.
#pragma once

#include <cstdint>

#include "database/parameter/catalogue_types.h"

class CPrintInterface {
 public:
  virtual ~CPrintInterface() = default;

  // Index and value of one instance.
  virtual int32_t Print(int32_t lValue, int32_t lIndex, char* pBuf, int32_t lLen);     // "%d %ld", 21 free
  virtual int32_t Print(uint32_t ulValue, int32_t lIndex, char* pBuf, int32_t lLen);   // "%d %lu", 21 free
  virtual int32_t Print(int64_t llValue, int32_t lIndex, char* pBuf, int32_t lLen);    // "%d %ld/%lu"
  virtual int32_t Print(uint64_t ullValue, int32_t lIndex, char* pBuf, int32_t lLen);  // "%d %lu/%lu"
  virtual int32_t Print(int16_t sValue, int32_t lIndex, char* pBuf, int32_t lLen);
  virtual int32_t Print(uint16_t usValue, int32_t lIndex, char* pBuf, int32_t lLen);
  virtual int32_t Print(double lfValue, int32_t lIndex, char* pBuf, int32_t lLen);     // "%d %.10lf"
  virtual int32_t Print(float fValue, int32_t lIndex, char* pBuf, int32_t lLen);
  virtual int32_t Print(int8_t cValue, int32_t lIndex, char* pBuf, int32_t lLen);
  virtual int32_t Print(uint8_t ucValue, int32_t lIndex, char* pBuf, int32_t lLen);
  virtual int32_t Print(const kzt::Bool32& bValue, int32_t lIndex, char* pBuf, int32_t lLen);
  virtual int32_t Print(const CModuleInfo& value, int32_t lIndex, char* pBuf, int32_t lLen);  // 51 free
  virtual int32_t Print(const CMemPacked& value, int32_t lIndex, char* pBuf, int32_t lLen);   // 51 free

  // Record prefix "%dL%06d:" with the length 0; the length is patched by SetInstNoLen.
  virtual int32_t PrintInstNo(int32_t lInstNo, char* pBuf, int32_t lLen);  // 27 free
  virtual int32_t PrintValid(uint32_t ulValid, char* pBuf, int32_t lLen);  // "%d:", 21 free
  virtual int32_t PrintInstNoDelimiter(char* pBuf, int32_t lLen);          // ";", 2 free
  virtual int32_t PrintIndexDelimiter(char* pBuf, int32_t lLen);           // ",", 2 free
  virtual int32_t PrintStructDelimiter(char* pBuf, int32_t lLen);          // "/", 2 free
  // Writes the six-digit length after the first "L" of a printed prefix.
  virtual void SetInstNoLen(uint32_t ulLength, char* pRecord);
  virtual int32_t PrintINT32(int32_t lValue, char* pBuf, int32_t lLen);    // "%d", 21 free

  virtual int32_t Print(const MEMFCT_S& value, int32_t lIndex, char* pBuf, int32_t lLen);          // 69 free
  virtual int32_t Print(const TracUdp& value, int32_t lIndex, char* pBuf, int32_t lLen);           // 82 / 93 free
  virtual int32_t Print(const TestPoints& value, int32_t lIndex, char* pBuf, int32_t lLen);        // 73 per entry
  virtual int32_t Print(const SENSFUNC_TYPE& value, int32_t lIndex, char* pBuf, int32_t lLen);
  // No text form: nothing is written, so the element's record is dropped.
  virtual int32_t Print(const MORVANE_ADDR_TYPE& value, int32_t lIndex, char* pBuf, int32_t lLen);
  virtual int32_t Print(const CDBElementTable& value, int32_t lIndex, char* pBuf, int32_t lLen);

  // The longest record length the six-digit field holds.
  static constexpr uint32_t MAX_RECORD_LEN = 999999;
};
