// Timed locking of every timed lockable, exclusive and shared, and
// unique_lock with a deadline. Timed cases use deadlines already past or far
// in the future; which clock a deadline is measured on is observed at the
// POSIX call.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/clocks.hpp"
#include "support/fault_injection.hpp"
#include "support/lock_probes.hpp"
#include "support/sync.hpp"

using nivor_test::free_for_others;
using namespace std::chrono_literals;

namespace {

// What the latest timed call of this thread (the timed lock calls among
// them) was given, as the fault injection's interposers record it: which
// POSIX call, which clock (CLOCK_REALTIME for the calls without a clock) and
// which deadline.
struct timed_call {
  std::string function;
  clockid_t clock = -1;
  timespec deadline{};
};

timed_call latest_timed_call() {
  const nivor_test::timed_call_record r = nivor_test::last_timed_call_here();
  timed_call c;
  if (!r.seen) return c;
  c.function = nivor_test::call_name(r.which);
  c.clock = static_cast<clockid_t>(r.argument.clock);
  c.deadline.tv_sec = static_cast<time_t>(r.argument.sec);
  c.deadline.tv_nsec = static_cast<long>(r.argument.nsec);
  return c;
}

std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
std::int64_t monotonic_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_of(ts);
}

// A clock the library knows nothing about: it runs with steady_clock but
// has an epoch of its own.
using offset_clock = nivor_test::shifted_steady_clock<-1000>;

// ---------------------------------------------------------------- timed locking

// The timed entry points of every timed lockable, exclusive and shared, so
// one table of deadlines runs over all of them.
struct timed_target {
  const char* name;
  std::function<bool(std::chrono::nanoseconds)> try_for;
  std::function<bool(std::chrono::steady_clock::time_point)> until_steady;
  std::function<bool(std::chrono::system_clock::time_point)> until_system;
  std::function<bool(offset_clock::time_point)> until_offset;
  std::function<void()> unlock;
  std::function<void()> hold_elsewhere_lock;  // the conflicting lock, from another thread
  std::function<void()> hold_elsewhere_unlock;
  const char* monotonic_call;
  const char* realtime_call;
};

template <class M>
timed_target exclusive_target(const char* name, M& m, const char* mono, const char* real) {
  return {name,
          [&m](std::chrono::nanoseconds d) { return m.try_lock_for(d); },
          [&m](std::chrono::steady_clock::time_point t) { return m.try_lock_until(t); },
          [&m](std::chrono::system_clock::time_point t) { return m.try_lock_until(t); },
          [&m](offset_clock::time_point t) { return m.try_lock_until(t); },
          [&m] { m.unlock(); },
          [&m] { m.lock(); },
          [&m] { m.unlock(); },
          mono,
          real};
}

timed_target shared_target(const char* name, nivor::shared_timed_mutex& m) {
  return {name,
          [&m](std::chrono::nanoseconds d) { return m.try_lock_shared_for(d); },
          [&m](std::chrono::steady_clock::time_point t) { return m.try_lock_shared_until(t); },
          [&m](std::chrono::system_clock::time_point t) { return m.try_lock_shared_until(t); },
          [&m](offset_clock::time_point t) { return m.try_lock_shared_until(t); },
          [&m] { m.unlock_shared(); },
          [&m] { m.lock(); },
          [&m] { m.unlock(); },
          "pthread_rwlock_clockrdlock",
          "pthread_rwlock_timedrdlock"};
}

class TimedLocking : public ::testing::TestWithParam<int> {
 protected:
  nivor::timed_mutex timed;
  nivor::recursive_timed_mutex recursive_timed;
  nivor::shared_timed_mutex shared_timed;

  timed_target target() {
    switch (GetParam()) {
      case 0:
        return exclusive_target("timed_mutex", timed, "pthread_mutex_clocklock",
                                "pthread_mutex_timedlock");
      case 1:
        return exclusive_target("recursive_timed_mutex", recursive_timed, "pthread_mutex_clocklock",
                                "pthread_mutex_timedlock");
      case 2:
        return exclusive_target("shared_timed_mutex", shared_timed, "pthread_rwlock_clockwrlock",
                                "pthread_rwlock_timedwrlock");
      default:
        return shared_target("shared_timed_mutex shared", shared_timed);
    }
  }
};

