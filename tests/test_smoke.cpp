// End-to-end smoke test of a thread's road: start, run, exit hooks, join.
#include <atomic>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"

TEST(Smoke, StartJoinRunsCallableAndExitFunctions) {
  std::atomic<int> ran{0};
  nivor::thread t([&] {
    // The hook captures `ran` by reference, which is valid because the test joins before `ran`
    // goes out of scope.
    nivor::this_thread::at_thread_exit([&] { ran += 10; });
    ran += 1;
  });
  t.join();
  // The body adds 1 and the hook 10, so 11 means both had run once by the time join returned.
  EXPECT_EQ(ran.load(), 11);
  EXPECT_FALSE(t.joinable());
}

#include "support/fault_injection.hpp"

TEST(Smoke, InterposedPosixCallFailsOnDemand) {
  {
    nivor_test::fault f(nivor_test::call::pthread_mutex_init, EAGAIN);
    try {
      nivor::mutex m;
      FAIL() << "constructed";
    } catch (const nivor::thread_resource_error& e) {
      EXPECT_EQ(e.code().value(), EAGAIN);
    }
    EXPECT_EQ(f.failures(), 1u);
  }
  nivor::mutex ok;  // disarmed again
  {
    // With pthread_create failing, no thread starts, so the constructor itself must report the
    // error.
    nivor_test::fault f(nivor_test::call::pthread_create, EAGAIN);
    EXPECT_THROW(nivor::thread([] {}), nivor::thread_resource_error);
  }
}
