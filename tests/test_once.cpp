// Once regions: the flag's states, call_once over the enter/commit/rollback
// protocol, a throwing function's rollback, waiters taking over, wake-ups
// meant for other flags, and the atomic wrapper's memory-order checks.
//
// Threads that must be inside their wait before the test goes on are seen
// there through the interposed pthread_cond_wait, counted per thread.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/check_rows.hpp"
#include "support/fault_injection.hpp"
#include "support/lock_probes.hpp"
#include "support/reports.hpp"
#include "support/sync.hpp"

using nivor::thread_detail::commit_once_region;
using nivor::thread_detail::enter_once_region;
using nivor::thread_detail::rollback_once_region;
using nivor_test::call;

namespace {

// These numbers have to equal the values the library stores in the flag's word. Idle must be zero,
// since a zero-filled flag has to count as not yet run. The enum is unscoped so that its values
// compare directly with the loaded integer.
enum : std::uint32_t { idle = 0, running = 1, done = 2 };

// Goes through the library's own atomic access to the flag, so a test can look at the state while
// another thread is working on the same flag.
std::uint32_t state_of(nivor::once_flag& flag) {
  return nivor::thread_detail::get_atomic_storage(flag).load(nivor::atomics::memory_order_acquire);
}

// Counts the pthread_cond_wait calls of threads that have joined in, each
// under its own number, while the object lives.
class wait_counter {
 public:
  // Bounds the numbers given to join_in: 0 to 3 are valid, and nothing checks a larger one before
  // it is used as an index.
  static constexpr int max_threads = 4;

  // The callback runs on the thread that makes the wait call, so its thread-local values identify
  // the caller. Threads that have not joined this particular counter are ignored. Returning false
  // leaves the call to go ahead, so this probe counts waits without failing them.
  wait_counter()
      : probe(call::pthread_cond_wait, 0, [this] {
          // The count rises as the call is made, when the caller still holds the mutex it passes
          // to the wait. A count of 1 therefore means that the thread has found its flag running
          // and has decided to wait.
          if (current == this && index >= 0) waits[index].fetch_add(1);
          return false;
        }) {}

  // Called on the thread to be counted.
  void join_in(int i) {
    // Both values are thread-local, so calling this from the thread that starts the worker would
    // register the wrong one. The counter must outlive the waits of joined threads; the tests
    // declare it first and join the threads before it goes away.
    current = this;
    index = i;
  }
  unsigned long of(int i) const { return waits[i].load(); }
  void wait_for_waits(int i, unsigned long n) const {
    // Tests for at least n rather than exactly n, because a condition wait may wake without cause
    // and be entered again, taking the count past n.
    nivor_test::spin_until([&] { return of(i) >= n; });
  }