// Deadlines that have passed, in every form: a free lockable is still
// taken, a held one is not waited for.
struct past_deadline {
  const char* name;
  std::function<bool(timed_target&)> attempt;
};

std::vector<past_deadline> past_deadlines() {
  using namespace std::chrono;
  return {
      {"ZeroDuration", [](timed_target& t) { return t.try_for(0ns); }},
      {"NegativeDuration", [](timed_target& t) { return t.try_for(-1s); }},
      {"SteadyNow", [](timed_target& t) { return t.until_steady(steady_clock::now()); }},
      {"SteadyLongAgo", [](timed_target& t) { return t.until_steady(steady_clock::now() - 1h); }},
      {"SteadyMin",
       [](timed_target& t) { return t.until_steady(steady_clock::time_point::min()); }},
      {"SystemLongAgo", [](timed_target& t) { return t.until_system(system_clock::now() - 1h); }},
      {"SystemBeforeEpoch",
       [](timed_target& t) { return t.until_system(system_clock::time_point(-1500ms)); }},
      {"OtherClockLongAgo",
       [](timed_target& t) { return t.until_offset(offset_clock::now() - 1h); }},
  };
}

TEST_P(TimedLocking, PastDeadlinesTakeAFreeLockAndDoNotWaitForAHeldOne) {
  timed_target t = target();
  for (const past_deadline& d : past_deadlines()) {
    SCOPED_TRACE(std::string(t.name) + " " + d.name);
    ASSERT_TRUE(d.attempt(t)) << "a free lock was refused";
    t.unlock();
    std::atomic<bool> held{false};
    nivor_test::spin_gate release;
    std::thread holder([&] {
      t.hold_elsewhere_lock();
      held = true;
      release.wait();
      t.hold_elsewhere_unlock();
    });
    nivor_test::spin_until([&] { return held.load(); });
    EXPECT_FALSE(d.attempt(t)) << "a held lock was taken";
    release.open();
    holder.join();
  }
}

TEST_P(TimedLocking, FarDeadlinesWaitForTheHolder) {
  using namespace std::chrono;
  timed_target t = target();
  const std::vector<past_deadline> far = {
      {"LongDuration", [](timed_target& x) { return x.try_for(1h); }},
      // The largest values must not wrap round into the past.
      {"MaxDuration", [](timed_target& x) { return x.try_for(nanoseconds::max()); }},
      {"SteadyFar", [](timed_target& x) { return x.until_steady(steady_clock::now() + 1h); }},
      {"SteadyMax",
       [](timed_target& x) { return x.until_steady(steady_clock::time_point::max()); }},
      {"SystemFar", [](timed_target& x) { return x.until_system(system_clock::now() + 1h); }},
      {"SystemMax",
       [](timed_target& x) { return x.until_system(system_clock::time_point::max()); }},
      {"OtherClockFar", [](timed_target& x) { return x.until_offset(offset_clock::now() + 1h); }},
  };
  for (const past_deadline& d : far) {
    SCOPED_TRACE(std::string(t.name) + " " + d.name);
    // Free: taken at once.
    ASSERT_TRUE(d.attempt(t));
    t.unlock();
    // Held: the holder lets go once the attempt is about to start; whether
    // the attempt then waits or not, it must end up with the lock.
    std::atomic<bool> held{false};
    nivor_test::spin_gate trying;
    std::thread holder([&] {
      t.hold_elsewhere_lock();
      held = true;
      trying.wait();
      t.hold_elsewhere_unlock();
    });
    nivor_test::spin_until([&] { return held.load(); });
    trying.open();
    EXPECT_TRUE(d.attempt(t));
    t.unlock();
    holder.join();
  }
}

