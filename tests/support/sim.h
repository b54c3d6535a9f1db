// Test fixtures: a booted kernel stand-in on the simulated board, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "board/board.h"
#include "kernel/os.h"

namespace sim {

// fastStart and hostCpu as os::Config has them (real time only).
void Boot(bool virtualTime = true, bool keepBuffers = false, bool fastStart = false, int hostCpu = -1);
void Halt();

// Runs fn in a new prioritized process and returns when it has ended (virtual time runs freely
// meanwhile, up to maxUs). Returns false when the process did not end in time.
bool RunInProcess(const std::function<void()>& fn, int prio = 15, const char* name = "test",
                  uint64_t maxUs = 600'000'000ull);

// Starts a process running fn; returns its pid.
os::Pid Spawn(const std::function<void()>& fn, int prio = 15, const char* name = "test");

class Sim : public ::testing::Test {
 protected:
  void SetUp() override { Boot(true); }
  void TearDown() override { Halt(); }
};

// The same in real time: for tests where processes, sockets or time-outs meet as they run.
class RealTime : public ::testing::Test {
 protected:
  void SetUp() override { Boot(false); }
  void TearDown() override { Halt(); }
};

}  // namespace sim
