// Readings of the built-in test points of one module (element TestPointData).
// Where the record leaves the receiver it is 882 bytes: the count, then 40 entries of 22 bytes,
// big-endian, each entry led by two unused bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct TESTPOINT_ENTRY {
  uint8_t m_aUnused[2];   // always 0
  char m_szName[12];      // up to 11 characters and terminator
  uint16_t m_nAttr16;
  uint8_t m_nAttr8;
  uint8_t m_nLimitFlag;   // 1: the module's data hold both limits
  int16_t m_nLower;       // 0 when the flag is 0
  int16_t m_nUpper;
};
static_assert(sizeof(TESTPOINT_ENTRY) == 22, "a test-point entry is 22 bytes");

class TestPoints {
 public:
  enum { MAX_ENTRIES = 40, ENTRY_BYTES = 22, RECORD_BYTES = 2 + MAX_ENTRIES * ENTRY_BYTES };

  TestPoints();
  TestPoints(const TestPoints& o);
  // Copies the count and exactly that many entries; the rest of the target stays.
  TestPoints& operator=(const TestPoints& o);

  // The count as stored, bounded to the record's capacity.
  int16_t GetCount() const;
  // Sets the count, bounded to 0..40.
  void SetCount(long count);
  TESTPOINT_ENTRY* Entry(long i) { return i >= 0 && i < MAX_ENTRIES ? &m_Entries[i] : nullptr; }
  const TESTPOINT_ENTRY* Entry(long i) const { return i >= 0 && i < MAX_ENTRIES ? &m_Entries[i] : nullptr; }
  // Appends an entry; false when the record is full. The name is cut to 11 characters.
  bool Add(const char* name, uint16_t attr16, uint8_t attr8, bool hasLimits, int16_t lower, int16_t upper);

  // Equal counts and equal entries byte for byte.
  bool IsSame(const TestPoints& o) const;
  friend bool operator==(const TestPoints& a, const TestPoints& b) { return a.IsSame(b); }

  // The 882-byte record; returns the bytes written (0 when out is too small).
  std::size_t Encode(uint8_t* out, std::size_t space) const;
  // Reads an 882-byte record; false (and nothing changed) when it is short or its count is
  // outside 0..40.
  bool Decode(const uint8_t* in, std::size_t len);

 private:
  int16_t m_nCount = 0;
  TESTPOINT_ENTRY m_Entries[MAX_ENTRIES];
};
