// [thread.mutex]: the mutex types' member types and copy rules, try_lock
// and the timed tries against a mutex another thread holds, recursion, and
// shared ownership.
#include <chrono>
#include <type_traits>

#include "conformance.hpp"

namespace {

using conformance::gate;
using conformance::lockable_elsewhere;
using conformance::shareable_elsewhere;
using conformance::trait_row;

template <class M>
constexpr bool neither_copyable_nor_movable() {
  return !std::is_copy_constructible<M>::value && !std::is_copy_assignable<M>::value &&
         !std::is_move_constructible<M>::value && !std::is_move_assignable<M>::value;
}

TEST(MutexTypes, NeitherCopyableNorMovable) {
  const trait_row rows[] = {
      {"mutex", neither_copyable_nor_movable<ns::mutex>()},
      {"recursive_mutex", neither_copyable_nor_movable<ns::recursive_mutex>()},
      {"timed_mutex", neither_copyable_nor_movable<ns::timed_mutex>()},
      {"recursive_timed_mutex", neither_copyable_nor_movable<ns::recursive_timed_mutex>()},
      {"shared_mutex", neither_copyable_nor_movable<ns::shared_mutex>()},
      {"shared_timed_mutex", neither_copyable_nor_movable<ns::shared_timed_mutex>()},
      {"mutex::try_lock() returns bool",
       std::is_same<decltype(std::declval<ns::mutex&>().try_lock()), bool>::value},
  };
  for (const trait_row& r : rows) EXPECT_TRUE(r.holds) << r.what;
}

// The standard's mutex() is constexpr and noexcept. nivor's mutex is a
// POSIX mutex made at run time, and its constructor throws
// thread_resource_error when the platform cannot make one.
TEST(MutexTypes, DefaultConstructorNoexcept) {
  STD_ONLY(EXPECT_TRUE(std::is_nothrow_default_constructible<ns::mutex>::value);)
  NIVOR_ONLY(EXPECT_FALSE(std::is_nothrow_default_constructible<ns::mutex>::value);)
}

// A mutex held on one thread: try_lock and every timed try elsewhere fail
// (with deadlines already past), and succeed once it is free again.
template <class M>
void held_mutex_refuses_tries() {
  M m;
  m.lock();
  EXPECT_FALSE(lockable_elsewhere(m));
  m.unlock();
  EXPECT_TRUE(lockable_elsewhere(m));
}

template <class M>
void timed_tries_with_past_deadlines() {
  M m;
  m.lock();
  bool for_zero = true, for_negative = true, until_past_steady = true, until_past_system = true;
  ns::thread t([&] {
    for_zero = m.try_lock_for(std::chrono::seconds(0));
    for_negative = m.try_lock_for(std::chrono::seconds(-1));
    until_past_steady = m.try_lock_until(conformance::steady_past());
    until_past_system = m.try_lock_until(std::chrono::system_clock::now() - std::chrono::hours(1));
  });
  t.join();
  EXPECT_FALSE(for_zero);
  EXPECT_FALSE(for_negative);
  EXPECT_FALSE(until_past_steady);
  EXPECT_FALSE(until_past_system);
  m.unlock();
  // Free: a try with a past deadline still takes it.
  EXPECT_TRUE(m.try_lock_until(conformance::steady_past()));
  m.unlock();
  EXPECT_TRUE(m.try_lock_for(std::chrono::seconds(0)));
  m.unlock();
}

TEST(MutexTypes, TriesOnAHeldMutex) {
  held_mutex_refuses_tries<ns::mutex>();
  held_mutex_refuses_tries<ns::recursive_mutex>();
  held_mutex_refuses_tries<ns::timed_mutex>();
  held_mutex_refuses_tries<ns::recursive_timed_mutex>();
  held_mutex_refuses_tries<ns::shared_mutex>();
  held_mutex_refuses_tries<ns::shared_timed_mutex>();
}

TEST(MutexTypes, TimedTriesWithPastDeadlines) {
  timed_tries_with_past_deadlines<ns::timed_mutex>();
  timed_tries_with_past_deadlines<ns::recursive_timed_mutex>();
  timed_tries_with_past_deadlines<ns::shared_timed_mutex>();
}

// A recursive mutex is held until it has been unlocked as often as locked.
template <class M>
void recursion() {
  M m;
  m.lock();
  EXPECT_TRUE(m.try_lock());
  m.lock();
  m.unlock();
  m.unlock();
  EXPECT_FALSE(lockable_elsewhere(m));
  m.unlock();
  EXPECT_TRUE(lockable_elsewhere(m));
}

TEST(MutexTypes, RecursiveOwnership) {
  recursion<ns::recursive_mutex>();
  recursion<ns::recursive_timed_mutex>();
}

// Shared ownership: readers exclude a writer, not each other; a writer
// excludes both.
template <class M>
void shared_ownership() {
  M m;
  m.lock_shared();
  EXPECT_TRUE(shareable_elsewhere(m));
  EXPECT_FALSE(lockable_elsewhere(m));
  m.unlock_shared();
  m.lock();
  EXPECT_FALSE(shareable_elsewhere(m));
  m.unlock();
  EXPECT_TRUE(shareable_elsewhere(m));
  EXPECT_TRUE(lockable_elsewhere(m));
}

TEST(MutexTypes, SharedOwnership) {
  shared_ownership<ns::shared_mutex>();
  shared_ownership<ns::shared_timed_mutex>();
}

// Mutual exclusion, shown without timing: a second thread blocked in
// lock() gets the mutex only after the first thread's unlock.
TEST(MutexTypes, LockWaitsForUnlock) {
  ns::mutex m;
  int phase = 0;
  m.lock();
  gate started;
  ns::thread t([&] {
    started.open();
    m.lock();
    phase = phase == 1 ? 2 : -1;  // saw the holder's write
    m.unlock();
  });
  started.wait();
  phase = 1;
  m.unlock();
  t.join();
  EXPECT_EQ(phase, 2);
}

}  // namespace
