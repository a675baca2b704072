// Internal: the waits, and nivor/thread/condition_variable_any.hpp's class.
// Its file name appears in check reports: keep it.
//
// The interruptible waits of condition_variable and condition_variable_any.
//
// Every wait follows one protocol (interruptible_wait):
//   1. register the wait in the table of waits (detail/wait_registry.hpp),
//      then open its other wake sources (a stop token's callback, which
//      notifies as notify_all does; none for the plain waits);
//   2. publish the condition in the caller's record and deliver a pending
//      interruption, under the record's state_mutex, then lock
//      internal_mutex (still under state_mutex; interruption_checker);
//   3. release the caller's lock while internal_mutex is held;
//   4. the POSIX wait, which releases internal_mutex atomically;
//   5. release internal_mutex, then, under state_mutex, unpublish and take
//      a pending request: the interruption decision;
//   6. if a request was taken, pass the wake on (lock and unlock
//      internal_mutex, signal cond once more), so that a notify_one this
//      waiter may have consumed reaches another waiter;
//   7. close the other wake sources (a callback running on another thread
//      is waited for: it needs internal_mutex only, which this thread no
//      longer holds), then deregister (after the last touch of the object);
//   8. take the caller's lock again;
//   9. throw thread_interrupted if a request was taken, else return the
//      wait's result.
// So: no lost notification, no lost interruption (thread::interrupt sets the
// flag under state_mutex and broadcasts under the published internal_mutex),
// interruption wins over any result for every request that came while the
// wait was published, and the caller's lock is held on every way out. A
// request that comes after step 5 stays pending for the next interruption
// point: the wait returns normally, so the wake it consumed is not lost.
// Step 7 comes before step 8 so that a thread destroying the condition
// while holding the caller's mutex (allowed once every waiter is notified)
// does not wait for a waiter that waits for that mutex.
//
// Deadlines on any std::chrono clock: system_clock deadlines are wall-clock
// deadlines (pthread_cond_timedwait, the record's real-time deadline form);
// steady_clock deadlines are waited for on CLOCK_MONOTONIC
// (pthread_cond_clockwait), so a wall-clock jump neither ends such a wait
// early nor makes it late; any other clock waits on steady time for what it
// says is left and times out only when it says so: until then a wait
// without a predicate returns as woken (a spurious wake-up) and the
// predicate forms wait again for the remainder (detail/deadline.hpp has the
// rules: saturation, the past, clocks faster than steady time).
#ifndef NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_HPP
#define NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <optional>
#include <stop_token>
#endif

#include "nivor/config.hpp"
#include "nivor/thread/detail/deadline.hpp"
#include "nivor/thread/pthread/condition_variable_fwd.hpp"
#include "nivor/thread/pthread/thread_data.hpp"

namespace nivor {
namespace thread_cv_detail {

// Releases the caller's lock for the duration of a wait and takes it back
// on every way out.
template <class MutexType>
struct lock_on_exit {
  MutexType* relock_target;

  lock_on_exit() noexcept : relock_target(nullptr) {}
  lock_on_exit(const lock_on_exit&) = delete;
  lock_on_exit& operator=(const lock_on_exit&) = delete;

  // If the unlock throws, the guard stays inactive.
  void activate(MutexType& lk) {
    lk.unlock();
    relock_target = std::addressof(lk);
  }
  void deactivate() {
    MutexType* const target = relock_target;
    relock_target = nullptr;
    if (target) target->lock();
  }
  ~lock_on_exit() noexcept(false) {
    if (relock_target) relock_target->lock();
  }
};

// Step 6: a waiter that leaves by interruption may have consumed a
// notify_one meant for the others; signal once more so that it reaches
// one of them (at worst a spurious wake-up).
inline void pass_wake_on(pthread_mutex_t* internal_mutex, pthread_cond_t* cond) noexcept {
  { pthread::pthread_mutex_scoped_lock internal_lock(internal_mutex); }
  NIVOR_VERIFY_TEXT(!posix::cond_signal(cond), "!pthread_cond_signal(cond)");
}

// The wake sources of a plain wait besides notification: none.
struct no_other_wake {
  no_other_wake(pthread_mutex_t*, pthread_cond_t*) noexcept {}
  void close() noexcept {}
};

#if defined(__cpp_lib_jthread)
// A stop request on a token wakes one wait, for that wait's length: the
// callback notifies as notify_all does (internal_mutex taken and released,
// then a broadcast), so a waiter that found no stop under internal_mutex is
// inside the POSIX wait by then. Opened after the wait's registration and
// closed before its end, so the callback never touches a condition that is
// being destroyed; opened before internal_mutex is taken, because a token
// already stopped runs the callback at once, on this thread.
class stop_wake {
 public:
  stop_wake(pthread_mutex_t* internal_mutex, pthread_cond_t* cond,
            const std::stop_token& token) noexcept {
    callback_.emplace(token, wake{internal_mutex, cond});
  }
  // Returns once the callback can no longer run (waiting for a run already
  // under way on the requesting thread).
  void close() noexcept { callback_.reset(); }

