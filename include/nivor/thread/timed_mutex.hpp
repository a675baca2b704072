// nivor::timed_mutex: a mutex whose lock can give up at a deadline.
//
// nivor::timed_mutex and nivor::recursive_timed_mutex. timed_mutex is not
// recursive: its owner must not lock it again. recursive_timed_mutex counts
// levels like recursive_mutex.
//
// try_lock_until(t) takes a time point on any std::chrono clock: steady_clock
// deadlines are measured on the monotonic clock, so setting the wall clock
// neither shortens nor stretches the wait; system_clock deadlines follow the
// wall clock; any other clock is asked again each time the monotonic wait for
// its remaining time runs out. try_lock_for(d) waits for `d` on the monotonic
// clock. A deadline already past, or a duration of zero or less, still takes
// a free mutex: a timed lock only fails with a timeout when the mutex could
// not be had at once. Durations of any representation and deadlines of any
// size are taken without overflow: a NaN duration is none, and what is too
// far to count in 64-bit nanoseconds waits for that saturated far instant
// (detail/deadline.hpp has the rules).
//
// Concurrently: every member but the constructor and the destructor may be
// called by any number of threads at once; unlock() is for the thread that
// holds the mutex.
//
// Blocks: lock(), until the mutex can be had; try_lock_for and
// try_lock_until, at most until their deadline; try_lock() and unlock() do
// not wait.
//
// Throws: constructors thread_resource_error when POSIX cannot make the
// mutex; lock() and the timed locks lock_error when the POSIX call fails for
// another reason than a timeout.
//
// Interruption: no call is an interruption point, the timed ones included:
// thread::interrupt does not end a timed lock early.
//
// Checked: unlock() and the destructors are consistency checks. Its file name
// appears in check reports: keep it.
#ifndef NIVOR_THREAD_TIMED_MUTEX_HPP
#define NIVOR_THREAD_TIMED_MUTEX_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>

#include "nivor/config.hpp"
#include "nivor/thread/detail/lock_support.hpp"

namespace nivor {
class NIVOR_CAPABILITY("mutex") timed_mutex : private detail::posix_mutex_base {
 public:
  using detail::posix_mutex_base::native_handle_type;

  timed_mutex()
      : posix_mutex_base("nivor:: timed_mutex constructor failed in pthread_mutex_init") {}
  timed_mutex(const timed_mutex&) = delete;
  timed_mutex& operator=(const timed_mutex&) = delete;
  ~timed_mutex() {
    const int res = destroy();
    NIVOR_VERIFY(!res);
  }

  void lock() NIVOR_ACQUIRE() {
    lock_or_throw("nivor: timed_mutex lock failed in pthread_mutex_lock");
  }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    return try_lock_or_throw(0, "nivor: timed_mutex try_lock failed in pthread_mutex_trylock");
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_TRY_ACQUIRE(true) {
    return timed_lock_or_throw(d, 0,
                               "nivor: timed_mutex try_lock_for failed in pthread_mutex_clocklock");
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) NIVOR_TRY_ACQUIRE(true) {
    return timed_lock_or_throw(
        t, 0, "nivor: timed_mutex try_lock_until failed in pthread_mutex_timedlock");
  }
  void unlock() noexcept NIVOR_RELEASE() {
    const int res = unlock_raw();
    NIVOR_VERIFY(res == 0);
  }

  using detail::posix_mutex_base::native_handle;
};

class NIVOR_CAPABILITY("mutex") recursive_timed_mutex : private detail::posix_mutex_base {
 public:
  using detail::posix_mutex_base::native_handle_type;

  recursive_timed_mutex()
      : posix_mutex_base(PTHREAD_MUTEX_RECURSIVE,
                         "nivor:: recursive_timed_mutex constructor failed in pthread_mutex_init") {
  }
  recursive_timed_mutex(const recursive_timed_mutex&) = delete;
  recursive_timed_mutex& operator=(const recursive_timed_mutex&) = delete;
  ~recursive_timed_mutex() {
    const int res = destroy();
    NIVOR_VERIFY(!res);
  }

  void lock() NIVOR_ACQUIRE() {
    lock_or_throw("nivor: recursive_timed_mutex lock failed in pthread_mutex_lock");
  }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    return try_lock_or_throw(
        EAGAIN, "nivor: recursive_timed_mutex try_lock failed in pthread_mutex_trylock");
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_TRY_ACQUIRE(true) {
    return timed_lock_or_throw(
        d, EAGAIN, "nivor: recursive_timed_mutex try_lock_for failed in pthread_mutex_clocklock");
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) NIVOR_TRY_ACQUIRE(true) {
    return timed_lock_or_throw(
        t, EAGAIN, "nivor: recursive_timed_mutex try_lock_until failed in pthread_mutex_timedlock");
  }
  void unlock() noexcept NIVOR_RELEASE() {
    const int res = unlock_raw();
    NIVOR_VERIFY(res == 0);
  }

  using detail::posix_mutex_base::native_handle;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_TIMED_MUTEX_HPP
