// Deadlines on every timed wait: what reaches the POSIX call for relative
// waits of any length and representation, for absolute deadlines far away
// on every clock, and for clocks the library does not know. Nothing here
// waits: the timed POSIX calls are interposed and time out at once, and
// what they were given is checked.
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/clocks.hpp"
#include "support/fault_injection.hpp"

using namespace std::chrono_literals;

// ------------------------------------------------------------ timed locks
//
// Every timed lock in this program times out at once (a fault armed for the
// whole program on each timed lock call), after its clock and deadline are
// recorded and `on_timed_lock` has run (which stands in for the time that
// passes during the wait).

namespace {

// Holds what the latest timed lock call was given. clock and deadline are overwritten by each call
// and are not cleared between cases, so they mean something only while calls is above zero.
struct lock_probe {
  int calls = 0;
  clockid_t clock = -1;
  timespec deadline{};
  std::function<void()> on_timed_lock;
};
// Plain data without a lock: instant_timeout writes it on whichever thread makes the timed lock
// call, so the tests make these calls, and read the result, on one thread. It has to stay declared
// above timed_locks_time_out, because objects at namespace scope in one file are constructed in
// order and the predicate uses this one.
lock_probe timed_locks;

// The fault's predicate, on the thread making the timed lock call, which
// the interposer has just recorded.
bool instant_timeout() {
  const nivor_test::timed_call_record r = nivor_test::last_timed_call_here();
  ++timed_locks.calls;
  timed_locks.clock = static_cast<clockid_t>(r.argument.clock);
  timed_locks.deadline.tv_sec = static_cast<time_t>(r.argument.sec);
  timed_locks.deadline.tv_nsec = static_cast<long>(r.argument.nsec);
  // Runs before the lock call returns, so a clock moved here has already moved when the library
  // looks at it after the timeout. Empty unless a clock_driver has set it.
  if (timed_locks.on_timed_lock) timed_locks.on_timed_lock();
  // True makes the fault strike, so the caller gets ETIMEDOUT and no lock is taken.
  return true;
}

// Both the timed and the clock form of each call are covered, for the mutex and for both sides of
// the rwlock, so the tests do not depend on which one the library picks. The mutexes in the tests
// are free: a call that got through to the real function would simply take the lock, and the wait
// would report success instead of a timeout.
struct every_timed_lock_times_out {
  using call = nivor_test::call;
  using fault = nivor_test::fault;
  fault mutex_timed{call::pthread_mutex_timedlock, ETIMEDOUT, instant_timeout};
  fault mutex_clock{call::pthread_mutex_clocklock, ETIMEDOUT, instant_timeout};
  fault read_timed{call::pthread_rwlock_timedrdlock, ETIMEDOUT, instant_timeout};
  fault write_timed{call::pthread_rwlock_timedwrlock, ETIMEDOUT, instant_timeout};
  fault read_clock{call::pthread_rwlock_clockrdlock, ETIMEDOUT, instant_timeout};
  fault write_clock{call::pthread_rwlock_clockwrlock, ETIMEDOUT, instant_timeout};
};
// Constructed during static initialisation, so the faults are in place before the first test runs
// and no test has to arm them itself.
const every_timed_lock_times_out timed_locks_time_out;

}  // namespace

namespace {

using nivor_test::call;
using nivor_test::manual_clock;
using std::chrono::duration;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The largest 64-bit nanosecond count, about 292 years. A saturated duration or deadline is
// recognised by being exactly this value, so the checks below compare with it for equality.
constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min_ns = std::numeric_limits<std::int64_t>::min();
// The first factor is 64 bits wide so that the whole product is computed in 64 bits. One year is
// about 3.15e16 ns, so the 200 years used as a bound below come to about 6.3e18 and still fit
// under max_ns.
constexpr std::int64_t year_ns = std::int64_t{365} * 24 * 3600 * 1000000000;

// Exact up to the very end of the range: 9223372036 s and 854775807 ns give max_ns. One more
// nanosecond would overflow, so the arguments must already be saturated to 64-bit nanoseconds.
std::int64_t ns_of(long long sec, long long nsec) {
  return static_cast<std::int64_t>(sec) * 1000000000 + nsec;
}
// Reads the clock that the steady deadlines are expressed in, so its results can be compared
// directly with the deadline of a POSIX wait.
std::int64_t mono_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_of(ts.tv_sec, ts.tv_nsec);
}

