// The scanner of the parameter-set text: record prefix, separators, the validity prefix and the
// value of one instance per value type. Every member reads only the lLen bytes at pText (the text
// needs no terminator), writes a status word (0 read; 1 no number where one was expected, or a
// composite value with the wrong number of fields; 2 a wrong character where a separator was
// expected; 3 a number outside the target type) and returns the position after what it read, or
// where reading stopped. Numbers read as the C library's strtol, strtoul and strtod with base 10
// on the receiver, whose long is 32 bits.
#pragma once

#include <cstdint>

#include "database/parameter/catalogue_types.h"

class CScannerInterface {
 public:
  virtual ~CScannerInterface() = default;

  // Index, one blank and the value of one instance.
  virtual char* Scan(int32_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(uint32_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(int64_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);   // high/low
  virtual char* Scan(uint64_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);  // high/low
  virtual char* Scan(int16_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(uint16_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(double* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(float* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(int8_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(uint8_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(kzt::Bool32* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(CModuleInfo* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(CMemPacked* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(SENSFUNC_TYPE* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);

  // The position after the next ";" within lLen bytes, else pText + lLen; status 0.
  virtual char* SearchNextInstNo(char* pText, int32_t lLen, int32_t* pStatus);
  // Record prefix "id:" or "idLlength:". *pLength = the length less one (0 without a length);
  // when the length is not followed by ":" (status 2) it keeps the number as read.
  virtual char* ScanInstNo(char* pText, int32_t lLen, int32_t* pInstNo, int32_t* pStatus, int32_t* pLength);
  virtual char* ScanValid(char* pText, int32_t lLen, uint32_t* pValid, int32_t* pStatus);  // "%d:"
  virtual char* ScanInstNoDelimiter(char* pText, int32_t lLen, int32_t* pStatus);           // ";"
  virtual char* ScanIndexDelimiter(char* pText, int32_t lLen, int32_t* pStatus);            // ","
  virtual char* ScanStructDelimiter(char* pText, int32_t lLen, int32_t* pStatus);           // "/"
  virtual void scanAllParamsFinished() {}
  virtual char* ScanINT32(char* pText, int32_t lLen, int32_t* pValue, int32_t* pStatus);    // a number

  virtual char* Scan(TracUdp* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(MEMFCT_S* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(TestPoints* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  // No text form: always status 1, nothing read.
  virtual char* Scan(MORVANE_ADDR_TYPE* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  virtual char* Scan(CDBElementTable* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
  // Calibration coefficients: "index count" and count times "/re/im", at most six.
  virtual char* Scan(kzt::Complexes6* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus);
};
