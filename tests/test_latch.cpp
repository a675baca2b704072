// nivor::latch: counting down, waits with and without deadlines on every
// kind of clock, what an interruption leaves behind, the checked
// preconditions, and that the object may go as soon as its waiters return.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/case_names.hpp"
#include "support/check_rows.hpp"
#include "support/clocks.hpp"
#include "support/coord_testing.hpp"
#include "support/reports.hpp"

namespace {

using namespace std::chrono_literals;
using nivor_test::call;
using nivor_test::interrupt_when_blocked;
using nivor_test::manual_coord_clock;
using nivor_test::outcome;

// Each row builds one latch, applies its steps in order and then asks about the outcome in several
// ways that must all agree. The waits before the last line carry a zero or past deadline, so an
// unreleased latch answers false instead of hanging the test.
TEST(Latch, CountsDownToZeroOnce) {
  struct row {
    const char* name;
    std::ptrdiff_t expected;
    // Zero is a legal step and takes nothing off. The uneven row goes 7, 5, 5, 1, 0 and releases;
    // the short one goes 3, 2, 1 and does not.
    std::vector<std::ptrdiff_t> downs;
    bool released;
  };
  const std::vector<row> rows = {
      {"zero from the start", 0, {}, true},
      {"a count of zero changes nothing", 0, {0}, true},
      {"one short", 3, {1, 1}, false},
      {"one at a time", 3, {1, 1, 1}, true},
      {"all at once", 5, {5}, true},
      {"in uneven steps", 7, {2, 0, 4, 1}, true},
      {"the largest count", nivor::latch::max(), {nivor::latch::max() - 1, 1}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nivor::latch l(r.expected);
    for (std::ptrdiff_t n : r.downs) l.count_down(n);
    EXPECT_EQ(l.try_wait(), r.released);
    // A released latch lets every kind of wait through at once; one that is
    // not released holds a past deadline's wait until the deadline.
    EXPECT_EQ(l.wait_for(0s), r.released);
    EXPECT_EQ(l.wait_until(std::chrono::steady_clock::now() - 1s), r.released);
    // This wait has no deadline, and no other thread could count down, so it may only run on a
    // released latch.
    if (r.released) l.wait();
  }
}

// A latch at namespace scope is initialised before any code runs, so a
// constructor of another static object may already count it down.
#if defined(__cpp_constinit)
constinit nivor::latch static_latch(2);
#else
// Without constinit the compiler does not enforce constant initialisation here; the static_assert
// below still shows that the constructor can run in a constant expression. The test that uses this
// latch spends both of its counts.
nivor::latch static_latch(2);
#endif

// Evaluated by the static_assert below, so a step in building or destroying the latch that cannot
// run at compile time breaks the build.
constexpr bool constructs_in_a_constant_expression() {
  nivor::latch l(nivor::latch::max());
  static_cast<void>(l);
  return true;
}
static_assert(constructs_in_a_constant_expression(), "the constructor is constexpr");

TEST(Latch, ConstantInitialisedAtNamespaceScope) {
  EXPECT_FALSE(static_latch.try_wait());
  static_latch.count_down();
  EXPECT_FALSE(static_latch.try_wait());
  // The argument defaults to one count, which is the last one, so the call releases the latch
  // itself and returns on this single thread.
  static_latch.arrive_and_wait();
  EXPECT_TRUE(static_latch.try_wait());
}

TEST(Latch, MaxIsAtLeastWhatTheStandardPromises) {
  static_assert(nivor::latch::max() >= (std::ptrdiff_t(1) << 60), "room for any real count");
  // Half of the range of ptrdiff_t. It fits the conditions in the check table below, which compare
  // n with old >> 1: the count sits above the lowest bit of the stored value.
  EXPECT_EQ(nivor::latch::max(), PTRDIFF_MAX >> 1);
}

TEST(Latch, ReleasesEveryWaiterAndPublishesWhatWasWrittenBefore) {
  // Each thread writes its slot, then counts down (or arrives and waits);
  // every wait that returns must see every slot written.
  for (bool arrive : {false, true}) {
    for (unsigned n : {2u, 4u, 8u, 16u}) {
      SCOPED_TRACE(std::to_string(n) + (arrive ? " arriving" : " counting down"));
      // The count equals the number of threads, each taking one off. The main thread only waits,
      // since a further arrival would go past zero.
      nivor::latch l(n);
      std::vector<int> written(n, 0);
      std::atomic<unsigned> saw_all{0};
      // The slots are plain ints, so in the arriving threads only the latch orders these reads
      // after the other threads' writes. The tally is atomic because several threads may run the
      // check at once.
      auto check = [&] {
        unsigned ok = 1;
        for (int w : written) ok &= (w == 1);
        saw_all += ok;
      };
      nivor_test::on_threads(n, [&](unsigned i) {
        written[i] = 1;
        if (arrive) {
          l.arrive_and_wait();
          check();
        } else {
          l.count_down();
        }
      });
      l.wait();
      check();
      // With n = 4, four arriving threads and the main thread make 5; when the threads only count
      // down, the main thread alone checks, which makes 1.
      EXPECT_EQ(saw_all.load(), arrive ? n + 1 : 1u);
    }
  }
}

TEST(Latch, ABlockedWaitIsReleasedByTheLastCountDown) {
  nivor::latch l(2);
  std::atomic<bool> through{false};
  nivor::thread t([&] {
    EXPECT_TRUE(l.wait_until(std::chrono::steady_clock::now() + 24h));
    through = true;
  });
  // Without this the count could reach zero before the thread waits, and no blocked wait would be
  // tested.
  nivor_test::wait_until_sleeping(t);
  l.count_down();
  // One count is left, so the waiter cannot have passed, however the threads are scheduled.
  EXPECT_FALSE(through.load());
  l.count_down();
  // The last count_down may return before the waiter has stored its flag; the join makes the store
  // visible.
  t.join();
  EXPECT_TRUE(through.load());
}

TEST(Latch, DeadlinesOnEveryClock) {
  using namespace std::chrono;
  struct row {
    const char* name;
    // A callable rather than a stored time point, so that now() is read when the row runs and not
    // when the table is built.
    std::function<bool(nivor::latch&)> wait;
    bool past;  // the deadline is already past
  };
  const std::vector<row> rows = {
      {"steady past", [](auto& l) { return l.wait_until(steady_clock::now() - 1s); }, true},
      {"system past", [](auto& l) { return l.wait_until(system_clock::now() - 1s); }, true},
      {"system epoch", [](auto& l) { return l.wait_until(system_clock::time_point()); }, true},
      {"user clock past",
       [](auto& l) { return l.wait_until(manual_coord_clock::time_point(-1ns)); }, true},
      {"for zero", [](auto& l) { return l.wait_for(0s); }, true},
      {"for a negative time", [](auto& l) { return l.wait_for(-5ms); }, true},
      {"steady far", [](auto& l) { return l.wait_until(steady_clock::now() + 24h); }, false},
      {"system far", [](auto& l) { return l.wait_until(system_clock::now() + 24h); }, false},
      {"steady max", [](auto& l) { return l.wait_until(steady_clock::time_point::max()); }, false},
      {"for ever", [](auto& l) { return l.wait_for(hours::max()); }, false},
      {"user clock far", [](auto& l) { return l.wait_until(manual_coord_clock::time_point(24h)); },
       false},
  };
  // At zero, -1ns is past and 24h is far ahead. The test never advances this clock, so only the
  // count_down can end the far wait on it.
  manual_coord_clock::ticks = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // A count of zero wins over the deadline: even the rows whose deadline is past must return
      // true.
      nivor::latch released(0);
      EXPECT_TRUE(r.wait(released));
    }
    nivor::latch l(1);
    if (r.past) {
      EXPECT_FALSE(r.wait(l));
      EXPECT_FALSE(l.try_wait());
    } else {
      // A far deadline ends by the count_down.
      bool result = false;
      nivor::thread t([&] { result = r.wait(l); });
      // The thread must still be asleep here, which also catches a huge deadline such as
      // hours::max() wrapping round into the past when converted to a finer unit.
      nivor_test::wait_until_sleeping(t);
      l.count_down();
      // The result is a plain bool written by the thread, so it may be read only after the join.
      t.join();
      EXPECT_TRUE(result);
    }
  }
}

