/*
 * Turns a fault given as text into a BoardFault and puts it on the board's devices. Parsing only
 * checks the text and fills the structure; the board changes when ApplyBoardFault runs.
 */
#include "devices/faults/boardfaults.h"

#include "devices/population.h"
#include "scene/scene.h"

namespace devices {
namespace {
constexpr uint64_t kLowestHz = 20'000'000, kHighestHz = 3'600'000'000;
constexpr int kPreselectorSupplyChannel = 3;
// A frequency as scene files write it (Hz, or with k, M or G), within the receiver's range.
bool Frequency(const std::string& v, uint64_t& hz) {
  return scene::ParseFrequency(v, hz) && hz >= kLowestHz && hz <= kHighestHz;
}
}  // namespace

// Writes out only on success and why only on failure.
bool ParseBoardFault(const std::string& text, BoardFault& out, std::string& why) {
  static const std::string kWeak = "weak-test-line=";
  if (text == "presel-supply") {
    out = BoardFault{BoardFault::kPreselectorSupply, 0, 0};
    return true;
  }
  if (text.compare(0, kWeak.size(), kWeak) == 0) {
    const std::string v = text.substr(kWeak.size());
    const std::size_t dash = v.find('-');
    uint64_t lo = 0, hi = 0;
    // Without a dash, substr takes the whole text as lo, and hi is neither parsed nor compared.
    // 100M-200M passes, while 200M-100M is refused because hi lies below lo.
    if (!Frequency(v.substr(0, dash), lo) || (dash != std::string::npos && !Frequency(v.substr(dash + 1), hi)) ||
        (dash != std::string::npos && hi < lo)) {
      why = "the weak test line needs a frequency, or a range LO-HI, from 20 MHz to 3.6 GHz (in Hz, or with k, M or G "
            "as in scene files: 145.5M)";
      return false;
    }
    // A single frequency becomes a range with equal ends.
    out = BoardFault{BoardFault::kWeakTestLine, lo, dash == std::string::npos ? lo : hi};
    return true;
  }
  why = "unknown fault '" + text + "' (presel-supply, weak-test-line=FREQ)";
  return false;
}

void ApplyBoardFault(BoardDevices& board, const BoardFault& f) {
  switch (f.kind) {
    case BoardFault::kPreselectorSupply: board.preselectorRegs.SetChannelMv(kPreselectorSupplyChannel, 0); break;
    case BoardFault::kWeakTestLine: board.comb.SetWeakLines(f.loHz, f.hiHz, kWeakLinedB); break;
  }
}

}  // namespace devices
