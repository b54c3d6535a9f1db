// Descriptors kept for the receiver's own work: a spare stands for its descriptor while the host
// has no other free, a pair takes two, each is taken again when its descriptor is closed, and a
// descriptor made under the lock (an accepted connection) never takes the number a spare has just
// given up, in real time on two threads.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "kernel/hostio.h"
#include "support/nonefree.h"

namespace {

const os::Spare kWrite = os::Spare::Write;
const os::Spare kStart = os::Spare::Start;

int Dup() { return ::dup(0); }

class Spares : public ::testing::Test {
 protected:
  void TearDown() override {
    os::drop_spares(kWrite);
    os::drop_spares(kStart);
  }
};

// A table of makes with every other descriptor taken: with a spare of its kind kept a descriptor
// is made (round after round, the spare taken again at each close), without one it is refused,
// and a spare of another kind is no help.
TEST_F(Spares, ASpareStandsForItsDescriptorRoundAfterRound) {
  ASSERT_EQ(os::keep_spares(kWrite, 1), 1);
  struct Row {
    const os::Spare* kind;
    bool made;
  };
  const Row rows[] = {{&kWrite, true}, {nullptr, false}, {&kStart, false}, {&kWrite, true}, {&kWrite, true}};
  std::vector<int> got, errs, kept;
  got.reserve(std::size(rows));
  errs.reserve(std::size(rows));
  kept.reserve(std::size(rows));
  int afterDrop = -1;
  {
    kztest::NoneFree none;
    for (const Row& r : rows) {
      errno = 0;
      const int fd = os::make_fd(&Dup, r.kind);
      got.push_back(fd);
      errs.push_back(errno);
      if (fd >= 0) os::close_fd(fd);
      kept.push_back(os::spares_kept(kWrite));
    }
    // Given up, its number is anybody's.
    os::drop_spares(kWrite);
    afterDrop = os::make_fd(&Dup);
    if (afterDrop >= 0) os::close_fd(afterDrop);
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(got[i] >= 0, rows[i].made) << "row " << i;
    if (!rows[i].made) {
      EXPECT_EQ(errs[i], EMFILE) << "row " << i;
    }
    EXPECT_EQ(kept[i], 1) << "row " << i << ": the spare not kept again";
  }
  EXPECT_GE(afterDrop, 0);
}

// A pair takes two spares when no descriptor is free, and both come back as its two are closed.
TEST_F(Spares, APairTakesTwoSparesAndGivesBothBack) {
  ASSERT_EQ(os::keep_spares(kStart, 3), 3);
  int fds[2] = {-1, -1};
  int made = -1, keptWhileMade = -1, keptAfter = -1;
  {
    kztest::NoneFree none;
    made = os::make_fd([&fds] { return ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) < 0 ? -1 : fds[0]; },
                       &kStart, &fds[1]);
    keptWhileMade = os::spares_kept(kStart);
    if (made >= 0) {
      os::close_fd(fds[1]);
      os::close_fd(fds[0]);
    }
    keptAfter = os::spares_kept(kStart);
  }
  EXPECT_GE(made, 0);
  EXPECT_EQ(keptWhileMade, 1);
  EXPECT_EQ(keptAfter, 3);
}

// Real time, two threads: one makes descriptors as an accept does (under the lock, never from a
// spare) as fast as it can and holds what it gets; the other writes through the spare kept for it,
// thousands of times. Without the lock, the first takes the number a spare gives up, or the one
// given back at a close, and the next write finds none.
TEST_F(Spares, ADescriptorMadeUnderTheLockNeverTakesASparesNumber) {
  ASSERT_EQ(os::keep_spares(kWrite, 1), 1);
  // The other thread starts and ends with descriptors free: the sanitizers look at a thread's
  // state with a pipe.
  std::atomic<int> phase{0};   // 1: take, 2: stop taking, 3: end
  std::atomic<bool> stopped{false};
  std::atomic<int> taken{0};
  std::vector<int> held;
  held.reserve(1024);
  int failed = 0, rounds = 0;
  std::thread other([&] {
    while (phase.load() == 0) std::this_thread::yield();
    while (phase.load() == 1) {
      const int fd = os::make_fd(&Dup);
      if (fd >= 0 && held.size() < held.capacity()) {
        held.push_back(fd);
        ++taken;
      }
    }
    stopped = true;
    while (phase.load() != 3) std::this_thread::yield();
  });
  {
    kztest::NoneFree none;
    phase = 1;
    for (; rounds < 20000; ++rounds) {
      const int fd = os::make_fd(&Dup, &kWrite);
      if (fd < 0) {
        ++failed;
        break;
      }
      os::close_fd(fd);
    }
    phase = 2;
    while (!stopped.load()) std::this_thread::yield();
  }
  phase = 3;
  other.join();
  for (int fd : held) ::close(fd);
  EXPECT_EQ(failed, 0) << "after " << rounds << " rounds";
  EXPECT_EQ(taken.load(), 0) << "a descriptor made under the lock took a spare's number";
  EXPECT_EQ(os::spares_kept(kWrite), 1);
}

}  // namespace
