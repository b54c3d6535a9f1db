// Small records the command actions share: one memory channel in its text and 16-byte packed
// forms, the equalizer transfer of the IF filters, the items of the date, time and time-zone
// commands with their checks, and the prefix of a definite-length block.
#pragma once

#include <cstdint>

#include "database/datatypes/complexes.h"
#include "database/parameter/error.h"

class CDataContainer;
class CParameter;

// One memory channel as MEMory:CONTents builds and prints it.
class MemSet {
 public:
  static constexpr uint8_t kRecordLength = 16;
  // Byte offsets of the packed record (big-endian unless swapped).
  enum : uint8_t {
    OFS_FREQUENCY = 0,
    OFS_THRESHOLD = 4,
    OFS_DEMOD = 6,
    OFS_BANDWIDTH = 8,
    OFS_ANTENNA = 10,
    OFS_ATT = 11,
    OFS_ATT_AUTO = 12,
    OFS_SQUELCH = 13,
    OFS_AFC = 14,
    OFS_ACTIVE = 15,
  };
  // Bits of the flags for the items given.
  enum : uint16_t { FLAG_ATT_VALUE = 7, FLAG_ATT_AUTO = 8 };

  void init();
  void setFlag(short n);
  void setAttOn(short v);
  void setAttAuto(short v);
  static short getThrval_dbuV(short tenths);
  void swap();
  // The text or packed form into out (at least 64 bytes); returns the length written.
  int storeInBuffer(char* out);
  // 0, or -2 when the record's bandwidth has no value in hertz.
  int loadFromBuffer(const char* in);

  // The packed fields, read and written in the record's present byte order.
  uint32_t getFrequency() const { return Get32(OFS_FREQUENCY); }
  void setFrequency(uint32_t v) { Put32(OFS_FREQUENCY, v); }
  int16_t getThreshold() const { return int16_t(Get16(OFS_THRESHOLD)); }
  void setThreshold(int16_t v) { Put16(OFS_THRESHOLD, uint16_t(v)); }
  int16_t getDemod() const { return int16_t(Get16(OFS_DEMOD)); }
  void setDemod(int16_t v) { Put16(OFS_DEMOD, uint16_t(v)); }
  int16_t getBwEnum() const { return int16_t(Get16(OFS_BANDWIDTH)); }
  void setBwEnum(int16_t v) { Put16(OFS_BANDWIDTH, uint16_t(v)); }
  uint8_t getByte(uint8_t ofs) const { return ofs < kRecordLength ? m_aRecord[ofs] : 0; }
  void setByte(uint8_t ofs, uint8_t v) {
    if (ofs < kRecordLength) m_aRecord[ofs] = v;
  }

  uint16_t m_nFlags = 0;
  int16_t m_nMemNo = 0;
  uint8_t m_aRecord[kRecordLength] = {};
  uint8_t m_nRecordLength = kRecordLength;
  char m_szDemod[19] = {};
  uint32_t m_ulBandwidth = 0;
  uint32_t m_bAscii = 1;
  uint32_t m_bSwap = 0;

 private:
  uint32_t Get32(uint8_t ofs) const;
  uint16_t Get16(uint8_t ofs) const;
  void Put32(uint8_t ofs, uint32_t v);
  void Put16(uint8_t ofs, uint16_t v);
};

// The transfer buffer of CALibration:FILTer:DATA: one 104-byte record per IF bandwidth.
class CEqualizers {
 public:
  static constexpr uint32_t kRecordSize = 104;
  static constexpr uint32_t kCapacity = 2496;
  static constexpr uint32_t kValues = 6;

  CEqualizers();
  virtual ~CEqualizers();
  CEqualizers(const CEqualizers&) = delete;
  CEqualizers& operator=(const CEqualizers&) = delete;

  void Reset() { m_pPos = m_pBuffer; }
  // The equalizer data of every bandwidth from the container, into the buffer.
  void Fill(CDataContainer* pDc);
  // The records in the buffer into the change set; the first fault ends the reading.
  CError Read(CParameter* pSet);

  char* Buffer() { return m_pBuffer; }
  uint32_t Used() const { return uint32_t(m_pPos - m_pBuffer); }
  // Appends received bytes; false (nothing taken) when they would pass the capacity.
  bool Append(const char* data, uint32_t n);
  void SetSwap(bool swap) { m_bSwap = swap ? 1 : 0; }

  uint32_t m_nRecordSize = kRecordSize;
  uint32_t m_nCapacity = kCapacity;

 private:
  bool Put32(uint32_t v);
  bool Put64(uint64_t v);
  uint32_t Get32(const uint8_t* p) const;
  uint64_t Get64(const uint8_t* p) const;

  char* m_pBuffer = nullptr;
  char* m_pPos = nullptr;
  uint32_t m_bSwap = 0;
  CComplexes<6> m_Values;
};

// The items of a command with several numbers, kept until the last one arrives.
template <int N>
class CItemRecord {
 public:
  void clear() {
    for (int32_t& v : m_anValue) v = 0;
  }
  // Positions outside 0..N-1 are ignored.
  void set(int index, int value) {
    if (index >= 0 && index < N) m_anValue[index] = value;
  }
  int32_t get(int index) const { return index >= 0 && index < N ? m_anValue[index] : 0; }

 protected:
  int32_t m_anValue[N] = {};
};

// Year, month, day.
class CDate : public CItemRecord<3> {
 public:
  void setDate(int index, int value) { set(index, value); }
  CError checkDate() const;
};

// Hour, minute, second.
class CTime : public CItemRecord<3> {
 public:
  void setTime(int index, int value) { set(index, value); }
  CError checkTime() const;
};

// Hours, minutes.
class CTimeZone : public CItemRecord<2> {
 public:
  void setTimeZone(int index, int value) { set(index, value); }
  CError checkTimeZone() const;
};

// "#", the digit count and the length of a definite-length block.
class BinPreFix {
 public:
  // Writes the prefix and its terminator into out (at least 12 bytes); returns its length, or 0
  // (nothing written) for a length of 1000000000 or more.
  static int addPreFix(char* out, int length);
  const char* getPreFixBuffer(int length);

 private:
  char m_szBuffer[12] = {};
};
