// nivor::shared_mutex, nivor::shared_timed_mutex and nivor::shared_lock.
//
// A shared mutex is held either by one thread exclusively (lock, try_lock,
// unlock) or by any number of threads in shared mode (lock_shared,
// try_lock_shared, unlock_shared). Writers are preferred: while a thread
// waits for exclusive ownership no new shared owner gets in, so readers
// cannot starve writers. Consequently a shared owner must not take shared
// ownership again (a waiting writer would block it, and the writer waits
// for it), and neither mode is recursive.
//
// Visibility: everything a thread wrote before releasing exclusive
// ownership is visible to every thread that later acquires the mutex in
// either mode.
//
// shared_timed_mutex adds try_lock_for/try_lock_until and their shared
// forms, with the deadline rules of timed_mutex (steady_clock deadlines on
// the monotonic clock, immune to wall-clock jumps).
//
// Throws: constructors thread_resource_error when POSIX cannot make the
// lock; the locking calls lock_error when the POSIX call fails (EDEADLK when
// the calling thread already holds the mutex exclusively, EAGAIN when the
// platform's limit of shared owners is reached); try forms report a held
// mutex, or that limit, as false. Unlocking and destruction are
// consistency checks.
//
// shared_lock<M> is unique_lock's counterpart for shared ownership: it
// holds M in shared mode, and reports misuse with lock_error exactly as
// unique_lock does, leaving itself unchanged.
#ifndef NIVOR_THREAD_SHARED_MUTEX_HPP
#define NIVOR_THREAD_SHARED_MUTEX_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/thread/detail/lock_support.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_options.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {
namespace detail {

inline void init_rwlock(pthread_rwlock_t& l, const char* what) {
  pthread_rwlockattr_t attr;
  int res = posix::pthread_rwlockattr_init(&attr);
  if (res) nivor::throw_exception(thread_resource_error(res, what));
  res = posix::pthread_rwlockattr_prefer_writers(&attr);
  if (!res) res = posix::pthread_rwlock_init(&l, &attr);
  NIVOR_VERIFY(!posix::pthread_rwlockattr_destroy(&attr));
  if (res) nivor::throw_exception(thread_resource_error(res, what));
}

inline void destroy_rwlock(pthread_rwlock_t& l) noexcept {
  const int res = posix::pthread_rwlock_destroy(&l);
  NIVOR_VERIFY(!res);
}

inline void unlock_rwlock(pthread_rwlock_t& l) noexcept {
  const int res = posix::pthread_rwlock_unlock(&l);
  NIVOR_VERIFY(res == 0);
}

inline void lock_rwlock(int res, const char* what) {
  if (res) nivor::throw_exception(lock_error(res, what));
}

// EBUSY: held in the other mode (or exclusively); EAGAIN: too many readers.
inline bool try_lock_rwlock(int res, const char* what) {
  if (res == EBUSY || res == EAGAIN) return false;
  if (res) nivor::throw_exception(lock_error(res, what));
  return true;
}

inline bool timed_lock_rwlock(int res, const char* what) {
  if (res == 0) return true;
  if (res == ETIMEDOUT || res == EAGAIN) return false;
  nivor::throw_exception(lock_error(res, what));
}

}  // namespace detail

class NIVOR_CAPABILITY("shared_mutex") shared_mutex {
 public:
  using native_handle_type = pthread_rwlock_t*;

  shared_mutex() {
    detail::init_rwlock(raw_lock, "nivor:: shared_mutex constructor failed in pthread_rwlock_init");
  }
  shared_mutex(const shared_mutex&) = delete;
  shared_mutex& operator=(const shared_mutex&) = delete;
  ~shared_mutex() { detail::destroy_rwlock(raw_lock); }