// ------------------------------------------------------------- conversion

struct conversion_row {
  // got is computed while the table is being built, and the loop after it only compares. The name
  // is what identifies a row when it fails.
  const char* name;
  std::int64_t got;
  std::int64_t expected;
};

// Two rules are checked together. Values outside the range go to the nearer end, and fractions
// round up, towards positive infinity: 1.5 ns gives 2 and 1 ps gives 1, but -1 ps gives 0.
// Rounding up means that a positive wait, however short, does not turn into no wait.
TEST(SaturatingNs, AnyRepresentationAnyPeriodWithoutOverflow) {
  using nivor::detail::saturating_ns;
  // NaN compares false with everything, so range checks alone do not catch it; it has a row of its
  // own, which expects 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last row is the smallest value that does not fit, max_ns + 1. It is a power of two and so
  // exact in floating point, whereas max_ns itself rounds up to it as a double. A check for
  // "greater than max_ns" done in double would let it through to a cast that cannot hold it.
  const std::vector<conversion_row> rows = {
      {"1500ms", saturating_ns(std::chrono::milliseconds(1500)), 1500000000},
      {"-2s", saturating_ns(seconds(-2)), -2000000000},
      {"hours::max", saturating_ns(hours::max()), max_ns},
      {"hours::min", saturating_ns(hours::min()), min_ns},
      {"-hours(3000000)", saturating_ns(-hours(3000000)), min_ns},
      {"-minutes::max", saturating_ns(-minutes::max()), min_ns},
      {"-seconds::max", saturating_ns(-seconds::max()), min_ns},
      {"nanoseconds::max", saturating_ns(nanoseconds::max()), max_ns},
      {"unsigned 64-bit seconds max",
       saturating_ns(duration<unsigned long long>(std::numeric_limits<unsigned long long>::max())),
       max_ns},
      {"1 ps rounds up", saturating_ns(duration<long long, std::pico>(1)), 1},
      {"-1 ps rounds up to 0", saturating_ns(duration<long long, std::pico>(-1)), 0},
      {"1.5 ns as double", saturating_ns(duration<double, std::nano>(1.5)), 2},
      {"1e-12 s as double", saturating_ns(duration<double>(1e-12)), 1},
      {"double max", saturating_ns(duration<double>::max()), max_ns},
      {"-double max", saturating_ns(-duration<double>::max()), min_ns},
      {"float max", saturating_ns(duration<float>::max()), max_ns},
      {"-float max", saturating_ns(-duration<float>::max()), min_ns},
      {"+inf", saturating_ns(duration<double>(inf)), max_ns},
      {"-inf", saturating_ns(duration<double>(-inf)), min_ns},
      {"NaN is no time", saturating_ns(duration<double>(nan)), 0},
      {"2^63 ns as long double",
       saturating_ns(duration<long double, std::nano>(9223372036854775808.0L)), max_ns},
  };
  for (const conversion_row& r : rows) EXPECT_EQ(r.got, r.expected) << r.name;
}

// The first argument is the start and the second the end: from 2 s to 5 s gives 3000000000. The
// two may have different units, as in the rows with tp_s, where bringing the seconds to
// nanoseconds can overflow before anything is subtracted.
TEST(SaturatingNs, DifferenceOfTwoInstantsNeverWraps) {
  using nivor::detail::saturating_ns_between;
  using tp = manual_clock::time_point;
  using tp_s = std::chrono::time_point<manual_clock, seconds>;
  // From -1h to the maximum is an hour more than fits, so a plain subtraction would wrap to a
  // negative number. The last row guards the other side: two instants near the top that are 1 ns
  // apart must give exactly 1, which arithmetic in double would lose.
  const std::vector<conversion_row> rows = {
      {"max from -1h", saturating_ns_between(tp(-1h), tp::max()), max_ns},
      {"min from +1h", saturating_ns_between(tp(1h), tp::min()), min_ns},
      {"seconds max from now", saturating_ns_between(tp(5s), tp_s::max()), max_ns},
      {"3 s apart", saturating_ns_between(tp(2s), tp_s(seconds(5))), 3000000000},
      {"1 ns apart near the top", saturating_ns_between(tp::max() - 1ns, tp::max()), 1},
  };
  for (const conversion_row& r : rows) EXPECT_EQ(r.got, r.expected) << r.name;
}

// ------------------------------------------------------------ the probes

