// nivor::timed_mutex and nivor::recursive_timed_mutex: mutexes whose lock
// can give up at a deadline.
//
// try_lock_until(t) takes a time point on any std::chrono clock:
// steady_clock deadlines are measured on the monotonic clock, so setting the
// wall clock neither shortens nor stretches the wait; system_clock deadlines
// follow the wall clock; any other clock is asked again each time the
// monotonic wait for its remaining time runs out. try_lock_for(d) waits for
// `d` on the monotonic clock. A deadline already past, or a duration of zero
// or less, still takes a free mutex: a timed lock only fails with a timeout
// when the mutex could not be had at once. Durations of any representation
// and deadlines of any size are taken without overflow: a NaN duration is
// none, and what is too far to count in 64-bit nanoseconds waits for that
// saturated far instant (detail/deadline.hpp has the rules).
//
// Throws: constructors thread_resource_error when POSIX cannot make the
// mutex; lock() and the timed locks lock_error when the POSIX call fails for
// another reason than a timeout. unlock() and the destructors are
// consistency checks.
//
// timed_mutex is not recursive: its owner must not lock it again.
// recursive_timed_mutex counts levels like recursive_mutex.
#ifndef NIVOR_THREAD_TIMED_MUTEX_HPP
#define NIVOR_THREAD_TIMED_MUTEX_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>

#include "nivor/config.hpp"
#include "nivor/thread/detail/lock_support.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {
namespace detail {

// What a timed POSIX lock's result means: held, timed out, or an error
// (`busy` is the further result that counts as "not had", EAGAIN for the
// level limit of a recursive mutex).
inline bool timed_lock_result(int res, int busy, const char* what) {
  if (res == 0) return true;
  if (res == ETIMEDOUT || (busy != 0 && res == busy)) return false;
  nivor::throw_exception(lock_error(res, what));
}

}  // namespace detail

class NIVOR_CAPABILITY("mutex") timed_mutex {
 public:
  using native_handle_type = pthread_mutex_t*;

  timed_mutex() {
    const int res = posix::mutex_init(&raw_mutex, nullptr);
    if (res) {
      nivor::throw_exception(thread_resource_error(
          res, "nivor:: timed_mutex constructor failed in pthread_mutex_init"));
    }
  }
  timed_mutex(const timed_mutex&) = delete;
  timed_mutex& operator=(const timed_mutex&) = delete;
  ~timed_mutex() {
    const int res = posix::mutex_destroy(&raw_mutex);
    NIVOR_VERIFY(!res);
  }

  void lock() NIVOR_ACQUIRE() {
    const int res = posix::mutex_lock(&raw_mutex);
    if (res) {
      nivor::throw_exception(
          lock_error(res, "nivor: timed_mutex lock failed in pthread_mutex_lock"));
    }
  }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    const int res = posix::mutex_trylock(&raw_mutex);
    if (res == EBUSY) return false;
    if (res) {
      nivor::throw_exception(
          lock_error(res, "nivor: timed_mutex try_lock failed in pthread_mutex_trylock"));
    }
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_TRY_ACQUIRE(true) {
    return detail::timed_lock_result(
        detail::timed_lock_for(d,
                               [this](const timespec& ts) {
                                 return posix::mutex_monotonic_lock(&raw_mutex, &ts);
                               }),
        0, "nivor: timed_mutex try_lock_for failed in pthread_mutex_clocklock");
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) NIVOR_TRY_ACQUIRE(true) {
    return detail::timed_lock_result(
        detail::timed_lock_until(
            t,
            [this](const timespec& ts) { return posix::mutex_timedlock(&raw_mutex, &ts); },
            [this](const timespec& ts) {
              return posix::mutex_monotonic_lock(&raw_mutex, &ts);
            }),
        0, "nivor: timed_mutex try_lock_until failed in pthread_mutex_timedlock");
  }
  void unlock() noexcept NIVOR_RELEASE() {
    const int res = posix::mutex_unlock(&raw_mutex);
    NIVOR_VERIFY(res == 0);
  }

  native_handle_type native_handle() noexcept { return &raw_mutex; }

 private:
  pthread_mutex_t raw_mutex;
};

class NIVOR_CAPABILITY("mutex") recursive_timed_mutex {
 public:
  using native_handle_type = pthread_mutex_t*;

  recursive_timed_mutex() {
    detail::init_typed_mutex(
        raw_mutex, PTHREAD_MUTEX_RECURSIVE,
        "nivor:: recursive_timed_mutex constructor failed in pthread_mutex_init");
  }
  recursive_timed_mutex(const recursive_timed_mutex&) = delete;
  recursive_timed_mutex& operator=(const recursive_timed_mutex&) = delete;
  ~recursive_timed_mutex() {
    const int res = posix::mutex_destroy(&raw_mutex);
    NIVOR_VERIFY(!res);
  }

  void lock() NIVOR_ACQUIRE() {
    const int res = posix::mutex_lock(&raw_mutex);
    if (res) {
      nivor::throw_exception(
          lock_error(res, "nivor: recursive_timed_mutex lock failed in pthread_mutex_lock"));
    }
  }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    const int res = posix::mutex_trylock(&raw_mutex);
    if (res == EBUSY || res == EAGAIN) return false;
    if (res) {
      nivor::throw_exception(
          lock_error(res, "nivor: recursive_timed_mutex try_lock failed in pthread_mutex_trylock"));
    }
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_TRY_ACQUIRE(true) {
    return detail::timed_lock_result(
        detail::timed_lock_for(d,
                               [this](const timespec& ts) {
                                 return posix::mutex_monotonic_lock(&raw_mutex, &ts);
                               }),
        EAGAIN, "nivor: recursive_timed_mutex try_lock_for failed in pthread_mutex_clocklock");
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) NIVOR_TRY_ACQUIRE(true) {
    return detail::timed_lock_result(
        detail::timed_lock_until(
            t,
            [this](const timespec& ts) { return posix::mutex_timedlock(&raw_mutex, &ts); },
            [this](const timespec& ts) {
              return posix::mutex_monotonic_lock(&raw_mutex, &ts);
            }),
        EAGAIN, "nivor: recursive_timed_mutex try_lock_until failed in pthread_mutex_timedlock");
  }
  void unlock() noexcept NIVOR_RELEASE() {
    const int res = posix::mutex_unlock(&raw_mutex);
    NIVOR_VERIFY(res == 0);
  }

  native_handle_type native_handle() noexcept { return &raw_mutex; }

 private:
  pthread_mutex_t raw_mutex;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_TIMED_MUTEX_HPP
