// The two time values that cross the library boundary.
//
// platform_duration: a duration held as one POSIX timespec `ts`, made from a
// signed 64-bit count of nanoseconds n: seconds = n / 1e9 rounded toward
// zero, nanoseconds = n - seconds * 1e9, so the nanosecond part takes the
// sign of n and is never normalised.
//
// real_platform_timepoint: an absolute time on the system real-time (wall)
// clock, the deadline form pthread_cond_timedwait takes on a condition made
// with default attributes. The library never reads a clock to make one:
// callers pass deadlines in.
#ifndef NIVOR_THREAD_DETAIL_PLATFORM_TIME_HPP
#define NIVOR_THREAD_DETAIL_PLATFORM_TIME_HPP

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace nivor {
namespace detail {

inline timespec ns_to_timespec(std::int64_t n) noexcept {
  timespec ts;
  ts.tv_sec = static_cast<decltype(ts.tv_sec)>(n / 1000000000);
  ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(n - static_cast<std::int64_t>(ts.tv_sec) * 1000000000);
  return ts;
}

inline std::int64_t timespec_to_ns(const timespec& ts) noexcept {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + static_cast<std::int64_t>(ts.tv_nsec);
}

// Saturating conversion of any chrono duration to nanoseconds, so that
// "forever" style deadlines (duration::max()) do not wrap into the past.
template <class Rep, class Period>
inline std::int64_t saturating_ns(const std::chrono::duration<Rep, Period>& d) noexcept {
  using namespace std::chrono;
  using ld = long double;
  const ld ns = static_cast<ld>(duration_cast<duration<ld, std::nano>>(d).count());
  if (ns >= static_cast<ld>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  if (ns <= static_cast<ld>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

class platform_duration {
 public:
  explicit platform_duration(std::int64_t ns = 0) noexcept : ts(ns_to_timespec(ns)) {}
  explicit platform_duration(const timespec& t) noexcept : ts(t) {}
  template <class Rep, class Period>
  platform_duration(const std::chrono::duration<Rep, Period>& d) noexcept
      : ts(ns_to_timespec(saturating_ns(d))) {}

  const timespec& getTs() const noexcept { return ts; }
  std::int64_t getNs() const noexcept { return timespec_to_ns(ts); }
  static platform_duration zero() noexcept { return platform_duration(std::int64_t{0}); }

 private:
  timespec ts;
};

inline bool operator>(const platform_duration& a, const platform_duration& b) noexcept {
  return a.getNs() > b.getNs();
}

class real_platform_timepoint {
 public:
  explicit real_platform_timepoint(const platform_duration& d) noexcept : since_epoch(d) {}
  explicit real_platform_timepoint(const timespec& t) noexcept : since_epoch(t) {}
  template <class Duration>
  real_platform_timepoint(const std::chrono::time_point<std::chrono::system_clock, Duration>& tp) noexcept
      : since_epoch(tp.time_since_epoch()) {}

  const timespec& getTs() const noexcept { return since_epoch.getTs(); }
  std::int64_t getNs() const noexcept { return since_epoch.getNs(); }

  static real_platform_timepoint now() noexcept {
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return real_platform_timepoint(t);
  }

 private:
  platform_duration since_epoch;
};

// A monotonic deadline for the header-level waits that must not follow
// wall-clock jumps (steady_clock based waits).
inline timespec monotonic_deadline_after(std::int64_t rel_ns) noexcept {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t base = timespec_to_ns(now);
  std::int64_t abs_ns;
  if (rel_ns > 0 && base > std::numeric_limits<std::int64_t>::max() - rel_ns)
    abs_ns = std::numeric_limits<std::int64_t>::max();
  else
    abs_ns = base + (rel_ns > 0 ? rel_ns : 0);
  timespec r;
  r.tv_sec = static_cast<decltype(r.tv_sec)>(abs_ns / 1000000000);
  r.tv_nsec = static_cast<decltype(r.tv_nsec)>(abs_ns % 1000000000);
  return r;
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_PLATFORM_TIME_HPP