 private:
  static thread_local const wait_counter* current;
  static thread_local int index;
  // Atomic because the counted threads add to it while the test thread polls it.
  std::atomic<unsigned long> waits[max_threads] = {};
  // Must stay the last member. It is then installed after the counters are initialised and removed
  // before they are destroyed, so the callback doesn't touch counters outside their lifetime.
  nivor_test::fault probe;
};
thread_local const wait_counter* wait_counter::current = nullptr;
// Minus one marks a thread that has not joined.
thread_local int wait_counter::index = -1;

// An exception that remembers where it was made, to tell the thrown object
// from a copy.
struct marker {
  static const marker* made;
  int id;
  // This constructor alone records the address. A thrown temporary is built directly as the
  // exception object, so `made` is then the address of the object in flight.
  explicit marker(int i) : id(i) { made = this; }
  // Copies the id but leaves `made` alone, so a copy lives at a different address from the
  // recorded one. Declaring it also suppresses the implicit move constructor, so moves come
  // through here too.
  marker(const marker& other) : id(other.id) {}
};
const marker* marker::made = nullptr;

// ---------------------------------------------------------------- the flag

nivor::once_flag zero_filled_flag;  // static storage: zero-initialised

TEST(OnceFlag, IsOneZeroWordThatNeedsNoConstructionOrDestruction) {
  static_assert(sizeof(nivor::once_flag) == sizeof(std::uint32_t), "one 32-bit word");
  static_assert(std::is_trivially_destructible<nivor::once_flag>::value, "");
  static_assert(!std::is_copy_constructible<nivor::once_flag>::value, "");
  nivor::once_flag made;
  // Starts as 1 so that the zero found afterwards must have come from the flag.
  std::uint32_t bits = 1;
  std::memcpy(&bits, static_cast<const void*>(&made), sizeof bits);
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(state_of(zero_filled_flag), idle);

  // Storage that was only zero-filled is a usable idle flag.
  alignas(nivor::once_flag) unsigned char raw[sizeof(nivor::once_flag)];
  // No constructor runs on this storage. The two calls that follow must still run the function
  // once, with zero bytes as the starting state.
  std::memset(raw, 0, sizeof raw);
  nivor::once_flag& flag = *reinterpret_cast<nivor::once_flag*>(raw);
  int runs = 0;
  nivor::call_once(flag, [&] { ++runs; });
  nivor::call_once(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(OnceRegion, StatesOfTheProtocol) {
  nivor::once_flag flag;
  // True means that the caller has claimed the flag and owes it a commit or a rollback; until then
  // the flag stays running and other threads wait. False means that the work is done and nothing
  // is owed.
  ASSERT_TRUE(enter_once_region(flag));
  EXPECT_EQ(state_of(flag), running);
  rollback_once_region(flag);
  EXPECT_EQ(state_of(flag), idle);
  // Idle again, so it can be claimed again, any number of times.
  ASSERT_TRUE(enter_once_region(flag));
  rollback_once_region(flag);
  ASSERT_TRUE(enter_once_region(flag));
  commit_once_region(flag);
  EXPECT_EQ(state_of(flag), done);
  // Done is final: entering again refuses the claim and leaves the word as it was.
  EXPECT_FALSE(enter_once_region(flag));
  EXPECT_EQ(state_of(flag), done);
}

TEST(OnceRegion, ADoneFlagIsPassedWithoutTakingALock) {
  nivor::once_flag flag;
  nivor::call_once(flag, [] {});
  // Read after the first call_once, which may lock in order to claim and commit. The loop then
  // passes the flag 200 times, half through each entry point, and the lock count must not move.
  const unsigned long locks = nivor_test::count(call::pthread_mutex_lock);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(enter_once_region(flag));
    nivor::call_once(flag, [] { ADD_FAILURE() << "ran again"; });
  }
  EXPECT_EQ(nivor_test::count(call::pthread_mutex_lock), locks);
}

// ---------------------------------------------------------------- call_once

TEST(CallOnce, RunsTheFunctionOnceAndPassesItsArguments) {
  nivor::once_flag flag;
  int runs = 0;
  std::string seen;
  // The parameter kinds check the forwarding: a move-only pointer taken by value can't be copied
  // on the way, and the int reference has to reach the caller's own variable.
  auto f = [&](const std::string& a, std::unique_ptr<int> b, int& out) {
    ++runs;
    seen = a + std::to_string(*b);
    out = 7;
  };
  int out = 0;
  nivor::call_once(flag, f, std::string("x"), std::make_unique<int>(1), out);
  // These arguments are built but not used, as the flag is done. Had the function run again,
  // `seen` would be "y2" and `runs` 2.
  nivor::call_once(flag, f, std::string("y"), std::make_unique<int>(2), out);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, "x1");
  EXPECT_EQ(out, 7);

  // Anything invocable: a plain function, a member function with its object.
  static int plain_runs;
  // The counter is static because a lambda that converts to a function pointer can't capture. It
  // is reset here so that repeating the test in one process starts from zero.
  plain_runs = 0;
  nivor::once_flag plain;
  void (*plain_function)() = [] { ++plain_runs; };
  nivor::call_once(plain, plain_function);
  nivor::call_once(plain, plain_function);
  EXPECT_EQ(plain_runs, 1);
  struct counter {
    long n = 0;
    void bump(long by) { n += by; }
  } c;
  nivor::once_flag member;
  // The object must be passed on by reference. Bumping a copy would leave n at 0, and running
  // twice would make it 10, so 5 rules out both.
  nivor::call_once(member, &counter::bump, c, 5L);
  nivor::call_once(member, &counter::bump, c, 5L);
  EXPECT_EQ(c.n, 5);
}

TEST(CallOnce, AThrowingFunctionRollsBackAndTheSameExceptionReachesTheCaller) {
  nivor::once_flag flag;
  int runs = 0;
  // Each attempt must find the flag idle again, or the function would not run and ADD_FAILURE
  // would report the normal return. Three throwing runs and the one that succeeds make 4; the last
  // call adds nothing.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      nivor::call_once(flag, [&] {
        ++runs;
        throw marker(attempt);
      });
      ADD_FAILURE() << "returned normally";
    } catch (const marker& m) {
      EXPECT_EQ(m.id, attempt);
      // Catching by reference makes this the address of the exception object itself, so it matches
      // only if the same object was passed on and not stored and thrown anew as a copy.
      EXPECT_EQ(&m, marker::made) << "a copy reached the caller, not the thrown object";
    }
    EXPECT_EQ(state_of(flag), idle);
  }
  nivor::call_once(flag, [&] { ++runs; });
  nivor::call_once(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(state_of(flag), done);
}

