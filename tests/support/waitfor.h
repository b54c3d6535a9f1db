// Host-side waits of the real-time tests: poll a condition up to a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kztest {

// A deadline generous for a sanitizer build on a loaded machine: a lost wake-up or a hang waits
// for ever, so a long deadline costs time only when the test fails anyway.
constexpr std::chrono::seconds kPatience{30};

// Polls pred on the calling host thread until it holds or the time is up; whether it held.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::steady_clock::duration limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kztest
