// nivor::counting_semaphore and binary_semaphore: the count through
// releases and acquires, exact totals under contention, deadlines on every
// clock, what an interruption or a failed wait leaves behind (the count
// untouched, no permit lost, no stale sleeper), the checked preconditions,
// and that the object may go as soon as the acquire it served returns.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/case_names.hpp"
#include "support/check_rows.hpp"
#include "support/clocks.hpp"
#include "support/coord_testing.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/reports.hpp"
#include "support/sync.hpp"

namespace {

using namespace std::chrono_literals;
using nivor_test::call;
using nivor_test::call_counter;
using nivor_test::interrupt_when_blocked;
using nivor_test::manual_coord_clock;
using nivor_test::outcome;

template <class S>
std::ptrdiff_t drain(S& s) {
  std::ptrdiff_t n = 0;
  while (s.try_acquire()) ++n;
  return n;
}

TEST(Semaphore, CountsPermitsInAndOut) {
  struct row {
    const char* name;
    std::ptrdiff_t initial;
    std::vector<std::ptrdiff_t> releases;
    std::ptrdiff_t left;  // permits try_acquire then finds
  };
  const std::vector<row> rows = {
      {"empty", 0, {}, 0},
      {"initial permits", 3, {}, 3},
      {"released one by one", 0, {1, 1, 1}, 3},
      {"released at once", 0, {4}, 4},
      {"release of none", 2, {0}, 2},
      {"up to the maximum", 5, {nivor::semaphore_count_limit - 5}, nivor::semaphore_count_limit},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nivor::counting_semaphore<> s(r.initial);
    for (std::ptrdiff_t n : r.releases) s.release(n);
    if (r.left > 1000) {
      // Too many to drain one by one: take a few, then the rest is intact.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.try_acquire());
      s.release(3);
      EXPECT_TRUE(s.try_acquire_for(0s));
      continue;
    }
    EXPECT_EQ(drain(s), r.left);
    EXPECT_FALSE(s.try_acquire_for(0s));
    s.release(r.left);
    for (std::ptrdiff_t i = 0; i < r.left; ++i) s.acquire();
    EXPECT_FALSE(s.try_acquire());
  }
}

TEST(Semaphore, MaxIsTheLeastMaxValue) {
  static_assert(nivor::binary_semaphore::max() == 1, "binary");
  static_assert(nivor::counting_semaphore<7>::max() == 7, "as asked");
  static_assert(nivor::counting_semaphore<>::max() == nivor::semaphore_count_limit, "default");
  static_assert(nivor::semaphore_count_limit >= (std::ptrdiff_t(1) << 42), "room");
  nivor::binary_semaphore b(1);
  EXPECT_TRUE(b.try_acquire());
  EXPECT_FALSE(b.try_acquire());
  b.release();
  EXPECT_TRUE(b.try_acquire());
}

TEST(Semaphore, EveryPermitIsTakenExactlyOnce) {
  // Producers release permits one at a time, consumers take them, each with
  // a ticket: every ticket is taken once, none is left, nobody hangs.
  constexpr unsigned per_thread = 500;
  for (unsigned n : {2u, 4u, 8u, 16u}) {
    SCOPED_TRACE(n);
    nivor::counting_semaphore<> s(0);
    std::vector<std::atomic<int>> taken(n / 2 * per_thread);
    std::atomic<unsigned> next_ticket{0};
    nivor_test::on_threads(n, [&](unsigned i) {
      for (unsigned k = 0; k < per_thread; ++k) {
        if (i % 2 == 0) {
          s.release();
        } else {
          s.acquire();
          taken[next_ticket++].fetch_add(1);
        }
      }
    });
    EXPECT_EQ(next_ticket.load(), n / 2 * per_thread);
    for (auto& t : taken) EXPECT_EQ(t.load(), 1);
    EXPECT_FALSE(s.try_acquire());
  }
}

TEST(Semaphore, BoundsHowManyHoldAPermitAtOnce) {
  constexpr unsigned rounds = 300;
  for (unsigned n : {2u, 4u, 8u, 16u}) {
    for (std::ptrdiff_t permits : {std::ptrdiff_t(1), std::ptrdiff_t(n / 2)}) {
      SCOPED_TRACE(std::to_string(n) + " threads, " + std::to_string(permits) + " permits");
      nivor::counting_semaphore<16> s(permits);
      std::atomic<std::ptrdiff_t> inside{0}, most{0};
      std::atomic<unsigned> entries{0};
      nivor_test::on_threads(n, [&](unsigned i) {
        for (unsigned k = 0; k < rounds; ++k) {
          if ((i + k) % 3 == 0) {
            while (!s.try_acquire_for(24h)) {
            }
          } else {
            s.acquire();
          }
          const std::ptrdiff_t now = ++inside;
          std::ptrdiff_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          ++entries;
          --inside;
          s.release();
        }
      });
      EXPECT_EQ(entries.load(), n * rounds);
      EXPECT_LE(most.load(), permits);
      EXPECT_EQ(drain(s), permits);
    }
  }
}

TEST(Semaphore, DeadlinesOnEveryClock) {
  using namespace std::chrono;
  struct row {
    const char* name;
    std::function<bool(nivor::counting_semaphore<>&)> acquire;
    bool past;
  };
  const std::vector<row> rows = {
      {"steady past", [](auto& s) { return s.try_acquire_until(steady_clock::now() - 1s); }, true},
      {"system past", [](auto& s) { return s.try_acquire_until(system_clock::now() - 1s); }, true},
      {"system epoch", [](auto& s) { return s.try_acquire_until(system_clock::time_point()); },
       true},
      {"user clock past",
       [](auto& s) { return s.try_acquire_until(manual_coord_clock::time_point(-1ns)); }, true},
      {"for zero", [](auto& s) { return s.try_acquire_for(0s); }, true},
      {"for a negative time", [](auto& s) { return s.try_acquire_for(-1h); }, true},
      {"steady far", [](auto& s) { return s.try_acquire_until(steady_clock::now() + 24h); }, false},
      {"system far", [](auto& s) { return s.try_acquire_until(system_clock::now() + 24h); }, false},
      {"steady max", [](auto& s) { return s.try_acquire_until(steady_clock::time_point::max()); },
       false},
      {"for ever", [](auto& s) { return s.try_acquire_for(hours::max()); }, false},
      {"user clock far",
       [](auto& s) { return s.try_acquire_until(manual_coord_clock::time_point(24h)); }, false},
  };
  manual_coord_clock::ticks = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nivor::counting_semaphore<> s(1);
    EXPECT_TRUE(r.acquire(s));  // a permit there is taken whatever the deadline
    if (r.past) {
      EXPECT_FALSE(r.acquire(s));
    } else {
      bool result = false;
      nivor::thread t([&] { result = r.acquire(s); });
      nivor_test::wait_until_sleeping(t);
      s.release();
      t.join();
      EXPECT_TRUE(result);
    }
    EXPECT_FALSE(s.try_acquire());
  }
}