TEST(CallOnce, TheFunctionMayUseOtherFlags) {
  nivor::once_flag outer, inner;
  int runs = 0;
  // Both functions run on this thread, with outer still running while inner is claimed, run and
  // committed. One increment from each gives 2.
  nivor::call_once(outer, [&] {
    // The claimer holds no lock while its function runs.
    nivor::call_once(inner, [&] { ++runs; });
    ++runs;
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(state_of(inner), done);
}

// Runs call_once on flags[i], whose function nests the next flag, down to
// flags[n - 1], whose function runs `innermost`.
void nest_call_once(nivor::once_flag* flags, int i, int n, int& runs,
                    const std::function<void()>& innermost) {
  // Each level returns only after the deeper ones, so all n flags are claimed by this thread at
  // once when innermost runs, and they are committed from the deepest outwards.
  nivor::call_once(flags[i], [&] {
    ++runs;
    // With n = 40 the level i = 39 has no successor, as 40 < 40 is false, so it calls innermost.
    if (i + 1 < n) {
      nest_call_once(flags, i + 1, n, runs, innermost);
    } else {
      innermost();
    }
  });
}

// Deeper than the claims a thread keeps by name: every level runs once,
// and each flag is free again for this thread when its function returns.
TEST(CallOnce, DeeplyNestedDistinctFlagsEachRunOnce) {
  // Has to stay above the number of claims that a thread keeps by name; with a smaller depth the
  // test would pass without reaching the case it is for.
  constexpr int depth = 40;
  std::unique_ptr<nivor::once_flag[]> flags(new nivor::once_flag[depth]);
  int runs = 0;
  nest_call_once(flags.get(), 0, depth, runs, [] {});
  EXPECT_EQ(runs, depth);
  for (std::size_t i = 0; i < depth; ++i) EXPECT_EQ(state_of(flags[i]), done) << i;

  // Checks after the deep nesting that a throw still clears this thread's claim. A claim left
  // behind would make the second call look like a function re-entering its own flag.
  nivor::once_flag again;
  EXPECT_THROW(nivor::call_once(again, [] { throw std::runtime_error("first"); }),
               std::runtime_error);
  nivor::call_once(again, [&] { ++runs; });  // rolled back: this thread may claim it
  EXPECT_EQ(runs, depth + 1);
}

// ---------------------------------------------------------------- two threads

TEST(CallOnce, ASecondThreadWaitsForTheFirstAndDoesNotRunTheFunction) {
  nivor::once_flag flag;
  wait_counter waits;
  nivor_test::spin_gate started, finish;
  std::atomic<bool> second_returned{false};
  std::atomic<int> runs{0};
  std::thread first([&] {
    nivor::call_once(flag, [&] {
      // The two functions add different amounts so that the sum tells who ran: 1 for the first
      // thread alone, 100 for the second alone, 101 for both.
      runs.fetch_add(1);
      started.open();
      finish.wait();
    });
  });
  // The second thread is started only when the function is already running. Otherwise it could
  // claim the flag first and the roles would be swapped.
  started.wait();
  std::thread second([&] {
    waits.join_in(0);
    nivor::call_once(flag, [&] { runs.fetch_add(100); });
    second_returned = true;
  });
  // Without this the next check could pass merely because the second thread had not got as far as
  // the flag.
  waits.wait_for_waits(0, 1);
  EXPECT_FALSE(second_returned.load()) << "returned while the function still ran";
  // Opened after the check, since it lets the first function return and the flag be committed,
  // which frees the second thread.
  finish.open();
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(state_of(flag), done);
}

TEST(CallOnce, WhenTheFirstThreadsFunctionThrowsAWaitingThreadTakesOver) {
  nivor::once_flag flag;
  wait_counter waits;
  nivor_test::spin_gate started;
  std::atomic<bool> first_threw{false};
  // A plain variable is enough: the second thread writes it, and it is read after that thread has
  // been joined.
  std::thread::id ran_on;
  std::thread first([&] {
    try {
      nivor::call_once(flag, [&] {
        started.open();
        // Throw only once the other thread is waiting on this flag.
        waits.wait_for_waits(0, 1);
        throw std::runtime_error("first attempt");
      });
    } catch (const std::runtime_error&) {
      first_threw = true;
    }
  });
  // Makes sure that the first thread holds the claim before the second one arrives, so that the
  // second has something to wait for.
  started.wait();
  std::thread second([&] {
    waits.join_in(0);
    nivor::call_once(flag, [&] { ran_on = std::this_thread::get_id(); });
  });
  // Taken before the join, because a joined thread object no longer reports the id of the thread
  // it ran.
  const std::thread::id second_id = second.get_id();
  first.join();
  second.join();
  EXPECT_TRUE(first_threw.load());
  EXPECT_EQ(ran_on, second_id);
  EXPECT_EQ(state_of(flag), done);
}

// ---------------------------------------------------------------- waking

// Every commit and rollback wakes the waiters of every flag; a waiter whose
// own flag still runs waits again, and returns only when its flag is done.
struct wake_case {
  const char* name;
  bool other_flag_commits;  // false: it rolls back
};
void PrintTo(const wake_case& c, std::ostream* os) {
  *os << c.name;
}

class OnceWakeups : public ::testing::TestWithParam<wake_case> {};

TEST_P(OnceWakeups, AWaiterWokenByAnotherFlagWaitsAgain) {
  nivor::once_flag mine, other;
  wait_counter waits;
  // The test thread claims the flag by hand, with no function running, so it can decide exactly
  // when the flag leaves the running state.
  ASSERT_TRUE(enter_once_region(mine));
  // Minus one means that the waiter has not returned, 0 that it was refused the claim and 1 that
  // it got it.
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    waits.join_in(0);
    result = enter_once_region(mine) ? 1 : 0;
  });
  waits.wait_for_waits(0, 1);
  // Read rather than assumed to be 1, since a wake-up without cause may already have added another
  // wait.
  const unsigned long before = waits.of(0);

  // A thread may hold several claims at once as long as the flags differ; mine stays running while
  // other is entered and finished.
  ASSERT_TRUE(enter_once_region(other));
  if (GetParam().other_flag_commits)
    commit_once_region(other);
  else
    rollback_once_region(other);
  // Woken, it finds its flag still running and waits once more.
  waits.wait_for_waits(0, before + 1);
  // The second wait has already been seen, so a result here would mean that the waiter had
  // returned while its own flag was still running.
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(state_of(mine), running);

  // Ends the waiter's loop. Without this commit the join below would not return.
  commit_once_region(mine);
  waiter.join();
  EXPECT_EQ(result.load(), 0) << "a done flag must not be claimed";
}

