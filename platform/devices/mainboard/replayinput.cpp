/*
 * Takes the byte stream the DMA delivers, counts it and splits it into frames by sync word and
 * length. Write appends each block to a work buffer and Parse consumes what it can, so a frame may
 * span several writes. m_Lock guards the counters, buffers and tap.
 */
#include "devices/mainboard/replayinput.h"

#include <algorithm>

namespace devices {

uint64_t ReplayInput::BytesPerSecond() {
  if (!m_Enabled || !m_Enabled()) return 0;
  if (m_nPace != 0) return m_nPace;
  return uint64_t(m_Rate ? m_Rate() : 0) * 4;
}

void ReplayInput::Enabled() { board::idma_request(this); }

void ReplayInput::Write(const uint8_t* src, uint32_t n) {
  std::lock_guard<std::mutex> g(m_Lock);
  m_Stats.bytes += n;
  // Room left under the limit, zero once it is reached: limit 100 with 90 held keeps 10 of 20 new
  // bytes.
  const size_t keep = std::min<size_t>(n, m_nKeepLimit - std::min(m_nKeepLimit, m_Kept.size()));
  m_Kept.insert(m_Kept.end(), src, src + keep);
  m_Work.insert(m_Work.end(), src, src + n);
  Parse();
  // Runs with m_Lock held, so the tap must not call this object's locking methods.
  if (m_Tap) m_Tap(src, n);
}

void ReplayInput::SetTap(Tap tap) {
  std::lock_guard<std::mutex> g(m_Lock);
  m_Tap = std::move(tap);
}

void ReplayInput::Parse() {
  size_t pos = 0;
  auto be32 = [this](size_t at) {
    return uint32_t(m_Work[at]) << 24 | uint32_t(m_Work[at + 1]) << 16 | uint32_t(m_Work[at + 2]) << 8 | m_Work[at + 3];
  };
  while (m_Work.size() - pos >= 8) {
    if (be32(pos) != kSync) {
      ++pos;
      ++m_Stats.garbage;
      continue;
    }
    // Widened first: in 32 bits a length word of 0x40000006 would wrap to 24 and pass as valid.
    const uint64_t bytes = uint64_t(be32(pos + 4)) * 4;
    if (bytes < kMinFrame || bytes > kMaxFrame) {
      // Not a frame after all: look for the next sync word from the byte after this one.
      ++m_Stats.badLength;
      ++pos;
      ++m_Stats.garbage;
      continue;
    }
    if (m_Work.size() - pos < bytes) break;
    ++m_Stats.frames;
    pos += size_t(bytes);
  }
  m_Work.erase(m_Work.begin(), m_Work.begin() + std::ptrdiff_t(pos));
}

ReplayInput::Stats ReplayInput::GetStats() {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_Stats;
}

void ReplayInput::Keep(size_t limit) {
  std::lock_guard<std::mutex> g(m_Lock);
  m_nKeepLimit = limit;
}

std::vector<uint8_t> ReplayInput::Stream() {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_Kept;
}

void ReplayInput::Clear() {
  std::lock_guard<std::mutex> g(m_Lock);
  m_Stats = Stats{};
  m_Kept.clear();
  m_Work.clear();
}

}  // namespace devices
