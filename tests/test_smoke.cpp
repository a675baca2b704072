// End-to-end smoke test of a thread's road: start, run, exit hooks, join.
#include <atomic>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"

TEST(Smoke, StartJoinRunsCallableAndExitFunctions) {
  std::atomic<int> ran{0};
  nivor::thread t([&] {
    nivor::this_thread::at_thread_exit([&] { ran += 10; });
    ran += 1;
  });
  t.join();
  EXPECT_EQ(ran.load(), 11);
  EXPECT_FALSE(t.joinable());
}
