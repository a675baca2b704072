// Locking several lockables at once: nivor::lock and nivor::try_lock, step
// by step on scripted lockables and on real mutexes of mixed kinds, and
// scoped_lock.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <deque>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/fault_injection.hpp"
#include "support/lock_probes.hpp"
#include "support/sync.hpp"

using nivor_test::call;
using nivor_test::free_for_others;

namespace {

// ---------------------------------------------------------------- scripted lockables
//
// Lockables that log what is done to them and answer try_lock from a
// script, so the order of nivor::lock's and nivor::try_lock's steps is seen
// exactly. An empty script answers true.

struct scripted {
  std::string name;
  // Points at the log of the owning scripted_set, shared by its lockables so that their steps
  // interleave in one sequence.
  std::vector<std::string>* log;
  std::deque<int> script;  // 1: succeed, 0: fail, -1: throw
  bool held = false;

  // Never reads the script: the scripted answers are spent by try_lock alone, so a leading 0 waits
  // for the first try, even if lock came before it.
  void lock() {
    log->push_back(name + ".lock");
    held = true;
  }
  bool try_lock() {
    log->push_back(name + ".try");
    const int next = script.empty() ? 1 : script.front();
    // The answer is removed before the throw below, so each entry serves one call; a throwing try
    // leaves held as it was.
    if (!script.empty()) script.pop_front();
    if (next < 0) throw std::runtime_error("try_lock of " + name);
    held = next == 1;
    return held;
  }
  void unlock() {
    log->push_back(name + ".unlock");
    held = false;
  }
};

struct algorithm_case {
  const char* name;
  // The script {0} means busy on the first try and free from then on; {} is free from the start.
  std::vector<std::deque<int>> scripts;  // one per lockable: a, b, c...
  std::vector<std::string> expected_log;
  bool expect_throw;
  // The index of the lockable that was busy, or -1 when all were taken. Rows that throw have no
  // result, and theirs is not compared.
  int expected_result;  // try_lock only
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const algorithm_case& c, std::ostream* os) {
  *os << c.name;
}

// Owns the log and the lockables that point into it, so a set has to stay where it was built: a
// copy's lockables would still write to the first set's log.
class scripted_set {
 public:
  explicit scripted_set(const algorithm_case& c) {
    const char* const names[] = {"a", "b", "c"};
    // There are three names, so a case may have at most three scripts.
    for (std::size_t i = 0; i < c.scripts.size(); ++i) {
      items.push_back(scripted{names[i], &log, c.scripts[i]});
    }
  }
  // Runs f on the lockables as separate arguments (two or three of them).
  template <class F>
  auto call(F f) {
    // With two lockables, 2 % 2 = 0 passes the first one again to fill the third parameter; the
    // false tells f to ignore it.
    return items.size() == 2 ? f(items[0], items[1], items[2 % items.size()], false)
                             : f(items[0], items[1], items[2], true);
  }
  bool any_held() const {
    for (const scripted& s : items)
      if (s.held) return true;
    return false;
  }
  // Not the opposite of any_held: when only some are held, both this and a negated any_held are
  // false, so the tests pick the one that proves all or nothing.
  bool all_held() const {
    for (const scripted& s : items)
      if (!s.held) return false;
    return true;
  }

