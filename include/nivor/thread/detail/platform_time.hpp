// Internal: the two time values that cross the library boundary.
//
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
//
// Durations and time points of std::chrono become these values only
// through deadline.hpp, which saturates rather than overflows. The
// constructors from std::chrono types are declared here and defined there,
// next to the conversions they make: this header includes nothing of the
// library, and deadline.hpp, which includes it, is the header to include.
#ifndef NIVOR_THREAD_DETAIL_PLATFORM_TIME_HPP
#define NIVOR_THREAD_DETAIL_PLATFORM_TIME_HPP

#include <time.h>

#include <chrono>
#include <cstdint>

namespace nivor {
namespace detail {

inline timespec ns_to_timespec(std::int64_t n) noexcept {
  timespec ts;
  ts.tv_sec = static_cast<decltype(ts.tv_sec)>(n / 1000000000);
  ts.tv_nsec =
      static_cast<decltype(ts.tv_nsec)>(n - static_cast<std::int64_t>(ts.tv_sec) * 1000000000);
  return ts;
}

inline std::int64_t timespec_to_ns(const timespec& ts) noexcept {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + static_cast<std::int64_t>(ts.tv_nsec);
}

class platform_duration {
 public:
  explicit platform_duration(std::int64_t ns = 0) noexcept : ts(ns_to_timespec(ns)) {}
  explicit platform_duration(const timespec& t) noexcept : ts(t) {}
  // Any duration, rounded up to a nanosecond and saturated (deadline.hpp).
  template <class Rep, class Period>
  platform_duration(const std::chrono::duration<Rep, Period>& d) noexcept;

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
  // A system_clock instant; instants before the epoch become the epoch
  // (deadline.hpp).
  template <class Duration>
  real_platform_timepoint(
      const std::chrono::time_point<std::chrono::system_clock, Duration>& tp) noexcept;

  const timespec& getTs() const noexcept { return since_epoch.getTs(); }
  std::int64_t getNs() const noexcept { return since_epoch.getNs(); }

 private:
  platform_duration since_epoch;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_PLATFORM_TIME_HPP