// Which POSIX call, clock and deadline each form of deadline reaches.
TEST_P(TimedLocking, SteadyDeadlinesAreMeasuredOnTheMonotonicClock) {
  using namespace std::chrono;
  timed_target t = target();
  timed_call last_timed_call;

  const steady_clock::time_point steady_deadline = steady_clock::now() + 1h;
  ASSERT_TRUE(t.until_steady(steady_deadline));
  t.unlock();
  last_timed_call = latest_timed_call();
  EXPECT_EQ(last_timed_call.function, t.monotonic_call);
  EXPECT_EQ(last_timed_call.clock, CLOCK_MONOTONIC);
  EXPECT_EQ(ns_of(last_timed_call.deadline),
            duration_cast<nanoseconds>(steady_deadline.time_since_epoch()).count());

  std::int64_t before = monotonic_now_ns();
  ASSERT_TRUE(t.try_for(1h));
  std::int64_t after = monotonic_now_ns();
  t.unlock();
  last_timed_call = latest_timed_call();
  EXPECT_EQ(last_timed_call.function, t.monotonic_call);
  EXPECT_EQ(last_timed_call.clock, CLOCK_MONOTONIC);
  const std::int64_t hour = duration_cast<nanoseconds>(1h).count();
  EXPECT_GE(ns_of(last_timed_call.deadline), before + hour);
  EXPECT_LE(ns_of(last_timed_call.deadline), after + hour);

  // A clock of the caller's own: its remaining time, on the monotonic clock.
  before = monotonic_now_ns();
  ASSERT_TRUE(t.until_offset(offset_clock::now() + 1h));
  after = monotonic_now_ns();
  t.unlock();
  last_timed_call = latest_timed_call();
  EXPECT_EQ(last_timed_call.function, t.monotonic_call);
  EXPECT_EQ(last_timed_call.clock, CLOCK_MONOTONIC);
  EXPECT_GE(ns_of(last_timed_call.deadline), before);
  EXPECT_LE(ns_of(last_timed_call.deadline), after + hour);
}

TEST_P(TimedLocking, SystemDeadlinesFollowTheWallClock) {
  using namespace std::chrono;
  timed_target t = target();
  timed_call last_timed_call;
  const system_clock::time_point deadline = system_clock::now() + 1h;
  ASSERT_TRUE(t.until_system(deadline));
  t.unlock();
  last_timed_call = latest_timed_call();
  EXPECT_EQ(last_timed_call.function, t.realtime_call);
  EXPECT_EQ(ns_of(last_timed_call.deadline),
            duration_cast<nanoseconds>(deadline.time_since_epoch()).count());
  // Before the epoch POSIX would reject the negative nanoseconds; the epoch
  // itself stands in, equally past.
  ASSERT_TRUE(t.until_system(system_clock::time_point(-1500ms)));
  t.unlock();
  last_timed_call = latest_timed_call();
  EXPECT_EQ(last_timed_call.deadline.tv_sec, 0);
  EXPECT_EQ(last_timed_call.deadline.tv_nsec, 0);
}

std::string timed_lockable_name(const ::testing::TestParamInfo<int>& info) {
  const char* const names[] = {"TimedMutex", "RecursiveTimedMutex", "SharedTimedMutex",
                               "SharedTimedMutexShared"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Lockables, TimedLocking, ::testing::Values(0, 1, 2, 3),
                         timed_lockable_name);

TEST(TimedUniqueLock, TakesADeadline) {
  nivor::timed_mutex m;
  {
    nivor::unique_lock<nivor::timed_mutex> lk(m, std::chrono::steady_clock::now() - 1s);
    EXPECT_TRUE(lk.owns_lock());
    nivor::unique_lock<nivor::timed_mutex> refused(m, std::chrono::steady_clock::now() - 1s);
    EXPECT_FALSE(refused.owns_lock());
    nivor::unique_lock<nivor::timed_mutex> refused_for(m, 0ms);
    EXPECT_FALSE(refused_for.owns_lock());
  }
  EXPECT_TRUE(free_for_others(m));
}

}  // namespace