INSTANTIATE_TEST_SUITE_P(Table, OnceWakeups,
                         ::testing::Values(wake_case{"OtherFlagCommits", true},
                                           wake_case{"OtherFlagRollsBack", false}),
                         nivor_test::case_name);

// Uses a plain TEST under the same suite name as the parameterised one; the instantiated tests
// carry the prefix Table/, so the names stay distinct.
TEST(OnceWakeups, RollbackLetsAWaiterClaimTheFlag) {
  nivor::once_flag flag;
  wait_counter waits;
  ASSERT_TRUE(enter_once_region(flag));
  std::atomic<bool> claimed{false};
  std::thread waiter([&] {
    waits.join_in(0);
    if (enter_once_region(flag)) {
      claimed = true;
      // Winning the claim after a rollback brings the same duty as winning it at first: leaving
      // out the commit would keep the flag running for good.
      commit_once_region(flag);
    }
  });
  waits.wait_for_waits(0, 1);
  // Called once the waiter is known to be waiting, so the claim it gets comes from being woken and
  // not from arriving at an idle flag.
  rollback_once_region(flag);
  waiter.join();
  EXPECT_TRUE(claimed.load());
  EXPECT_EQ(state_of(flag), done);
}

// ---------------------------------------------------------------- checks

const char* const once_source = "src/pthread/once.cpp";

