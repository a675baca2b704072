// The time values that cross the library boundary, and heap_new. A
// duration keeps a signed nanosecond count as a timespec whose nanosecond
// part takes the count's sign and is never normalised; comparisons go
// through the count.
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread/detail/deadline.hpp"
#include "nivor/thread/pthread/thread_heap_alloc.hpp"

namespace {

using nivor::detail::platform_duration;
using nivor::detail::real_platform_timepoint;

// The two ends of the count. min_ns has no positive counterpart in 64 bits, so code that negated a
// count before splitting it would overflow there.
constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min_ns = std::numeric_limits<std::int64_t>::min();

struct split_row {
  std::int64_t ns;
  std::int64_t seconds;
  std::int64_t nanoseconds;
};

TEST(PlatformDuration, SplitsTowardZeroKeepingTheSign) {
  // Integer division truncates toward zero and the remainder takes the dividend's sign, which is
  // the split expected here. The last two rows compute it: max_ns gives 9223372036 s and 854775807
  // ns, min_ns gives -9223372036 s and -854775808 ns.
  const std::vector<split_row> rows = {
      {0, 0, 0},
      {1, 0, 1},
      {999999999, 0, 999999999},
      {1000000000, 1, 0},
      {1500000000, 1, 500000000},
      {-1, 0, -1},
      {-999999999, 0, -999999999},
      {-1000000000, -1, 0},
      {-1500000000, -1, -500000000},  // not -2 s + 0.5 s
      {max_ns, max_ns / 1000000000, max_ns % 1000000000},
      {min_ns, min_ns / 1000000000, min_ns % 1000000000},
  };
  for (const split_row& r : rows) {
    const platform_duration d(r.ns);
    EXPECT_EQ(static_cast<std::int64_t>(d.getTs().tv_sec), r.seconds) << r.ns;
    EXPECT_EQ(static_cast<std::int64_t>(d.getTs().tv_nsec), r.nanoseconds) << r.ns;
    EXPECT_EQ(d.getNs(), r.ns) << "the count comes back unchanged";
  }
  // With 64-bit parts, the casts in the loop above cannot narrow a value and hide a wrong split.
  static_assert(sizeof(timespec::tv_sec) == 8 && sizeof(timespec::tv_nsec) == 8,
                "both parts signed 64-bit");
}

TEST(PlatformDuration, ZeroAndComparison) {
  EXPECT_EQ(platform_duration::zero().getNs(), 0);
  EXPECT_EQ(platform_duration::zero().getTs().tv_sec, 0);
  EXPECT_EQ(platform_duration::zero().getTs().tv_nsec, 0);
  struct row {
    std::int64_t a, b;
    bool greater;
  };
  // The equal pair must give false, since the comparison is strict. In the max_ns and min_ns rows
  // a comparison by subtraction would overflow.
  const std::vector<row> rows = {
      {1, 0, true},           {0, 1, false},           {0, 0, false},
      {0, -1, true},          {-1, 0, false},          {-1500000000, -2000000000, true},
      {max_ns, min_ns, true}, {min_ns, max_ns, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(platform_duration(r.a) > platform_duration(r.b), r.greater) << r.a << " > " << r.b;
  }
}

TEST(PlatformDuration, FromChronoDurations) {
  EXPECT_EQ(platform_duration(std::chrono::milliseconds(1500)).getNs(), 1500000000);
  EXPECT_EQ(platform_duration(std::chrono::seconds(-2)).getNs(), -2000000000);
  // The part stays at -1000 ns with its sign, not borrowed from a second as 999999000.
  EXPECT_EQ(platform_duration(std::chrono::microseconds(-1)).getTs().tv_nsec, -1000);
  // Longer than 292 years: held as the longest duration rather than wrapped.
  EXPECT_EQ(platform_duration(std::chrono::hours::max()).getNs(), max_ns);
  // The negative end saturates too. An hour is 3600000000000 ns, so multiplying first and checking
  // afterwards would already have overflowed.
  EXPECT_EQ(platform_duration(std::chrono::hours::min()).getNs(), min_ns);
}

TEST(RealPlatformTimepoint, HoldsTheDurationSinceTheEpoch) {
  // The int64_t operand makes the product 64-bit; 1700000000 * 1000000000 does not fit a 32-bit
  // int.
  const real_platform_timepoint t(platform_duration(std::int64_t{1700000000} * 1000000000 + 250));
  EXPECT_EQ(t.getTs().tv_sec, 1700000000);
  EXPECT_EQ(t.getTs().tv_nsec, 250);
  const std::chrono::system_clock::time_point epoch_plus(std::chrono::seconds(3));
  EXPECT_EQ(real_platform_timepoint(epoch_plus).getTs().tv_sec, 3);
  EXPECT_EQ(real_platform_timepoint(epoch_plus).getTs().tv_nsec, 0);
}

// heap_new: a plain new of one object; a throwing constructor gives the
// memory back and the exception passes on.
struct counted {
  // A new expression looks for operator new in the class first, so these count what heap_new and
  // heap_delete do. They are never reset, and the test expects running totals.
  static int allocations, deallocations;
  explicit counted(bool fail) : value(7) {
    if (fail) throw std::runtime_error("constructor failed");
  }
  static void* operator new(std::size_t n) {
    ++allocations;
    return ::operator new(n);
  }
  // Runs on two paths: an ordinary delete, and the cleanup by the new expression itself when the
  // constructor throws after the memory was obtained.
  static void operator delete(void* p) noexcept {
    ++deallocations;
    ::operator delete(p);
  }
  int value;
};
int counted::allocations = 0;
int counted::deallocations = 0;

TEST(HeapNew, BuildsOneObjectAndFreesItWhenTheConstructorThrows) {
  counted* p = nivor::detail::heap_new<counted>(false);
  EXPECT_EQ(p->value, 7);
  EXPECT_EQ(counted::allocations, 1);
  nivor::detail::heap_delete(p);
  EXPECT_EQ(counted::deallocations, 1);

  // No pointer comes back from the failed call, so the test has nothing to delete. The totals
  // still go from 1 and 1 to 2 and 2, because the new expression pairs its allocation with the
  // class's operator delete.
  EXPECT_THROW(nivor::detail::heap_new<counted>(true), std::runtime_error);
  EXPECT_EQ(counted::allocations, 2);
  EXPECT_EQ(counted::deallocations, 2) << "the memory of the failed object was freed";
}

}  // namespace
