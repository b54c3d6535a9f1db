// A small RDS transmitter for the tests: groups of four information words become differential
// biphase samples, two per bit, at any start phase and polarity.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/broadcast.h"

namespace rdstest {

struct Group {
  uint16_t w[4];
  bool versionB = false;
};

inline void AppendBits(const Group& g, std::vector<uint8_t>& bits) {
  const int offsets[4] = {0, 1, g.versionB ? 3 : 2, 4};
  for (int k = 0; k < 4; ++k) {
    uint32_t blk = scene::RdsStream::Block(g.w[k], offsets[k]);
    for (int i = 0; i < 26; ++i) bits.push_back(uint8_t(blk >> (25 - i) & 1));
  }
}

// Differential biphase coder; the line level carries on from one call to the next.
class Coder {
 public:
  std::vector<int32_t> Samples(const std::vector<uint8_t>& bits, int32_t amp = 1000) {
    std::vector<int32_t> out;
    for (uint8_t b : bits) {
      m_nLevel ^= b;
      const int32_t first = m_nLevel ? amp : -amp;
      out.push_back(first);
      out.push_back(-first);
    }
    return out;
  }
  std::vector<int32_t> Samples(const std::vector<Group>& groups) {
    std::vector<uint8_t> bits;
    for (const Group& g : groups) AppendBits(g, bits);
    return Samples(bits);
  }

 private:
  uint8_t m_nLevel = 0;
};

// Block 2 of a 0A/0B group and of a 2A/2B group.
inline uint16_t Block2Type0(bool b, bool tp, int pty, bool ta, bool ms, int diBit, int seg) {
  return uint16_t(0 << 12 | (b ? 1 : 0) << 11 | (tp ? 1 : 0) << 10 | (pty & 31) << 5 | (ta ? 1 : 0) << 4 |
                  (ms ? 1 : 0) << 3 | (diBit & 1) << 2 | (seg & 3));
}
inline uint16_t Block2Type2(bool b, bool tp, int pty, int ab, int seg) {
  return uint16_t(2 << 12 | (b ? 1 : 0) << 11 | (tp ? 1 : 0) << 10 | (pty & 31) << 5 | (ab & 1) << 4 | (seg & 15));
}
inline uint16_t Chars(char a, char b) { return uint16_t(uint8_t(a) << 8 | uint8_t(b)); }

}  // namespace rdstest
