// nivor::condition_variable for mutex and unique_lock<mutex>.
//
// It never waits on the caller's mutex directly: it owns a POSIX mutex of
// its own, internal_mutex, and every wait is a POSIX wait on `cond` with
// internal_mutex. Because the mutex of every wait is known, thread::interrupt
// can wake one particular waiter without knowing the caller's mutex.
//
// Layout contract: {pthread_mutex_t internal_mutex, pthread_cond_t cond};
// the thread record embeds one, and notify_all_at_thread_exit receives one.
//
// No lost notification: a waiter releases the caller's mutex only while it
// holds internal_mutex, the POSIX wait releases internal_mutex atomically,
// and notify_* takes internal_mutex before signalling. So a thread that
// changes the shared state under the caller's mutex and then notifies wakes
// every thread that had released that mutex in a wait.
//
// The object must not be destroyed while a thread waits on or notifies it.
#ifndef NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_FWD_HPP
#define NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_FWD_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>

#include "nivor/config.hpp"
#include "nivor/thread/detail/platform_time.hpp"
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
inline int cond_init(pthread_cond_t& cond) noexcept { return posix::pthread_cond_init(&cond, nullptr); }

}  // namespace pthread

class condition_variable {
 public:
  using native_handle_type = pthread_cond_t*;

  condition_variable() {
    int res = posix::pthread_mutex_init(&internal_mutex, nullptr);
    if (res) {
      nivor::throw_exception(thread_resource_error(
          res, "nivor::condition_variable::condition_variable() constructor failed in pthread_mutex_init"));
    }
    res = pthread::cond_init(cond);
    if (res) {
      NIVOR_VERIFY(!pthread_mutex_destroy(&internal_mutex));
      nivor::throw_exception(thread_resource_error(
          res, "nivor::condition_variable::condition_variable() constructor failed in pthread::cond_init"));
    }
  }
  condition_variable(const condition_variable&) = delete;
  condition_variable& operator=(const condition_variable&) = delete;

  ~condition_variable() {
    int ret;
    do {
      ret = posix::pthread_mutex_destroy(&internal_mutex);
    } while (ret == EINTR);
    NIVOR_VERIFY(!ret);
    do {
      ret = posix::pthread_cond_destroy(&cond);
    } while (ret == EINTR);
    NIVOR_VERIFY(!ret);
  }

  // Wakes every waiter. May be called with or without the caller's mutex.
  void notify_all() noexcept {
    pthread::pthread_mutex_scoped_lock internal_lock(&internal_mutex);
    NIVOR_VERIFY(!pthread_cond_broadcast(&cond));
  }
  // notify_all for a caller that changed the waited-for state under its own
  // mutex and has unlocked it since: internal_mutex is taken and released
  // before the broadcast rather than held across it, so a woken waiter does
  // not block on it again (a waker is often preempted right after the wake).
  // No wake-up is lost: a waiter that saw the old state has held
  // internal_mutex since before it unlocked the caller's mutex, until the
  // POSIX wait registered it; so once this thread has held internal_mutex
  // after the change, every such waiter is registered.
  void notify_all_after_unlock() noexcept {
    { pthread::pthread_mutex_scoped_lock internal_lock(&internal_mutex); }
    NIVOR_VERIFY(!pthread_cond_broadcast(&cond));
  }
  // Wakes at least one waiter. Note that an interrupt aimed at any waiter
  // also wakes the others (they see a spurious wake-up).
  void notify_one() noexcept {
    pthread::pthread_mutex_scoped_lock internal_lock(&internal_mutex);
    NIVOR_VERIFY(!pthread_cond_signal(&cond));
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

  native_handle_type native_handle() noexcept { return &cond; }

 private:
  // Monotonic-deadline wait used by the steady_clock overloads; same
  // protocol as do_wait_until.
  bool do_wait_until_monotonic(unique_lock<mutex>& lk, const timespec& mono_deadline);

  pthread_mutex_t internal_mutex;
  pthread_cond_t cond;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_FWD_HPP
