// nivor::unique_lock: a movable lock object over any lockable.
//
// It checks every misuse before touching its state. A throwing lock() or
// unlock() leaves both fields as they were. Whether a lock object holds its
// mutex is known only at run time, so its members are left out of the static
// lock analysis.
//
// Concurrently: a unique_lock object belongs to the one thread that uses it:
// its members are not to be called concurrently.
//
// Blocks: where the mutex's own calls block (lock(), the timed tries up to
// their deadline) and nowhere else.
//
// Throws: lock_error for misuse (EPERM: no mutex, or unlock() without
// ownership; EDEADLK: locking while it owns the mutex), and whatever the
// mutex's calls throw.
//
// Interruption: an interruption point nowhere.
//
// Layout: for unique_lock<mutex>, {mutex* mutex_ptr, bool owns}; the exported
// notify_all_at_thread_exit receives one built by the caller. Invariant: owns
// implies mutex_ptr != nullptr.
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
namespace detail {

// What unique_lock and shared_lock share: the pointer to the mutex and
// whether this object holds it, in that order (the layout contract above),
// the moves, release, the queries and the misuse checks. `Ownership` says
// which of the mutex's operations take and give back the ownership the lock
// stands for, and names the lock in its errors.
//
// Every misuse is checked before the state is touched; the missing mutex
// is reported before ownership. The bodies that lock or unlock are out of the
// thread-safety analysis: whether the lock holds its mutex is the run-time
// flag `owns`, which the analysis cannot follow.
template <class Mutex, class Ownership>
class owning_lock {
 public:
  owning_lock() noexcept : mutex_ptr(nullptr), owns(false) {}
  explicit owning_lock(Mutex& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS : mutex_ptr(std::addressof(m)),
                                                                   owns(false) {
    lock();
  }
  owning_lock(Mutex& m, adopt_lock_t) noexcept : mutex_ptr(std::addressof(m)), owns(true) {}
  owning_lock(Mutex& m, defer_lock_t) noexcept : mutex_ptr(std::addressof(m)), owns(false) {}
  owning_lock(Mutex& m, try_to_lock_t) : mutex_ptr(std::addressof(m)), owns(false) { try_lock(); }
  template <class Clock, class Duration>
  owning_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& t)
      : mutex_ptr(std::addressof(m)), owns(false) {
    try_lock_until(t);
  }
  template <class Rep, class Period>
  owning_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d)
      : mutex_ptr(std::addressof(m)), owns(false) {
    try_lock_for(d);
  }

  owning_lock(const owning_lock&) = delete;
  owning_lock& operator=(const owning_lock&) = delete;

  owning_lock(owning_lock&& other) noexcept : mutex_ptr(other.mutex_ptr), owns(other.owns) {
    other.mutex_ptr = nullptr;
    other.owns = false;
  }

  ~owning_lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    if (owns) Ownership::unlock(*mutex_ptr);
  }

  void lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    Ownership::lock(*mutex_ptr);
    owns = true;
  }
  bool try_lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = Ownership::try_lock(*mutex_ptr);
    return owns;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = Ownership::try_lock_for(*mutex_ptr, d);
    return owns;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t)
      NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    check_can_lock();
    owns = Ownership::try_lock_until(*mutex_ptr, t);
    return owns;
  }
  void unlock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_ptr == nullptr) {
      nivor::throw_exception(lock_error(EPERM, Ownership::no_mutex));
    }
    if (!owns) {
      nivor::throw_exception(lock_error(EPERM, Ownership::not_owned));
    }
    Ownership::unlock(*mutex_ptr);
    owns = false;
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

 protected:
  void swap_state(owning_lock& other) noexcept {
    std::swap(mutex_ptr, other.mutex_ptr);
    std::swap(owns, other.owns);
  }

 private:
  void check_can_lock() const {
    if (mutex_ptr == nullptr) {
      nivor::throw_exception(lock_error(EPERM, Ownership::no_mutex));
    }
    if (owns) {
      nivor::throw_exception(lock_error(EDEADLK, Ownership::owned_already));
    }
  }

  Mutex* mutex_ptr;
  bool owns;
};

// unique_lock's ownership: the mutex's exclusive operations (out of the
// analysis, as owning_lock's bodies, whose run-time ownership they carry out).
struct exclusive_ownership {
  static constexpr const char* no_mutex = "nivor unique_lock has no mutex";
  static constexpr const char* not_owned = "nivor unique_lock doesn't own the mutex";
  static constexpr const char* owned_already = "nivor unique_lock owns already the mutex";

  template <class M>
  static void lock(M& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    m.lock();
  }
  template <class M>
  static bool try_lock(M& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    return m.try_lock();
  }
  template <class M, class Rep, class Period>
  static bool try_lock_for(M& m, const std::chrono::duration<Rep, Period>& d)
      NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    return m.try_lock_for(d);
  }
  template <class M, class Clock, class Duration>
  static bool try_lock_until(M& m, const std::chrono::time_point<Clock, Duration>& t)
      NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    return m.try_lock_until(t);
  }
  template <class M>
  static void unlock(M& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    m.unlock();
  }
};

}  // namespace detail

template <class Mutex>
class unique_lock : public detail::owning_lock<Mutex, detail::exclusive_ownership> {
  using base = detail::owning_lock<Mutex, detail::exclusive_ownership>;

 public:
  using mutex_type = Mutex;

  using base::base;
  unique_lock() noexcept = default;
  unique_lock(unique_lock&&) noexcept = default;
  unique_lock& operator=(unique_lock&& other) noexcept {
    unique_lock tmp(std::move(other));
    swap(tmp);
    return *this;
  }

  void swap(unique_lock& other) noexcept { this->swap_state(other); }
};

// The constructors are inherited, so the deduction from them is spelled out.
template <class Mutex>
unique_lock(Mutex&) -> unique_lock<Mutex>;
template <class Mutex, class Tag>
unique_lock(Mutex&, Tag) -> unique_lock<Mutex>;

template <class Mutex>
inline void swap(unique_lock<Mutex>& a, unique_lock<Mutex>& b) noexcept {
  a.swap(b);
}

}  // namespace nivor

#endif  // NIVOR_THREAD_LOCK_TYPES_HPP
