// A host that gives no new descriptor, as when clients hold every one the limit allows.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace kztest {

// From construction on, the descriptor limit (ulimit -n) is the lowest free number: no new
// descriptor comes unless one below it is closed. Free() (or the destructor) restores the limit.
// Nothing of a class with virtual functions may be touched meanwhile, a failing test macro
// included: the undefined-behaviour sanitizer's check of such an object makes a pipe, and fails
// without a descriptor.
class NoneFree {
 public:
  NoneFree() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &m_Before), 0);
    const int next = ::dup(0);
    EXPECT_GE(next, 0);
    ::close(next);
    rlimit none = m_Before;
    none.rlim_cur = rlim_t(next);
    m_bOn = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~NoneFree() { Free(); }
  NoneFree(const NoneFree&) = delete;
  NoneFree& operator=(const NoneFree&) = delete;
  void Free() {
    if (m_bOn) ::setrlimit(RLIMIT_NOFILE, &m_Before);
    m_bOn = false;
  }

 private:
  rlimit m_Before{};
  bool m_bOn = false;
};

}  // namespace kztest
