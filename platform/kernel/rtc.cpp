// The kernel's real-time clock over the time base.
#include "kernel/rtc.h"

#include <atomic>

#include "kernel/os.h"

namespace os {
namespace {

// Clock minus time base, in microseconds; 0 until set, so the clock starts at 1970 with the board.
std::atomic<int64_t> gRtcOffsetUs{0};

int64_t TimebaseMicros() {
  const uint64_t tb = now_tb(), f = timebase_freq();
  return int64_t(tb / f * 1'000'000u + tb % f * 1'000'000u / f);
}

}  // namespace

void rtc_set_time(int64_t seconds) { gRtcOffsetUs = seconds * 1'000'000 - TimebaseMicros(); }

int64_t rtc_get_time() {
  const int64_t us = gRtcOffsetUs + TimebaseMicros();
  return us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
}

}  // namespace os