// Where a wait's deadline shows: the condition wait on CLOCK_MONOTONIC,
// the relative nanosleep, or a timed lock (recorded above).
enum class probe { cond_clockwait, nanosleep, timed_lock };

// With calls at zero nothing was recorded, so callers look at calls before they trust clock or ns.
struct observation {
  unsigned long calls;
  clockid_t clock;
  std::int64_t ns;  // the deadline (absolute) or, for nanosleep, the duration
};

// Has to run before a clock_driver is built, never after, since it removes the hook the driver
// installs. It is also what removes that hook again: the driver does not take it back when it
// ends.
void reset_probes() {
  nivor_test::reset_counts();
  timed_locks.calls = 0;
  timed_locks.on_timed_lock = nullptr;
}

// Gives the arguments of the last call only, together with the number of calls. Tests that expect
// a single wait therefore check the count as well, or an earlier wait with a wrong deadline would
// go unnoticed.
observation observe(probe p) {
  if (p == probe::timed_lock) {
    return {static_cast<unsigned long>(timed_locks.calls), timed_locks.clock,
            ns_of(timed_locks.deadline.tv_sec, timed_locks.deadline.tv_nsec)};
  }
  // Condition waits are read from pthread_cond_clockwait alone. Waits on the system clock go
  // through pthread_cond_timedwait, and the test of absolute deadlines reads those arguments
  // itself.
  const call c = p == probe::nanosleep ? call::nanosleep : call::pthread_cond_clockwait;
  const nivor_test::time_argument a = nivor_test::last_time_argument(c);
  return {a.seen ? nivor_test::count(c) : 0, static_cast<clockid_t>(a.clock), ns_of(a.sec, a.nsec)};
}

// A thread that runs until the test lets it end, for the timed joins.
struct running_thread {
  // Must stay declared before t: members are initialised in this order, and the thread's function
  // takes its future from this promise.
  std::promise<void> release;
  nivor::thread t;
  running_thread() : t([f = release.get_future().share()] { f.wait(); }) {}
  // The release comes first, since the thread waits for it and a join before it would never
  // return. The join also relies on the timed joins in the tests having failed, which leaves t
  // joinable.
  ~running_thread() {
    release.set_value();
    t.join();
  }
};

// ------------------------------------------------------- relative waits

using any_duration = std::variant<nanoseconds, seconds, minutes, hours, duration<double>,
                                  duration<float>, duration<long long, std::pico>>;

// What a relative wait must come to: no POSIX wait or one whose deadline has already passed, a
// deadline saturated at max_ns, or one that is 1 ns away.
enum class expect { at_once, forever, one_ns };

struct duration_row {
  const char* name;
  // A variant rather than one common duration type, so that std::visit hands each wait the
  // original representation and period. Converting here would do the rounding and saturating that
  // the library is being tested for.
  any_duration d;
  expect outcome;
};

// The 3000000 hours are about 342 years, or 1.08e19 ns, which is more than 64 bits hold. Wrapped,
// they would become about -7.6e18 and look like a time long past, while the negative row would
// wrap into a wait of centuries. Both signs are listed because the two mistakes show in opposite
// ways.
std::vector<duration_row> duration_rows() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"-nanoseconds::max", -nanoseconds::max(), expect::at_once},
      {"-seconds::max", -seconds::max(), expect::at_once},
      {"-minutes::max", -minutes::max(), expect::at_once},
      {"-hours::max", -hours::max(), expect::at_once},
      {"-double::max", -duration<double>::max(), expect::at_once},
      {"-float::max", -duration<float>::max(), expect::at_once},
      {"-hours(3000000)", -hours(3000000), expect::at_once},
      {"-inf", duration<double>(-inf), expect::at_once},
      {"NaN", duration<double>(nan), expect::at_once},
      {"-1ns", -1ns, expect::at_once},
      {"0", 0ns, expect::at_once},
      {"1ns", 1ns, expect::one_ns},
      {"1ps", duration<long long, std::pico>(1), expect::one_ns},
      {"1e-12 s as double", duration<double>(1e-12), expect::one_ns},
      {"nanoseconds::max", nanoseconds::max(), expect::forever},
      {"seconds::max", seconds::max(), expect::forever},
      {"minutes::max", minutes::max(), expect::forever},
      {"hours::max", hours::max(), expect::forever},
      {"double::max", duration<double>::max(), expect::forever},
      {"float::max", duration<float>::max(), expect::forever},
      {"hours(3000000)", hours(3000000), expect::forever},
      {"+inf", duration<double>(inf), expect::forever},
  };
}

