// The kernel's real-time clock: seconds since 1970 as the firmware last set them, running on with
// the time base. It lives in the simulation; the host's clock is never read or set.
#pragma once

#include <cstdint>

namespace os {

void rtc_set_time(int64_t seconds);
int64_t rtc_get_time();

}  // namespace os
