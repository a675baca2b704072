// Internal: the class of nivor/thread/condition_variable.hpp.
// Its file name appears in check reports: keep it.
//
// nivor::condition_variable for mutex and unique_lock<mutex>.
//
// It never waits on the caller's mutex directly: it owns a POSIX mutex of
// its own, internal_mutex, and every wait is a POSIX wait on `cond` with
// internal_mutex. Because the mutex of every wait is known, thread::interrupt
// can wake one particular waiter without knowing the caller's mutex.
//
// Layout contract: exactly {pthread_mutex_t internal_mutex, pthread_cond_t
// cond}, held by detail::condition_variable_base, the base it shares with
// condition_variable_any; the thread record embeds one, and
// notify_all_at_thread_exit receives one. Callers' headers carry the same
// two fields: nothing else may be added to the object.
//
// No lost notification: a waiter takes internal_mutex before it releases
// the caller's mutex, and holds it until the POSIX wait has registered it.
// A notifier takes and releases internal_mutex before it signals, so a
// thread that changed the shared state under the caller's mutex and then
// notifies cannot signal before such a waiter is registered. Notification
// always takes that path: a waiter compiled from headers that know nothing
// of this library's wait table runs the same protocol and must be woken the
// same way, so no count may let notify skip the signal.
//
// Destruction: allowed once every waiter has been notified, even while the
// woken waiters still finish their wait (the C++ standard's rule). Each wait
// of this library registers itself, keyed by the object's address, in a
// table outside the object (detail/wait_registry.hpp); the destructor waits
// until no wait of its own object is registered. Those waiters need
// internal_mutex only, never the caller's mutex, so this holds even when the
// destroying thread holds the caller's mutex.
#ifndef NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_FWD_HPP
#define NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_FWD_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>

#include "nivor/config.hpp"
#include "nivor/thread/detail/deadline.hpp"
#include "nivor/thread/detail/wait_registry.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/mutex.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/thread/pthread/pthread_mutex_scoped_lock.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

enum class cv_status { no_timeout, timeout };

namespace pthread {

// Default attributes: absolute deadlines are on the real-time clock.
inline int cond_init(pthread_cond_t& cond) noexcept {
  return posix::cond_init(&cond, nullptr);
}

}  // namespace pthread

namespace detail {

// What condition_variable and condition_variable_any share: the two
// fields of the layout contract, in that order, and the construction,
// destruction and notification protocol around them (the header comment).
// The POSIX results that are consistency checks are returned, not checked:
// each condition variable checks them itself, so that a check's report
// names that class and its header.
class condition_variable_base {
 public:
  using native_handle_type = pthread_cond_t*;

  condition_variable_base(const condition_variable_base&) = delete;
  condition_variable_base& operator=(const condition_variable_base&) = delete;

  native_handle_type native_handle() noexcept { return &cond; }

 protected:
  condition_variable_base() noexcept {}
  // Destroys nothing: the derived destructor calls the destroy steps.
  ~condition_variable_base() = default;

  // Makes internal_mutex, then cond. Returns 0, or the failing call's
  // result; `cond_failed` tells whether that was cond's, in which case
  // internal_mutex has been destroyed again and `undo` holds that result,
  // for the caller to check.
  int init(bool& cond_failed, int& undo) noexcept {
    cond_failed = false;
    undo = 0;
    int res = posix::mutex_init(&internal_mutex, nullptr);
    if (res) return res;
    res = pthread::cond_init(cond);
    if (res) {
      cond_failed = true;
      undo = posix::mutex_destroy(&internal_mutex);
    }
    return res;
  }

  // The destructor's two steps, each retried on EINTR. The first waits
  // until the waits of this object still registered have left: they have
  // been notified (the caller's promise) and need nothing but
  // internal_mutex to leave, so this ends. Their deregistration is a
  // release and the scan here its acquire, which orders their last touch of
  // the object before its destruction.
  int destroy_internal_mutex() noexcept {
    await_registered_waits(&internal_mutex);
    int ret;
    do {
      ret = posix::mutex_destroy(&internal_mutex);
    } while (ret == EINTR);
    return ret;
  }
  int destroy_cond() noexcept {
    int ret;
    do {
      ret = posix::cond_destroy(&cond);
    } while (ret == EINTR);
    return ret;
  }

  // Notification: internal_mutex is taken and released, then the POSIX
  // broadcast or signal's result is returned. Always, even when nobody
  // waits: see the header comment.
  int broadcast_to_waiters() noexcept {
    { pthread::pthread_mutex_scoped_lock internal_lock(&internal_mutex); }
    return posix::cond_broadcast(&cond);
  }
  int signal_a_waiter() noexcept {
    { pthread::pthread_mutex_scoped_lock internal_lock(&internal_mutex); }
    return posix::cond_signal(&cond);
  }