// A relative wait of one kind: it runs the wait for `d` and answers
// whether the wait reported a timeout (sleeps always do).
struct relative_kind {
  const char* name;
  probe where;
  std::function<bool(const any_duration&)> wait_for;
};

// The relative waits of a condition variable of type CV on `m`, without and
// with a predicate (one that never holds).
template <class CV>
std::vector<relative_kind> condition_waits_for(const char* plain, const char* with_predicate,
                                               CV& cv, nivor::mutex& m) {
  // The rows keep references to cv and m, so both must outlive the returned vector.
  return {
      {plain, probe::cond_clockwait,
       [&cv, &m](const any_duration& v) {
         nivor::unique_lock<nivor::mutex> lk(m);
         // The generic lambda is instantiated for every alternative of the variant, so wait_for is
         // compiled for, and called with, the duration's own type.
         return std::visit([&](auto d) { return cv.wait_for(lk, d); }, v) ==
                nivor::cv_status::timeout;
       }},
      {with_predicate, probe::cond_clockwait,
       [&cv, &m](const any_duration& v) {
         nivor::unique_lock<nivor::mutex> lk(m);
         // This form answers with the predicate's value instead of a cv_status. The predicate is
         // always false here, so false stands for a timeout, hence the negation.
         return !std::visit([&](auto d) { return cv.wait_for(lk, d, [] { return false; }); }, v);
       }},
  };
}

// Every object is set up so that its wait cannot succeed: the promises are never set, the latch is
// never counted down, the semaphore has no permits and the thread keeps running. A wait that
// reports success is therefore an error whatever the duration.
TEST(RelativeWaits, NeverOverflowAndSaturateForEver) {
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::condition_variable_any cva;
  nivor::timed_mutex tm;
  nivor::recursive_timed_mutex rtm;
  nivor::shared_timed_mutex stm;
  nivor::promise<int> p;
  nivor::future<int> f = p.get_future();
  nivor::promise<int> sp;
  nivor::shared_future<int> sf = sp.get_future().share();
  nivor::latch never_released(1);
  nivor::counting_semaphore<> no_permits(0);
  running_thread running;

  std::vector<relative_kind> kinds = condition_waits_for(
      "condition_variable::wait_for", "condition_variable::wait_for with a predicate", cv, m);
  for (const relative_kind& k :
       condition_waits_for("condition_variable_any::wait_for",
                           "condition_variable_any::wait_for with a predicate", cva, m))
    kinds.push_back(k);
  kinds.insert(kinds.end(),
               {
                   {"this_thread::sleep_for", probe::cond_clockwait,
                    [&](const any_duration& v) {
                      std::visit([&](auto d) { nivor::this_thread::sleep_for(d); }, v);
                      // A sleep has no result to report, so the row answers true and the test
                      // relies on the recorded deadline alone.
                      return true;
                    }},
                   {"timed_mutex::try_lock_for", probe::timed_lock,
                    [&](const any_duration& v) {
                      // try_lock_for and the other waits that return bool say whether they
                      // succeeded, so they are negated to fit wait_for, where true means a
                      // timeout.
                      return !std::visit([&](auto d) { return tm.try_lock_for(d); }, v);
                    }},
                   {"recursive_timed_mutex::try_lock_for", probe::timed_lock,
                    [&](const any_duration& v) {
                      return !std::visit([&](auto d) { return rtm.try_lock_for(d); }, v);
                    }},
                   {"shared_timed_mutex::try_lock_for", probe::timed_lock,
                    [&](const any_duration& v) {
                      return !std::visit([&](auto d) { return stm.try_lock_for(d); }, v);
                    }},
                   {"shared_timed_mutex::try_lock_shared_for", probe::timed_lock,
                    [&](const any_duration& v) {
                      return !std::visit([&](auto d) { return stm.try_lock_shared_for(d); }, v);
                    }},
                   {"thread::try_join_for", probe::cond_clockwait,
                    [&](const any_duration& v) {
                      return !std::visit([&](auto d) { return running.t.try_join_for(d); }, v);
                    }},
                   {"future::wait_for", probe::cond_clockwait,
                    [&](const any_duration& v) {
                      return std::visit([&](auto d) { return f.wait_for(d); }, v) ==
                             nivor::future_status::timeout;
                    }},
                   {"shared_future::wait_for", probe::cond_clockwait,
                    [&](const any_duration& v) {
                      return std::visit([&](auto d) { return sf.wait_for(d); }, v) ==
                             nivor::future_status::timeout;
                    }},
                   {"latch::wait_for", probe::cond_clockwait,
                    [&](const any_duration& v) {
                      return !std::visit([&](auto d) { return never_released.wait_for(d); }, v);
                    }},
                   {"counting_semaphore::try_acquire_for", probe::cond_clockwait,
                    [&](const any_duration& v) {
                      return !std::visit([&](auto d) { return no_permits.try_acquire_for(d); }, v);
                    }},
               });

  for (const relative_kind& k : kinds) {
    for (const duration_row& r : duration_rows()) {
      SCOPED_TRACE(std::string(k.name) + " for " + r.name);
      reset_probes();
      // Condition waits time out at once (the timed locks always do here).
      nivor_test::fault instant(call::pthread_cond_clockwait, ETIMEDOUT, 1, true);
      // The library reads the clock somewhere between before and after, so its deadline lies
      // between before plus the duration and after plus the duration. That gives exact bounds
      // without knowing the moment itself.
      const std::int64_t before = mono_now();
      EXPECT_TRUE(k.wait_for(r.d)) << "reported a timeout";
      const std::int64_t after = mono_now();
      const observation o = observe(k.where);
      EXPECT_LE(o.calls, 1u) << "one POSIX wait at most";
      // Skipping the POSIX wait is accepted only when there was no time to wait. The remaining
      // checks are left out then, as clock and deadline were not recorded.
      if (o.calls == 0) {
        EXPECT_EQ(r.outcome, expect::at_once) << "a positive wait made no POSIX wait";
        continue;
      }
      EXPECT_EQ(o.clock, CLOCK_MONOTONIC);
      switch (r.outcome) {
        case expect::at_once:
          // Only an upper bound: a long negative wait may give a deadline far in the past.
          EXPECT_LE(o.ns, after) << "the deadline has passed by the time of the call";
          break;
        case expect::one_ns:
          // Strictly greater: with the clock read at or after before, adding 1 ns must pass it. If
          // the wait were rounded down to 0, the deadline could equal before.
          EXPECT_GT(o.ns, before);
          EXPECT_LE(o.ns, after + 1);
          break;
        case expect::forever:
          // Saturating the duration is not enough, since now plus max_ns would wrap. The sum has
          // to saturate too, which is why the deadline must be exactly max_ns.
          EXPECT_EQ(o.ns, max_ns) << "saturated, neither capped nor wrapped";
          break;
      }
    }
  }
}

