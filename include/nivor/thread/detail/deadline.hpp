// Internal: the conversion of every std::chrono deadline to what a POSIX wait takes.
//
// Deadlines: the one place where a std::chrono duration or time point
// becomes what a POSIX wait takes. Every timed wait of the library goes
// through here (condition waits, sleeps, timed mutexes, shared_timed_mutex,
// thread::try_join_*, future waits), so they all follow the same rules:
//
// - Conversion. A duration of any representation (integral or floating)
//   and any period becomes a signed 64-bit count of nanoseconds, rounded up
//   to a whole nanosecond (a positive duration never becomes zero, so a
//   wait never ends before it was asked to). Nothing overflows: a count
//   beyond the 64-bit range saturates at its end, +inf and -inf saturate,
//   and NaN counts as zero (no time at all: the wait returns at once).
//
// - "For ever". The largest count, about 292 years, is the library's "for
//   ever": a relative wait of at least that long, or an absolute deadline
//   at or beyond that far from its clock's epoch (system_clock: the year
//   2262), waits for that saturated instant. There is no smaller cap
//   anywhere: a wait of 100 years waits 100 years.
//
// - The past. A timed lock, join or condition wait with a duration of zero
//   or less, or with a deadline that has passed, still makes its POSIX call
//   once (a timed lock takes a free mutex, a condition wait is an
//   interruption point), with a deadline that has already passed, so the
//   call returns at once; a sleep for no time makes no call. Instants
//   before a clock's epoch become the epoch, since POSIX rejects negative
//   timespecs.
//
// - The far end of system_clock and steady_clock. A deadline beyond the
//   saturated instant is waited for until that instant only (about the year
//   2262 for system_clock); the uninterruptible sleeps then ask their
//   clock again and go on, the other timed waits report their timeout.
//
// - Clocks. A system_clock deadline is a wall-clock deadline (the
//   CLOCK_REALTIME forms: pthread_cond_timedwait, pthread_mutex_timedlock);
//   a steady_clock deadline is an absolute CLOCK_MONOTONIC one (the clock
//   forms), immune to the wall clock being set; a relative wait is measured
//   on steady_clock. Any other clock is asked for the time left, and that
//   much is waited for on CLOCK_MONOTONIC; when that wait times out the
//   clock is asked again, and a timeout is only reported once the caller's
//   own clock has reached the deadline. Until then the timed locks, the
//   sleeps, the joins and the predicate forms of the condition waits wait
//   again for what the clock says is left; a condition wait without a
//   predicate returns as woken (a spurious wake-up, which its caller's loop
//   handles). A clock that runs slower than steady time is thus never early;
//   one that runs faster can time out late by its own measure (each wait is
//   sized in steady time, the only time a POSIX wait knows).
//
// - One way through. saturating_ns is the one conversion of a duration
//   (platform_duration's constructor from std::chrono calls it),
//   to_real_deadline and to_monotonic_deadline the one conversion of a
//   system_clock and a steady_clock instant (real_platform_timepoint's
//   constructor from system_clock calls the first), and posix_call_until
//   the one dispatcher of an absolute deadline on any clock, with
//   posix_call_for its relative form, posix_call_by the choice between the
//   two for the timed locks and woken_before the form for the condition
//   waits. Callers pass in the POSIX call and
//   turn its result into their own outcome.
#ifndef NIVOR_THREAD_DETAIL_DEADLINE_HPP
#define NIVOR_THREAD_DETAIL_DEADLINE_HPP

#include <errno.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include "nivor/thread/detail/platform_time.hpp"
#include "nivor/thread/pthread/posix.hpp"

