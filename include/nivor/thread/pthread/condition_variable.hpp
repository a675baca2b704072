// The interruptible waits of condition_variable and condition_variable_any.
//
// Every wait follows one protocol (see interruption_checker and
// lock_on_exit):
//   1. publish the condition in the caller's record and deliver a pending
//      interruption, under the record's state_mutex, then lock
//      internal_mutex (still under state_mutex);
//   2. release the caller's lock while internal_mutex is held;
//   3. the POSIX wait, which releases internal_mutex atomically;
//   4. release internal_mutex, then clear the published fields;
//   5. take the caller's lock again;
//   6. the closing interruption point, then the wait's own result.
// So: no lost notification, no lost interruption (thread::interrupt sets the
// flag under state_mutex and broadcasts under waiting_mutex), interruption
// wins over any result, and the caller's lock is held on every way out.
//
// Deadlines on any std::chrono clock: system_clock deadlines are wall-clock
// deadlines (pthread_cond_timedwait, the record's real-time deadline form);
// steady_clock deadlines are waited for on CLOCK_MONOTONIC
// (pthread_cond_clockwait), so a wall-clock jump neither ends such a wait
// early nor makes it late; any other clock waits on steady time and then
// asks its own clock whether its deadline has passed.
#ifndef NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_HPP
#define NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/thread/detail/platform_time.hpp"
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

}  // namespace thread_cv_detail

namespace detail {

// Steps 1 to 6 of the protocol around `posix_wait`, which makes the POSIX
// wait on (cond, internal_mutex). Returns the POSIX result; the caller turns
// it into its own outcome.
template <class Lock, class PosixWait>
inline int interruptible_wait(pthread_mutex_t* internal_mutex, pthread_cond_t* cond, Lock& lk,
                              PosixWait posix_wait) {
  int res;
  {
    thread_cv_detail::lock_on_exit<Lock> guard;
    interruption_checker check_for_interruption(internal_mutex, cond);
    guard.activate(lk);
    res = posix_wait();
    check_for_interruption.unlock_if_locked();
    guard.deactivate();
  }
  this_thread::interruption_point();
  return res;
}

// A steady_clock deadline `d` from now; a duration too long to add
// saturates at the clock's maximum instead of wrapping into the past.
template <class Rep, class Period>
inline std::chrono::steady_clock::time_point steady_deadline_after(
    const std::chrono::duration<Rep, Period>& d) {
  using namespace std::chrono;
  const steady_clock::time_point now = steady_clock::now();
  if (d <= d.zero()) return now;
  const duration<long double, std::nano> wanted(d);
  const duration<long double, std::nano> room(steady_clock::time_point::max() - now);
  if (wanted >= room) return steady_clock::time_point::max();
  return now + ceil<steady_clock::duration>(d);
}

// A system_clock instant as the library's real-time deadline. Instants
// before the epoch are past anyway: they become the epoch, since a negative
// timespec is not a valid POSIX deadline.
template <class Duration>
inline real_platform_timepoint to_real_deadline(
    const std::chrono::time_point<std::chrono::system_clock, Duration>& t) noexcept {
  const std::int64_t ns = saturating_ns(t.time_since_epoch());
  return real_platform_timepoint(platform_duration(ns > 0 ? ns : 0));
}

// A steady_clock instant as an absolute CLOCK_MONOTONIC timespec (the two
// share their epoch); instants before it become it.
template <class Duration>
inline timespec to_monotonic_deadline(
    const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) noexcept {
  const std::int64_t ns = saturating_ns(t.time_since_epoch());
  return ns_to_timespec(ns > 0 ? ns : 0);
}

// Dispatches an absolute deadline on any clock: system_clock goes to the
// real-time wait, steady_clock to the monotonic wait (immune to wall-clock
// jumps), any other clock waits on steady time for what its own clock says
// is left and then asks its own clock again (a clock that runs at its own
// pace thus sees a spurious wake-up, never a late or early timeout of its
// own). Every path makes one wait, so each is an interruption point even
// with a deadline already past. Returns cv_status as the standard does.
template <class Clock, class Duration, class RealWait, class MonoWait>
inline cv_status wait_until_on_clock(const std::chrono::time_point<Clock, Duration>& t,
                                     RealWait real_wait, MonoWait mono_wait) {
  using namespace std::chrono;
  if constexpr (std::is_same<Clock, system_clock>::value) {
    return real_wait(to_real_deadline(t)) ? cv_status::no_timeout : cv_status::timeout;
  } else if constexpr (std::is_same<Clock, steady_clock>::value) {
    return mono_wait(to_monotonic_deadline(t)) ? cv_status::no_timeout : cv_status::timeout;
  } else {
    const auto now = Clock::now();
    const duration<long double, std::nano> left =
        duration<long double, std::nano>(t.time_since_epoch()) -
        duration<long double, std::nano>(now.time_since_epoch());
    mono_wait(monotonic_deadline_after(left.count() > 0 ? saturating_ns(left) : 0));
    return Clock::now() < t ? cv_status::no_timeout : cv_status::timeout;
  }
}

}  // namespace detail

