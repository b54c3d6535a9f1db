// The text codec's interface as the change-set slots use it: the printer and scanner members
// for the text form of one element. The codec itself (parameter-set text and value scanner)
// implements these; every member writes nothing and returns 0 when the room it needs is
// missing, and every reader reports a status word: 0 ok, 1 no number or too few fields,
// 2 a missing separator or blank, 3 a number outside the type's range.
#pragma once

#include <cstdint>

#include "database/parameter/catalogue_types.h"

class CPrintInterface {
 public:
  virtual ~CPrintInterface() = default;
  virtual int32_t PrintValid(uint32_t ulValid, char* pBuf, int32_t lLen) = 0;  // "%d:", 21 free
  virtual int32_t PrintIndexDelimiter(char* pBuf, int32_t lLen) = 0;          // ",", 2 free
  virtual int32_t PrintStructDelimiter(char* pBuf, int32_t lLen) = 0;         // "/", 2 free
  virtual int32_t PrintINT32(int32_t lValue, char* pBuf, int32_t lLen) = 0;    // "%d", 21 free
  // Index and value of one instance: "%d %lu" / "%d %ld", 21 free.
  virtual int32_t Print(uint32_t ulValue, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(int32_t lValue, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(int16_t sValue, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(uint16_t usValue, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const kzt::Bool32& bValue, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const CMemPacked& value, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const CDBElementTable& value, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const MEMFCT_S& value, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const CModuleInfo& value, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const TestPoints& value, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const SENSFUNC_TYPE& value, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const MORVANE_ADDR_TYPE& value, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
  virtual int32_t Print(const TracUdp& value, int32_t lIndex, char* pBuf, int32_t lLen) = 0;
};

class CScannerInterface {
 public:
  virtual ~CScannerInterface() = default;
  // A number and ":"; returns the position after the colon, or where reading stopped.
  virtual char* ScanValid(char* pText, int32_t lLen, uint32_t* pValid, int32_t* pStatus) = 0;
  virtual char* ScanIndexDelimiter(char* pText, int32_t lLen, int32_t* pStatus) = 0;   // ","
  virtual char* ScanInstNoDelimiter(char* pText, int32_t lLen, int32_t* pStatus) = 0;  // ";"
  virtual char* ScanStructDelimiter(char* pText, int32_t lLen, int32_t* pStatus) = 0;  // "/"
  virtual char* ScanINT32(char* pText, int32_t lLen, int32_t* pValue, int32_t* pStatus) = 0;
  // Index, one blank and the value of one instance.
  virtual char* Scan(uint32_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(int32_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(int16_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(uint16_t* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(kzt::Bool32* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(CMemPacked* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(CDBElementTable* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(MEMFCT_S* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(CModuleInfo* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(TestPoints* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(SENSFUNC_TYPE* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(MORVANE_ADDR_TYPE* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(TracUdp* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
  virtual char* Scan(kzt::Complexes6* pValue, int32_t* pIndex, char* pText, int32_t lLen, int32_t* pStatus) = 0;
};