// The sleep that is not an interruption point sleeps with nanosleep, for a
// duration: nothing for no time, the time asked for a little.
TEST(RelativeWaits, UninterruptibleSleepForNoTimeOrALittle) {
  for (const duration_row& r : duration_rows()) {
    // No fault is armed on nanosleep in this test, so the sleeps are real and a far one would not
    // return.
    if (r.outcome == expect::forever) continue;  // the death test below
    SCOPED_TRACE(r.name);
    reset_probes();
    std::visit([](auto d) { nivor::this_thread::no_interruption_point::sleep_for(d); }, r.d);
    const observation o = observe(probe::nanosleep);
    // A 1 ns sleep may or may not reach nanosleep, so zero calls are accepted for it. If there is
    // a call, the two bounds leave 1 ns as the only possible duration.
    if (r.outcome == expect::at_once) {
      EXPECT_EQ(o.calls, 0u);
    } else if (o.calls > 0) {
      EXPECT_GT(o.ns, 0);
      EXPECT_LE(o.ns, 1);
    }
  }
}

// A far sleep really sleeps, as long as a 64-bit nanosecond count goes. It
// runs in a child process whose nanosleep ends the process, reporting
// whether it was asked for a far sleep; a sleep that returns at once (or
// sleeps a little) exits otherwise.
struct far_sleep_row {
  const char* name;
  std::function<void()> sleep;
};