TEST(Latch, AnInterruptedWaiterLeavesTheCountAsItWas) {
  using namespace std::chrono;
  struct row {
    const char* name;
    std::function<void(nivor::latch&)> block;
    std::ptrdiff_t counted;  // what the blocked call took off the count
  };
  const std::vector<row> rows = {
      {"wait", [](auto& l) { l.wait(); }, 0},
      {"wait_for", [](auto& l) { l.wait_for(24h); }, 0},
      {"wait_until steady", [](auto& l) { l.wait_until(steady_clock::now() + 24h); }, 0},
      {"wait_until system", [](auto& l) { l.wait_until(system_clock::now() + 24h); }, 0},
      {"wait_until user clock", [](auto& l) { l.wait_until(manual_coord_clock::time_point(24h)); },
       0},
      // It has counted down before it blocked, and that stands.
      {"arrive_and_wait", [](auto& l) { l.arrive_and_wait(); }, 1},
      {"arrive_and_wait(2)", [](auto& l) { l.arrive_and_wait(2); }, 2},
  };
  manual_coord_clock::ticks = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Three is the smallest count that still leaves arrive_and_wait(2) something to block on.
    nivor::latch l(3);
    EXPECT_EQ(interrupt_when_blocked([&] { r.block(l); }), outcome::interrupted);
    EXPECT_FALSE(l.try_wait());
    // Brings every row to one left: 3 - 0 - 2, 3 - 1 - 1, or 3 - 2 with no step here. Had an
    // interrupted arrival given its count back, the last count_down would not release the latch.
    if (r.counted < 2) l.count_down(2 - r.counted);
    EXPECT_FALSE(l.try_wait());  // exactly one left
    l.count_down();
    EXPECT_TRUE(l.try_wait());
  }
}

