// What a device model saw, kept for tests and the debug terminal. A running receiver talks to its
// models for as long as it runs, so a log keeps only its newest records: when full it drops the
// older half (amortised constant cost per record).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace devices {

inline constexpr std::size_t kMaxLogRecords = 1 << 16;

template <class T>
void AppendRecord(std::vector<T>& log, T rec, std::size_t max = kMaxLogRecords) {
  if (log.size() >= max) log.erase(log.begin(), log.begin() + std::ptrdiff_t(log.size() - max / 2));
  log.push_back(std::move(rec));
}

}  // namespace devices
