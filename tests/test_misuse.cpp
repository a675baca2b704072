// Misuse, collected in one table: every misuse the library names gives its
// clear error (type, POSIX code, exact text), its assertion report (the
// exact checked expression), ends the process as the contract says
// (std::terminate), or is harmless as documented.
#include <errno.h>
#include <signal.h>

#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::call;
using nivor_test::count;

// The outcome also picks the suite: rows() sends assertion and terminate rows to MisuseDeathTest,
// and the others run in-process in Misuse.
enum class outcome {
  lock_error,             // nivor::lock_error with `code` and `text`
  thread_resource_error,  // nivor::thread_resource_error with `code` and `text`
  bad_weak_ptr,           // nivor::bad_weak_ptr, what() == `text`
  harmless,               // returns; the statement checks what it left
  assertion,              // the assertion report of the check `text`
  terminate,              // std::terminate, whose report starts with `text`
};

// One row of the table. `text` is a bare pointer the row does not own, so it must outlive the
// table: either a string literal or a string kept in the static list of add_shared_mutex_cases.
// `code` is compared only for the two system-error outcomes; other rows set it to 0.
struct misuse_case {
  const char* name;
  outcome expected;
  int code;
  const char* text;
  std::function<void()> statement;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it, a failing parameter
// would be printed as raw bytes.
void PrintTo(const misuse_case& c, std::ostream* os) {
  *os << c.name;
}

// Every character of `text` taken literally in a death test's pattern.
std::string literal(const std::string& text) {
  // Puts a backslash before each regex metacharacter, so "me()" becomes "me\(\)" and "p == 0 || p
  // != px" becomes "p == 0 \|\| p != px". Unescaped, the bars would be read as alternatives and
  // the parentheses as a group.
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

template <class E>
void expect_system_error(const misuse_case& c) {
  // Only an E is caught here. An exception of another type leaves the function and fails the test
  // through GoogleTest.
  try {
    c.statement();
    // Reached only when the statement returned, which means the misuse went unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const E& e) {
    EXPECT_EQ(e.code().value(), c.code);
    EXPECT_STREQ(e.code().category().name(), "generic");
    // The full message is the row's text, a colon and a space, then the system's own wording for
    // the code. Taking that wording from strerror keeps the table free of platform text.
    EXPECT_EQ(std::string(e.what()), std::string(c.text) + ": " + std::strerror(c.code));
    // Thrown through the wrapper: also a nivor::exception.
    EXPECT_NE(dynamic_cast<const nivor::exception*>(&e), nullptr);
  }
}

class Misuse : public ::testing::TestWithParam<misuse_case> {};

// Runs a non-fatal row in the test process itself, so each statement must leave no lock held and
// no thread running when it returns or throws.
TEST_P(Misuse, GivesItsClearError) {
  const misuse_case& c = GetParam();
  switch (c.expected) {
    case outcome::lock_error:
      expect_system_error<nivor::lock_error>(c);
      break;
    case outcome::thread_resource_error:
      expect_system_error<nivor::thread_resource_error>(c);
      break;
    case outcome::bad_weak_ptr:
      try {
        c.statement();
        ADD_FAILURE() << "no error";
      } catch (const nivor::bad_weak_ptr& e) {
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_NE(dynamic_cast<const nivor::exception*>(&e), nullptr);
      }
      break;
    case outcome::harmless:
      // There is nothing to compare from outside: the EXPECT lines inside the statement do the
      // checking, and an escaping exception fails the test.
      c.statement();
      break;
    case outcome::assertion:
    case outcome::terminate:
      // rows(false) filters these outcomes out, so getting here means that the split between the
      // suites has changed.
      FAIL() << "belongs to the death tests";
  }
}

// GoogleTest runs suites whose names end in "DeathTest" before the others, while few threads exist
// in the process.
class MisuseDeathTest : public ::testing::TestWithParam<misuse_case> {};

TEST_P(MisuseDeathTest, EndsTheProcessWithItsReport) {
  // In this style the child runs the test binary afresh up to the death statement instead of
  // carrying on from a bare fork, which matters because many statements start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const misuse_case& c = GetParam();
  if (c.expected == outcome::assertion) {
    // Both kinds of death end in SIGABRT, so only the text on the child's stderr tells a failed
    // check from std::terminate. The expression is matched between its quotes, so it must be
    // complete and not merely a part of a longer one.
    EXPECT_EXIT(c.statement(), ::testing::KilledBySignal(SIGABRT),
                "Assertion `" + literal(c.text) + "' failed");
  } else {
    EXPECT_EXIT(c.statement(), ::testing::KilledBySignal(SIGABRT), literal(c.text));
  }
}

// A thread that calls `op` on a thread object standing for itself, and
// hands what `op` threw back to the caller.
void on_itself(const std::function<void(nivor::thread&)>& op) {
  // Written by the new thread and read after t.join(), which orders the two accesses, so no lock
  // is needed.
  std::exception_ptr thrown;
  nivor_test::latch handle_ready(1);
  nivor::thread self_handle;
  nivor::thread t([&] {
    // The thread may start before self_handle is assigned below. Waiting here keeps `op` from
    // seeing an empty handle, which would give "not joinable" instead of the self-join error.
    handle_ready.wait();
    try {
      op(self_handle);
    } catch (...) {
      // An exception leaving the thread function would end the process, as the
      // AThreadFunctionThatThrows row expects, so it is stored and carried across the join.
      thrown = std::current_exception();
    }
    nivor_test::drop(self_handle);  // the object outside joins
  });
  // The handle must be filled before the count-down, since the thread reads it without any other
  // synchronisation.
  self_handle = nivor_test::share(t);
  handle_ready.count_down();
  t.join();
  // Rethrown on the caller's thread, where expect_system_error can catch it with its original
  // type.
  if (thrown) std::rethrow_exception(thrown);
}

struct thrown_by_user {};
struct shared_self : nivor::enable_shared_from_this<shared_self> {};

// Runs `op` on a thread of its own, which ends right after (so whatever it
// left held stays held by a thread that is gone).
void on_another_thread(const std::function<void()>& op) {
  // The join means that whatever `op` locked is already held when this returns. `op` must not
  // throw, because an exception leaving a std::thread ends the process.
  std::thread t(op);
  t.join();
}

// The misuse of one kind of shared mutex, `M` named `type`: a holder's
// lock is refused, its tries answer false, and a bad unlock or destruction
// fails its check.
template <class M>
void add_shared_mutex_cases(std::vector<misuse_case>& cases, const std::string& type,
                            const std::string& label) {
  using o = outcome;
  // The names and texts live as long as the table.
  static std::list<std::string> texts;
  // A std::list never moves its elements when it grows, so the pointers handed out stay valid. In
  // a vector, growth could move short strings along with their characters and leave earlier
  // pointers dangling.
  auto text = [](const std::string& s) {
    texts.push_back(s);
    return texts.back().c_str();
  };
  // For type "shared_mutex" this is "nivor: shared_mutex already held by the calling thread".
  const char* const self_deadlock = text("nivor: " + type + " already held by the calling thread");
  // The label ends the name, so "UnlockingAFree" becomes "UnlockingAFreeSharedMutex" or
  // "UnlockingAFreeSharedTimedMutex", and the rows of the two instantiations keep different names.
  auto name = [&](const char* what) { return text(what + label); };
  // Releasing what the caller does not hold: `before` sets the mutex up,
  // then `release` is the wrong unlock, whose check on `expression` fails.
  const char* const exclusive_owner = "owner.load(std::memory_order_relaxed) == me()";
  // This is compared as text with the assertion report, so rewording the check in the mutex means
  // rewording it here too.
  const char* const shared_holder = "this_thread_shared_holds().remove(this)";
  // Lambdas without captures convert to the plain function pointers that wrong_unlock takes.
  const auto unlock = [](M& m) { m.unlock(); };
  const auto unlock_shared = [](M& m) { m.unlock_shared(); };
  auto wrong_unlock = [&](const char* what, const char* expression, void (*before)(M&),
                          void (*release)(M&)) -> misuse_case {
    // The setup and the wrong unlock are captured by value, since the statement runs long after
    // wrong_unlock has returned.
    return {name(what), o::assertion, 0, expression, [before, release] {
              M m;
              before(m);
              release(m);
            }};
  };
  // Fourteen rows, kept apart from `cases` because the loop below derives further rows from them.
  // In the refusal rows the guard is declared after the mutex, so when the error is thrown the
  // hold is released before the mutex is destroyed.
  const std::vector<misuse_case> rows = {
      {name("UpgradingByTheSharedOwnerOfA"), o::lock_error, EDEADLK, self_deadlock,
       [] {
         M m;
         nivor::shared_lock<M> reader(m);
         m.lock();
       }},
      {name("LockingSharedTwiceA"), o::lock_error, EDEADLK, self_deadlock,
       [] {
         M m;
         nivor::shared_lock<M> reader(m);
         m.lock_shared();
       }},
      {name("LockingByTheExclusiveOwnerOfA"), o::lock_error, EDEADLK, self_deadlock,
       [] {
         M m;
         nivor::unique_lock<M> writer(m);
         m.lock();
       }},
      {name("LockingSharedByTheExclusiveOwnerOfA"), o::lock_error, EDEADLK, self_deadlock,
       [] {
         M m;
         nivor::unique_lock<M> writer(m);
         m.lock_shared();
       }},
      {name("TryingByAHolderOfA"), o::harmless, 0, "",
       [] {
         M m;
         {
           // The inner scope ends the exclusive hold before the same thread takes the mutex in
           // shared mode.
           nivor::unique_lock<M> writer(m);
           EXPECT_FALSE(m.try_lock());
           EXPECT_FALSE(m.try_lock_shared());
         }
         nivor::shared_lock<M> reader(m);
         EXPECT_FALSE(m.try_lock()) << "no upgrade";
         // ASSERT leaves the statement on failure, so the unlock_shared() below cannot give away
         // the hold that `reader` still has to release.
         ASSERT_TRUE(m.try_lock_shared()) << "one more shared hold";
         m.unlock_shared();
       }},
      wrong_unlock(
          "UnlockingAFree", exclusive_owner, [](M&) {}, unlock),
      wrong_unlock(
          "UnlockingByANonOwnerOfA", exclusive_owner,
          [](M& m) { on_another_thread([&] { m.lock(); }); }, unlock),
      wrong_unlock(
          "UnlockingExclusivelyTheSharedHoldOfA", exclusive_owner, [](M& m) { m.lock_shared(); },
          unlock),
      wrong_unlock(
          "UnlockingSharedAFree", shared_holder, [](M&) {}, unlock_shared),
      wrong_unlock(
          "UnlockingSharedOnceTooOftenA", shared_holder,
          [](M& m) {
            // A balanced pair leaves no hold, so the release that follows is the second unlock for
            // a single lock.
            m.lock_shared();
            m.unlock_shared();
          },
          unlock_shared),
      wrong_unlock(
          "UnlockingSharedAnotherThreadsHoldOfA", shared_holder,
          [](M& m) { on_another_thread([&] { m.lock_shared(); }); }, unlock_shared),
      wrong_unlock(
          "UnlockingSharedTheExclusiveHoldOfA", shared_holder, [](M& m) { m.lock(); },
          unlock_shared),
      {name("DestroyingAnExclusivelyHeld"), o::assertion, 0, "!held_exclusively()",
       [] {
         auto* m = new M;
         m->lock();
         delete m;
       }},
      {name("DestroyingASharedHeld"), o::assertion, 0, "!held_shared()",
       [] {
         auto* m = new M;
         // The hold is taken by a thread that has ended, so the thread destroying the mutex holds
         // nothing itself.
         on_another_thread([&] { m->lock_shared(); });
         delete m;
       }},
  };
  // The plain rows go in first. With the 12 rows that are not about destruction repeated in 3
  // contexts, each mutex type adds 14 + 36 = 50 rows.
  cases.insert(cases.end(), rows.begin(), rows.end());
  // The same refusals and checks while the thread holds other shared mutexes
  // too, where the one-hold shortcut does not apply: the thread's list has
  // more than one hold, or an exclusive hold, to look through.
  struct context {
    const char* suffix;
    int shared_others;     // other mutexes held in shared mode
    bool exclusive_other;  // one more held exclusively
  };
  static const context contexts[] = {
      {"WhileHoldingAnotherShared", 1, false},
      {"WhileHoldingTwoOthersShared", 2, false},
      {"WhileHoldingAnotherExclusively", 0, true},
  };
  for (const context& ctx : contexts) {
    // Walks `rows`, not `cases`: the push_back below would invalidate iterators into `cases`, and
    // already derived rows would be derived again.
    for (const misuse_case& row : rows) {
      if (std::strncmp(row.name, "Destroying", 10) == 0) continue;  // checks the mutex alone
      misuse_case c = row;
      // For example "UnlockingAFreeSharedMutexWhileHoldingTwoOthersShared".
      c.name = text(std::string(row.name) + ctx.suffix);
      // Wraps the original statement between taking and giving back the other holds. The context
      // and the statement are copied, because `rows` is gone by the time the test runs.
      c.statement = [ctx, body = row.statement] {
        // Slots 0 and 1 serve the shared holds and slot 2 the exclusive one, so the two kinds
        // never meet on one mutex.
        M others[3];
        for (int i = 0; i < ctx.shared_others; ++i) others[i].lock_shared();
        if (ctx.exclusive_other) others[2].lock();
        // Needed on both ways out, since destroying a mutex that is still held fails its own check
        // and would hide the result of the row.
        const auto give_back = [&] {
          if (ctx.exclusive_other) others[2].unlock();
          for (int i = 0; i < ctx.shared_others; ++i) others[i].unlock_shared();
        };
        try {
          body();
        } catch (...) {
          give_back();
          // The error must still reach the test body, which checks its type and text.
          throw;
        }
        give_back();
      };
      cases.push_back(c);
    }
  }
}

void add_timed_shared_mutex_cases(std::vector<misuse_case>& cases) {
  cases.push_back({"TimedTriesByAHolderOfASharedTimedMutex", outcome::harmless, 0, "", [] {
                     using namespace std::chrono;
                     nivor::shared_timed_mutex m;
                     // The limits are an hour away, so a try that waited instead of refusing at
                     // once would show up as a hanging test. The steady and the system clock are
                     // both used.
                     const auto far = steady_clock::now() + hours(1);
                     const auto far_wall = system_clock::now() + hours(1);
                     // One round as exclusive owner and one as shared owner, on the same mutex;
                     // each round must end with it free.
                     for (const bool exclusive : {true, false}) {
                       SCOPED_TRACE(exclusive ? "exclusive owner" : "shared owner");
                       if (exclusive)
                         m.lock();
                       else
                         m.lock_shared();
                       EXPECT_FALSE(m.try_lock_for(hours(1)));
                       EXPECT_FALSE(m.try_lock_until(far));
                       EXPECT_FALSE(m.try_lock_until(far_wall));
                       if (exclusive) {
                         EXPECT_FALSE(m.try_lock_shared_for(hours(1)));
                         EXPECT_FALSE(m.try_lock_shared_until(far));
                         EXPECT_FALSE(m.try_lock_shared_until(far_wall));
                       } else {
                         // One more shared hold each (no writer waits).
                         EXPECT_TRUE(m.try_lock_shared_for(hours(1)));
                         EXPECT_TRUE(m.try_lock_shared_until(far));
                         EXPECT_TRUE(m.try_lock_shared_until(far_wall));
                         // Gives back the three extra holds from the tries above. Of the four
                         // shared holds, the first one remains for the release at the end of the
                         // round.
                         for (int i = 0; i < 3; ++i) m.unlock_shared();
                       }
                       if (exclusive)
                         m.unlock();
                       else
                         m.unlock_shared();
                     }
                   }});
}

// Takes the hand-written rows by value and appends the generated ones, so misuse_cases() can build
// its constant table in one expression.
std::vector<misuse_case> with_shared_mutex_cases(std::vector<misuse_case> cases) {
  add_shared_mutex_cases<nivor::shared_mutex>(cases, "shared_mutex", "SharedMutex");
  add_shared_mutex_cases<nivor::shared_timed_mutex>(cases, "shared_timed_mutex",
                                                    "SharedTimedMutex");
  add_timed_shared_mutex_cases(cases);
  return cases;
}

// g++ -O3 follows the null mutex pointer of "LockingAReleasedUniqueLock"
// into the mutex call behind the check that throws first, and warns
// (-Wnonnull) about that path, which is never taken.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnonnull"
#endif
// The table is built once, on the first call, and lives to the end of the program, so it is ready
// even if another static initialiser asks for it.
const std::vector<misuse_case>& misuse_cases() {
  using o = outcome;
  static const std::vector<misuse_case> cases = with_shared_mutex_cases({
      // Lock objects.
      {"LockingAUniqueLockThatOwnsItsMutex", o::lock_error, EDEADLK,
       "nivor unique_lock owns already the mutex",
       [] {
         nivor::mutex m;
         nivor::unique_lock<nivor::mutex> lk(m);
         lk.lock();
       }},
      {"TryLockingAUniqueLockThatOwnsItsMutex", o::lock_error, EDEADLK,
       "nivor unique_lock owns already the mutex",
       [] {
         nivor::mutex m;
         nivor::unique_lock<nivor::mutex> lk(m);
         // Trying through a lock object that already owns its mutex throws, whereas a holder's try
         // on the shared mutex itself answers false.
         lk.try_lock();
       }},
      {"UnlockingAUniqueLockTwice", o::lock_error, EPERM, "nivor unique_lock doesn't own the mutex",
       [] {
         nivor::mutex m;
         nivor::unique_lock<nivor::mutex> lk(m);
         lk.unlock();
         lk.unlock();
       }},
      {"LockingAReleasedUniqueLock", o::lock_error, EPERM, "nivor unique_lock has no mutex",
       [] {
         nivor::mutex m;
         nivor::unique_lock<nivor::mutex> lk(m);
         // release() hands the mutex over still locked, so it has to be unlocked through the
         // pointer before it is destroyed.
         nivor::mutex* const held = lk.release();
         held->unlock();
         lk.lock();
       }},
      {"UnlockingAReleasedUniqueLock", o::lock_error, EPERM, "nivor unique_lock has no mutex",
       [] {
         nivor::mutex m;
         nivor::unique_lock<nivor::mutex> lk(m);
         lk.release()->unlock();
         lk.unlock();
       }},
      {"LockingAUniqueLockWithoutAMutex", o::lock_error, EPERM, "nivor unique_lock has no mutex",
       [] {
         nivor::unique_lock<nivor::mutex> lk;
         lk.lock();
       }},
      {"WaitingWithALockThatDoesNotOwnItsMutex", o::lock_error, EPERM,
       "nivor unique_lock doesn't own the mutex",
       [] {
         nivor::mutex m;
         nivor::condition_variable cv;
         // defer_lock ties the mutex to the lock without locking it, which is why the error is
         // "doesn't own the mutex" and not "has no mutex".
         nivor::unique_lock<nivor::mutex> lk(m, nivor::defer_lock);
         cv.wait(lk);
       }},
      {"WaitingWithALockWithoutAMutex", o::lock_error, EPERM, "nivor unique_lock has no mutex",
       [] {
         nivor::condition_variable cv;
         nivor::unique_lock<nivor::mutex> lk;
         // The deadline has already come, so the case cannot wait for long even if the refusal
         // were lost.
         cv.wait_until(lk, std::chrono::system_clock::now());
       }},
      // Threads.
      {"JoiningAThreadFromItself", o::thread_resource_error, EDEADLK,
       "nivor thread: trying joining itself",
       [] { on_itself([](nivor::thread& t) { t.join(); }); }},
      {"TimedJoiningAThreadFromItself", o::thread_resource_error, EDEADLK,
       "nivor thread: trying joining itself",
       [] { on_itself([](nivor::thread& t) { t.try_join_for(std::chrono::seconds(1)); }); }},
      {"JoiningAnEmptyThread", o::thread_resource_error, EINVAL,
       "nivor thread: thread not joinable",
       [] {
         nivor::thread t;
         t.join();
       }},
      {"TimedJoiningAnEmptyThread", o::thread_resource_error, EINVAL,
       "nivor thread: thread not joinable",
       [] {
         nivor::thread t;
         t.try_join_until(std::chrono::system_clock::now() + std::chrono::hours(1));
       }},
      {"JoiningAThreadTwice", o::thread_resource_error, EINVAL, "nivor thread: thread not joinable",
       [] {
         nivor::thread t([] {});
         // The first join succeeds and leaves `t` without a thread, so the second fails in the
         // same way as on an empty object.
         t.join();
         t.join();
       }},
      {"DetachingAnEmptyThread", o::harmless, 0, "",
       [] {
         // The counter runs for the whole process, so only the difference is compared.
         const unsigned long detaches = count(call::pthread_detach);
         nivor::thread t;
         t.detach();
         EXPECT_FALSE(t.joinable());
         nivor::thread u([] {});
         u.detach();
         u.detach();  // the second one finds no thread
         // The empty `t` adds nothing, the first detach of `u` adds one and the second adds
         // nothing.
         EXPECT_EQ(count(call::pthread_detach) - detaches, 1u);
       }},
      {"InterruptingAnEmptyThread", o::harmless, 0, "",
       [] {
         nivor::thread t;
         t.interrupt();
         EXPECT_FALSE(t.interruption_requested());
         EXPECT_FALSE(t.join_noexcept());
         // Starts as true so that a write of false by the call below would be noticed. The return
         // value says that there was no thread to join, and `joined` keeps its value.
         bool joined = true;
         EXPECT_FALSE(t.do_try_join_until_noexcept(
             nivor::detail::real_platform_timepoint(nivor::detail::platform_duration::zero()),
             joined));
         EXPECT_TRUE(joined) << "left untouched";
         EXPECT_EQ(t.native_handle(), pthread_t());
       }},
      // One-time initialisation.
      {"AOnceFunctionThatThrows", o::harmless, 0, "",
       [] {
         nivor::once_flag flag;
         // Counts 1 in the call that throws, 2 in the next one, and stays at 2 in the last.
         int runs = 0;
         EXPECT_THROW(nivor::call_once(flag,
                                       [&] {
                                         ++runs;
                                         throw thrown_by_user{};
                                       }),
                      thrown_by_user);
         nivor::call_once(flag, [&] { ++runs; });  // rolled back: runs again
         nivor::call_once(flag, [&] { ++runs; });  // done: does not
         EXPECT_EQ(runs, 2);
       }},
      // Shared ownership.
      {"LockingAWeakPointerToADeadObject", o::bad_weak_ptr, 0, "tr1::bad_weak_ptr",
       [] {
         nivor::weak_ptr<int> w;
         {
           // The only owner ends with this scope, so `w` outlives the object it watches.
           nivor::shared_ptr<int> p(new int(7));
           w = p;
         }
         EXPECT_TRUE(w.expired());
         nivor::shared_ptr<int> again(w);
       }},
      {"LockingAnEmptyWeakPointer", o::bad_weak_ptr, 0, "tr1::bad_weak_ptr",
       [] {
         nivor::weak_ptr<int> w;
         nivor::shared_ptr<int> p(w);
       }},
      {"SharedFromThisOnAnUnownedObject", o::bad_weak_ptr, 0, "tr1::bad_weak_ptr",
       [] {
         // No shared_ptr has ever owned this local object, so it has no owner to share.
         shared_self s;
         s.shared_from_this();
       }},
      {"SharedFromThisAfterTheLastOwner", o::bad_weak_ptr, 0, "tr1::bad_weak_ptr",
       [] {
         shared_self s;
         // The deleter does nothing because `s` is a local. After the reset the object is still
         // alive and can be called, and only its ownership is gone.
         nivor::shared_ptr<shared_self> owner(&s, [](shared_self*) {});
         owner.reset();
         s.shared_from_this();
       }},
      // Death: checks and std::terminate.
      {"DestroyingALockedMutex", o::assertion, 0, "!res",
       [] {
         // Allocated with new so that the failing destruction happens at an explicit delete.
         auto* m = new nivor::mutex;
         m->lock();
         delete m;
       }},
      {"ArrowOnAnEmptySharedPtr", o::assertion, 0, "px != 0",
       [] {
         nivor::shared_ptr<shared_self> p;
         p->shared_from_this();
       }},
      {"ResettingASharedPtrToItsOwnPointer", o::assertion, 0, "p == 0 || p != px",
       [] {
         nivor::shared_ptr<int> p(new int(1));
         // Without the check, the same int would get a second, separate owner count and be deleted
         // twice.
         p.reset(p.get());
       }},
      {"ACallOnceFunctionThatEntersItsOwnFlag", o::assertion, 0,
       "!reentered_by_its_own_function(flag)",
       [] {
         nivor::once_flag flag;
         // The inner call would otherwise wait for the outer function to finish, while that
         // function waits for the inner call.
         nivor::call_once(flag, [&] { nivor::call_once(flag, [] {}); });
       }},
      {"DestroyingAJoinableThread", o::terminate, 0, "terminate called",
       [] {
         // The latch is never counted down, so the thread is still running when `t`, declared last
         // and destroyed first, goes out of scope.
         nivor_test::latch never(1);
         nivor::thread t([&] { never.wait(); });
       }},
      {"MoveAssigningOverAJoinableThread", o::terminate, 0, "terminate called",
       [] {
         nivor_test::latch never(1);
         nivor::thread t([&] { never.wait(); });
         // The old thread is still joinable when the assignment would replace it, and that ends
         // the process.
         t = nivor::thread([] {});
       }},
      {"AThreadFunctionThatThrows", o::terminate, 0,
       "terminate called after throwing an instance of",
       [] {
         nivor::thread t([] { throw thrown_by_user{}; });
         // Keeps the statement from returning before the other thread has brought the process
         // down.
         t.join();
       }},
      {"AnExitFunctionThatThrows", o::terminate, 0,
       "terminate called after throwing an instance of",
       [] {
         // The thread function itself returns normally; the exception comes from the function it
         // registered, which runs as the thread ends.
         nivor::thread t(
             [] { nivor::this_thread::at_thread_exit([] { throw thrown_by_user{}; }); });
         t.join();
       }},
  });
  return cases;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Picks the rows of one suite: with `deaths` true those that end the process, otherwise the rest.
// Every row belongs to exactly one of the two.
std::vector<misuse_case> rows(bool deaths) {
  std::vector<misuse_case> out;
  for (const misuse_case& c : misuse_cases()) {
    const bool death = c.expected == outcome::assertion || c.expected == outcome::terminate;
    // ThreadSanitizer reports a locked mutex's destruction itself, first.
    if (deaths && nivor_test::under_sanitizer("thread") &&
        (std::string(c.name) == "DestroyingALockedMutex" ||
         std::string(c.name).rfind("DestroyingAnExclusivelyHeld", 0) == 0 ||
         std::string(c.name).rfind("DestroyingASharedHeld", 0) == 0)) {
      // The prefix tests match the names of both shared mutex types, so five rows are left out in
      // all: one for the plain mutex and two for each shared type.
      continue;
    }
    if (death == deaths) out.push_back(c);
  }
  return out;
}

// The two calls use opposite arguments, so a row added to the table reaches the right suite
// through its outcome alone.
INSTANTIATE_TEST_SUITE_P(Table, Misuse, ::testing::ValuesIn(rows(false)), nivor_test::case_name);
INSTANTIATE_TEST_SUITE_P(Table, MisuseDeathTest, ::testing::ValuesIn(rows(true)),
                         nivor_test::case_name);

}  // namespace
