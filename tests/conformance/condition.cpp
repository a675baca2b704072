// [thread.condition]: condition_variable and condition_variable_any —
// copy rules, noexcept, the results of waits whose deadline has passed
// (no timing), predicate waits, a notified wait, and
// notify_all_at_thread_exit. nivor's waits are interruption points as
// well; those rows exist only in the nivor build.
#include <chrono>
#include <type_traits>
#include <utility>

#include "conformance.hpp"

namespace {

using conformance::gate;
using conformance::trait_row;

TEST(ConditionVariable, TypeProperties) {
  using cv = ns::condition_variable;
  using cva = ns::condition_variable_any;
  const trait_row rows[] = {
      {"condition_variable is not copyable",
       !std::is_copy_constructible<cv>::value && !std::is_copy_assignable<cv>::value},
      {"condition_variable is not movable", !std::is_move_constructible<cv>::value},
      {"condition_variable_any is not copyable",
       !std::is_copy_constructible<cva>::value && !std::is_copy_assignable<cva>::value},
      {"notify_one is noexcept", noexcept(std::declval<cv&>().notify_one())},
      {"notify_all is noexcept", noexcept(std::declval<cv&>().notify_all())},
      {"condition_variable_any::notify_one is noexcept",
       noexcept(std::declval<cva&>().notify_one())},
      {"condition_variable_any::notify_all is noexcept",
       noexcept(std::declval<cva&>().notify_all())},
      {"native_handle_type is a type", !std::is_void<cv::native_handle_type>::value},
      {"cv_status has no_timeout and timeout", ns::cv_status::no_timeout != ns::cv_status::timeout},
  };
  for (const trait_row& r : rows) EXPECT_TRUE(r.holds) << r.what;
}

// Waits whose deadline has already passed: each returns at once with the
// result the standard gives, and the lock is held again afterwards.
template <class CV, class Lock>
void past_deadlines(CV& cv, Lock& lk) {
  const auto steady_past = conformance::steady_past();
  const auto system_past = std::chrono::system_clock::now() - std::chrono::hours(1);
  EXPECT_EQ(cv.wait_until(lk, steady_past), ns::cv_status::timeout);
  EXPECT_EQ(cv.wait_until(lk, system_past), ns::cv_status::timeout);
  EXPECT_EQ(cv.wait_for(lk, std::chrono::seconds(0)), ns::cv_status::timeout);
  EXPECT_EQ(cv.wait_for(lk, std::chrono::seconds(-1)), ns::cv_status::timeout);
  // With a predicate the result is the predicate's value.
  EXPECT_FALSE(cv.wait_until(lk, steady_past, [] { return false; }));
  EXPECT_TRUE(cv.wait_until(lk, system_past, [] { return true; }));
  EXPECT_FALSE(cv.wait_for(lk, std::chrono::seconds(0), [] { return false; }));
  // A predicate already true: no wait at all, even with a far deadline.
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::hours(1000), [] { return true; }));
  cv.wait(lk, [] { return true; });
}

TEST(ConditionVariable, PastDeadlines) {
  ns::mutex m;
  ns::condition_variable cv;
  ns::unique_lock<ns::mutex> lk(m);
  past_deadlines(cv, lk);
  EXPECT_TRUE(lk.owns_lock());
  EXPECT_FALSE(conformance::lockable_elsewhere(m));
}

TEST(ConditionVariableAny, PastDeadlinesOnAnyLockable) {
  ns::condition_variable_any cv;
  {
    ns::mutex m;
    ns::unique_lock<ns::mutex> lk(m);
    past_deadlines(cv, lk);
    EXPECT_TRUE(lk.owns_lock());
  }
  {
    ns::mutex m;  // a mutex is itself a lockable
    m.lock();
    past_deadlines(cv, m);
    EXPECT_FALSE(conformance::lockable_elsewhere(m));
    m.unlock();
  }
  {
    ns::shared_mutex m;
    ns::shared_lock<ns::shared_mutex> lk(m);
    past_deadlines(cv, lk);
    EXPECT_TRUE(lk.owns_lock());
  }
}

// A waiter woken by notify_one/notify_all sees the notifier's write.
template <class CV>
void notified_wait(bool all) {
  ns::mutex m;
  CV cv;
  bool ready = false;
  int seen = 0;
  ns::thread waiter([&] {
    ns::unique_lock<ns::mutex> lk(m);
    cv.wait(lk, [&] { return ready; });
    seen = 1;
  });
  {
    ns::lock_guard<ns::mutex> g(m);
    ready = true;
  }
  if (all) {
    cv.notify_all();
  } else {
    cv.notify_one();
  }
  waiter.join();
  EXPECT_EQ(seen, 1);
}

TEST(ConditionVariable, NotifiedWaits) {
  notified_wait<ns::condition_variable>(false);
  notified_wait<ns::condition_variable>(true);
  notified_wait<ns::condition_variable_any>(false);
  notified_wait<ns::condition_variable_any>(true);
}

// [thread.condition.nonmember]: the thread's lock is released and the
// condition notified when the thread ends.
TEST(ConditionVariable, NotifyAllAtThreadExit) {
  ns::mutex m;
  ns::condition_variable cv;
  bool ready = false;
  ns::thread t([&] {
    ns::unique_lock<ns::mutex> lk(m);
    ready = true;
    ns::notify_all_at_thread_exit(cv, std::move(lk));
  });
  {
    ns::unique_lock<ns::mutex> lk(m);
    cv.wait(lk, [&] { return ready; });
  }
  t.join();
  EXPECT_TRUE(ready);
}

#ifndef NIVOR_CONFORMANCE_STD
// nivor differs here on purpose: a condition wait on a nivor::thread is an
// interruption point. A pending interrupt() makes the wait throw
// thread_interrupted with the caller's lock held again; the standard has
// no interruption.
TEST(ConditionVariable, NivorWaitsAreInterruptionPoints) {
  ns::mutex m;
  ns::condition_variable cv;
  bool interrupted = false;
  bool relocked = false;
  gate go;
  ns::thread t([&] {
    {
      // The gate's own wait must not take the interruption.
      nivor::this_thread::disable_interruption no_interruption;
      go.wait();
    }
    ns::unique_lock<ns::mutex> lk(m);
    try {
      cv.wait(lk, [] { return false; });
    } catch (const nivor::thread_interrupted&) {
      interrupted = true;
      relocked = lk.owns_lock();
    }
  });
  t.interrupt();  // pending before the wait starts
  go.open();
  t.join();
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(relocked);
}
#endif

}  // namespace