inline void condition_variable::wait(unique_lock<mutex>& m) {
  const int res = detail::interruptible_wait(&internal_mutex, &cond, m, [this] {
    return posix::pthread_cond_wait(&cond, &internal_mutex);
  });
  // EINTR counts as a spurious wake-up.
  if (res && res != EINTR) {
    nivor::throw_exception(
        condition_error(res, "nivor::condition_variable::wait failed in pthread_cond_wait"));
  }
}

inline bool condition_variable::do_wait_until(unique_lock<mutex>& m,
                                              const detail::real_platform_timepoint& deadline) {
  const int res = detail::interruptible_wait(&internal_mutex, &cond, m, [&] {
    return posix::pthread_cond_timedwait(&cond, &internal_mutex, &deadline.getTs());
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
    return posix::pthread_cond_monotonic_wait(&cond, &internal_mutex, &mono_deadline);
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
  return detail::wait_until_on_clock(
      t, [&](const detail::real_platform_timepoint& d) { return do_wait_until(lk, d); },
      [&](const timespec& ts) { return do_wait_until_monotonic(lk, ts); });
}

// A condition variable for any lockable (anything with lock() and
// unlock(): a mutex, a unique_lock, a std::unique_lock, a user's own lock),
// with the same waits, results and interruption protocol as
// condition_variable. Its two fields are laid out as condition_variable's.
//
// The lockable passed to a wait must be locked by the caller; it is
// unlocked for the duration of the POSIX wait and locked again on every way
// out, exceptions included.
class condition_variable_any {
 public:
  using native_handle_type = pthread_cond_t*;

  condition_variable_any() {
    int res = posix::pthread_mutex_init(&internal_mutex, nullptr);
    if (res) {
      nivor::throw_exception(thread_resource_error(
          res,
          "nivor::condition_variable_any::condition_variable_any() failed in pthread_mutex_init"));
    }
    res = pthread::cond_init(cond);
    if (res) {
      NIVOR_VERIFY(!pthread_mutex_destroy(&internal_mutex));
      nivor::throw_exception(thread_resource_error(
          res,
          "nivor::condition_variable_any::condition_variable_any() failed in pthread::cond_init"));
    }
  }
  condition_variable_any(const condition_variable_any&) = delete;
  condition_variable_any& operator=(const condition_variable_any&) = delete;
  ~condition_variable_any() {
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

  void notify_all() noexcept {
    pthread::pthread_mutex_scoped_lock internal_lock(&internal_mutex);
    NIVOR_VERIFY(!pthread_cond_broadcast(&cond));
  }
  void notify_one() noexcept {
    pthread::pthread_mutex_scoped_lock internal_lock(&internal_mutex);
    NIVOR_VERIFY(!pthread_cond_signal(&cond));
  }

  // Blocks until notified (or a spurious wake-up, EINTR included). An
  // interruption point; condition_error when the POSIX wait fails.
  template <class Lock>
  void wait(Lock& lk) {
    const int res = detail::interruptible_wait(&internal_mutex, &cond, lk, [this] {
      return posix::pthread_cond_wait(&cond, &internal_mutex);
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
    return detail::wait_until_on_clock(
        t,
        [&](const detail::real_platform_timepoint& d) {
          return timed(
              lk, [&] { return posix::pthread_cond_timedwait(&cond, &internal_mutex, &d.getTs()); },
              "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_timedwait");
        },
        [&](const timespec& ts) {
          return timed(
              lk, [&] { return posix::pthread_cond_monotonic_wait(&cond, &internal_mutex, &ts); },
              "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_clockwait");
        });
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

  native_handle_type native_handle() noexcept { return &cond; }

 private:
  // True: woken before the deadline; false: ETIMEDOUT.
  template <class Lock, class PosixWait>
  bool timed(Lock& lk, PosixWait posix_wait, const char* failure) {
    const int res = detail::interruptible_wait(&internal_mutex, &cond, lk, posix_wait);
    if (res == ETIMEDOUT) return false;
    if (res) nivor::throw_exception(condition_error(res, failure));
    return true;
  }

  pthread_mutex_t internal_mutex;
  pthread_cond_t cond;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_CONDITION_VARIABLE_HPP