  void lock() NIVOR_ACQUIRE() {
    detail::lock_rwlock(posix::pthread_rwlock_wrlock(&raw_lock),
                        "nivor: shared_mutex lock failed in pthread_rwlock_wrlock");
  }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    return detail::try_lock_rwlock(
        posix::pthread_rwlock_trywrlock(&raw_lock),
        "nivor: shared_mutex try_lock failed in pthread_rwlock_trywrlock");
  }
  void unlock() noexcept NIVOR_RELEASE() { detail::unlock_rwlock(raw_lock); }

  void lock_shared() NIVOR_ACQUIRE_SHARED() {
    detail::lock_rwlock(posix::pthread_rwlock_rdlock(&raw_lock),
                        "nivor: shared_mutex lock_shared failed in pthread_rwlock_rdlock");
  }
  bool try_lock_shared() NIVOR_TRY_ACQUIRE_SHARED(true) {
    return detail::try_lock_rwlock(
        posix::pthread_rwlock_tryrdlock(&raw_lock),
        "nivor: shared_mutex try_lock_shared failed in pthread_rwlock_tryrdlock");
  }
  void unlock_shared() noexcept NIVOR_RELEASE_SHARED() { detail::unlock_rwlock(raw_lock); }

  native_handle_type native_handle() noexcept { return &raw_lock; }

 private:
  pthread_rwlock_t raw_lock;
};

class NIVOR_CAPABILITY("shared_mutex") shared_timed_mutex {
 public:
  using native_handle_type = pthread_rwlock_t*;

  shared_timed_mutex() {
    detail::init_rwlock(raw_lock,
                        "nivor:: shared_timed_mutex constructor failed in pthread_rwlock_init");
  }
  shared_timed_mutex(const shared_timed_mutex&) = delete;
  shared_timed_mutex& operator=(const shared_timed_mutex&) = delete;
  ~shared_timed_mutex() { detail::destroy_rwlock(raw_lock); }

  void lock() NIVOR_ACQUIRE() {
    detail::lock_rwlock(posix::pthread_rwlock_wrlock(&raw_lock),
                        "nivor: shared_timed_mutex lock failed in pthread_rwlock_wrlock");
  }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    return detail::try_lock_rwlock(
        posix::pthread_rwlock_trywrlock(&raw_lock),
        "nivor: shared_timed_mutex try_lock failed in pthread_rwlock_trywrlock");
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_TRY_ACQUIRE(true) {
    return detail::timed_lock_rwlock(
        detail::timed_lock_for(d,
                               [this](const timespec& ts) {
                                 return posix::pthread_rwlock_monotonic_wrlock(&raw_lock, &ts);
                               }),
        "nivor: shared_timed_mutex try_lock_for failed in pthread_rwlock_clockwrlock");
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) NIVOR_TRY_ACQUIRE(true) {
    return detail::timed_lock_rwlock(
        detail::timed_lock_until(
            t,
            [this](const timespec& ts) {
              return posix::pthread_rwlock_timedwrlock(&raw_lock, &ts);
            },
            [this](const timespec& ts) {
              return posix::pthread_rwlock_monotonic_wrlock(&raw_lock, &ts);
            }),
        "nivor: shared_timed_mutex try_lock_until failed in pthread_rwlock_timedwrlock");
  }
  void unlock() noexcept NIVOR_RELEASE() { detail::unlock_rwlock(raw_lock); }

  void lock_shared() NIVOR_ACQUIRE_SHARED() {
    detail::lock_rwlock(posix::pthread_rwlock_rdlock(&raw_lock),
                        "nivor: shared_timed_mutex lock_shared failed in pthread_rwlock_rdlock");
  }
  bool try_lock_shared() NIVOR_TRY_ACQUIRE_SHARED(true) {
    return detail::try_lock_rwlock(
        posix::pthread_rwlock_tryrdlock(&raw_lock),
        "nivor: shared_timed_mutex try_lock_shared failed in pthread_rwlock_tryrdlock");
  }
  template <class Rep, class Period>
  bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d)
      NIVOR_TRY_ACQUIRE_SHARED(true) {
    return detail::timed_lock_rwlock(
        detail::timed_lock_for(d,
                               [this](const timespec& ts) {
                                 return posix::pthread_rwlock_monotonic_rdlock(&raw_lock, &ts);
                               }),
        "nivor: shared_timed_mutex try_lock_shared_for failed in pthread_rwlock_clockrdlock");
  }
  template <class Clock, class Duration>
  bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& t)
      NIVOR_TRY_ACQUIRE_SHARED(true) {
    return detail::timed_lock_rwlock(
        detail::timed_lock_until(
            t,
            [this](const timespec& ts) {
              return posix::pthread_rwlock_timedrdlock(&raw_lock, &ts);
            },
            [this](const timespec& ts) {
              return posix::pthread_rwlock_monotonic_rdlock(&raw_lock, &ts);
            }),
        "nivor: shared_timed_mutex try_lock_shared_until failed in pthread_rwlock_timedrdlock");
  }
  void unlock_shared() noexcept NIVOR_RELEASE_SHARED() { detail::unlock_rwlock(raw_lock); }

  native_handle_type native_handle() noexcept { return &raw_lock; }

 private:
  pthread_rwlock_t raw_lock;
};

