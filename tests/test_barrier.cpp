// nivor::barrier: phases and their completion function, exact totals over
// many phases and thread counts, dropping out, tokens, what an interrupted
// waiter means for its phase, the checked preconditions, and that the object
// may go as soon as its last phase's waiters return.
#include <atomic>
#include <cerrno>
#include <cstdlib>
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
#include "support/fault_injection.hpp"
#include "support/reports.hpp"

namespace {

using nivor_test::call;
using nivor_test::interrupt_when_blocked;
using nivor_test::outcome;

struct count_phases {
  std::atomic<unsigned>* phases;
  void operator()() noexcept { phases->fetch_add(1, std::memory_order_relaxed); }
};

TEST(Barrier, ArrivalsCompleteAPhase) {
  // One thread plays every arrival, so each row is a plain sequence of
  // arrive(n) calls; the phase count says when a phase completed.
  struct row {
    const char* name;
    std::ptrdiff_t expected;
    std::vector<std::ptrdiff_t> arrivals;
    unsigned phases;
  };
  const std::vector<row> rows = {
      {"one thread, every arrival a phase", 1, {1, 1, 1}, 3},
      {"one short", 3, {1, 1}, 0},
      {"all at once", 4, {4}, 1},
      {"in steps across phases", 3, {2, 1, 1, 2, 3}, 3},
      {"the largest count", nivor::barrier<>::max(), {nivor::barrier<>::max()}, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<unsigned> phases{0};
    nivor::barrier<count_phases> b(r.expected, count_phases{&phases});
    std::vector<decltype(b.arrive())> tokens;
    for (std::ptrdiff_t n : r.arrivals) tokens.push_back(b.arrive(n));
    EXPECT_EQ(phases.load(), r.phases);
    // The tokens of completed phases let a wait through at once.
    const std::size_t waitable = r.phases == 0 ? 0 : tokens.size();
    for (std::size_t i = 0; i < waitable; ++i) b.wait(std::move(tokens[i]));
  }
}

TEST(Barrier, TheDefaultCompletionDoesNothing) {
  nivor::barrier<> b(1);
  for (int i = 0; i < 3; ++i) b.arrive_and_wait();
  b.arrive_and_drop();  // the expected count is zero from now on
}

TEST(Barrier, EveryPhaseCompletesOnceWithEveryArrivalSeen) {
  // Each thread writes its slot for the phase, then arrives and waits. The
  // completion function runs once per phase, sees every slot of the phase
  // written, and writes the phase's result; every thread sees that result
  // after its wait.
  constexpr unsigned phases = 200;
  for (unsigned n : {2u, 4u, 8u, 16u}) {
    SCOPED_TRACE(n);
    std::vector<unsigned> slot(n, 0);
    unsigned completed = 0, complete_when_run = 0;
    auto completion = [&]() noexcept {
      ++completed;
      if (completed % 2 == 1) {  // the phase after the writes of round p
        const unsigned p = (completed + 1) / 2;
        for (unsigned v : slot) complete_when_run += (v == p);
      }
    };
    nivor::barrier<decltype(completion)> b(n, completion);
    std::atomic<unsigned> saw_result{0};
    nivor_test::on_threads(n, [&](unsigned i) {
      for (unsigned p = 1; p <= phases; ++p) {
        slot[i] = p;
        b.arrive_and_wait();
        if (completed == 2 * p - 1) ++saw_result;
        // Nobody writes the next phase's slot before everyone has read.
        b.arrive_and_wait();
      }
    });
    EXPECT_EQ(completed, 2 * phases);
    EXPECT_EQ(complete_when_run, n * phases);
    EXPECT_EQ(saw_result.load(), n * phases);
  }
}

TEST(Barrier, DroppedThreadsLeaveLaterPhases) {
  // Thread i takes part in i + 1 phases and drops out in the next; the
  // phases go on with those left, and each completes once.
  for (unsigned n : {2u, 4u, 8u, 16u}) {
    SCOPED_TRACE(n);
    std::atomic<unsigned> phases{0};
    nivor::barrier<count_phases> b(n, count_phases{&phases});
    nivor_test::on_threads(n, [&](unsigned i) {
      for (unsigned p = 0; p <= i; ++p) b.arrive_and_wait();
      b.arrive_and_drop();
    });
    EXPECT_EQ(phases.load(), n + 1);
  }
}

TEST(Barrier, AnInterruptedArrivalStillCounts) {
  // The interrupted thread has arrived: the phase completes without waiting
  // for it again, the others are released as usual, and the next phase
  // expects it again.
  struct row {
    const char* name;
    std::function<void(nivor::barrier<count_phases>&)> block;
  };
  const std::vector<row> rows = {
      {"arrive_and_wait", [](auto& b) { b.arrive_and_wait(); }},
      {"wait(arrive())", [](auto& b) { b.wait(b.arrive()); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<unsigned> phases{0};
    nivor::barrier<count_phases> b(3, count_phases{&phases});
    std::atomic<bool> other_through{false};
    nivor::thread other([&] {
      b.arrive_and_wait();
      other_through = true;
    });
    nivor_test::wait_until_sleeping(other);
    EXPECT_EQ(interrupt_when_blocked([&] { r.block(b); }), outcome::interrupted);
    EXPECT_EQ(phases.load(), 0u);
    EXPECT_FALSE(other_through.load());
    b.arrive_and_wait();  // the third arrival: no wait for the interrupted one
    other.join();
    EXPECT_TRUE(other_through.load());
    EXPECT_EQ(phases.load(), 1u);
    // The next phase expects all three again.
    (void)b.arrive(2);
    EXPECT_EQ(phases.load(), 1u);
    (void)b.arrive();
    EXPECT_EQ(phases.load(), 2u);
  }
}

// The arrival that completes a phase wakes the phase's sleepers through the
// process's table of wait slots, made on its first use. A phase in which
// nobody slept completes without the table (its making could fail, and the
// path is noexcept): with allocation failing it completes, and no attempt
// to make the table was made. A fresh process, so that the table is not
// made yet.
TEST(BarrierFirstUse, APhaseCompletesWhenTheWaitSlotTableCannotBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<unsigned> phases{0};
        nivor::barrier<count_phases> b(1, count_phases{&phases});
        unsigned failed = 0;
        {
          nivor_test::fault no_table(nivor_test::call::operator_new, ENOMEM, 1, true);
          (void)b.arrive();
          failed = no_table.failures();
        }
        // Allocation works again: the next phase makes the table and wakes.
        b.arrive_and_wait();
        std::_Exit(failed == 0 && phases.load() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Barrier, APhaseCompletionWakesOnlyWhenSomeoneSleeps) {
  // The sleeper bit goes with its phase: a phase with a sleeper costs its
  // completion one wake call, and the phases before and after it none.
  using nivor_test::call_counter;
  nivor::barrier<> b(2);
  const auto completion_wakes = [&](bool with_sleeper) {
    std::unique_ptr<nivor::thread> sleeper;
    if (with_sleeper) {
      sleeper = std::make_unique<nivor::thread>([&] { b.arrive_and_wait(); });
      nivor_test::wait_until_sleeping(*sleeper);
    } else {
      (void)b.arrive();
    }
    call_counter wakes(call::futex_wake);
    call_counter broadcasts(call::pthread_cond_broadcast);
    call_counter::mark();
    (void)b.arrive();
    call_counter::unmark();
    if (sleeper) sleeper->join();
    return wakes.count() + broadcasts.count();
  };
  EXPECT_EQ(completion_wakes(false), 0u);
  EXPECT_EQ(completion_wakes(true), 1u);
  EXPECT_EQ(completion_wakes(false), 0u);
}

TEST(Barrier, MayBeFreedWhileTheLastArrivalIsStillNotifying) {
  auto* b = new nivor::barrier<>(2);
  nivor_test::free_while_releaser_notifies(
      b, [&] { b->arrive_and_wait(); }, [&] { (void)b->arrive(); }, [&] { delete b; });
}

const char* const barrier_header = "nivor/thread/barrier.hpp";

const nivor_test::check_row barrier_checks[] = {
    {"NegativeExpected", barrier_header, "barrier", "expected >= 0 && expected <= max()",
     [] { nivor::barrier<> b(-1); }},
    {"ExpectedAboveMax", barrier_header, "barrier", "expected >= 0 && expected <= max()",
     [] { nivor::barrier<> b(nivor::barrier<>::max() + 1); }},
    {"ArriveWithZero", barrier_header, "arrive", "n > 0 && n <= max()",
     [] {
       nivor::barrier<> b(2);
       (void)b.arrive(0);
     }},
    {"ArrivePastTheExpectedCount", barrier_header, "arrive", "n <= left_of(old)",
     [] {
       nivor::barrier<> b(3);
       (void)b.arrive(2);
       (void)b.arrive(2);
     }},
    {"ArriveAtABarrierEveryoneLeft", barrier_header, "arrive", "n <= left_of(old)",
     [] {
       nivor::barrier<> b(1);
       b.arrive_and_drop();
       (void)b.arrive();
     }},
};

class BarrierChecks : public ::testing::TestWithParam<nivor_test::check_row> {};

TEST_P(BarrierChecks, EndTheProcessWithTheAssertionReport) {
  nivor_test::expect_check_report(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, BarrierChecks, ::testing::ValuesIn(barrier_checks),
                         nivor_test::case_name);

}  // namespace
