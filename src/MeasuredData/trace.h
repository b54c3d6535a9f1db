// Byte ring buffers of fixed-size elements for the traces remote clients collect. A trace keeps
// its empty, full and limit flags and tells its owner through the hooks, so the owner can drive
// status bits. The trace never allocates: its owner hands it the storage and its capacity.
// Values are stored in the receiver processor's byte order (big-endian); a client that asks for
// the other order gets its rows swapped in place with PerformByteSwapping.
#pragma once

#include <cstdint>

#include "database/datatypes/sensfunc.h"

class CTrace {
 public:
  CTrace();
  virtual ~CTrace() = default;
  CTrace(const CTrace&) = delete;
  CTrace& operator=(const CTrace&) = delete;

  // Moves as many whole elements of src as fit; src gives them up.
  virtual CTrace& operator+=(CTrace& src);
  // State hooks; the trace keeps the flags itself. SetEmpty stands for empty, not full and not
  // above the limit, SetFull for full, above the limit and not empty.
  virtual void SetEmpty() {}
  virtual void ResetEmpty() {}
  virtual void SetLimitExceeded() {}
  virtual void ResetLimitExceeded() {}
  virtual void SetFull() {}
  virtual void ResetFull() {}

  // Re-shape; the buffer is empty afterwards and keeps its limit as a percentage (50 when none
  // was set). Refused (false, nothing changed) for a zero size or count or a shape larger than
  // the storage.
  bool SpecifyElement(uint32_t size, uint32_t count);
  bool SpecifyElement(uint32_t size) { return SpecifyElement(size, m_ulElementCount); }
  bool SetElementCount(uint32_t count) { return SpecifyElement(m_ulElementSize, count); }

  void SetDataPointer(uint8_t* p, uint32_t capacity);
  uint8_t* GetDataPointer() const { return m_pData; }
  uint32_t GetCapacity() const { return m_ulCapacity; }
  void SetTraceControl(int16_t c) { m_sTraceControl = c; }
  int16_t GetTraceControl() const { return m_sTraceControl; }
  uint32_t GetElementSize() const { return m_ulElementSize; }
  uint32_t GetElementCount() const { return m_ulElementCount; }
  uint32_t GetSize() const { return m_ulSize; }
  bool GetEmpty() const { return m_lEmpty != 0; }
  bool GetFull() const { return m_lFull != 0; }
  bool GetLimitExceeded() const { return m_lLimitExceeded != 0; }
  int32_t GetLimit() const { return m_lLimit; }   // bytes, -1 not set
  int32_t GetWriteIndex() const { return m_lWrite; }
  int32_t GetReadIndex() const { return m_lRead; }

  void SetLimit(uint32_t elements);
  void SetLimitPercent(uint16_t percent);
  uint16_t GetLimitPercent() const;

  uint32_t GetFilledLength() const;
  uint32_t GetFilledElements() const { return GetFilledLength() / m_ulElementSize; }
  uint32_t GetFreeLength() const { return m_ulSize - GetFilledLength(); }

  int32_t IncIndex(int32_t i, uint32_t n) const;
  void IncWriteIndex(uint32_t n);
  void IncReadIndex(uint32_t n);

  void WriteINT32(int32_t v) { PutBE(uint32_t(v), 4); }
  void WriteUINT32(uint32_t v) { PutBE(v, 4); }
  void Write(uint32_t v) { PutBE(v, 4); }
  void WriteINT16(int16_t v) { PutBE(uint16_t(v), 2); }
  void WriteUINT16(uint16_t v) { PutBE(v, 2); }
  void WriteINT8(int8_t v) { PutBE(uint8_t(v), 1); }
  void WriteUINT8(uint8_t v) { PutBE(v, 1); }
  void Write(uint64_t v) { PutBE(v, 8); }