// The rows name the source file, the function and the asserted expression expected in the report.
// The expressions are compared as text, so rewording a condition in the library calls for the same
// change here.
const nivor_test::check_row region_checks[] = {
    {"CommitBroadcast", once_source, "commit_once_region", "!pthread_cond_broadcast(&once_cv)",
     [] {
       nivor::once_flag flag;
       (void)enter_once_region(flag);
       // Armed after the flag has been claimed, so the broadcast inside the commit is the next one
       // this thread makes.
       nivor_test::fault f(call::pthread_cond_broadcast, EINVAL);
       commit_once_region(flag);
     }},
    {"RollbackBroadcast", once_source, "rollback_once_region", "!pthread_cond_broadcast(&once_cv)",
     [] {
       nivor::once_flag flag;
       (void)enter_once_region(flag);
       nivor_test::fault f(call::pthread_cond_broadcast, EINVAL);
       rollback_once_region(flag);
     }},
    {"Wait", once_source, "enter_once_region", "!pthread_cond_wait(&once_cv, &once_mutex)",
     [] {
       nivor::once_flag flag;
       (void)enter_once_region(flag);
       // The wait happens on the waiter thread and not on the one that arms the fault, hence
       // any_thread. The claim made just before is what forces the waiter to wait instead of
       // claiming the flag itself.
       nivor_test::fault f(call::pthread_cond_wait, EINVAL, 1, false, nivor_test::any_thread);
       std::thread waiter([&] { (void)enter_once_region(flag); });
       waiter.join();
     }},
    // A function run under a flag that calls call_once on that same flag
    // would wait for itself: reported instead of hanging, directly and from
    // under another flag it runs meanwhile.
    {"ReenteredByItsOwnFunction", once_source, "enter_once_region",
     "!reentered_by_its_own_function(flag)",
     [] {
       nivor::once_flag flag;
       // The inner call comes from the thread that has the flag running. Nobody else could finish
       // it, so waiting would last for ever.
       nivor::call_once(flag, [&] { nivor::call_once(flag, [] {}); });
     }},
    {"ReenteredFromUnderAnotherFlag", once_source, "enter_once_region",
     "!reentered_by_its_own_function(flag)",
     [] {
       nivor::once_flag outer, inner;
       // The flag entered last is inner, but the one entered again is outer, so comparing with the
       // innermost claim alone would miss this.
       nivor::call_once(outer,
                        [&] { nivor::call_once(inner, [&] { nivor::call_once(outer, [] {}); }); });
     }},
    {"ReenteredFromDeepNesting", once_source, "enter_once_region",
     "!reentered_by_its_own_function(flag)",
     [] {
       constexpr int depth = 40;
       std::unique_ptr<nivor::once_flag[]> flags(new nivor::once_flag[depth]);
       int runs = 0;
       // After 40 claims the innermost function asks for flags[0], the oldest of them, so the
       // check has to cover claims beyond those kept by name.
       nest_call_once(flags.get(), 0, depth, runs, [&] { nivor::call_once(flags[0], [] {}); });
     }},
};

