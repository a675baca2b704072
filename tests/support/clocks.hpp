// Clocks the test moves by hand, for deadlines on a clock other than
// system_clock and steady_clock.
#ifndef NIVOR_TESTS_SUPPORT_CLOCKS_HPP
#define NIVOR_TESTS_SUPPORT_CLOCKS_HPP

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nivor_test {

// A clock the test sets by hand: its now() only moves when the test (or a
// fault's predicate, standing in for the passing of time during a wait)
// moves it. A loop that reads it too often without waiting is a spin: after
// `read_budget` reads it jumps to time_point::max() and flags it, so a
// spinning wait ends and the test can report it instead of hanging.
struct manual_clock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<manual_clock>;
  static constexpr bool is_steady = false;

  static constexpr long read_budget = 10000;

  static time_point now() noexcept {
    if (reads.fetch_add(1, std::memory_order_relaxed) >= read_budget) {
      spun.store(true, std::memory_order_relaxed);
      return time_point::max();
    }
    return time_point(duration(ticks.load(std::memory_order_relaxed)));
  }
  // Sets the time and starts a fresh read budget.
  static void set(time_point t) noexcept {
    ticks.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    reads.store(0, std::memory_order_relaxed);
    spun.store(false, std::memory_order_relaxed);
  }
  static void advance(duration d) noexcept {
    ticks.fetch_add(d.count(), std::memory_order_relaxed);
  }
  // Whether a loop read the clock more than `read_budget` times since set().
  static bool spinning() noexcept { return spun.load(std::memory_order_relaxed); }

  static inline std::atomic<rep> ticks{0};
  static inline std::atomic<long> reads{0};
  static inline std::atomic<bool> spun{false};
};

// A user clock that shows whatever the test sets, with no read budget;
// waits on it wait on steady time and ask it again.
struct manual_coord_clock {
  using rep = long long;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<manual_coord_clock>;
  static constexpr bool is_steady = false;
  static inline std::atomic<long long> ticks{0};
  static time_point now() noexcept { return time_point(duration(ticks.load())); }
};

// A clock the library knows nothing about: it runs at steady_clock's pace
// from an epoch of its own, OffsetHours after steady_clock's.
template <int OffsetHours>
struct shifted_steady_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<shifted_steady_clock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() {
    return time_point(std::chrono::duration_cast<duration>(
        std::chrono::steady_clock::now().time_since_epoch() + std::chrono::hours(OffsetHours)));
  }
};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_CLOCKS_HPP