TEST(Semaphore, EachClockWaitsOnItsOwnPosixClock) {
  // steady_clock deadlines, relative waits and other clocks wait on
  // CLOCK_MONOTONIC (pthread_cond_clockwait), so a change of the wall clock
  // cannot move them; system_clock deadlines are wall-clock deadlines. The
  // latch's timed waits take the same road.
  using namespace std::chrono;
  struct row {
    const char* name;
    std::function<void()> wait;
    unsigned timed, clocked;
  };
  nivor::counting_semaphore<> s(0);
  nivor::latch l(1);
  manual_coord_clock::ticks = 0;
  const std::vector<row> rows = {
      {"system", [&] { s.try_acquire_until(system_clock::now() - 1s); }, 1, 0},
      {"steady", [&] { s.try_acquire_until(steady_clock::now() - 1s); }, 0, 1},
      {"for", [&] { s.try_acquire_for(0s); }, 0, 1},
      {"user clock", [&] { s.try_acquire_until(manual_coord_clock::time_point(-1ns)); }, 0, 1},
      {"latch system", [&] { l.wait_until(system_clock::now() - 1s); }, 1, 0},
      {"latch steady", [&] { l.wait_until(steady_clock::now() - 1s); }, 0, 1},
      {"latch for", [&] { l.wait_for(-1s); }, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    call_counter timed(call::pthread_cond_timedwait);
    call_counter clocked(call::pthread_cond_clockwait);
    call_counter::mark();
    r.wait();
    call_counter::unmark();
    EXPECT_EQ(timed.count(), r.timed);
    EXPECT_EQ(clocked.count(), r.clocked);
  }
}

using blocking_acquire = std::function<void(nivor::counting_semaphore<>&)>;
struct blocking_row {
  const char* name;
  blocking_acquire acquire;
};
const std::vector<blocking_row>& blocking_acquires() {
  using namespace std::chrono;
  static const std::vector<blocking_row> rows = {
      {"acquire", [](auto& s) { s.acquire(); }},
      {"try_acquire_for", [](auto& s) { EXPECT_TRUE(s.try_acquire_for(24h)); }},
      {"try_acquire_until steady",
       [](auto& s) { EXPECT_TRUE(s.try_acquire_until(steady_clock::now() + 24h)); }},
      {"try_acquire_until system",
       [](auto& s) { EXPECT_TRUE(s.try_acquire_until(system_clock::now() + 24h)); }},
      {"try_acquire_until user clock",
       [](auto& s) { EXPECT_TRUE(s.try_acquire_until(manual_coord_clock::time_point(24h))); }},
  };
  return rows;
}

TEST(Semaphore, AnInterruptedAcquireTakesNothing) {
  manual_coord_clock::ticks = 0;
  for (const auto& r : blocking_acquires()) {
    SCOPED_TRACE(r.name);
    nivor::counting_semaphore<> s(0);
    EXPECT_EQ(interrupt_when_blocked([&] { r.acquire(s); }), outcome::interrupted);
    s.release(2);
    EXPECT_EQ(drain(s), 2);
  }
}

TEST(Semaphore, APermitReleasedAsASleeperIsInterruptedIsNotLost) {
  // Two sleepers; one permit is released while one of them is interrupted.
  // Whichever way the two race, the permit ends with exactly one of them:
  // if the interrupted one left without it, the other one has it.
  manual_coord_clock::ticks = 0;
  for (const auto& r : blocking_acquires()) {
    SCOPED_TRACE(r.name);
    nivor::counting_semaphore<> s(0);
    std::atomic<bool> a_acquired{false}, a_interrupted{false}, b_acquired{false};
    nivor::thread a([&] {
      try {
        r.acquire(s);
        a_acquired = true;
      } catch (const nivor::thread_interrupted&) {
        a_interrupted = true;
      }
    });
    nivor::thread b([&] {
      r.acquire(s);
      b_acquired = true;
    });
    nivor_test::wait_until_sleeping(a);
    nivor_test::wait_until_sleeping(b);
    s.release();
    a.interrupt();
    a.join();
    EXPECT_NE(a_acquired.load(), a_interrupted.load());
    if (a_acquired) s.release();  // b's permit, which a took first
    b.join();
    EXPECT_TRUE(b_acquired.load());
    EXPECT_FALSE(s.try_acquire());
  }
}

TEST(Semaphore, AWokenSleeperThatLeavesByInterruptionLeavesThePermit) {
  // The worst moment: a release wakes sleeper `a`, and `a` is interrupted
  // after its wait has returned and before it has looked at the count again
  // (it is held at the lock of its own record that ends its wait, where the
  // wait decides whether it was interrupted). `a` leaves with
  // thread_interrupted and without the permit, and `b`, the other sleeper,
  // gets it with no second release.
  nivor::counting_semaphore<> s(0);
  static thread_local bool on_a = false;
  outcome a_result = outcome::returned;
  nivor::thread a([&] {
    on_a = true;
    try {
      s.acquire();
    } catch (const nivor::thread_interrupted&) {
      a_result = outcome::interrupted;
    }
  });
  nivor::thread b([&] { s.acquire(); });
  nivor_test::wait_until_sleeping(a);
  nivor_test::wait_until_sleeping(b);
  nivor_test::gate a_woken, go_on;
  {
    // From here, a's next lock of its own record is the one after its wait.
    std::atomic<bool> held{false};
    nivor_test::fault hold(call::pthread_mutex_lock, 0,
                           nivor_test::on{a.get_thread_info()->state_mutex.native_handle()}, [&] {
                             if (on_a && !held.exchange(true)) {
                               a_woken.open();
                               go_on.wait();
                             }
                             return false;
                           });
    s.release();
    a_woken.wait();
    a.interrupt();
    go_on.open();
    a.join();
  }
  EXPECT_EQ(a_result, outcome::interrupted);
  b.join();  // hangs if the permit went with a
  EXPECT_FALSE(s.try_acquire());
}

TEST(Semaphore, AReleaseWithNoSleeperWakesNobody) {
  // An uncontended release makes no call at all; after a sleeper has left
  // without a permit (deadline, interruption or a failed wait) it has
  // withdrawn, so a release still makes none. A release with a sleeper
  // wakes it, with one wake call (one broadcast where there is no futex).
  using namespace std::chrono;
  struct row {
    const char* name;
    std::function<void(nivor::counting_semaphore<>&)> leave_without_permit;
  };
  const std::vector<row> rows = {
      {"no sleeper ever", [](auto&) {}},
      {"deadline passed",
       [](auto& s) { EXPECT_FALSE(s.try_acquire_until(steady_clock::now() - 1s)); }},
      {"interrupted",
       [](auto& s) {
         EXPECT_EQ(interrupt_when_blocked([&] { s.acquire(); }), outcome::interrupted);
       }},
      {"the wait failed",
       [](auto& s) {
         nivor_test::fault f(call::pthread_cond_clockwait, EINVAL);
         EXPECT_THROW(s.try_acquire_for(24h), nivor::condition_error);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nivor::counting_semaphore<> s(0);
    r.leave_without_permit(s);
    {
      call_counter broadcasts(call::pthread_cond_broadcast);
      call_counter locks(call::pthread_mutex_lock);
      call_counter wakes(call::futex_wake);
      call_counter::mark();
      s.release();
      call_counter::unmark();
      EXPECT_EQ(broadcasts.count(), 0u);
      EXPECT_EQ(locks.count(), 0u);
      EXPECT_EQ(wakes.count(), 0u);
    }
    EXPECT_TRUE(s.try_acquire());
    nivor::thread t([&] { s.acquire(); });
    nivor_test::wait_until_sleeping(t);
    call_counter broadcasts(call::pthread_cond_broadcast);
    call_counter wakes(call::futex_wake);
    call_counter::mark();
    s.release();
    call_counter::unmark();
    t.join();
#if defined(__linux__)  // the wait slots sleep on a futex
    EXPECT_EQ(wakes.count(), 1u);
    EXPECT_EQ(broadcasts.count(), 0u);
#else
    EXPECT_EQ(broadcasts.count(), 1u);
#endif
  }
}

TEST(Semaphore, MayBeFreedWhileTheReleaseIsStillNotifying) {
  auto* s = new nivor::binary_semaphore(0);
  nivor_test::free_while_releaser_notifies(
      s, [&] { s->acquire(); }, [&] { s->release(); }, [&] { delete s; });
}

const char* const semaphore_header = "nivor/thread/semaphore.hpp";

const nivor_test::check_row semaphore_checks[] = {
    {"NegativeDesired", semaphore_header, "counting_semaphore", "desired >= 0 && desired <= max()",
     [] { nivor::counting_semaphore<> s(-1); }},
    {"DesiredAboveMax", semaphore_header, "counting_semaphore", "desired >= 0 && desired <= max()",
     [] { nivor::counting_semaphore<3> s(4); }},
    {"NegativeRelease", semaphore_header, "release", "update >= 0 && update <= max()",
     [] {
       nivor::counting_semaphore<> s(0);
       s.release(-1);
     }},
    {"ReleaseAboveMaxAtOnce", semaphore_header, "release", "update >= 0 && update <= max()",
     [] {
       nivor::counting_semaphore<3> s(0);
       s.release(4);
     }},
    {"ReleaseBeyondMax", semaphore_header, "release", "update <= max() - count_of(old)",
     [] {
       nivor::counting_semaphore<3> s(2);
       s.release(2);
     }},
    {"BinaryReleasedTwice", semaphore_header, "release", "update <= max() - count_of(old)",
     [] {
       nivor::binary_semaphore s(0);
       s.release();
       s.release();
     }},
};

class SemaphoreChecks : public ::testing::TestWithParam<nivor_test::check_row> {};

TEST_P(SemaphoreChecks, EndTheProcessWithTheAssertionReport) {
  nivor_test::expect_check_report(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SemaphoreChecks, ::testing::ValuesIn(semaphore_checks),
                         nivor_test::case_name);

}  // namespace

#if defined(__cpp_lib_jthread)
namespace {

template <class S>
struct semaphore_subject {
  S s{0};
  bool wait(std::stop_token st) { return s.acquire(std::move(st)); }
  void release() { s.release(); }
  // Nothing taken and nothing left announced: one release makes exactly one
  // permit, which the sleepers' count does not hold back.
  bool untouched() {
    if (s.try_acquire()) return false;
    s.release();
    return s.try_acquire() && !s.try_acquire();
  }
};

TEST(Semaphore, AcquiresWithAStopToken) {
  {
    SCOPED_TRACE("counting_semaphore");
    nivor_test::check_token_waits<semaphore_subject<nivor::counting_semaphore<>>>();
  }
  {
    SCOPED_TRACE("binary_semaphore");
    nivor_test::check_token_waits<semaphore_subject<nivor::binary_semaphore>>();
  }
}

}  // namespace
#endif