  pthread_mutex_t internal_mutex;
  pthread_cond_t cond;
};

}  // namespace detail

class condition_variable : public detail::condition_variable_base {
 public:
  condition_variable() {
    bool cond_failed;
    int undo;
    const int res = init(cond_failed, undo);
    if (!res) return;
    if (!cond_failed) {
      nivor::throw_exception(thread_resource_error(res,
                                                   "nivor::condition_variable::condition_variable()"
                                                   " constructor failed in pthread_mutex_init"));
    }
    NIVOR_VERIFY_TEXT(!undo, "!pthread_mutex_destroy(&internal_mutex)");
    nivor::throw_exception(thread_resource_error(res,
                                                 "nivor::condition_variable::condition_variable()"
                                                 " constructor failed in pthread::cond_init"));
  }
  condition_variable(const condition_variable&) = delete;
  condition_variable& operator=(const condition_variable&) = delete;

  ~condition_variable() {
    int ret = destroy_internal_mutex();
    NIVOR_VERIFY(!ret);
    ret = destroy_cond();
    NIVOR_VERIFY(!ret);
  }

  // Wakes every waiter. May be called with or without the caller's mutex.
  void notify_all() noexcept {
    NIVOR_VERIFY_TEXT(!broadcast_to_waiters(), "!pthread_cond_broadcast(&cond)");
  }
  // Wakes at least one waiter. Note that an interrupt aimed at any waiter
  // also wakes the others (they see a spurious wake-up).
  void notify_one() noexcept {
    NIVOR_VERIFY_TEXT(!signal_a_waiter(), "!pthread_cond_signal(&cond)");
  }

  // Library-internal (joins, which hold no lock of the caller's): one
  // interruptible wait on cond with no caller's lock. `ready` is called with
  // internal_mutex held, before blocking and after the wake; the thread
  // blocks only if it was false. `deadline` null: no deadline; otherwise an
  // absolute time on the real-time clock, or on CLOCK_MONOTONIC when
  // `monotonic`. Registered and interruptible as every wait (an interruption
  // point before it blocks and when it unpublishes). Returns what `ready`
  // said last; `timed_out` tells whether the deadline had passed. Throws
  // condition_error when the POSIX wait fails.
  template <class Ready>
  bool wait_internal_once(Ready ready, const timespec* deadline, bool monotonic, bool& timed_out);

  // Library-internal: runs `change` with internal_mutex held, then wakes
  // every waiter, so that a flag `change` sets can be read under
  // internal_mutex alone.
  template <class Change>
  void change_and_notify_all(Change change) noexcept {
    {
      pthread::pthread_mutex_scoped_lock internal_lock(&internal_mutex);
      change();
    }
    notify_all();
  }

  // Blocks until notified (or a spurious wake-up). An interruption point:
  // throws thread_interrupted, with lk held again, when the calling thread
  // is interrupted. Throws condition_error when the POSIX wait fails, and
  // lock_error (EPERM) when lk does not own its mutex.
  void wait(unique_lock<mutex>& lk);

  template <class Predicate>
  void wait(unique_lock<mutex>& lk, Predicate pred) {
    while (!pred()) wait(lk);
  }

  // Waits until `deadline` on the real-time clock. True: woken before the
  // deadline (notification or spurious); false: the deadline passed.
  bool do_wait_until(unique_lock<mutex>& lk, const detail::real_platform_timepoint& deadline);

  template <class Clock, class Duration>
  cv_status wait_until(unique_lock<mutex>& lk, const std::chrono::time_point<Clock, Duration>& t);
  template <class Clock, class Duration, class Predicate>
  bool wait_until(unique_lock<mutex>& lk, const std::chrono::time_point<Clock, Duration>& t,
                  Predicate pred) {
    while (!pred()) {
      if (wait_until(lk, t) == cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Rep, class Period>
  cv_status wait_for(unique_lock<mutex>& lk, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lk, detail::steady_deadline_after(d));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(unique_lock<mutex>& lk, const std::chrono::duration<Rep, Period>& d,
                Predicate pred) {
    return wait_until(lk, detail::steady_deadline_after(d), std::move(pred));
  }

 private:
  // Monotonic-deadline wait used by the steady_clock overloads; same
  // protocol as do_wait_until.
  bool do_wait_until_monotonic(unique_lock<mutex>& lk, const timespec& mono_deadline);
};

}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_FWD_HPP
