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
  int res = posix::mutexattr_init(&attr);
  if (res) nivor::throw_exception(thread_resource_error(res, what));
  res = posix::mutexattr_settype(&attr, type);
  if (!res) res = posix::mutex_init(&m, &attr);
  NIVOR_VERIFY(!posix::mutexattr_destroy(&attr));
  if (res) nivor::throw_exception(thread_resource_error(res, what));
}

// Makes a timed acquisition that gives up at `t`, returning the POSIX
// result (0, ETIMEDOUT or an error). `real_lock(ts)` and `mono_lock(ts)` make
// the POSIX call with an absolute deadline on CLOCK_REALTIME and on
// CLOCK_MONOTONIC; which one, and how a deadline on another clock is waited
// for, follows the deadline rules (detail/deadline.hpp): system_clock
// follows the wall clock, as the standard asks, steady_clock is immune to it
// being set, and a deadline already past still makes one attempt, which
// takes a free lock.
template <class Clock, class Duration, class RealLock, class MonoLock>
inline int timed_lock_until(const std::chrono::time_point<Clock, Duration>& t, RealLock real_lock,
                            MonoLock mono_lock) {
  return posix_call_until(t, real_lock, mono_lock);
}

// The relative form: `d` from now on steady_clock. A duration that is zero
// or negative still makes one attempt, which succeeds if the lock is free.
template <class Rep, class Period, class MonoLock>
inline int timed_lock_for(const std::chrono::duration<Rep, Period>& d, MonoLock mono_lock) {
  return mono_lock(to_monotonic_deadline(steady_deadline_after(d)));
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_LOCK_SUPPORT_HPP
