// Internals shared by the header-level mutexes: making a POSIX mutex of a
// given type, and turning a deadline on any std::chrono clock into the
// timed POSIX call that fits it.
#ifndef NIVOR_THREAD_DETAIL_LOCK_SUPPORT_HPP
#define NIVOR_THREAD_DETAIL_LOCK_SUPPORT_HPP

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "nivor/config.hpp"
#include "nivor/thread/detail/platform_time.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {
namespace detail {

// Initialises `m` as a POSIX mutex of `type` (PTHREAD_MUTEX_RECURSIVE, ...).
// A failure throws thread_resource_error with the POSIX result and `what`;
// the attribute object is never left behind.
inline void init_typed_mutex(pthread_mutex_t& m, int type, const char* what) {
  pthread_mutexattr_t attr;
  int res = posix::pthread_mutexattr_init(&attr);
  if (res) nivor::throw_exception(thread_resource_error(res, what));
  res = posix::pthread_mutexattr_settype(&attr, type);
  if (!res) res = posix::pthread_mutex_init(&m, &attr);
  NIVOR_VERIFY(!posix::pthread_mutexattr_destroy(&attr));
  if (res) nivor::throw_exception(thread_resource_error(res, what));
}

// An absolute deadline as POSIX takes it. POSIX rejects negative nanosecond
// parts, so instants before the clock's epoch become the epoch itself (they
// are all in the past, which is all that matters to a timed lock).
template <class Duration>
inline timespec epoch_timespec(const Duration& since_epoch) noexcept {
  const std::int64_t ns = saturating_ns(since_epoch);
  timespec ts;
  if (ns <= 0) {
    ts.tv_sec = 0;
    ts.tv_nsec = 0;
  } else {
    ts.tv_sec = static_cast<decltype(ts.tv_sec)>(ns / 1000000000);
    ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(ns % 1000000000);
  }
  return ts;
}

// Makes a timed acquisition that gives up at `t`, returning the POSIX
// result (0, ETIMEDOUT or an error). `real_lock(ts)` and `mono_lock(ts)` make
// the POSIX call with an absolute deadline on CLOCK_REALTIME and on
// CLOCK_MONOTONIC. system_clock deadlines go to the first and follow the
// wall clock, as the standard asks; steady_clock deadlines go to the second
// and so are immune to the wall clock being set. Any other clock waits on
// the monotonic clock for the time its own clock says is left, then asks
// its clock again, since the two need not run at the same rate.
template <class Clock, class Duration, class RealLock, class MonoLock>
inline int timed_lock_until(const std::chrono::time_point<Clock, Duration>& t, RealLock real_lock,
                            MonoLock mono_lock) {
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
    const timespec ts = epoch_timespec(t.time_since_epoch());
    return real_lock(ts);
  } else if constexpr (std::is_same<Clock, std::chrono::steady_clock>::value) {
    const timespec ts = epoch_timespec(t.time_since_epoch());
    return mono_lock(ts);
  } else {
    for (;;) {
      const auto now = Clock::now();
      const std::int64_t left = now < t ? saturating_ns(t - now) : 0;
      const timespec ts = monotonic_deadline_after(left);
      const int res = mono_lock(ts);
      if (res != ETIMEDOUT || !(Clock::now() < t)) return res;
    }
  }
}

// The relative form: `d` from now on the monotonic clock. A duration that
// is zero or negative still makes one attempt, which succeeds if the lock is
// free.
template <class Rep, class Period, class MonoLock>
inline int timed_lock_for(const std::chrono::duration<Rep, Period>& d, MonoLock mono_lock) {
  const timespec ts = monotonic_deadline_after(saturating_ns(d));
  return mono_lock(ts);
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_LOCK_SUPPORT_HPP