 private:
  struct wake {
    pthread_mutex_t* internal_mutex;
    pthread_cond_t* cond;
    void operator()() const noexcept {
      { pthread::pthread_mutex_scoped_lock internal_lock(internal_mutex); }
      NIVOR_VERIFY_TEXT(!posix::cond_broadcast(cond), "!pthread_cond_broadcast(&cond)");
    }
  };
  std::optional<std::stop_callback<wake>> callback_;
};

// A token wait that took an interruption request while its token was
// stopped reports the stop instead, and gives the request back: it stays
// pending for the thread's next interruption point. (A thread's own token
// is stopped before its interruption is requested, so this is the normal
// path of an interrupt() aimed at a wait on the thread's own token.)
inline void keep_request_pending() {
  detail::thread_data_base* const self = detail::get_current_thread_data();
  if (!self) return;
  lock_guard<mutex> lk(self->state_mutex);
  self->interruption_pending = true;
}
#endif

}  // namespace thread_cv_detail

namespace detail {

// The protocol around `posix_wait`, which makes the POSIX wait on
// (cond, internal_mutex). Returns the POSIX result; the caller turns it into
// its own outcome. OtherWake, made from (internal_mutex, cond,
// wake_args...), is the wait's other wake source (steps 1 and 7).
template <class OtherWake = thread_cv_detail::no_other_wake, class Lock, class PosixWait,
          class... WakeArgs>
inline int interruptible_wait(pthread_mutex_t* internal_mutex, pthread_cond_t* cond, Lock& lk,
                              PosixWait posix_wait, const WakeArgs&... wake_args) {
  thread_cv_detail::lock_on_exit<Lock> guard;
  registered_wait counted(internal_mutex);
  OtherWake other_wake(internal_mutex, cond, wake_args...);
  interruption_checker check_for_interruption(internal_mutex, cond);
  guard.activate(lk);
  const int res = posix_wait();
  const bool interrupted = check_for_interruption.unpublish();
  if (interrupted) thread_cv_detail::pass_wake_on(internal_mutex, cond);
  other_wake.close();
  counted.leave();
  guard.deactivate();
  if (interrupted) throw thread_interrupted();
  return res;
}

}  // namespace detail

inline void condition_variable::wait(unique_lock<mutex>& m) {
  const int res = detail::interruptible_wait(
      &internal_mutex, &cond, m, [this] { return posix::cond_wait(&cond, &internal_mutex); });
  // EINTR counts as a spurious wake-up.
  if (res && res != EINTR) {
    nivor::throw_exception(
        condition_error(res, "nivor::condition_variable::wait failed in pthread_cond_wait"));
  }
}

inline bool condition_variable::do_wait_until(unique_lock<mutex>& m,
                                              const detail::real_platform_timepoint& deadline) {
  const int res = detail::interruptible_wait(&internal_mutex, &cond, m, [&] {
    return posix::cond_timedwait(&cond, &internal_mutex, &deadline.getTs());
  });
  if (res == ETIMEDOUT) return false;
  if (res) {
    nivor::throw_exception(condition_error(
        res, "nivor::condition_variable::do_wait_until failed in pthread_cond_timedwait"));
  }
  return true;
}

inline bool condition_variable::do_wait_until_monotonic(unique_lock<mutex>& m,
                                                        const timespec& mono_deadline) {
  const int res = detail::interruptible_wait(&internal_mutex, &cond, m, [&] {
    return posix::cond_monotonic_wait(&cond, &internal_mutex, &mono_deadline);
  });
  if (res == ETIMEDOUT) return false;
  if (res) {
    nivor::throw_exception(condition_error(
        res, "nivor::condition_variable::do_wait_until failed in pthread_cond_clockwait"));
  }
  return true;
}

template <class Clock, class Duration>
inline cv_status condition_variable::wait_until(unique_lock<mutex>& lk,
                                                const std::chrono::time_point<Clock, Duration>& t) {
  const bool woken = detail::woken_before(
      t, [&](const timespec& ts) { return do_wait_until(lk, detail::real_platform_timepoint(ts)); },
      [&](const timespec& ts) { return do_wait_until_monotonic(lk, ts); });
  return woken ? cv_status::no_timeout : cv_status::timeout;
}

template <class Ready>
inline bool condition_variable::wait_internal_once(Ready ready, const timespec* deadline,
                                                   bool monotonic, bool& timed_out) {
  timed_out = false;
  detail::registered_wait counted(&internal_mutex);
  detail::interruption_checker check_for_interruption(&internal_mutex, &cond);
  bool done = ready();
  int res = 0;
  if (!done) {
    if (!deadline) {
      res = posix::cond_wait(&cond, &internal_mutex);
    } else if (monotonic) {
      res = posix::cond_monotonic_wait(&cond, &internal_mutex, deadline);
    } else {
      res = posix::cond_timedwait(&cond, &internal_mutex, deadline);
    }
    done = ready();
  }
  const bool interrupted = check_for_interruption.unpublish();
  if (interrupted) thread_cv_detail::pass_wake_on(&internal_mutex, &cond);
  counted.leave();
  if (interrupted) throw thread_interrupted();
  if (res == ETIMEDOUT) {
    timed_out = true;
  } else if (res && res != EINTR) {
    nivor::throw_exception(condition_error(
        res, !deadline ? "nivor::condition_variable::wait failed in pthread_cond_wait"
             : monotonic
                 ? "nivor::condition_variable::do_wait_until failed in pthread_cond_clockwait"
                 : "nivor::condition_variable::do_wait_until failed in pthread_cond_timedwait"));
  }
  return done;
}

// A condition variable for any lockable (anything with lock() and
// unlock(): a mutex, a unique_lock, a std::unique_lock, a user's own lock),
// with the same waits, results and interruption protocol as
// condition_variable. Its two fields are laid out as condition_variable's
// ({internal_mutex, cond}), and it may be destroyed on the same terms (once
// every waiter is notified).
//
// The lockable passed to a wait must be locked by the caller; it is
// unlocked for the duration of the POSIX wait and locked again on every way
// out, exceptions included. If taking it again throws, the wait cannot keep
// that promise and calls std::terminate (as std::condition_variable_any
// does). An unlock that throws leaves the wait at once, the lockable still
// locked.
namespace thread_cv_detail {

template <class Lock>
struct relock_or_terminate {
  Lock& lk;
  void unlock() { lk.unlock(); }
  // noexcept: an exception from the relock ends in std::terminate.
  void lock() noexcept { lk.lock(); }
};

}  // namespace thread_cv_detail

class condition_variable_any : public detail::condition_variable_base {
 public:
  condition_variable_any() {
    bool cond_failed;
    int undo;
    const int res = init(cond_failed, undo);
    if (!res) return;
    if (!cond_failed) {
      nivor::throw_exception(thread_resource_error(
          res,
          "nivor::condition_variable_any::condition_variable_any() failed in pthread_mutex_init"));
    }
    NIVOR_VERIFY_TEXT(!undo, "!pthread_mutex_destroy(&internal_mutex)");
    nivor::throw_exception(thread_resource_error(
        res,
        "nivor::condition_variable_any::condition_variable_any() failed in pthread::cond_init"));
  }
  condition_variable_any(const condition_variable_any&) = delete;
  condition_variable_any& operator=(const condition_variable_any&) = delete;
  ~condition_variable_any() {
    int ret = destroy_internal_mutex();
    NIVOR_VERIFY(!ret);
    ret = destroy_cond();
    NIVOR_VERIFY(!ret);
  }

