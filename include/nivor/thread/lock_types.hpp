// nivor::unique_lock: a movable lock object over any lockable, which checks
// every misuse before touching its state (a throwing lock() or unlock()
// leaves both fields as they were).
//
// Layout contract for unique_lock<mutex>: {mutex* mutex_ptr, bool owns}; the
// exported notify_all_at_thread_exit receives one built by the caller.
// Invariant: owns implies mutex_ptr != nullptr.
//
// A unique_lock object belongs to the one thread that uses it.
//
// Whether a lock object holds its mutex is known only at run time, so its
// members are left out of the static lock analysis.
#ifndef NIVOR_THREAD_LOCK_TYPES_HPP
#define NIVOR_THREAD_LOCK_TYPES_HPP

#include <errno.h>

#include <chrono>
#include <memory>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_options.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

template <class Mutex>
class unique_lock {
 public:
  using mutex_type = Mutex;

  unique_lock() noexcept : mutex_ptr(nullptr), owns(false) {}
  explicit unique_lock(Mutex& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS : mutex_ptr(std::addressof(m)),
                                                                   owns(false) {
    lock();
  }
  unique_lock(Mutex& m, adopt_lock_t) noexcept : mutex_ptr(std::addressof(m)), owns(true) {}
  unique_lock(Mutex& m, defer_lock_t) noexcept : mutex_ptr(std::addressof(m)), owns(false) {}
  unique_lock(Mutex& m, try_to_lock_t) : mutex_ptr(std::addressof(m)), owns(false) { try_lock(); }
  template <class Clock, class Duration>
  unique_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& t)
      : mutex_ptr(std::addressof(m)), owns(false) {
    try_lock_until(t);
  }
  template <class Rep, class Period>
  unique_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d)
      : mutex_ptr(std::addressof(m)), owns(false) {
    try_lock_for(d);
  }

  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  unique_lock(unique_lock&& other) noexcept : mutex_ptr(other.mutex_ptr), owns(other.owns) {
    other.mutex_ptr = nullptr;
    other.owns = false;
  }
  unique_lock& operator=(unique_lock&& other) noexcept {
    unique_lock tmp(std::move(other));
    swap(tmp);
    return *this;
  }

  ~unique_lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    if (owns) mutex_ptr->unlock();
  }

  void lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    mutex_ptr->lock();
    owns = true;
  }
  bool try_lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = mutex_ptr->try_lock();
    return owns;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = mutex_ptr->try_lock_for(d);
    return owns;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t)
      NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = mutex_ptr->try_lock_until(t);
    return owns;
  }
  void unlock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_ptr == nullptr) {
      nivor::throw_exception(lock_error(EPERM, "nivor unique_lock has no mutex"));
    }
    if (!owns) {
      nivor::throw_exception(lock_error(EPERM, "nivor unique_lock doesn't own the mutex"));
    }
    mutex_ptr->unlock();
    owns = false;
  }

  void swap(unique_lock& other) noexcept {
    std::swap(mutex_ptr, other.mutex_ptr);
    std::swap(owns, other.owns);
  }

  // Gives up the mutex without unlocking it: if it was held it stays held,
  // and unlocking it becomes the job of whoever took the pointer.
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
      nivor::throw_exception(lock_error(EPERM, "nivor unique_lock has no mutex"));
    }
    if (owns) {
      nivor::throw_exception(lock_error(EDEADLK, "nivor unique_lock owns already the mutex"));
    }
  }

  Mutex* mutex_ptr;
  bool owns;
};

template <class Mutex>
inline void swap(unique_lock<Mutex>& a, unique_lock<Mutex>& b) noexcept {
  a.swap(b);
}

}  // namespace nivor

#endif  // NIVOR_THREAD_LOCK_TYPES_HPP
