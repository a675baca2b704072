// Internal: posix_mutex_base, the one path of the mutexes that own a POSIX mutex.
//
// Internals shared by the mutexes that own one POSIX mutex (mutex,
// recursive_mutex, timed_mutex, recursive_timed_mutex): making it, and the
// one base through which every lock, try, timed lock, unlock and destroy of
// those four passes.
#ifndef NIVOR_THREAD_DETAIL_LOCK_SUPPORT_HPP
#define NIVOR_THREAD_DETAIL_LOCK_SUPPORT_HPP

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <chrono>

#include "nivor/config.hpp"
#include "nivor/thread/detail/deadline.hpp"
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
  NIVOR_VERIFY_TEXT(!posix::mutexattr_destroy(&attr), "!posix::pthread_mutexattr_destroy(&attr)");
  if (res) nivor::throw_exception(thread_resource_error(res, what));
}

// What a timed POSIX lock's result means: held, timed out, or an error
// (`busy` is the further result that counts as "not had", EAGAIN for the
// level limit of a recursive mutex, or 0 for none).
inline bool timed_lock_result(int res, int busy, const char* what) {
  if (res == 0) return true;
  if (res == ETIMEDOUT || (busy != 0 && res == busy)) return false;
  nivor::throw_exception(lock_error(res, what));
}

// The owner of one pthread_mutex_t, its only field, so a derived mutex is
// laid out as the raw POSIX mutex and its address is the native handle's.
// Every operation of the derived mutexes on the POSIX mutex is made here.
// Errors that are exceptions are thrown here with the caller's text; the
// results that are consistency checks (destroy, unlock) are returned, and
// each derived class checks them itself, so that a check's report names
// that class and its header.
//
// Timed locks follow the deadline rules (detail/deadline.hpp): system_clock
// follows the wall clock, steady_clock is immune to it being set, and a
// deadline already past still makes one attempt, which takes a free mutex.
class posix_mutex_base {
 public:
  using native_handle_type = pthread_mutex_t*;

  posix_mutex_base(const posix_mutex_base&) = delete;
  posix_mutex_base& operator=(const posix_mutex_base&) = delete;

  native_handle_type native_handle() noexcept { return &raw_mutex; }

 protected:
  // A default (not recursive) POSIX mutex; thread_resource_error with
  // `init_failure` when POSIX cannot make it.
  explicit posix_mutex_base(const char* init_failure) {
    const int res = posix::mutex_init(&raw_mutex, nullptr);
    if (res) nivor::throw_exception(thread_resource_error(res, init_failure));
  }
  // A POSIX mutex of `type`, as init_typed_mutex makes it.
  posix_mutex_base(int type, const char* init_failure) {
    init_typed_mutex(raw_mutex, type, init_failure);
  }
  // Destroys nothing: the derived destructor calls destroy() and checks it.
  ~posix_mutex_base() = default;

  int destroy() noexcept { return posix::mutex_destroy(&raw_mutex); }

  // lock_error with `what` when the POSIX lock fails.
  void lock_or_throw(const char* what) {
    const int res = posix::mutex_lock(&raw_mutex);
    if (res) nivor::throw_exception(lock_error(res, what));
  }
  // EBUSY, or `busy` (see timed_lock_result), means "held by someone":
  // false. Any other failure is a lock_error with `what`.
  bool try_lock_or_throw(int busy, const char* what) {
    const int res = posix::mutex_trylock(&raw_mutex);
    if (res == EBUSY || (busy != 0 && res == busy)) return false;
    if (res) nivor::throw_exception(lock_error(res, what));
    return true;
  }
  // A timed lock until a time point on any clock, or for a duration.
  template <class When>
  bool timed_lock_or_throw(const When& when, int busy, const char* what) {
    return timed_lock_result(
        posix_call_by(
            when, [this](const timespec& ts) { return posix::mutex_timedlock(&raw_mutex, &ts); },
            [this](const timespec& ts) { return posix::mutex_monotonic_lock(&raw_mutex, &ts); }),
        busy, what);
  }
  int unlock_raw() noexcept { return posix::mutex_unlock(&raw_mutex); }

 private:
  pthread_mutex_t raw_mutex;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_LOCK_SUPPORT_HPP
