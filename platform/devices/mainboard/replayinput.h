// The mainboard's replay input (0xA0160000): IDMA channel 3 drains transmit buffers into it while
// the replay path is enabled (bit 16 of FPGA register +0x08), at the pace of the sample rate
// register (+0x80), four bytes per sample. It treats what arrives as untrusted: IF frames start
// with the sync word 0xFB746572 and give their length in 32-bit words (24 to 65000 bytes); after
// garbage or an impossible length it looks for the next sync word. It counts what it took and,
// for tests that ask for it, keeps the byte stream (up to a limit).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "board/idma.h"

namespace devices {

class ReplayInput : public board::IdmaPeer {
 public:
  static constexpr uint32_t kAddress = 0xA0160000u;
  static constexpr uint32_t kSync = 0xFB746572u;
  static constexpr uint32_t kMinFrame = 24, kMaxFrame = 65000;
  static constexpr uint32_t kEnable = 0x00010000u;

  struct Stats {
    uint64_t bytes = 0;       // taken from the DMA
    uint64_t frames = 0;      // complete frames
    uint64_t garbage = 0;     // bytes skipped while looking for a sync word
    uint64_t badLength = 0;   // sync words with a length outside 24..65000
  };

  // Whether the path is enabled and the rate in samples per second, from the FPGA's registers.
  ReplayInput(std::function<bool()> enabled, std::function<uint32_t()> rate)
      : m_Enabled(std::move(enabled)), m_Rate(std::move(rate)) {}
  uint64_t BytesPerSecond() override;
  void Write(const uint8_t* src, uint32_t n) override;
  // The enable bit rose: the input requests again.
  void Enabled();

  Stats GetStats();
  // Keeps up to limit bytes of the stream from now on (0: none, the default: a receiver that
  // replays for hours would otherwise hold the recording).
  void Keep(size_t limit);
  std::vector<uint8_t> Stream();
  void Clear();
  // Pace for tests and benchmarks: bytes per second in place of the rate register's (0: its).
  void SetPace(uint64_t bytesPerSecond) { m_nPace = bytesPerSecond; }
  // Sees every byte taken, in order, beside the kept stream (which stops at its limit).
  using Tap = std::function<void(const uint8_t*, uint32_t)>;
  void SetTap(Tap tap);

 private:
  void Parse();
  std::function<bool()> m_Enabled;
  std::function<uint32_t()> m_Rate;
  std::mutex m_Lock;
  Stats m_Stats;
  std::vector<uint8_t> m_Kept;
  size_t m_nKeepLimit = 0;
  std::vector<uint8_t> m_Work;   // bytes not yet parsed
  uint64_t m_nPace = 0;
  Tap m_Tap;
};

}  // namespace devices