// The child's exit status tells the cases apart: 0 for a far sleep, 3 when nanosleep was asked for
// less than 200 years, 4 when the sleep returned without ending the process. The limit is below
// the full 292 years because sleep_until subtracts the current time from its deadline.
TEST(FarDeadlinesDeathTest, UninterruptibleSleepsSleepForEver) {
  namespace nip = nivor::this_thread::no_interruption_point;
  const std::vector<far_sleep_row> rows = {
      {"sleep_for seconds::max", [] { nip::sleep_for(seconds::max()); }},
      {"sleep_for hours::max", [] { nip::sleep_for(hours::max()); }},
      {"sleep_for hours(3000000)", [] { nip::sleep_for(hours(3000000)); }},
      {"sleep_for double::max", [] { nip::sleep_for(duration<double>::max()); }},
      {"sleep_until system seconds::max",
       [] { nip::sleep_until(std::chrono::time_point<system_clock, seconds>::max()); }},
      {"sleep_until steady seconds::max",
       [] { nip::sleep_until(std::chrono::time_point<steady_clock, seconds>::max()); }},
      {"sleep_until system year 2312",
       [] {
         // 342 years of 365 days are 10785312000 s, too many for a 32-bit int, so the product
         // starts from a 64-bit factor. As seconds the value is fine; in nanoseconds it is beyond
         // 64 bits.
         nip::sleep_until(std::chrono::time_point<system_clock, seconds>(
             seconds(std::int64_t{342} * 365 * 24 * 3600)));
       }},
  };
  for (const far_sleep_row& r : rows) {
    EXPECT_EXIT(
        {
          nivor_test::fault stop(call::nanosleep, EINTR, [] {
            const nivor_test::time_argument a = nivor_test::last_time_argument(call::nanosleep);
            // _exit ends the child on the spot and does not return; the return after it only gives
            // the predicate its bool result.
            _exit(ns_of(a.sec, a.nsec) >= 200 * year_ns ? 0 : 3);
            return true;
          });
          r.sleep();
          _exit(4);  // returned without a far sleep
        },
        ::testing::ExitedWithCode(0), "")
        << r.name;
  }
}

// ------------------------------------------------- absolute far deadlines

struct absolute_kind {
  const char* name;
  probe where;
  // The clock the deadline must be measured against, which is also what decides, for condition
  // waits, which POSIX call the test looks at.
  clockid_t clock;
  std::function<bool()> wait;  // true: reported a timeout
};

// An absolute deadline is passed on its own clock with no current time added, so the expected
// value is exactly max_ns for every row, whichever clock it is on.
TEST(AbsoluteWaits, FarDeadlinesOnSystemAndSteadyClocksSaturate) {
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::timed_mutex tm;
  nivor::shared_timed_mutex stm;
  using sys_s = std::chrono::time_point<system_clock, seconds>;
  using steady_s = std::chrono::time_point<steady_clock, seconds>;
  const sys_s year_2312(seconds(std::int64_t{342} * 365 * 24 * 3600));
  const std::vector<absolute_kind> kinds = {
      {"condition_variable::wait_until system seconds::max", probe::cond_clockwait, CLOCK_REALTIME,
       [&] {
         nivor::unique_lock<nivor::mutex> lk(m);
         return cv.wait_until(lk, sys_s::max()) == nivor::cv_status::timeout;
       }},
      {"condition_variable::wait_until system year 2312", probe::cond_clockwait, CLOCK_REALTIME,
       [&] {
         nivor::unique_lock<nivor::mutex> lk(m);
         return cv.wait_until(lk, year_2312) == nivor::cv_status::timeout;
       }},
      {"condition_variable::wait_until steady seconds::max", probe::cond_clockwait, CLOCK_MONOTONIC,
       [&] {
         nivor::unique_lock<nivor::mutex> lk(m);
         return cv.wait_until(lk, steady_s::max()) == nivor::cv_status::timeout;
       }},
      {"this_thread::sleep_until system seconds::max", probe::cond_clockwait, CLOCK_REALTIME,
       [&] {
         nivor::this_thread::sleep_until(sys_s::max());
         return true;
       }},
      {"timed_mutex::try_lock_until system seconds::max", probe::timed_lock, CLOCK_REALTIME,
       [&] { return !tm.try_lock_until(sys_s::max()); }},
      {"timed_mutex::try_lock_until steady seconds::max", probe::timed_lock, CLOCK_MONOTONIC,
       [&] { return !tm.try_lock_until(steady_s::max()); }},
      {"shared_timed_mutex::try_lock_shared_until year 2312", probe::timed_lock, CLOCK_REALTIME,
       [&] { return !stm.try_lock_shared_until(year_2312); }},
  };
  for (const absolute_kind& k : kinds) {
    SCOPED_TRACE(k.name);
    reset_probes();
    // Both condition waits are armed because the rows use both: steady deadlines arrive at
    // pthread_cond_clockwait, system ones at pthread_cond_timedwait. One left out would wait for
    // real, until a deadline centuries away.
    nivor_test::fault instant_mono(call::pthread_cond_clockwait, ETIMEDOUT, 1, true);
    nivor_test::fault instant_real(call::pthread_cond_timedwait, ETIMEDOUT, 1, true);
    EXPECT_TRUE(k.wait());
    observation o = observe(k.where);
    // observe() knows only pthread_cond_clockwait, so for a condition wait on the system clock its
    // answer is replaced with the arguments given to pthread_cond_timedwait.
    if (k.where == probe::cond_clockwait && k.clock == CLOCK_REALTIME) {
      const nivor_test::time_argument a =
          nivor_test::last_time_argument(call::pthread_cond_timedwait);
      o = {a.seen ? nivor_test::count(call::pthread_cond_timedwait) : 0,
           static_cast<clockid_t>(a.clock), ns_of(a.sec, a.nsec)};
    }
    // Exactly one call, not at most one: a deadline that had wrapped into the past could be
    // answered without a wait, and the sleep row, which always answers true, would hide that.
    EXPECT_EQ(o.calls, 1u);
    EXPECT_EQ(o.clock, k.clock);
    EXPECT_EQ(o.ns, max_ns) << "saturated, not wrapped into the past";
  }
}

