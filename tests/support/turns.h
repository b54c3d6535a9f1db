// A process ranked below the heavy data users that notes each time it gets the processor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernel/os.h"
#include "support/sim.h"

namespace sim {

class TurnsBelow {
 public:
  // At the web server's rank, just above the load gauge.
  explicit TurnsBelow(int prio = 25) {
    m_Pid = Spawn([this] {
      while (!m_bStop) {
        m_Turns.push_back(os::timebase());
        os::delay(5);
      }
    }, prio, "below");
  }
  // Ends the process; false when it did not end.
  bool Stop() {
    m_bStop = true;
    return os::join(m_Pid, 1'000'000);
  }
  // The longest the process waited for the processor between the time bases from and end.
  uint64_t LongestWait(uint64_t from, uint64_t end) const {
    uint64_t last = from, longest = 0;
    for (uint64_t t : m_Turns) {
      if (t < from || t > end) continue;
      longest = std::max(longest, t - last);
      last = t;
    }
    return std::max(longest, end - last);
  }

 private:
  os::Pid m_Pid = 0;
  bool m_bStop = false;
  std::vector<uint64_t> m_Turns;
};

}  // namespace sim