  std::vector<std::string> log;
  std::vector<scripted> items;
};

// The logs fix the exact retry order. After a busy try everything held is let go, and the next
// round blocks on the busy one and goes on from there, wrapping round. In BusyInTurn, b is busy,
// so the round starts at b and tries c, then a; a's only 0 is spent there, so the last round
// starts at a and succeeds.
const algorithm_case lock_cases[] = {
    {"TwoFree", {{}, {}}, {"a.lock", "b.try"}, false, 0},
    {"SecondBusyOnce",
     {{}, {0}},
     // Never blocks while holding a: lets it go, then blocks on the one that
     // was busy.
     {"a.lock", "b.try", "a.unlock", "b.lock", "a.try"},
     false,
     0},
    {"ThirdBusyOnce",
     {{}, {}, {0}},
     {"a.lock", "b.try", "c.try", "a.unlock", "b.unlock", "c.lock", "a.try", "b.try"},
     false,
     0},
    {"BusyInTurn",
     {{0}, {0}, {}},
     {"a.lock", "b.try", "a.unlock", "b.lock", "c.try", "a.try", "b.unlock", "c.unlock", "a.lock",
      "b.try", "c.try"},
     false,
     0},
    {"TryThrows", {{}, {-1}, {}}, {"a.lock", "b.try", "a.unlock"}, true, 0},
    {"TryThrowsAfterARetry",
     {{}, {0}, {-1}},
     {"a.lock", "b.try", "a.unlock", "b.lock", "c.try", "b.unlock"},
     true,
     0},
};

class LockAlgorithm : public ::testing::TestWithParam<algorithm_case> {};

TEST_P(LockAlgorithm, StepsAndOutcome) {
  const algorithm_case& c = GetParam();
  scripted_set set(c);
  bool threw = false;
  try {
    set.call([](scripted& a, scripted& b, scripted& x, bool three) {
      if (three)
        nivor::lock(a, b, x);
      else
        nivor::lock(a, b);
      return 0;
    });
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_EQ(threw, c.expect_throw);
  EXPECT_EQ(set.log, c.expected_log);
  // Either every lockable is held on return or, after an exception, none is.
  if (c.expect_throw)
    EXPECT_FALSE(set.any_held());
  else
    EXPECT_TRUE(set.all_held());
}

INSTANTIATE_TEST_SUITE_P(Table, LockAlgorithm, ::testing::ValuesIn(lock_cases),
                         nivor_test::case_name);

// Unlike lock, try_lock makes a single pass: no case expects a lock step or a second try.
const algorithm_case try_lock_cases[] = {
    {"AllFree", {{}, {}, {}}, {"a.try", "b.try", "c.try"}, false, -1},
    {"FirstBusy", {{0}, {}, {}}, {"a.try"}, false, 0},
    // Everything before the busy one is let go; nothing after it is tried.
    {"MiddleBusy", {{}, {0}, {}}, {"a.try", "b.try", "a.unlock"}, false, 1},
    {"LastBusy", {{}, {}, {0}}, {"a.try", "b.try", "c.try", "a.unlock", "b.unlock"}, false, 2},
    {"TwoWithSecondBusy", {{}, {0}}, {"a.try", "b.try", "a.unlock"}, false, 1},
    {"MiddleThrows", {{}, {-1}, {}}, {"a.try", "b.try", "a.unlock"}, true, 0},
};

class TryLockAlgorithm : public ::testing::TestWithParam<algorithm_case> {};

TEST_P(TryLockAlgorithm, StepsAndOutcome) {
  const algorithm_case& c = GetParam();
  scripted_set set(c);
  bool threw = false;
  int result = 0;
  try {
    result = set.call([](scripted& a, scripted& b, scripted& x, bool three) {
      return three ? nivor::try_lock(a, b, x) : nivor::try_lock(a, b);
    });
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_EQ(threw, c.expect_throw);
  EXPECT_EQ(set.log, c.expected_log);
  // When the call throws, result keeps its initial 0, which would look like a busy first lockable.
  if (!threw) {
    EXPECT_EQ(result, c.expected_result);
  }
  if (!threw && result == -1)
    EXPECT_TRUE(set.all_held());
  else
    EXPECT_FALSE(set.any_held());
}

INSTANTIATE_TEST_SUITE_P(Table, TryLockAlgorithm, ::testing::ValuesIn(try_lock_cases),
                         nivor_test::case_name);

// ---------------------------------------------------------------- real mutexes

TEST(LockAlgorithms, LockAndTryLockOnRealMutexesOfMixedKinds) {
  nivor::mutex a;
  nivor::recursive_mutex b;
  nivor::timed_mutex c;
  nivor::shared_mutex d;
  // The four types differ, so this also shows that lock needs only the common lock, try_lock and
  // unlock members.
  nivor::lock(a, b, c, d);
  EXPECT_FALSE(free_for_others(a));
  EXPECT_FALSE(free_for_others(b));
  EXPECT_FALSE(free_for_others(c));
  EXPECT_FALSE(free_for_others(d));
  a.unlock();
  b.unlock();
  c.unlock();
  d.unlock();

  // Lock objects work too, and a held one makes try_lock report its index.
  nivor::unique_lock<nivor::mutex> la(a, nivor::defer_lock);
  nivor::unique_lock<nivor::timed_mutex> lc(c, nivor::defer_lock);
  EXPECT_EQ(nivor::try_lock(la, lc), -1);
  EXPECT_TRUE(la.owns_lock());
  EXPECT_TRUE(lc.owns_lock());
  // Frees c so that the next try_lock can take it first and then has to give it back.
  lc.unlock();
  nivor::shared_lock<nivor::shared_mutex> reader(d);
  // The reader holds d shared, and try_lock asks for it exclusively, so the second argument, index
  // 1, is the busy one.
  EXPECT_EQ(nivor::try_lock(lc, d), 1);
  EXPECT_FALSE(lc.owns_lock()) << "the lock taken before the busy one was not let go";
  EXPECT_TRUE(free_for_others(c));
}

TEST(LockAlgorithms, ALockFailureReleasesNothingItDidNotTake) {
  nivor::mutex a, b;
  {
    // Makes the first blocking lock fail with EAGAIN. The inner block ends the fault's life before
    // the mutexes are probed.
    nivor_test::fault f(call::pthread_mutex_lock, EAGAIN);
    EXPECT_THROW(nivor::lock(a, b), nivor::lock_error);
  }
  EXPECT_TRUE(free_for_others(a));
  EXPECT_TRUE(free_for_others(b));
  {
    nivor_test::fault f(call::pthread_mutex_lock, EAGAIN);
    // The extra parentheses keep the macro from splitting the template arguments at their comma.
    EXPECT_THROW((nivor::scoped_lock<nivor::mutex, nivor::mutex>(a, b)), nivor::lock_error);
  }
  EXPECT_TRUE(free_for_others(a));
  EXPECT_TRUE(free_for_others(b));
}

TEST(ScopedLock, HoldsEveryArgumentForItsLifetime) {
  nivor::mutex a;
  nivor::recursive_mutex b;
  nivor::shared_mutex c;
  {
    // With no arguments the list of mutexes is deduced as empty, which must still compile and do
    // nothing.
    [[maybe_unused]] nivor::scoped_lock none;
    nivor::scoped_lock one(a);
    static_assert(std::is_same<decltype(one)::mutex_type, nivor::mutex>::value, "");
    EXPECT_FALSE(free_for_others(a));
  }
  EXPECT_TRUE(free_for_others(a));
  {
    nivor::scoped_lock all(a, b, c);
    EXPECT_FALSE(free_for_others(a));
    EXPECT_FALSE(free_for_others(b));
    EXPECT_FALSE(free_for_others(c));
  }
  EXPECT_TRUE(free_for_others(a));
  EXPECT_TRUE(free_for_others(b));
  EXPECT_TRUE(free_for_others(c));
  // Adopting takes over locks already held, so they must be taken first; the scoped_lock then only
  // releases them.
  nivor::lock(a, c);
  {
    nivor::scoped_lock adopted(nivor::adopt_lock, a, c);
    EXPECT_FALSE(free_for_others(a));
  }
  EXPECT_TRUE(free_for_others(a));
  EXPECT_TRUE(free_for_others(c));
  a.lock();
  { nivor::scoped_lock adopted(nivor::adopt_lock, a); }
  EXPECT_TRUE(free_for_others(a));
}

// Threads lock the same three mutexes in every argument order; with a lock
// that could deadlock some pair would wait on each other for ever. The count
// the mutexes protect comes out exact.
class LockOrderStress : public ::testing::TestWithParam<int> {};

// Workers increment one plain counter under all three mutexes, changing the argument order each
// round. A deadlock would show as a hang, and a failure to exclude as a lost increment.
TEST_P(LockOrderStress, EveryArgumentOrderCompletes) {
  const int threads = GetParam();
  const int rounds = nivor_test::int_iterations(2000);
  nivor::mutex a;
  nivor::timed_mutex b;
  nivor::recursive_mutex c;
  // Deliberately not atomic: the three mutexes are its only protection, which is what the final
  // count tests.
  long total = 0;
  std::atomic<int> arrived{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The loop variable t is copied because it changes while workers start; the rest is captured
    // by reference and outlives the threads, which are joined below.
    workers.emplace_back([&, t] {
      arrived.fetch_add(1);
      // Holds every worker until all have started, so that their rounds overlap.
      nivor_test::spin_until([&] { return arrived.load() == threads; });
      for (int i = 0; i < rounds; ++i) {
        // Offsets each thread by its number: in round 0 threads 0 and 1 run cases 0 and 1, in
        // round 1 cases 1 and 2. Neighbours therefore use different orders, and each worker goes
        // through all six.
        switch ((t + i) % 6) {
          case 0: {
            nivor::scoped_lock lk(a, b, c);
            ++total;
            break;
          }
          case 1: {
            nivor::scoped_lock lk(c, b, a);
            ++total;
            break;
          }
          case 2: {
            nivor::scoped_lock lk(b, a, c);
            ++total;
            break;
          }
          case 3: {
            nivor::unique_lock<nivor::recursive_mutex> lc(c, nivor::defer_lock);
            nivor::unique_lock<nivor::mutex> la(a, nivor::defer_lock);
            nivor::unique_lock<nivor::timed_mutex> lb(b, nivor::defer_lock);
            // Locks through the deferred unique_locks, whose destructors release the mutexes at
            // the end of the case.
            nivor::lock(lc, la, lb);
            ++total;
            break;
          }
          case 4: {
            nivor::lock(b, c, a);
            ++total;
            // The release order need not mirror the locking order, since unlocking never waits for
            // another of the mutexes.
            a.unlock();
            b.unlock();
            c.unlock();
            break;
          }
          default: {
            // A spinning try_lock alongside the blocking ones.
            while (nivor::try_lock(c, a, b) != -1) sched_yield();
            // Reached only after -1, so all three mutexes are held; a failed try has kept none of
            // them.
            ++total;
            a.unlock();
            b.unlock();
            c.unlock();
            break;
          }
        }
      }
    });
  }
  // The joins also make the workers' last increments visible to the plain read of total below.
  for (std::thread& w : workers) w.join();
  // Each round adds one in whichever case it runs, so 4 threads of 2000 rounds give 8000.
  EXPECT_EQ(total, static_cast<long>(threads) * rounds);
}

INSTANTIATE_TEST_SUITE_P(Threads, LockOrderStress, ::testing::Values(2, 4, 8));

}  // namespace