// ------------------------------------------------------- a clock of its own

// A wait on the manual clock; it answers whether it reported a timeout.
// `waits_again`: it waits for the remainder when its steady wait ends
// before the clock says so (a condition wait without a predicate returns
// instead, as a spurious wake-up).
struct clock_kind {
  const char* name;
  probe where;
  std::function<bool(manual_clock::time_point)> wait_until;
  // True by default, so only the two condition waits without a predicate have to say otherwise.
  bool waits_again = true;
};

std::vector<clock_kind> clock_kinds(nivor::mutex& m, nivor::condition_variable& cv,
                                    nivor::condition_variable_any& cva, nivor::timed_mutex& tm,
                                    nivor::shared_timed_mutex& stm, nivor::future<int>& f,
                                    running_thread& running) {
  // Captured by value in the row that uses it, because it is a local of this function and the rows
  // are called after the function has returned. The other captures refer to the caller's objects,
  // which must outlive the rows.
  const auto never = [] { return false; };
  return {
      {"condition_variable::wait_until", probe::cond_clockwait,
       [&](manual_clock::time_point t) {
         nivor::unique_lock<nivor::mutex> lk(m);
         return cv.wait_until(lk, t) == nivor::cv_status::timeout;
       },
       false},
      {"condition_variable::wait_until with a predicate", probe::cond_clockwait,
       [&, never](manual_clock::time_point t) {
         nivor::unique_lock<nivor::mutex> lk(m);
         return !cv.wait_until(lk, t, never);
       }},
      {"condition_variable_any::wait_until", probe::cond_clockwait,
       [&](manual_clock::time_point t) {
         nivor::unique_lock<nivor::mutex> lk(m);
         return cva.wait_until(lk, t) == nivor::cv_status::timeout;
       },
       false},
      {"this_thread::sleep_until", probe::cond_clockwait,
       [](manual_clock::time_point t) {
         nivor::this_thread::sleep_until(t);
         return true;
       }},
      {"no_interruption_point::sleep_until", probe::nanosleep,
       [](manual_clock::time_point t) {
         nivor::this_thread::no_interruption_point::sleep_until(t);
         return true;
       }},
      {"timed_mutex::try_lock_until", probe::timed_lock,
       [&](manual_clock::time_point t) { return !tm.try_lock_until(t); }},
      {"shared_timed_mutex::try_lock_shared_until", probe::timed_lock,
       [&](manual_clock::time_point t) { return !stm.try_lock_shared_until(t); }},
      {"future::wait_until", probe::cond_clockwait,
       [&](manual_clock::time_point t) {
         return f.wait_until(t) == nivor::future_status::timeout;
       }},
      {"thread::try_join_until", probe::cond_clockwait,
       [&](manual_clock::time_point t) { return !running.t.try_join_until(t); }},
  };
}

