// Process stacks on the host: sized from what a process asks for, with room for what processes
// use here and modest in address space; a process that a client asks for and the host cannot give
// a stack is refused (its caller turns the client away), one the system cannot do without ends
// the program in plain words.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/sim.h"

namespace {

using sim::Sim;

std::vector<uint32_t> g_Fatal;

class Stacks : public Sim {
 protected:
  void SetUp() override {
    Sim::SetUp();
    g_Fatal.clear();
  }
  void TearDown() override {
    os::limit_stacks(0);
    Sim::TearDown();
  }
};

// Goes about `bytes` deep into the stack and back.
void Deep(std::size_t bytes, volatile char* sink) {
  volatile char frame[1024];
  frame[0] = char(bytes);
  *sink = frame[0];
  if (bytes > sizeof frame) Deep(bytes - sizeof frame, frame);
  *sink = frame[1];   // not a tail call
}

void Nothing() {}

// Every process, whatever the firmware asked for (its own frames were far smaller), goes on a
// stack with room for twice what the deepest process went over every end-to-end test (64 KiB in a
// sanitizer build), and still takes no more than 3 MiB of address space (a sanitizer build's
// largest), far below the 8 MiB a host thread takes.
TEST_F(Stacks, EveryProcessHasRoomToSpareAndTakesLittleAddressSpace) {
  const std::size_t asked[] = {0, 128, 640, 1024, 3000, 4000, 6000, 8000, 10000};
  for (std::size_t a : asked) {
    EXPECT_LE(os::process_address_space(a), std::size_t(3) << 20) << a;
    EXPECT_GE(os::process_address_space(a), os::process_address_space(0)) << a;
    const os::Pid pid = os::create_process(os::ProcType::Prioritized, "deep", [] {
      volatile char s = 0;
      Deep(std::size_t(128) << 10, &s);
    }, a, 15);
    os::start(pid);
    EXPECT_TRUE(os::join(pid)) << a;
  }
  // A process that asks for more gets more.
  EXPECT_GT(os::process_address_space(10000), os::process_address_space(1024));
}

// No stack left (the address-space limit, ulimit -v): a process a client asks for is refused, and
// nothing of it stays; with room again, one is made. A process the system cannot do without ends
// the program, naming itself and the reason.
TEST_F(Stacks, AProcessWithoutAStackIsRefusedOrEndsTheProgramInPlainWords) {
  const os::Pid holder = os::create_process_fn(os::ProcType::Prioritized, "holder", [] {}, 15);
  os::limit_stacks(os::stacks_in_use());
  EXPECT_EQ(os::try_create_process("client", &Nothing, 4000, 15), 0u);
  EXPECT_EQ(os::try_create_process_fn("client", [] {}, 15), 0u);
  EXPECT_EQ(os::find_process("client"), 0u);
  EXPECT_NE(os::no_stack_why().find("the host gives no memory for a process's stack (Cannot allocate memory"),
            std::string::npos)
      << os::no_stack_why();
  os::set_fatal_hook([](uint32_t code, uint32_t) { g_Fatal.push_back(code); });
  testing::internal::CaptureStderr();
  EXPECT_THROW(os::create_process(os::ProcType::Prioritized, "needed", &Nothing, 1024, 15), std::runtime_error);
  const std::string said = testing::internal::GetCapturedStderr();
  os::set_fatal_hook(nullptr);
  EXPECT_EQ(g_Fatal, std::vector<uint32_t>{0x5E});
  EXPECT_NE(said.find("kz720: no process needed: the host gives no memory for a process's stack"), std::string::npos)
      << said;
  os::limit_stacks(0);
  const os::Pid pid = os::try_create_process("client", &Nothing, 4000, 15);
  ASSERT_NE(pid, 0u);
  os::start(pid);
  EXPECT_TRUE(os::join(pid));
  os::start(holder);
  EXPECT_TRUE(os::join(holder));
}

// The bound counts the stacks in use: one that ends makes room for the next.
TEST_F(Stacks, AStackGivenBackMakesRoomForTheNext) {
  const os::Pid first = os::create_process_fn(os::ProcType::Prioritized, "first", [] {}, 15);
  os::limit_stacks(os::stacks_in_use());
  EXPECT_EQ(os::try_create_process_fn("second", [] {}, 15), 0u);
  os::start(first);
  ASSERT_TRUE(os::join(first));
  const os::Pid second = os::try_create_process_fn("second", [] {}, 15);
  ASSERT_NE(second, 0u);
  os::start(second);
  EXPECT_TRUE(os::join(second));
}

}  // namespace
