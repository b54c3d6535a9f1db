// A frame's marker for tests of unwinding: its destructor tells that the frame was left.
#pragma once

#include <atomic>

namespace kztest {

// Sets *left when the frame it stands in is left, returned from or unwound.
struct SetOnLeave {
  std::atomic<bool>* left;
  ~SetOnLeave() { *left = true; }
};

}  // namespace kztest