  // As condition_variable's: internal_mutex is taken and released, then the
  // condition signalled.
  void notify_all() noexcept {
    NIVOR_VERIFY_TEXT(!broadcast_to_waiters(), "!pthread_cond_broadcast(&cond)");
  }
  void notify_one() noexcept {
    NIVOR_VERIFY_TEXT(!signal_a_waiter(), "!pthread_cond_signal(&cond)");
  }

  // Blocks until notified (or a spurious wake-up, EINTR included). An
  // interruption point; condition_error when the POSIX wait fails.
  template <class Lock>
  void wait(Lock& lk) {
    thread_cv_detail::relock_or_terminate<Lock> relock{lk};
    const int res = detail::interruptible_wait(&internal_mutex, &cond, relock, [this] {
      return posix::cond_wait(&cond, &internal_mutex);
    });
    if (res && res != EINTR) {
      nivor::throw_exception(condition_error(
          res, "nivor::condition_variable_any::wait() failed in pthread_cond_wait"));
    }
  }
  template <class Lock, class Predicate>
  void wait(Lock& lk, Predicate pred) {
    while (!pred()) wait(lk);
  }

  template <class Lock, class Clock, class Duration>
  cv_status wait_until(Lock& lk, const std::chrono::time_point<Clock, Duration>& t) {
    const bool woken = detail::woken_before(
        t,
        [&](const timespec& ts) {
          return timed(
              lk, [&] { return posix::cond_timedwait(&cond, &internal_mutex, &ts); },
              "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_timedwait");
        },
        [&](const timespec& ts) {
          return timed(
              lk, [&] { return posix::cond_monotonic_wait(&cond, &internal_mutex, &ts); },
              "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_clockwait");
        });
    return woken ? cv_status::no_timeout : cv_status::timeout;
  }
  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lk, const std::chrono::time_point<Clock, Duration>& t, Predicate pred) {
    while (!pred()) {
      if (wait_until(lk, t) == cv_status::timeout) return pred();
    }
    return true;
  }
  // Relative waits run on steady_clock.
  template <class Lock, class Rep, class Period>
  cv_status wait_for(Lock& lk, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lk, detail::steady_deadline_after(d));
  }
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lk, const std::chrono::duration<Rep, Period>& d, Predicate pred) {
    return wait_until(lk, detail::steady_deadline_after(d), std::move(pred));
  }