TEST(Latch, AnInterruptionWakesOnlyItsTargetForGood) {
  // Two waiters sleep on one latch; interrupting one leaves the other
  // asleep until the count reaches zero.
  nivor::latch l(1);
  std::atomic<bool> other_through{false};
  nivor::thread other([&] {
    l.wait();
    other_through = true;
  });
  nivor_test::wait_until_sleeping(other);
  EXPECT_EQ(interrupt_when_blocked([&] { l.wait(); }), outcome::interrupted);
  EXPECT_FALSE(other_through.load());
  // The flag alone could be false merely because a woken thread had not stored it yet; finding the
  // waiter asleep again shows that it stayed in its wait.
  nivor_test::wait_until_sleeping(other);
  l.count_down();
  other.join();
  EXPECT_TRUE(other_through.load());
}

TEST(Latch, TheLastCountDownWakesOnlyWhenSomeoneSleeps) {
  using nivor_test::call_counter;
  for (const bool with_sleeper : {false, true}) {
    SCOPED_TRACE(with_sleeper ? "a waiter sleeps" : "nobody waits");
    nivor::latch l(1);
    // Declared after the latch, so the thread object is destroyed before the latch it uses.
    std::unique_ptr<nivor::thread> sleeper;
    if (with_sleeper) {
      sleeper = std::make_unique<nivor::thread>([&] { l.wait(); });
      nivor_test::wait_until_sleeping(*sleeper);
    }
    call_counter wakes(call::futex_wake);
    call_counter broadcasts(call::pthread_cond_broadcast);
    call_counter locks(call::pthread_mutex_lock);
    call_counter::mark();
    l.count_down();
    call_counter::unmark();
    if (sleeper) sleeper->join();
    // A wake may go through a futex or a condition variable, so the two counts are added and the
    // test holds for either.
    EXPECT_EQ(wakes.count() + broadcasts.count(), with_sleeper ? 1u : 0u);
    if (!with_sleeper) {
      // Only the case without a waiter must stay clear of the mutex; with a sleeper the number of
      // locks is left open.
      EXPECT_EQ(locks.count(), 0u);
    }
  }
}

TEST(Latch, MayBeFreedWhileTheLastCountDownIsStillNotifying) {
  // On the heap because the delete callback below ends its life while the releasing thread may
  // still be inside count_down.
  auto* l = new nivor::latch(1);
  nivor_test::free_while_releaser_notifies(
      l, [&] { l->wait(); }, [&] { l->count_down(); }, [&] { delete l; });
}

const char* const latch_header = "nivor/thread/latch.hpp";

// Each row names the header, the function and the condition expected in the report, then the code
// that breaks it. In the rows past zero the limit is what is left: after 2 - 1 = 1, a step of 2 is
// too much. ArrivePastZero expects count_down, as the arrival is checked there.
const nivor_test::check_row latch_checks[] = {
    {"NegativeExpected", latch_header, "latch", "expected >= 0 && expected <= max()",
     [] { nivor::latch l(-1); }},
    {"ExpectedAboveMax", latch_header, "latch", "expected >= 0 && expected <= max()",
     [] { nivor::latch l(nivor::latch::max() + 1); }},
    {"NegativeCountDown", latch_header, "count_down", "n >= 0 && n <= max()",
     [] {
       nivor::latch l(1);
       l.count_down(-1);
     }},
    {"CountDownPastZero", latch_header, "count_down", "n <= (old >> 1)",
     [] {
       nivor::latch l(2);
       l.count_down();
       l.count_down(2);
     }},
    {"CountDownOfAReleasedLatch", latch_header, "count_down", "n <= (old >> 1)",
     [] {
       nivor::latch l(0);
       l.count_down();
     }},
    {"ArrivePastZero", latch_header, "count_down", "n <= (old >> 1)",
     [] {
       nivor::latch l(1);
       l.arrive_and_wait(2);
     }},
};

class LatchChecks : public ::testing::TestWithParam<nivor_test::check_row> {};

TEST_P(LatchChecks, EndTheProcessWithTheAssertionReport) {
  nivor_test::expect_check_report(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, LatchChecks, ::testing::ValuesIn(latch_checks),
                         nivor_test::case_name);

}  // namespace

#if defined(__cpp_lib_jthread)
namespace {

// Gives the shared stop-token checks a uniform face on a latch with a single count, so one release
// lets the waiter through.
struct latch_subject {
  nivor::latch l{1};
  bool wait(std::stop_token st) { return l.wait(std::move(st)); }
  void release() { l.count_down(); }
  // True only if exactly one count was left, so a stopped wait took nothing. It spends that count
  // to find out, so a second call returns false.
  bool untouched() {
    if (l.try_wait()) return false;
    l.count_down();
    return l.try_wait();
  }
};

TEST(Latch, WaitsWithAStopToken) {
  nivor_test::check_token_waits<latch_subject>();
}

}  // namespace
#endif