  uint32_t ReadUINT32() { return uint32_t(GetBE(4)); }
  int32_t ReadINT32() { return int32_t(uint32_t(GetBE(4))); }
  void Read(uint32_t* v) { *v = uint32_t(GetBE(4)); }
  uint16_t ReadUINT16() { return uint16_t(GetBE(2)); }
  int16_t ReadINT16() { return int16_t(uint16_t(GetBE(2))); }
  uint8_t ReadUINT8() { return uint8_t(GetBE(1)); }
  int8_t ReadINT8() { return int8_t(uint8_t(GetBE(1))); }
  void Read(uint64_t* v) { *v = GetBE(8); }

  // Copies n bytes from the read index (at most one storage's worth), wrapping at the end.
  void ReadElements(uint8_t* dest, uint32_t n, bool advance);
  void ClearTraceBuffer();

 protected:
  // Swaps `width` bytes in place at byte offset pos of the storage, wrapping at its end.
  void SwapAt(uint32_t pos, uint32_t width);

 private:
  void PutBE(uint64_t v, uint32_t width);
  uint64_t GetBE(uint32_t width);
  void CopyOut(uint32_t from, uint8_t* dest, uint32_t n) const;
  void CopyIn(uint32_t to, const uint8_t* src, uint32_t n);
  void EvaluateLimit();

  uint8_t* m_pData = nullptr;
  int32_t m_lWrite = 0;
  int32_t m_lRead = 0;
  int32_t m_lLimit = -1;
  int16_t m_sTraceControl = 0;
  uint32_t m_ulElementSize = 1;
  uint32_t m_ulElementCount = 1;
  uint32_t m_ulSize = 1;
  int32_t m_lEmpty = 1;
  int32_t m_lFull = 0;
  int32_t m_lLimitExceeded = 0;
  uint32_t m_ulCapacity = 0;
};

// Rows of measured values: one column per sensor function of the column set, in ascending flag
// order, each as wide as the function's value.
class CMTrace : public CTrace {
 public:
  CMTrace();

  using CTrace::operator+=;
  virtual CMTrace& operator+=(CMTrace& src);

  const SENSFUNC_TYPE& GetSensorFunction() const { return m_SensorFunction; }
  void SetSensorFunction(const SENSFUNC_TYPE& s) { m_SensorFunction = s; }
  // Bytes of one row of the column set (the device's functions only).
  uint32_t GetRowWidth() const;
  void ClearRowFlags();
  void PerformByteSwapping(uint32_t rows);

  // The row being assembled by the owner.
  int32_t m_lLevel = 0;   // 16-bit value in the low half
  int16_t m_sFStrength = 0;
  int32_t m_lOffset = 0;
  int16_t m_sAM = 0;
  int16_t m_sAMPos = 0;
  int16_t m_sAMNeg = 0;
  int32_t m_lFM = 0;
  int32_t m_lFMPos = 0;
  int32_t m_lFMNeg = 0;
  int16_t m_sPM = 0;
  int32_t m_lBandwidth = 0;
  int16_t m_sAzimuth = 0;
  int16_t m_sDFQuality = 0;
  int16_t m_sDFLevel = 0;
  int16_t m_sDFFStrength = 0;
  int16_t m_sElevation = 0;

  int32_t m_lLevelPresent = 0;
  int32_t m_lOffsetPresent = 0;
  int32_t m_lFStrengthPresent = 0;
  int32_t m_lAMPresent = 0;
  int32_t m_lFMPresent = 0;
  int32_t m_lPMPresent = 0;
  int32_t m_lBandwidthPresent = 0;
  int32_t m_lSparePresent = 0;

 private:
  SENSFUNC_TYPE m_SensorFunction;
};

// Rows of a 16-bit channel number followed by a 32-bit frequency.
class CITrace : public CTrace {
 public:
  static constexpr uint32_t kRowBytes = 6;
  void PerformByteSwapping(uint32_t rows);
};

// Signed 16-bit levels of one IF spectrum.
class CIFPanTrace : public CTrace {
 public:
  void PerformByteSwapping(uint32_t levels);

  uint64_t m_ullCenterFrequency = 0;
  uint32_t m_ulSpan = 0;
  uint16_t m_usMode = 0;
};