// Runs `on_call` at each POSIX wait of `where`, which then times out.
struct clock_driver {
  nivor_test::fault cond;
  // nanosleep has no timeout error, so it is made to fail with EINTR, as if a signal had cut the
  // sleep short. The library then has to look at the clock again and sleep for what is left.
  nivor_test::fault sleep;
  clock_driver(const std::function<void()>& on_call)
      : cond(call::pthread_cond_clockwait, ETIMEDOUT,
             [on_call] {
               // The clock moves before the wait returns, so the library already sees the new time
               // when it decides whether the deadline has passed.
               on_call();
               return true;
             }),
        sleep(call::nanosleep, EINTR, [on_call] {
          on_call();
          return true;
        }) {
    // Timed locks are already made to fail for the whole program, so only the hook is set. It
    // stays after the driver is gone, until the next reset_probes().
    timed_locks.on_timed_lock = on_call;
  }
};

// The clock moves 4 s during each wait: a deadline 10 s ahead takes three
// waits, the last one for the 2 s that are left, and only then times out.
TEST(UserClockWaits, WaitTheRemainderUntilTheirOwnClockSaysTimeout) {
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::condition_variable_any cva;
  nivor::timed_mutex tm;
  nivor::shared_timed_mutex stm;
  nivor::promise<int> p;
  nivor::future<int> f = p.get_future();
  running_thread running;
  for (const clock_kind& k : clock_kinds(m, cv, cva, tm, stm, f, running)) {
    SCOPED_TRACE(k.name);
    reset_probes();
    // Set again for each kind, because the previous one left the clock past its deadline.
    manual_clock::set(manual_clock::time_point(0s));
    const clock_driver driver([] { manual_clock::advance(4s); });
    // The clock reads 0, 4 and 8 s at the start of the three waits and 12 s after the last, the
    // first reading that is past 10 s.
    const bool timed_out = k.wait_until(manual_clock::time_point(10s));
    const std::int64_t after = mono_now();
    EXPECT_FALSE(manual_clock::spinning());
    const observation o = observe(k.where);
    // After the single wait the clock reads 4 s, so the deadline is still 6 s away and reporting a
    // timeout would be wrong.
    if (!k.waits_again) {
      EXPECT_FALSE(timed_out) << "a spurious wake-up, not a timeout";
      EXPECT_EQ(o.calls, 1u);
      continue;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(o.calls, 3u) << "10 s, 6 s, then the 2 s left";
    // nanosleep is given a duration, the other calls a deadline on the monotonic clock.
    // Subtracting after, read once everything was over, can only make the result smaller, so the
    // bound of 2 s holds however slowly the test runs.
    const std::int64_t last_wait = k.where == probe::nanosleep ? o.ns : o.ns - after;
    EXPECT_LE(last_wait, 2000000000) << "the last wait is for what is left";
  }
}

// now() is negative and the deadline is time_point::max(): the remaining
// time is "for ever", not a wrapped negative that spins.
TEST(UserClockWaits, FarDeadlineFromANegativeNowWaitsForEver) {
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::condition_variable_any cva;
  nivor::timed_mutex tm;
  nivor::shared_timed_mutex stm;
  nivor::promise<int> p;
  nivor::future<int> f = p.get_future();
  running_thread running;
  for (const clock_kind& k : clock_kinds(m, cv, cva, tm, stm, f, running)) {
    SCOPED_TRACE(k.name);
    reset_probes();
    // An hour below zero makes the remaining time larger than max_ns, so a plain subtraction would
    // overflow.
    manual_clock::set(manual_clock::time_point(-1h));
    const std::int64_t before = mono_now();
    // The first wait is the far one; then the clock reaches the deadline.
    const clock_driver driver([] { manual_clock::ticks.store(max_ns); });
    // True also for the condition waits without a predicate, unlike in the test above: here the
    // clock has reached the deadline when their only wait ends.
    EXPECT_EQ(k.wait_until(manual_clock::time_point::max()), true);
    EXPECT_FALSE(manual_clock::spinning()) << "waited without calling the POSIX wait";
    const observation o = observe(k.where);
    EXPECT_EQ(o.calls, 1u);
    // Measured from before, which is no later than the library's own reading, so the time since
    // then cannot make a correct wait look too short. The bound is 200 years because the saturated
    // deadline is max_ns, from which the current monotonic time is taken off.
    const std::int64_t wait = k.where == probe::nanosleep ? o.ns : o.ns - before;
    EXPECT_GE(wait, 200 * year_ns);
  }
}

}  // namespace
