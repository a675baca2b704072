// The consistency checks of the thread core: POSIX calls that cannot fail
// under correct use, made to fail by interposition, end the process with
// the platform's assertion report quoting the checked expression.
//
// Every death test re-executes the program (the "threadsafe" style), so the
// statement runs in a fresh process: the current-thread key does not exist
// there until the statement makes it, and no thread has a record yet.
#include <errno.h>
#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::call;
using nivor_test::fault;

// The assertion report for `expression` checked in `file`, as a regular
// expression: "<file>:<line>: <function>: Assertion `<expression>' failed."
std::string report(const std::string& file, const std::string& expression) {
  std::string escaped;
  for (const char c : expression) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return file + ":[0-9]+: .*Assertion .{1,3}" + escaped + ".{1,3} failed";
}

const char* const thread_unit = "src/pthread/thread\\.cpp";
const char* const thread_data_header = "include/nivor/thread/pthread/thread_data\\.hpp";

class ThreadCheckDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the fresh child before anything else there has touched the key.
TEST_F(ThreadCheckDeathTest, CreatingTheCurrentThreadKey) {
  EXPECT_DEATH(
      {
        fault f(call::pthread_key_create, EAGAIN);
        nivor::detail::get_current_thread_data();
      },
      report(thread_unit, "!pthread_key_create(&current_thread_tls_key,&tls_destructor)"));
}

TEST_F(ThreadCheckDeathTest, RegisteringANewThreadsRecord) {
  // The new thread registers its record first thing. AddressSanitizer sets
  // a thread key of its own when a thread starts, through the same
  // interposed call, before the start routine runs: that call is let
  // through. ThreadSanitizer makes its call before the new thread can run
  // instrumented code at all, so the interposed predicate cannot run there;
  // the on-demand case below checks the same registration under it.
  if (std::string(NIVOR_TEST_SANITIZER) == "thread") GTEST_SKIP() << "see above";
  static constexpr unsigned nth_call_on_new_thread = sizeof(NIVOR_TEST_SANITIZER) > 1 ? 2 : 1;
  EXPECT_DEATH(
      {
        static thread_local unsigned calls = 0;
        const pthread_t starter = pthread_self();
        fault f(call::pthread_setspecific, EINVAL, [starter] {
          return !pthread_equal(pthread_self(), starter) && ++calls == nth_call_on_new_thread;
        });
        nivor::thread t([] {});
        t.join();
      },
      report(thread_unit, "!pthread_setspecific(current_thread_tls_key,new_data)"));
}

TEST_F(ThreadCheckDeathTest, RegisteringARecordMadeOnDemand) {
  // The main thread gets a record when it first stores an exit function.
  EXPECT_DEATH(
      {
        nivor::detail::get_current_thread_data();  // the key exists already
        fault f(call::pthread_setspecific, ENOMEM);
        nivor::this_thread::at_thread_exit([] {});
      },
      report(thread_unit, "!pthread_setspecific(current_thread_tls_key,new_data)"));
}

TEST_F(ThreadCheckDeathTest, JoiningThePosixThread) {
  EXPECT_DEATH(
      {
        nivor::thread t([] {});
        fault f(call::pthread_join, ESRCH);
        t.join();
      },
      report(thread_unit, "!pthread_join(local_thread_info->thread_handle,&result)"));
}

TEST_F(ThreadCheckDeathTest, JoiningThePosixThreadWithADeadline) {
  EXPECT_DEATH(
      {
        nivor::thread t([] {});
        fault f(call::pthread_join, EINVAL);
        t.try_join_until(std::chrono::system_clock::now() + std::chrono::hours(1));
      },
      report(thread_unit, "!pthread_join(local_thread_info->thread_handle,&result)"));
}

TEST_F(ThreadCheckDeathTest, DetachingThePosixThread) {
  EXPECT_DEATH(
      {
        nivor_test::gate never;
        nivor::thread t([&] { never.wait(); });
        fault f(call::pthread_detach, ESRCH);
        t.detach();
      },
      report(thread_unit, "!pthread_detach(local_thread_info->thread_handle)"));
}

TEST_F(ThreadCheckDeathTest, Yielding) {
  EXPECT_DEATH(
      {
        fault f(call::sched_yield, ENOSYS);
        nivor::this_thread::yield();
      },
      report(thread_unit, "!sched_yield()"));
}

TEST_F(ThreadCheckDeathTest, WakingAnInterruptedWaiter) {
  EXPECT_DEATH(
      {
        nivor::mutex m;
        nivor::condition_variable cv;
        nivor::thread t([&] {
          nivor::unique_lock<nivor::mutex> lk(m);
          cv.wait(lk);
        });
        nivor_test::wait_until_waiting(t.get_thread_info());
        fault f(call::pthread_cond_broadcast, EINVAL);
        t.interrupt();
      },
      report(thread_unit, "!pthread_cond_broadcast(local_thread_info->current_cond)"));
}

// A lockable that makes no POSIX calls, so that the wait's own calls on its
// internal mutex are the only ones.
struct no_op_lockable {
  void lock() {}
  void unlock() {}
};

TEST_F(ThreadCheckDeathTest, LockingTheInternalMutexOfAWait) {
  EXPECT_DEATH(
      {
        nivor::condition_variable_any cv;
        no_op_lockable l;
        nivor::detail::get_current_thread_data();  // the key's once region locks too
        fault f(call::pthread_mutex_lock, EINVAL);
        cv.wait(l);
      },
      report(thread_data_header, "!posix::pthread_mutex_lock(m)"));
}

TEST_F(ThreadCheckDeathTest, UnlockingTheInternalMutexOfAWait) {
  EXPECT_DEATH(
      {
        nivor::condition_variable_any cv;
        no_op_lockable l;
        nivor::detail::get_current_thread_data();
        fault woken(call::pthread_cond_wait, EINTR);
        fault f(call::pthread_mutex_unlock, EPERM);
        cv.wait(l);
      },
      report(thread_data_header, "!posix::pthread_mutex_unlock(m)"));
}

}  // namespace
