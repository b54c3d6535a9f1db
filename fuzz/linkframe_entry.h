// One run of the link driver's readers on arbitrary bytes, shared by the libFuzzer target and the
// test that replays the seed corpus. Byte 0 chooses: even, the rest is a TCP stream read frame by
// frame (head, resynchronisation, the rest of the frame); odd, the rest is a series of datagrams,
// each preceded by a 2-byte size (up to 65535: past a frame and past what UDP carries). Every head
// the reader accepts must give a length of 24..65000 in whole words, every datagram it accepts must
// be one frame of exactly its size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Korvo/BasicServices/tsl.h"

namespace kzfuzz {

class MemoryReader : public TslReader {
 public:
  MemoryReader(const uint8_t* p, size_t n) : m_p(p), m_left(n) {}
  uint32_t Read(uint8_t* out, uint32_t n) override {
    if (n > m_left) return kTslPeerClosed;
    std::memcpy(out, m_p, n);
    m_p += n;
    m_left -= n;
    return 0;
  }
  // Looks ahead at most m_nPeekMost bytes at a time (0: not at all).
  uint32_t Peek(uint8_t* out, uint32_t n, uint32_t& got) override {
    got = 0;
    if (m_left == 0) return kTslPeerClosed;
    got = uint32_t(std::min<size_t>({n, m_left, m_nPeekMost}));
    std::memcpy(out, m_p, got);
    return 0;
  }
  void Fault(uint32_t, const char*) override { ++m_nFaults; }
  size_t Left() const { return m_left; }
  uint32_t m_nFaults = 0;
  size_t m_nPeekMost = SIZE_MAX;

 private:
  const uint8_t* m_p;
  size_t m_left;
};

inline int LinkFrameOne(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  const uint8_t* p = pData + 1;
  size_t left = nSize - 1;
  if ((pData[0] & 1) == 0) {
    MemoryReader rd(p, left);
    static std::vector<uint8_t> frame(kTslMaxFrame);
    for (;;) {
      size_t before = rd.Left();
      uint32_t length = 0;
      uint32_t r = TSL_NextHead(rd, length);
      if (r == kTslPeerClosed) break;
      if (r == kTslMinFrame) {
        if (before - rd.Left() != 8) abort();   // exactly that head is dropped
        continue;
      }
      if (r != 0) abort();
      if (length < kTslMinFrame || length > kTslMaxFrame || length % 4 != 0) abort();
      if (rd.Read(frame.data() + 8, length - 8) != 0) break;
    }
    return 0;
  }
  while (left >= 2) {
    size_t n = size_t(p[0]) << 8 | p[1];
    p += 2;
    left -= 2;
    if (n > left) n = left;
    // The receive leaves at most a frame's bytes in the link buffer and tells the whole size: a
    // heap block of exactly what it left, so a read past it is reported.
    const size_t kept = std::min<size_t>(n, kTslMaxFrame);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kept ? kept : 1]);
    if (kept) std::memcpy(buffer.get(), p, kept);
    uint32_t r = TSL_CheckDatagram(buffer.get(), uint32_t(n));
    if (r == 0 && (KOS_Get32(p) != kTslSync || KOS_Get32(p + 4) * 4 != n || n < kTslMinFrame || n > kTslMaxFrame))
      abort();
    if (r != 0 && r != kTslBadSync && r != kTslUdpLength) abort();
    p += n;
    left -= n;
  }
  return 0;
}

}  // namespace kzfuzz