class OnceRegionChecks : public ::testing::TestWithParam<nivor_test::check_row> {};

TEST_P(OnceRegionChecks, FailingCallEndsTheProcessWithTheAssertionReport) {
  nivor_test::expect_check_report(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, OnceRegionChecks, ::testing::ValuesIn(region_checks),
                         nivor_test::case_name);

// ---------------------------------------------------------------- the library's own flag

// The current-thread key is made through a once region the first time a
// thread asks for its record. In a fresh process, many threads asking at
// the same moment make it exactly once.
TEST(LibraryOnce, CurrentThreadKeyIsCreatedOnceUnderAStampede) {
  // The threadsafe style starts the test program afresh for the child. A plain fork would inherit
  // a key that an earlier test in this process may already have created, and the difference would
  // then be 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int threads = 8;
        const unsigned long keys = nivor_test::count(call::pthread_key_create);
        std::atomic<int> arrived{0};
        std::vector<std::thread> askers;
        for (int i = 0; i < threads; ++i) {
          // The threads hold each other back until all 8 have arrived, so that their first
          // requests overlap. The key count is compared after the joins, when no request can still
          // be under way, and the exit code carries the result to the parent.
          askers.emplace_back([&] {
            arrived.fetch_add(1);
            nivor_test::spin_until([&] { return arrived.load() == threads; });
            (void)nivor::detail::get_current_thread_data();
          });
        }
        for (std::thread& t : askers) t.join();
        std::exit(nivor_test::count(call::pthread_key_create) - keys == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- memory-order checks

using nivor::atomics::memory_order;
namespace mo = nivor::atomics;

enum class atomic_op { load, store, compare_exchange };

// `failure` is ignored for loads and stores, so the rows for those carry a filler value.
// `expression` is the assertion text expected when the order is refused.
struct order_case {
  const char* name;
  atomic_op op;
  memory_order order;    // load and store; the success order of an exchange
  memory_order failure;  // exchanges only
  const char* expression;
};
void PrintTo(const order_case& c, std::ostream* os) {
  *os << c.name;
}

// Makes one access with the given orders on a fresh word. Results are dropped, because what
// matters to the callers is whether the process survives the call.
void apply(const order_case& c) {
  nivor::atomics::atomic<std::uint32_t> word(0);
  // Equals the word's initial value, so an exchange that gets past the order checks succeeds.
  std::uint32_t expected = 0;
  switch (c.op) {
    case atomic_op::load:
      (void)word.load(c.order);
      break;
    case atomic_op::store:
      word.store(1, c.order);
      break;
    case atomic_op::compare_exchange:
      (void)word.compare_exchange_strong(expected, 1, c.order, c.failure);
      break;
  }
}

const char* const not_stronger =
    "cas_failure_order_must_not_be_stronger_than_success_order(success_order, failure_order)";

// Each row breaks one rule: a load can't release, a store can't acquire or consume, and a failed
// exchange is just a load. The rows for a releasing failure order use seq_cst for success, so the
// strength rule isn't what they break. In the later rows the failure order asks for more than
// success gives: release with acquire is refused because release has no acquiring part.
const order_case bad_orders[] = {
    {"LoadRelease", atomic_op::load, mo::memory_order_release, mo::memory_order_relaxed,
     "order != memory_order_release"},
    {"LoadAcqRel", atomic_op::load, mo::memory_order_acq_rel, mo::memory_order_relaxed,
     "order != memory_order_acq_rel"},
    {"StoreConsume", atomic_op::store, mo::memory_order_consume, mo::memory_order_relaxed,
     "order != memory_order_consume"},
    {"StoreAcquire", atomic_op::store, mo::memory_order_acquire, mo::memory_order_relaxed,
     "order != memory_order_acquire"},
    {"StoreAcqRel", atomic_op::store, mo::memory_order_acq_rel, mo::memory_order_relaxed,
     "order != memory_order_acq_rel"},
    {"ExchangeFailureRelease", atomic_op::compare_exchange, mo::memory_order_seq_cst,
     mo::memory_order_release, "failure_order != memory_order_release"},
    {"ExchangeFailureAcqRel", atomic_op::compare_exchange, mo::memory_order_seq_cst,
     mo::memory_order_acq_rel, "failure_order != memory_order_acq_rel"},
    {"ExchangeAcquireFailingOverRelaxed", atomic_op::compare_exchange, mo::memory_order_relaxed,
     mo::memory_order_acquire, not_stronger},
    {"ExchangeAcquireFailingOverRelease", atomic_op::compare_exchange, mo::memory_order_release,
     mo::memory_order_acquire, not_stronger},
    {"ExchangeSeqCstFailingOverAcqRel", atomic_op::compare_exchange, mo::memory_order_acq_rel,
     mo::memory_order_seq_cst, not_stronger},
    {"ExchangeConsumeFailingOverRelaxed", atomic_op::compare_exchange, mo::memory_order_relaxed,
     mo::memory_order_consume, not_stronger},
};

// Gives the part of the function's name to look for in the report. The leading colons and the
// opening bracket keep a longer or shorter name from matching.
const char* function_of(atomic_op op) {
  switch (op) {
    case atomic_op::load:
      return "::load(";
    case atomic_op::store:
      return "::store(";
    default:
      return "::compare_exchange_strong(";
  }
}

class AtomicOrderChecks : public ::testing::TestWithParam<order_case> {};

TEST_P(AtomicOrderChecks, AForbiddenOrderEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const order_case& c = GetParam();
  // apply runs in the child process, which has to die with a report naming the header, the
  // function and the expression. Returning normally counts as a failure.
  EXPECT_DEATH(apply(c),
               nivor_test::assertion_report("include/nivor/atomic/detail/atomic_template.hpp",
                                            function_of(c.op), c.expression));
}

INSTANTIATE_TEST_SUITE_P(Table, AtomicOrderChecks, ::testing::ValuesIn(bad_orders),
                         nivor_test::case_name);

TEST(AtomicOrderChecks, PermittedOrdersPass) {
  const memory_order loads[] = {mo::memory_order_relaxed, mo::memory_order_consume,
                                mo::memory_order_acquire, mo::memory_order_seq_cst};
  const memory_order stores[] = {mo::memory_order_relaxed, mo::memory_order_release,
                                 mo::memory_order_seq_cst};
  // The empty strings stand where the name and expected report would go; neither is needed, as no
  // assertion should fire. A refused order would end the whole test process here, since these
  // calls run without a death test around them.
  for (memory_order o : loads) apply({"", atomic_op::load, o, o, ""});
  for (memory_order o : stores) apply({"", atomic_op::store, o, o, ""});
  // Pairs of success and failure order. Each failure order is a plain load order and asks for no
  // more than its success order, for example acquire on failure under acq_rel.
  const std::pair<memory_order, memory_order> exchanges[] = {
      {mo::memory_order_acq_rel, mo::memory_order_acquire},
      {mo::memory_order_seq_cst, mo::memory_order_seq_cst},
      {mo::memory_order_release, mo::memory_order_relaxed},
      {mo::memory_order_acquire, mo::memory_order_consume},
      {mo::memory_order_relaxed, mo::memory_order_relaxed},
  };
  for (const auto& e : exchanges) apply({"", atomic_op::compare_exchange, e.first, e.second, ""});
  // The wrapper still does what std::atomic does.
  nivor::atomics::atomic<std::uint32_t> word(3);
  // The word holds 3, so expecting 4 fails, stores nothing and writes the 3 found into `expected`.
  // The second exchange reuses that value, matches, and stores 5.
  std::uint32_t expected = 4;
  EXPECT_FALSE(word.compare_exchange_strong(expected, 5, mo::memory_order_acq_rel,
                                            mo::memory_order_acquire));
  EXPECT_EQ(expected, 3u);
  EXPECT_TRUE(word.compare_exchange_strong(expected, 5, mo::memory_order_acq_rel,
                                           mo::memory_order_acquire));
  EXPECT_EQ(word.load(mo::memory_order_acquire), 5u);
}

}  // namespace