namespace nivor {
namespace detail {

__extension__ typedef __int128 deadline_wide_int;

constexpr std::int64_t forever_ns = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t never_ns = std::numeric_limits<std::int64_t>::min();

// Nanosecond counts are computed unbounded first, in a wide integer (every
// integral count of every period fits once the product is saturated at
// +-2^126) or in long double for floating counts, and clamped to 64 bits at
// the end.
inline std::int64_t clamp_to_ns(deadline_wide_int n) noexcept {
  if (n > forever_ns) return forever_ns;
  if (n < never_ns) return never_ns;
  return static_cast<std::int64_t>(n);
}
inline std::int64_t clamp_to_ns(long double n) noexcept {
  if (std::isnan(n)) return 0;
  // 2^63 exactly: every long double at or above it is out of range.
  if (n >= 9223372036854775808.0L) return forever_ns;
  if (n <= -9223372036854775808.0L) return never_ns;
  return static_cast<std::int64_t>(n);
}

// `count` ticks of `Period` in nanoseconds, rounded up (`up`) or down.
template <class Period>
inline deadline_wide_int wide_ns(deadline_wide_int count, bool up) noexcept {
  using per_tick = std::ratio_divide<Period, std::nano>;
  constexpr deadline_wide_int limit = static_cast<deadline_wide_int>(1) << 126;
  deadline_wide_int scaled;
  if (__builtin_mul_overflow(count, static_cast<deadline_wide_int>(per_tick::num), &scaled) ||
      scaled > limit || scaled < -limit) {
    return count > 0 ? limit : -limit;
  }
  const deadline_wide_int den = per_tick::den;
  deadline_wide_int q = scaled / den;  // truncates toward zero
  const deadline_wide_int r = scaled % den;
  if (up && r > 0) ++q;
  if (!up && r < 0) --q;
  return q;
}
template <class Period>
inline long double wide_ns(long double count, bool up) noexcept {
  using per_tick = std::ratio_divide<Period, std::nano>;
  const long double ns =
      count * static_cast<long double>(per_tick::num) / static_cast<long double>(per_tick::den);
  return up ? std::ceil(ns) : std::floor(ns);
}

template <class... Reps>
using deadline_count_t =
    std::conditional_t<std::disjunction<std::is_floating_point<Reps>...>::value, long double,
                       deadline_wide_int>;

// Any duration as nanoseconds: rounded up, saturated, NaN as zero.
template <class Rep, class Period>
inline std::int64_t saturating_ns(const std::chrono::duration<Rep, Period>& d) noexcept {
  return clamp_to_ns(wide_ns<Period>(static_cast<deadline_count_t<Rep>>(d.count()), true));
}

// The time from `from` to `to` on one clock, as saturated nanoseconds
// (never less than the true difference). The subtraction itself cannot
// overflow: time_point::max() minus a negative now() is "for ever", not a
// wrapped negative.
template <class Clock, class D1, class D2>
inline std::int64_t saturating_ns_between(const std::chrono::time_point<Clock, D1>& from,
                                          const std::chrono::time_point<Clock, D2>& to) noexcept {
  using count = deadline_count_t<typename D1::rep, typename D2::rep>;
  return clamp_to_ns(
      wide_ns<typename D2::period>(static_cast<count>(to.time_since_epoch().count()), true) -
      wide_ns<typename D1::period>(static_cast<count>(from.time_since_epoch().count()), false));
}

// A point `ns` after `base` (both nanoseconds), saturated at "for ever".
inline std::int64_t saturating_add_ns(std::int64_t base, std::int64_t ns) noexcept {
  return clamp_to_ns(static_cast<deadline_wide_int>(base) + ns);
}

// An absolute POSIX deadline `ns` after the clock's epoch; instants before
// the epoch become the epoch.
inline timespec absolute_timespec(std::int64_t ns) noexcept {
  return ns_to_timespec(ns > 0 ? ns : 0);
}

inline std::int64_t monotonic_now_ns() noexcept {
  timespec now;
  (void)posix::monotonic_clock_now(&now);
  return timespec_to_ns(now);
}

// The absolute CLOCK_MONOTONIC deadline `rel_ns` from now; zero or less is
// now itself.
inline timespec monotonic_deadline_after(std::int64_t rel_ns) noexcept {
  const std::int64_t now = monotonic_now_ns();
  return absolute_timespec(rel_ns > 0 ? saturating_add_ns(now, rel_ns) : now);
}

// The steady_clock deadline `d` from now, for the relative waits: zero or
// less is now; "for ever" is steady_clock::time_point::max().
template <class Rep, class Period>
inline std::chrono::steady_clock::time_point steady_deadline_after(
    const std::chrono::duration<Rep, Period>& d) noexcept {
  using namespace std::chrono;
  static_assert(std::is_same<steady_clock::duration, nanoseconds>::value,
                "steady_clock counts nanoseconds");
  const std::int64_t rel = saturating_ns(d);
  const std::int64_t now = steady_clock::now().time_since_epoch().count();
  return steady_clock::time_point(nanoseconds(rel > 0 ? saturating_add_ns(now, rel) : now));
}

// A system_clock instant as the library's real-time deadline.
template <class Duration>
inline real_platform_timepoint to_real_deadline(
    const std::chrono::time_point<std::chrono::system_clock, Duration>& t) noexcept {
  const std::int64_t ns = saturating_ns(t.time_since_epoch());
  return real_platform_timepoint(platform_duration(ns > 0 ? ns : 0));
}

// The time values' constructors from std::chrono (declared with the values
// in platform_time.hpp) are these two conversions.
template <class Rep, class Period>
inline platform_duration::platform_duration(const std::chrono::duration<Rep, Period>& d) noexcept
    : ts(ns_to_timespec(saturating_ns(d))) {}
template <class Duration>
inline real_platform_timepoint::real_platform_timepoint(
    const std::chrono::time_point<std::chrono::system_clock, Duration>& tp) noexcept
    : real_platform_timepoint(to_real_deadline(tp)) {}

// A steady_clock instant as an absolute CLOCK_MONOTONIC timespec (the two
// share their epoch).
template <class Duration>
inline timespec to_monotonic_deadline(
    const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) noexcept {
  return absolute_timespec(saturating_ns(t.time_since_epoch()));
}

// What a wait on another clock does when its steady wait timed out but its
// own clock says the deadline is still ahead.
enum class early_timeout {
  wait_again,      // wait for what is left
  report_wake_up,  // return 0, as a wake-up
};

// The dispatcher: makes the POSIX call that fits a deadline on any clock
// and returns its result (0, ETIMEDOUT or an error). `real_call(ts)` makes
// the call with an absolute CLOCK_REALTIME deadline, `mono_call(ts)` with an
// absolute CLOCK_MONOTONIC one. Exactly one call for system_clock and
// steady_clock; for any other clock, see `early_timeout`.
template <class Clock, class Duration, class RealCall, class MonoCall>
inline int posix_call_until(const std::chrono::time_point<Clock, Duration>& t, RealCall real_call,
                            MonoCall mono_call, early_timeout early = early_timeout::wait_again) {
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
    return real_call(to_real_deadline(t).getTs());
  } else if constexpr (std::is_same<Clock, std::chrono::steady_clock>::value) {
    return mono_call(to_monotonic_deadline(t));
  } else {
    for (;;) {
      const std::int64_t left = saturating_ns_between(Clock::now(), t);
      const int res = mono_call(monotonic_deadline_after(left));
      if (res != ETIMEDOUT || saturating_ns_between(Clock::now(), t) <= 0) return res;
      if (early == early_timeout::report_wake_up) return 0;
    }
  }
}

// The dispatcher for the condition waits, whose timed forms answer true
// (woken: a notification or a spurious wake-up) or false (timed out);
// `real_wait(ts)` and `mono_wait(ts)` wait until an absolute CLOCK_REALTIME
// and CLOCK_MONOTONIC deadline. A wait on another clock whose steady wait
// timed out early returns as woken. Every path makes at least one wait, so
// each is an interruption point even with a deadline already past.
template <class Clock, class Duration, class RealWait, class MonoWait>
inline bool woken_before(const std::chrono::time_point<Clock, Duration>& t, RealWait real_wait,
                         MonoWait mono_wait) {
  return posix_call_until(
             t, [&](const timespec& ts) { return real_wait(ts) ? 0 : ETIMEDOUT; },
             [&](const timespec& ts) { return mono_wait(ts) ? 0 : ETIMEDOUT; },
             early_timeout::report_wake_up) == 0;
}

// The relative form: `d` from now on steady_clock, so one CLOCK_MONOTONIC
// call. A duration of zero or less still makes the call, with a deadline
// already past.
template <class Rep, class Period, class MonoCall>
inline int posix_call_for(const std::chrono::duration<Rep, Period>& d, MonoCall mono_call) {
  return mono_call(to_monotonic_deadline(steady_deadline_after(d)));
}

// Either of the two by the deadline's type, for the timed locks, whose
// try_lock_until(t) and try_lock_for(d) differ in nothing else.
template <class Clock, class Duration, class RealCall, class MonoCall>
inline int posix_call_by(const std::chrono::time_point<Clock, Duration>& t, RealCall real_call,
                         MonoCall mono_call) {
  return posix_call_until(t, real_call, mono_call);
}
template <class Rep, class Period, class RealCall, class MonoCall>
inline int posix_call_by(const std::chrono::duration<Rep, Period>& d, RealCall,
                         MonoCall mono_call) {
  return posix_call_for(d, mono_call);
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_DEADLINE_HPP
