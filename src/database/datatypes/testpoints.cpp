/*
 * Keeps a bounded list of test-point entries and converts it to and from a fixed-size big-endian
 * record. Add fills the slot behind the last counted entry, and comparison and assignment look
 * only at counted entries. The record carries all 40 slots whatever the count, so its length does
 * not vary.
 */
#include "database/datatypes/testpoints.h"

#include <cstring>

namespace {
// Takes a long so that a large count is limited before it is narrowed: 70000 gives 40, where a
// cast to 16 bits first would give 4464.
long Bound(long count) {
  if (count < 0) return 0;
  if (count > TestPoints::MAX_ENTRIES) return TestPoints::MAX_ENTRIES;
  return count;
}
}  // namespace

TestPoints::TestPoints() { std::memset(m_Entries, 0, sizeof(m_Entries)); }

// The entries are zeroed first because the assignment copies only the counted ones.
TestPoints::TestPoints(const TestPoints& o) : TestPoints() { *this = o; }

TestPoints& TestPoints::operator=(const TestPoints& o) {
  if (this == &o) return *this;
  long n = Bound(o.m_nCount);
  m_nCount = int16_t(n);
  std::memcpy(m_Entries, o.m_Entries, std::size_t(n) * sizeof(TESTPOINT_ENTRY));
  return *this;
}

int16_t TestPoints::GetCount() const { return int16_t(Bound(m_nCount)); }

void TestPoints::SetCount(long count) { m_nCount = int16_t(Bound(count)); }

bool TestPoints::Add(const char* name, uint16_t attr16, uint8_t attr8, bool hasLimits, int16_t lower,
                     int16_t upper) {
  long n = Bound(m_nCount);
  if (n >= MAX_ENTRIES) return false;
  TESTPOINT_ENTRY& e = m_Entries[n];
  // Clearing the whole slot also zeroes the bytes behind the name, which IsSame() compares too.
  std::memset(&e, 0, sizeof(e));
  if (name != nullptr) std::memcpy(e.m_szName, name, strnlen(name, sizeof(e.m_szName) - 1));
  e.m_nAttr16 = attr16;
  e.m_nAttr8 = attr8;
  e.m_nLimitFlag = hasLimits ? 1 : 0;
  e.m_nLower = hasLimits ? lower : 0;
  e.m_nUpper = hasLimits ? upper : 0;
  m_nCount = int16_t(n + 1);
  return true;
}

bool TestPoints::IsSame(const TestPoints& o) const {
  if (m_nCount != o.m_nCount) return false;
  long n = Bound(m_nCount);
  // Comparing raw bytes works because the entry has no padding, as its size of 22 equals the sum
  // of its fields.
  return std::memcmp(m_Entries, o.m_Entries, std::size_t(n) * sizeof(TESTPOINT_ENTRY)) == 0;
}

std::size_t TestPoints::Encode(uint8_t* out, std::size_t space) const {
  if (out == nullptr || space < RECORD_BYTES) return 0;
  long n = Bound(m_nCount);
  uint16_t count = uint16_t(n);
  out[0] = uint8_t(count >> 8);
  out[1] = uint8_t(count);
  for (int i = 0; i < MAX_ENTRIES; ++i) {
    // Entry 0 starts at byte 2, entry 1 at byte 24.
    uint8_t* p = out + 2 + i * ENTRY_BYTES;
    const TESTPOINT_ENTRY& e = m_Entries[i];
    p[0] = e.m_aUnused[0];
    p[1] = e.m_aUnused[1];
    std::memcpy(p + 2, e.m_szName, 12);
    p[14] = uint8_t(e.m_nAttr16 >> 8);
    p[15] = uint8_t(e.m_nAttr16);
    p[16] = e.m_nAttr8;
    p[17] = e.m_nLimitFlag;
    // The cast to unsigned keeps the two's-complement bits: -2 is written as FF FE.
    p[18] = uint8_t(uint16_t(e.m_nLower) >> 8);
    p[19] = uint8_t(e.m_nLower);
    p[20] = uint8_t(uint16_t(e.m_nUpper) >> 8);
    p[21] = uint8_t(e.m_nUpper);
  }
  return RECORD_BYTES;
}

bool TestPoints::Decode(const uint8_t* in, std::size_t len) {
  if (in == nullptr || len < RECORD_BYTES) return false;
  int16_t count = int16_t(uint16_t(in[0] << 8 | in[1]));
  // The count is tested before the first write, so a refused record leaves the object as it was. A
  // count with the top bit set arrives here as negative.
  if (count < 0 || count > MAX_ENTRIES) return false;
  m_nCount = count;
  for (int i = 0; i < MAX_ENTRIES; ++i) {
    const uint8_t* p = in + 2 + i * ENTRY_BYTES;
    TESTPOINT_ENTRY& e = m_Entries[i];
    e.m_aUnused[0] = p[0];
    e.m_aUnused[1] = p[1];
    std::memcpy(e.m_szName, p + 2, 12);
    e.m_nAttr16 = uint16_t(p[14] << 8 | p[15]);
    e.m_nAttr8 = p[16];
    e.m_nLimitFlag = p[17];
    e.m_nLower = int16_t(uint16_t(p[18] << 8 | p[19]));
    e.m_nUpper = int16_t(uint16_t(p[20] << 8 | p[21]));
  }
  return true;
}