#if defined(__cpp_lib_jthread)
  // The waits that a stop request on `token` also ends (the standard's
  // loop: while no stop is requested, return true once pred() holds, else
  // wait; then return pred()). A token that can never stop waits as the
  // form without one, registering no callback.
  template <class Lock, class Predicate>
  bool wait(Lock& lk, std::stop_token token, Predicate pred) {
    if (!token.stop_possible()) {
      wait(lk, std::move(pred));
      return true;
    }
    while (!token.stop_requested()) {
      if (pred()) return true;
      const int res =
          stoppable(lk, token, [this] { return posix::cond_wait(&cond, &internal_mutex); });
      if (res && res != EINTR) {
        nivor::throw_exception(condition_error(
            res, "nivor::condition_variable_any::wait() failed in pthread_cond_wait"));
      }
    }
    return pred();
  }
  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lk, std::stop_token token,
                  const std::chrono::time_point<Clock, Duration>& t, Predicate pred) {
    if (!token.stop_possible()) return wait_until(lk, t, std::move(pred));
    while (!token.stop_requested()) {
      if (pred()) return true;
      const bool woken = detail::woken_before(
          t,
          [&](const timespec& ts) {
            return stoppable_timed(
                lk, token, [&] { return posix::cond_timedwait(&cond, &internal_mutex, &ts); },
                "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_timedwait");
          },
          [&](const timespec& ts) {
            return stoppable_timed(
                lk, token, [&] { return posix::cond_monotonic_wait(&cond, &internal_mutex, &ts); },
                "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_clockwait");
          });
      if (!woken) return pred();
    }
    return pred();
  }
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lk, std::stop_token token, const std::chrono::duration<Rep, Period>& d,
                Predicate pred) {
    return wait_until(lk, std::move(token), detail::steady_deadline_after(d), std::move(pred));
  }
#endif

 private:
#if defined(__cpp_lib_jthread)
  // One wait that a stop request on `token` also ends: the stop is looked
  // for under internal_mutex, after the callback is in place, and a stop
  // found skips the POSIX wait (result 0: woken). An interruption request
  // taken while the token is stopped goes back to pending and the wait
  // reports the stop; taken otherwise, it throws as every wait does.
  template <class Lock, class PosixWait>
  int stoppable(Lock& lk, const std::stop_token& token, PosixWait posix_wait) {
    thread_cv_detail::relock_or_terminate<Lock> relock{lk};
    try {
      return detail::interruptible_wait<thread_cv_detail::stop_wake>(
          &internal_mutex, &cond, relock, [&] { return token.stop_requested() ? 0 : posix_wait(); },
          token);
    } catch (const thread_interrupted&) {
      if (!token.stop_requested()) throw;
      thread_cv_detail::keep_request_pending();
      return 0;
    }
  }
  // True: woken (or stopped) before the deadline; false: ETIMEDOUT.
  template <class Lock, class PosixWait>
  bool stoppable_timed(Lock& lk, const std::stop_token& token, PosixWait posix_wait,
                       const char* failure) {
    const int res = stoppable(lk, token, posix_wait);
    if (res == ETIMEDOUT) return false;
    if (res) nivor::throw_exception(condition_error(res, failure));
    return true;
  }
#endif
  // True: woken before the deadline; false: ETIMEDOUT.
  template <class Lock, class PosixWait>
  bool timed(Lock& lk, PosixWait posix_wait, const char* failure) {
    thread_cv_detail::relock_or_terminate<Lock> relock{lk};
    const int res = detail::interruptible_wait(&internal_mutex, &cond, relock, posix_wait);
    if (res == ETIMEDOUT) return false;
    if (res) nivor::throw_exception(condition_error(res, failure));
    return true;
  }
};

}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_HPP
