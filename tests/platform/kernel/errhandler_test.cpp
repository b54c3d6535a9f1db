// A process's own error handler: called in that process, first, with what the error call got;
// kernel errors say so; an error inside the handler does not call it again.
#include <gtest/gtest.h>

#include <vector>

#include "support/sim.h"

namespace {

using sim::Sim;

struct Call {
  bool user;
  uint32_t code, extra;
  os::Pid in;
};
std::vector<Call> g_Calls;
std::vector<uint32_t> g_Fatal;

int Record(bool user, uint32_t code, uint32_t extra) {
  g_Calls.push_back({user, code, extra, os::current_process()});
  return 0;
}

int Nested(bool user, uint32_t code, uint32_t extra) {
  Record(user, code, extra);
  os::error(0x777);   // straight on to the end of this process
}

class ErrorHandlerTest : public Sim {
 protected:
  void SetUp() override {
    Sim::SetUp();
    g_Calls.clear();
    g_Fatal.clear();
    os::set_fatal_hook([](uint32_t c, uint32_t) { g_Fatal.push_back(c); });
  }
  // A stopped process with the handler installed; started, it runs body.
  os::Pid Prepared(const std::function<void()>& body, os::ErrorHandler h) {
    os::Pid pid = os::create_process_fn(os::ProcType::Prioritized, "erring", body, 15);
    EXPECT_EQ(os::create_error_handler(pid, h), nullptr);
    return pid;
  }
};

TEST_F(ErrorHandlerTest, CalledInTheErringProcessBeforeTheErrorTakesItsCourse) {
  bool after = false;
  os::Pid pid = Prepared([&] {
    os::error(0x510063, 42);
    after = true;
  }, &Record);
  os::start(pid);
  ASSERT_TRUE(os::join(pid));
  ASSERT_EQ(g_Calls.size(), 1u);
  EXPECT_TRUE(g_Calls[0].user);
  EXPECT_EQ(g_Calls[0].code, 0x510063u);
  EXPECT_EQ(g_Calls[0].extra, 42u);
  EXPECT_EQ(g_Calls[0].in, pid);
  EXPECT_EQ(g_Fatal, (std::vector<uint32_t>{0x510063}));
  EXPECT_FALSE(after) << "the error still ends the caller";
}

TEST_F(ErrorHandlerTest, KernelErrorsAreNotUserCalled) {
  os::Pid pid = Prepared([] { os::alloc(100'000'000, 1); }, &Record);
  os::start(pid);
  ASSERT_TRUE(os::join(pid));
  ASSERT_EQ(g_Calls.size(), 1u);
  EXPECT_FALSE(g_Calls[0].user);
  EXPECT_EQ(g_Calls[0].code, 0x5Bu);
  EXPECT_EQ(g_Calls[0].extra, 100'000'000u);
}

TEST_F(ErrorHandlerTest, OnlyItsOwnProcessAndNoRecursion) {
  ASSERT_TRUE(sim::RunInProcess([] { os::error(0x1); }));
  EXPECT_TRUE(g_Calls.empty()) << "a process without a handler";
  os::Pid pid = Prepared([] { os::error(0x2); }, &Nested);
  EXPECT_EQ(os::create_error_handler(pid, &Nested), &Nested) << "the one it replaces";
  os::start(pid);
  ASSERT_TRUE(os::join(pid));
  ASSERT_EQ(g_Calls.size(), 1u);
  EXPECT_EQ(g_Calls[0].code, 0x2u);
  EXPECT_EQ(g_Fatal, (std::vector<uint32_t>{0x1, 0x777}));
  EXPECT_EQ(os::create_error_handler(0x7FFFFFFF, &Record), nullptr) << "no such process";
}

}  // namespace
