// The frequency of a tone in audio samples, for the tests of the digital audio.
#pragma once

#include <cstddef>
#include <vector>

namespace kztest {

// Rising zero crossings of s[from, to), interpolated between samples: frames at rate a second
// give the tone's frequency in Hz; 0 with fewer than two crossings.
inline double CrossingHz(const std::vector<double>& s, std::size_t from, std::size_t to, double rate) {
  double first = -1.0, last = -1.0;
  int n = 0;
  for (std::size_t i = from + 1; i < to && i < s.size(); ++i) {
    if (s[i - 1] < 0.0 && s[i] >= 0.0) {
      const double t = double(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (first < 0.0) first = t;
      last = t;
      ++n;
    }
  }
  return n > 1 ? double(n - 1) * rate / (last - first) : 0.0;
}

}  // namespace kztest