template <class Mutex>
class shared_lock {
 public:
  using mutex_type = Mutex;

  shared_lock() noexcept : mutex_ptr(nullptr), owns(false) {}
  explicit shared_lock(Mutex& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS : mutex_ptr(std::addressof(m)),
                                                                   owns(false) {
    lock();
  }
  shared_lock(Mutex& m, defer_lock_t) noexcept : mutex_ptr(std::addressof(m)), owns(false) {}
  shared_lock(Mutex& m, try_to_lock_t) : mutex_ptr(std::addressof(m)), owns(false) { try_lock(); }
  // Adopts shared ownership the caller already holds.
  shared_lock(Mutex& m, adopt_lock_t) noexcept : mutex_ptr(std::addressof(m)), owns(true) {}
  template <class Clock, class Duration>
  shared_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& t)
      : mutex_ptr(std::addressof(m)), owns(false) {
    try_lock_until(t);
  }
  template <class Rep, class Period>
  shared_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d)
      : mutex_ptr(std::addressof(m)), owns(false) {
    try_lock_for(d);
  }

  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;
  shared_lock(shared_lock&& other) noexcept : mutex_ptr(other.mutex_ptr), owns(other.owns) {
    other.mutex_ptr = nullptr;
    other.owns = false;
  }
  shared_lock& operator=(shared_lock&& other) noexcept {
    shared_lock tmp(std::move(other));
    swap(tmp);
    return *this;
  }
  ~shared_lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    if (owns) mutex_ptr->unlock_shared();
  }

  void lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    mutex_ptr->lock_shared();
    owns = true;
  }
  bool try_lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = mutex_ptr->try_lock_shared();
    return owns;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = mutex_ptr->try_lock_shared_for(d);
    return owns;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t)
      NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = mutex_ptr->try_lock_shared_until(t);
    return owns;
  }
  void unlock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_ptr == nullptr) {
      nivor::throw_exception(lock_error(EPERM, "nivor shared_lock has no mutex"));
    }
    if (!owns) {
      nivor::throw_exception(lock_error(EPERM, "nivor shared_lock doesn't own the mutex"));
    }
    mutex_ptr->unlock_shared();
    owns = false;
  }

  void swap(shared_lock& other) noexcept {
    std::swap(mutex_ptr, other.mutex_ptr);
    std::swap(owns, other.owns);
  }
  // Gives up the mutex without unlocking it; releasing any shared ownership
  // becomes the job of whoever took the pointer.
  Mutex* release() noexcept {
    Mutex* const res = mutex_ptr;
    mutex_ptr = nullptr;
    owns = false;
    return res;
  }

  bool owns_lock() const noexcept { return owns; }
  explicit operator bool() const noexcept { return owns; }
  Mutex* mutex() const noexcept { return mutex_ptr; }

 private:
  // The missing mutex is reported before ownership.
  void check_can_lock() const {
    if (mutex_ptr == nullptr) {
      nivor::throw_exception(lock_error(EPERM, "nivor shared_lock has no mutex"));
    }
    if (owns) {
      nivor::throw_exception(lock_error(EDEADLK, "nivor shared_lock owns already the mutex"));
    }
  }

  Mutex* mutex_ptr;
  bool owns;
};

template <class Mutex>
inline void swap(shared_lock<Mutex>& a, shared_lock<Mutex>& b) noexcept {
  a.swap(b);
}

}  // namespace nivor

#endif  // NIVOR_THREAD_SHARED_MUTEX_HPP
