// Cases for the test runner's own test (support/shard_check.py): with KZ_RUNNER_FAULTS set they
// fail, crash, hang, end the process and leak; without it every case passes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

bool Faults() { return std::getenv("KZ_RUNNER_FAULTS") != nullptr; }

void* volatile g_pKept = nullptr;

TEST(Runner, PassesFirst) {}

TEST(Runner, Fails) {
  if (Faults()) ADD_FAILURE() << "asked to fail";
}

TEST(Runner, Crashes) {
  if (Faults()) std::raise(SIGSEGV);
}

TEST(Runner, PassesAfterTheCrash) {}

TEST(Runner, Hangs) {
  if (Faults()) std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(Runner, EndsTheProcess) {
  if (Faults()) std::_Exit(0);
}

// Found only when the process ends.
TEST(Runner, Leaks) {
  if (Faults()) {
    g_pKept = std::malloc(24);
    g_pKept = nullptr;
  }
}

TEST(Runner, PassesLast) {}

}  // namespace
