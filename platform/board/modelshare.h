// The board's models' share of the host's processor thread, which runs the firmware as well.
//
// A device model that makes data (the sample streams behind the IDMA channels) does on the host's
// processor what the hardware does beside the board's processor. Its work may take at most half of
// the time the processor thread runs, and all of the time it would otherwise sleep (the firmware
// has nothing to do), at most kBurstUs at once; the time the host gives other programs counts for
// nobody. Work beyond that waits (the IDMA model leaves the blocks in the FIFO, which overflows in
// the end), so a host too slow for a device loses the device's data, not the firmware's time.
//
// The work is what the processor thread's clock counts while it runs, but never more than the
// time base moved meanwhile: in virtual time the models' work takes no time and the share never
// runs out.
#pragma once

#include <cstdint>

namespace board {

class ModelShare {
 public:
  static constexpr uint64_t kBurstUs = 5'000;
  static constexpr int kModels = 8;

  // Starts the count afresh, with the burst to spend (the board comes up).
  static void Reset();
  // Whether the models may work now (the time base `now`); when not, *again is the time base at
  // which the share may be back.
  static bool Left(uint64_t now, uint64_t* again);
  // Model `model` (0..kModels-1) looks again at the time base `at` (0: it has nothing planned):
  // until the first of these the processor thread may sleep for them. A sleep past it is the
  // host's lateness, not the firmware's idleness.
  static void Plan(int model, uint64_t at);

  // A stretch of the models' work: paid from the share when it ends.
  class Work {
   public:
    Work();
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

   private:
    uint64_t m_nTb, m_nCpuNs;
  };
};

}  // namespace board
