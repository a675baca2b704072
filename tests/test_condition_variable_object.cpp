// The condition variable as an object (layout, construction, destruction,
// notification) and the readiness of a future's shared state, which is made
// of those notifications. The waits themselves are tested with threads.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frozen/caller_layout.hpp"
#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/check_rows.hpp"
#include "support/fault_injection.hpp"
#include "support/lock_probes.hpp"
#include "support/pretend_waiter.hpp"
#include "support/reports.hpp"
#include "support/sync.hpp"

using nivor_test::call;
using nivor_test::free_for_others;
using nivor_test::pretend_waiter;

namespace {

// The two leading fields every condition variable shares.
template <class CV>
pthread_mutex_t* internal_mutex_of(CV& cv) {
  // A standard-layout object has the address of its first member, so the cast holds as long as the
  // mutex stays the first field.
  return reinterpret_cast<pthread_mutex_t*>(&cv);
}
template <class CV>
pthread_cond_t* cond_of(CV& cv) {
  // This assumes no padding between the mutex and the condition. The layout test compares the
  // result with native_handle(), so a moved field shows up there before it can mislead the probes
  // below.
  return reinterpret_cast<pthread_cond_t*>(reinterpret_cast<char*>(&cv) + sizeof(pthread_mutex_t));
}

// Whether the calling thread (or any thread) holds `m`, asked without
// blocking; a free mutex is put back at once.
bool held(pthread_mutex_t* m) {
  // For an ordinary, non-recursive mutex trylock reports EBUSY even when the caller is the owner,
  // so a thread can ask this about a mutex it holds itself without deadlocking.
  if (pthread_mutex_trylock(m) == EBUSY) return true;
  pthread_mutex_unlock(m);
  return false;
}

using nivor_test::full_text;

// A snapshot of the call counters: the member initializers read them at the moment an object is
// created. Declaring a `counts before` therefore marks the starting point, and it has to come
// after any setup whose calls should not be included.
struct counts {
  unsigned long lock = nivor_test::count(call::pthread_mutex_lock);
  unsigned long unlock = nivor_test::count(call::pthread_mutex_unlock);
  unsigned long broadcast = nivor_test::count(call::pthread_cond_broadcast);
  unsigned long signal = nivor_test::count(call::pthread_cond_signal);
  unsigned long mutex_destroy = nivor_test::count(call::pthread_mutex_destroy);
  unsigned long cond_destroy = nivor_test::count(call::pthread_cond_destroy);
  unsigned long cond_init = nivor_test::count(call::pthread_cond_init);
};
// Builds a fresh snapshot at each use and subtracts the old one. With cond_init at 7 in `before`
// and 8 now, the result is 1.
#define NIVOR_DELTA(before, field) (counts().field - (before).field)

// ---------------------------------------------------------------- layout

// Exactly {internal_mutex, cond}: callers' headers embed the object (the
// thread record does) and hand it to the library, so the library may keep
// nothing else in it. Pinned to the numbers a caller compiles in
// (frozen/caller_layout.hpp), not to whatever the class holds today.
template <class CV>
void expect_the_two_fields() {
  static_assert(std::is_standard_layout<CV>::value && !std::is_polymorphic<CV>::value,
                "no hidden members");
  static_assert(sizeof(CV) == sizeof(pthread_mutex_t) + sizeof(pthread_cond_t),
                "internal_mutex and cond, nothing else");
#if NIVOR_FROZEN_LAYOUT_KNOWN
  EXPECT_EQ(sizeof(CV), nivor_frozen::cv_size);
  EXPECT_EQ(sizeof(pthread_mutex_t), nivor_frozen::cv_cond - nivor_frozen::cv_internal_mutex);
#endif
  CV cv;
  EXPECT_EQ(static_cast<const void*>(internal_mutex_of(cv)), static_cast<const void*>(&cv));
  EXPECT_EQ(cv.native_handle(), cond_of(cv));
}

TEST(ConditionVariableObject, LayoutIsInternalMutexThenCondOnly) {
  expect_the_two_fields<nivor::condition_variable>();
  expect_the_two_fields<nivor::condition_variable_any>();
}

// ---------------------------------------------------------------- construction

struct construction_case {
  // Becomes the last part of the generated test name, so it must be unique in the table and made
  // of letters, digits or underscores.
  const char* name;
  call failing;
  int error;
  // The message without the part that depends on the error; full_text combines it with the error
  // number before the comparison.
  const char* text;
  unsigned long cond_inits;      // pthread_cond_init calls made
  unsigned long mutex_destroys;  // the internal mutex destroyed again
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// reports instead of its raw bytes.
void PrintTo(const construction_case& c, std::ostream* os) {
  *os << c.name;
}

// The whole of what() is compared, so this text and the next must match the library's messages
// character for character, including the `pthread::cond_init` spelling.
const char* const mutex_init_text =
    "nivor::condition_variable::condition_variable() constructor failed in pthread_mutex_init";
const char* const cond_init_text =
    "nivor::condition_variable::condition_variable() constructor failed in pthread::cond_init";

// The last two columns follow from the order of construction. If the mutex fails, the condition is
// not attempted and there is nothing to undo: 0 and 0. If the condition fails, it was tried once
// and the finished mutex has to be destroyed: 1 and 1.
const construction_case construction_cases[] = {
    {"MutexInitAgain", call::pthread_mutex_init, EAGAIN, mutex_init_text, 0, 0},
    {"MutexInitNoMemory", call::pthread_mutex_init, ENOMEM, mutex_init_text, 0, 0},
    {"CondInitAgain", call::pthread_cond_init, EAGAIN, cond_init_text, 1, 1},
    {"CondInitNoMemory", call::pthread_cond_init, ENOMEM, cond_init_text, 1, 1},
};

class ConditionVariableConstruction : public ::testing::TestWithParam<construction_case> {};

TEST_P(ConditionVariableConstruction, FailureThrowsResourceErrorAndLeavesNothingBehind) {
  const construction_case& c = GetParam();
  const counts before;
  {
    // Lives in an inner block so that the injected failure has ended before the counters are
    // compared.
    nivor_test::fault f(c.failing, c.error);
    try {
      nivor::condition_variable cv;
      // Reached only if the constructor returned despite the fault; without it a missing exception
      // would go unnoticed here.
      ADD_FAILURE() << "constructed";
    } catch (const nivor::thread_resource_error& e) {
      EXPECT_EQ(e.code().value(), c.error);
      EXPECT_EQ(e.code().category(), nivor::system::generic_category());
      EXPECT_EQ(std::string(e.what()), full_text(c.text, c.error));
    }
    // Exactly one failure means the constructor gave up at the first error and did not try again,
    // even for EAGAIN.
    EXPECT_EQ(f.failures(), 1u);
  }
  EXPECT_EQ(NIVOR_DELTA(before, cond_init), c.cond_inits);
  EXPECT_EQ(NIVOR_DELTA(before, mutex_destroy), c.mutex_destroys);
  // Zero in all rows: the condition was never successfully initialized, and destroying one in that
  // state is undefined.
  EXPECT_EQ(NIVOR_DELTA(before, cond_destroy), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ConditionVariableConstruction,
                         ::testing::ValuesIn(construction_cases), nivor_test::case_name);

// ---------------------------------------------------------------- destruction

struct destruction_case {
  const char* name;
  call interrupted;  // the destroy call that reports EINTR first
  // How many calls in a row report EINTR before the real call is let through.
  int times;
};
void PrintTo(const destruction_case& c, std::ostream* os) {
  *os << c.name;
}

const destruction_case destruction_cases[] = {
    {"MutexDestroyOnce", call::pthread_mutex_destroy, 1},
    {"MutexDestroyThrice", call::pthread_mutex_destroy, 3},
    {"CondDestroyOnce", call::pthread_cond_destroy, 1},
    {"CondDestroyThrice", call::pthread_cond_destroy, 3},
};

template <class CV>
void destroy_through_eintr(const destruction_case& c) {
  // The optional lets the test choose the moment of destruction: construction happens before the
  // snapshot and the fault, and reset() runs the destructor while the fault is active.
  std::optional<CV> cv;
  cv.emplace();
  const counts before;
  int left = c.times;
  {
    // The post-decrement gives a fixed number of failures. With times = 3 the predicate returns
    // true for 3, 2 and 1, then false at 0, so the fourth call is the real one. The counter is
    // captured by reference because it must survive from one call to the next.
    nivor_test::fault f(c.interrupted, EINTR, [&left] { return left-- > 0; });
    cv.reset();
    EXPECT_EQ(f.failures(), static_cast<unsigned>(c.times));
  }
  // Repeated until the real call was made, which then succeeded; the other
  // destroy call was made once.
  const unsigned long repeats = static_cast<unsigned long>(c.times) + 1;
  // Picks which counter should show the repeats. For CondDestroyThrice that is 4 condition
  // destroys and 1 mutex destroy.
  const bool mutex_first = c.interrupted == call::pthread_mutex_destroy;
  EXPECT_EQ(NIVOR_DELTA(before, mutex_destroy), mutex_first ? repeats : 1u);
  EXPECT_EQ(NIVOR_DELTA(before, cond_destroy), mutex_first ? 1u : repeats);
}

class ConditionVariableDestruction : public ::testing::TestWithParam<destruction_case> {};

TEST_P(ConditionVariableDestruction, DestroyIsRepeatedWhileItReportsEintr) {
  destroy_through_eintr<nivor::condition_variable>(GetParam());
}
TEST_P(ConditionVariableDestruction, SameForConditionVariableAny) {
  destroy_through_eintr<nivor::condition_variable_any>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ConditionVariableDestruction,
                         ::testing::ValuesIn(destruction_cases), nivor_test::case_name);

// ---------------------------------------------------------------- notification

// With nobody waiting, a notification still takes its full path: a waiter
// compiled from headers that do not register in the library's table of
// waits may be between releasing the caller's lock and its POSIX wait, and
// nothing in the object says so. Nothing is remembered for a later wait.
TEST(ConditionVariableNotify, WithoutWaitersStillSignalsAndIsNotRemembered) {
  nivor::condition_variable cv;
  nivor::mutex m;
  const counts before;
  cv.notify_all();
  cv.notify_one();
  EXPECT_EQ(NIVOR_DELTA(before, lock), 2u);
  EXPECT_EQ(NIVOR_DELTA(before, unlock), 2u);
  EXPECT_EQ(NIVOR_DELTA(before, broadcast), 1u);
  EXPECT_EQ(NIVOR_DELTA(before, signal), 1u);
  EXPECT_FALSE(held(internal_mutex_of(cv)));
  // A later wait is not satisfied by the earlier notifications.
  nivor::unique_lock<nivor::mutex> lk(m);
  const timespec long_ago{1, 0};
  EXPECT_FALSE(cv.do_wait_until(lk, nivor::detail::real_platform_timepoint(long_ago)));
  EXPECT_TRUE(lk.owns_lock());
}

// The notifier takes and releases the internal mutex before it signals: a
// waiter that holds it, between releasing the caller's lock and its POSIX
// wait, is registered in the condition by the time the signal comes. The
// signal itself is sent with the internal mutex free, so the woken waiter
// does not block on it.
template <class CV>
void internal_mutex_is_taken_then_released_before_signalling(bool all) {
  CV cv;
  std::vector<std::string> seen;
  {
    nivor_test::fault locks(call::pthread_mutex_lock, 0, [&] {
      if (nivor_test::current_object() == internal_mutex_of(cv)) seen.push_back("lock");
      return false;
    });
    nivor_test::fault unlocks(call::pthread_mutex_unlock, 0, [&] {
      if (nivor_test::current_object() == internal_mutex_of(cv)) seen.push_back("unlock");
      return false;
    });
    nivor_test::fault signals(
        all ? call::pthread_cond_broadcast : call::pthread_cond_signal, 0, [&] {
          if (nivor_test::current_object() == cond_of(cv)) {
            seen.push_back(held(internal_mutex_of(cv)) ? "signal held" : "signal");
          }
          return false;
        });
    all ? cv.notify_all() : cv.notify_one();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"lock", "unlock", "signal"}));
}

// A waiter that runs the plain protocol on the two fields, as one compiled
// from headers without the library's table of waits does: it holds the
// internal mutex from before it releases the caller's mutex until its POSIX
// wait, and registers nowhere. notify_one must still wake it. Once the
// notifier has seen `ready` under the caller's mutex, the waiter holds the
// internal mutex or is inside its POSIX wait, so the notification cannot
// come too early.
template <class CV>
void an_unregistered_waiter_is_woken(bool all) {
  CV cv;
  nivor::mutex m;
  bool ready = false, go = false;
  std::thread waiter([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    ready = true;
    while (!go) {
      pthread_mutex_lock(internal_mutex_of(cv));
      lk.unlock();
      pthread_cond_wait(cond_of(cv), internal_mutex_of(cv));
      pthread_mutex_unlock(internal_mutex_of(cv));
      lk.lock();
    }
  });
  nivor_test::spin_until([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    return ready;
  });
  {
    nivor::unique_lock<nivor::mutex> lk(m);
    go = true;
  }
  all ? cv.notify_all() : cv.notify_one();
  waiter.join();
}

TEST(ConditionVariableNotify, WakesAWaiterThatDoesNotRegister) {
  an_unregistered_waiter_is_woken<nivor::condition_variable>(false);
  an_unregistered_waiter_is_woken<nivor::condition_variable>(true);
  an_unregistered_waiter_is_woken<nivor::condition_variable_any>(false);
  an_unregistered_waiter_is_woken<nivor::condition_variable_any>(true);
}

TEST(ConditionVariableNotify, TakesAndReleasesTheInternalMutexBeforeSignalling) {
  internal_mutex_is_taken_then_released_before_signalling<nivor::condition_variable>(true);
  internal_mutex_is_taken_then_released_before_signalling<nivor::condition_variable>(false);
}
TEST(ConditionVariableAnyNotify, TakesAndReleasesTheInternalMutexBeforeSignalling) {
  internal_mutex_is_taken_then_released_before_signalling<nivor::condition_variable_any>(true);
  internal_mutex_is_taken_then_released_before_signalling<nivor::condition_variable_any>(false);
}

// Every waiter is inside its POSIX wait before the notification is sent, so
// the wake-up can only come from the notification.
struct notify_case {
  const char* name;
  int waiters;
  bool all;
};
void PrintTo(const notify_case& c, std::ostream* os) {
  *os << c.name;
}

// Real threads are used here, unlike in the ordering tests above, so the wake-up itself is put to
// the test.
class ConditionVariableWakes : public ::testing::TestWithParam<notify_case> {};

TEST_P(ConditionVariableWakes, WaitersInsideTheirWaitAreWoken) {
  const notify_case& c = GetParam();
  nivor::condition_variable cv;
  nivor::mutex m;
  // A plain bool is enough because it is read and written under `m`.
  bool go = false;
  // Taken before any thread starts, so that no wait can be missed from the difference.
  const unsigned long waits_before = nivor_test::count(call::pthread_cond_wait);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < c.waiters; ++i) {
    waiters.emplace_back([&] {
      nivor::unique_lock<nivor::mutex> lk(m);
      while (!go) cv.wait(lk);
      woken.fetch_add(1);
    });
  }
  // A counted waiter may not be asleep yet, but it still holds the internal mutex, which the
  // notifier has to take before signalling. Its wake-up therefore cannot be lost.
  nivor_test::spin_until([&] {
    return nivor_test::count(call::pthread_cond_wait) - waits_before >=
           static_cast<unsigned long>(c.waiters);
  });
  {
    // The guard's block ends before the notification, so a woken waiter can take `m` again and
    // read `go` as true.
    nivor::lock_guard<nivor::mutex> guard(m);
    go = true;
  }
  if (c.all) {
    cv.notify_all();
  } else {
    // One at a time: each notify_one wakes at least one waiter, which
    // leaves; the next notify reaches those still waiting.
    for (int i = 0; i < c.waiters; ++i) {
      // With three waiters the targets are 1, 2 and 3. A signal may wake more than one thread, so
      // the test below is >= and a target already passed is accepted at once.
      const int target = i + 1;
      cv.notify_one();
      nivor_test::spin_until([&] {
        if (woken.load() >= target) return true;
        // Repeating is harmless: `go` stays true, so an additional woken waiter simply leaves
        // early, and with nobody waiting the call does nothing.
        cv.notify_one();
        return false;
      });
    }
  }
  // Joining first makes the final count complete; a waiter that was never woken would hang here.
  for (std::thread& w : waiters) w.join();
  EXPECT_EQ(woken.load(), c.waiters);
}

const notify_case notify_cases[] = {
    {"NotifyAllOne", 1, true},
    {"NotifyAllMany", 4, true},
    {"NotifyOneOne", 1, false},
    {"NotifyOneMany", 3, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ConditionVariableWakes, ::testing::ValuesIn(notify_cases),
                         nivor_test::case_name);

// ---------------------------------------------------------------- checks

const char* const cv_header = "include/nivor/thread/pthread/condition_variable_fwd.hpp";
const char* const cv_any_header = "include/nivor/thread/pthread/condition_variable.hpp";

const nivor_test::check_row check_cases[] = {
    {"DestroyOfInternalMutexAfterCondInitFailure", cv_header, "condition_variable()",
     "!pthread_mutex_destroy(&internal_mutex)",
     [] {
       nivor_test::fault init(call::pthread_cond_init, ENOMEM);
       nivor_test::fault destroy(call::pthread_mutex_destroy, EBUSY);
       nivor::condition_variable cv;
     }},
    {"DestructorMutexDestroy", cv_header, "~condition_variable", "!ret",
     [] {
       std::optional<nivor::condition_variable> cv(std::in_place);
       nivor_test::fault destroy(call::pthread_mutex_destroy, EBUSY);
       cv.reset();
     }},
    {"DestructorCondDestroy", cv_header, "~condition_variable", "!ret",
     [] {
       std::optional<nivor::condition_variable> cv(std::in_place);
       nivor_test::fault destroy(call::pthread_cond_destroy, EBUSY);
       cv.reset();
     }},
    {"NotifyAllBroadcast", cv_header, "notify_all", "!pthread_cond_broadcast(&cond)",
     [] {
       nivor::condition_variable cv;
       nivor_test::fault broadcast(call::pthread_cond_broadcast, EINVAL);
       cv.notify_all();
     }},
    {"AnyNotifyAllBroadcast", cv_any_header, "notify_all", "!pthread_cond_broadcast(&cond)",
     [] {
       nivor::condition_variable_any cv;
       nivor_test::fault broadcast(call::pthread_cond_broadcast, EINVAL);
       cv.notify_all();
     }},
};

class ConditionVariableChecks : public ::testing::TestWithParam<nivor_test::check_row> {};

TEST_P(ConditionVariableChecks, FailingCallEndsTheProcessWithTheAssertionReport) {
  nivor_test::expect_check_report(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ConditionVariableChecks, ::testing::ValuesIn(check_cases),
                         nivor_test::case_name);

// ---------------------------------------------------------------- shared-state readiness

// A shared state whose finished_hook records what it finds; it may throw.
class probe_state : public nivor::detail::shared_state_base {
 public:
  struct seen {
    bool completed;
    bool owns;
    bool lock_is_access_mutex;
    unsigned long broadcasts;  // since the probe was armed
    // Kept for comparing addresses only. The lock may be gone once the notifying call returns, so
    // it must not be dereferenced afterwards.
    nivor::unique_lock<nivor::mutex>* lock;
  };

  void finished_hook(nivor::unique_lock<nivor::mutex>& lk) override {
    // The values are stored while the hook runs, since the lock and the mutex have changed state
    // by the time the test can look.
    hook_calls.push_back({completed, lk.owns_lock(), lk.mutex() == &access_mutex,
                          nivor_test::count(call::pthread_cond_broadcast) - broadcasts_before,
                          &lk});
    // Thrown after the entry is recorded, so a throwing hook still shows up in hook_calls.
    if (throw_from_hook) throw std::runtime_error("finished_hook");
  }

  // Sets the baseline for `broadcasts`. A test that reads that field has to call this right before
  // the notification; without it the baseline is 0 and the field holds the total so far.
  void arm() { broadcasts_before = nivor_test::count(call::pthread_cond_broadcast); }

  std::vector<seen> hook_calls;
  bool throw_from_hook = false;
  unsigned long broadcasts_before = 0;
};

TEST(SharedStateReadiness, WithoutAnyWaitersCompletesWakesAndCallsTheHook) {
  nivor::shared_ptr<probe_state> state(new probe_state);
  state->arm();
  state->notify_deferred();
  EXPECT_TRUE(state->completed);
  ASSERT_EQ(state->hook_calls.size(), 1u);
  const probe_state::seen& s = state->hook_calls[0];
  EXPECT_TRUE(s.completed) << "completed is set before the hook";
  EXPECT_TRUE(s.owns);
  EXPECT_TRUE(s.lock_is_access_mutex);
  EXPECT_EQ(s.broadcasts, 1u) << "ready_cond is notified before the hook";
  EXPECT_FALSE(held(state->access_mutex.native_handle()));
}

// The order of the notifications, seen from inside each broadcast: which
// condition's internal mutex the notifying thread holds, and that it holds
// access_mutex throughout.
TEST(SharedStateReadiness, NotifiesReadyCondThenEachAnyWaiterInListOrderThenTheHook) {
  nivor::shared_ptr<probe_state> state(new probe_state);
  nivor::condition_variable_any first, second;
  state->any_waiters.push_back(&first);
  state->any_waiters.push_back(&second);
  const pthread_cond_t* const conds[] = {cond_of(state->ready_cond), cond_of(first),
                                         cond_of(second)};
  std::vector<std::string> order;
  {
    nivor_test::fault probe(call::pthread_cond_broadcast, 0, [&] {
      std::string entry = held(state->access_mutex.native_handle()) ? "access+" : "";
      const char* const names[] = {"ready_cond", "first", "second"};
      for (int i = 0; i < 3; ++i)
        if (nivor_test::current_object() == conds[i]) entry += names[i];
      order.push_back(entry);
      return false;
    });
    state->arm();
    state->notify_deferred();
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"access+ready_cond", "access+first", "access+second"}));
  ASSERT_EQ(state->hook_calls.size(), 1u);
  EXPECT_EQ(state->hook_calls[0].broadcasts, 3u) << "the hook ran before every notification";
  EXPECT_FALSE(held(state->access_mutex.native_handle()));
}

TEST(SharedStateReadiness, AccessMutexIsFreeAfterAThrowingHook) {
  nivor::shared_ptr<probe_state> state(new probe_state);
  state->throw_from_hook = true;
  // The exception passes through notify_deferred to its caller, so the release of access_mutex has
  // to happen during unwinding.
  EXPECT_THROW(state->notify_deferred(), std::runtime_error);
  // The state stays completed, because the flag is set before the hook is called.
  EXPECT_TRUE(state->completed);
  EXPECT_EQ(state->hook_calls.size(), 1u);
  EXPECT_TRUE(free_for_others(state->access_mutex));
}

TEST(SharedStateReadiness, MarkFinishedHandsTheCallersLockToTheHook) {
  nivor::shared_ptr<probe_state> state(new probe_state);
  // mark_finished_internal works under a lock the caller already holds, whereas notify_deferred is
  // called without one.
  nivor::unique_lock<nivor::mutex> lk(state->access_mutex);
  state->mark_finished_internal(lk);
  ASSERT_EQ(state->hook_calls.size(), 1u);
  // Equal addresses show that the hook received this very lock object, so a hook that unlocks it
  // affects the caller's lock.
  EXPECT_EQ(state->hook_calls[0].lock, &lk);
  EXPECT_TRUE(lk.owns_lock()) << "the caller's lock is still held on return";
  EXPECT_TRUE(state->completed);
}

// A thread waiting on ready_cond under access_mutex is woken and sees the
// state completed.
TEST(SharedStateReadiness, AWaiterOnReadyCondWakesToACompletedState) {
  nivor::shared_ptr<probe_state> state(new probe_state);
  const unsigned long waits_before = nivor_test::count(call::pthread_cond_wait);
  bool saw_completed = false;
  std::thread waiter([&] {
    // Held from the check of `completed` until the wait releases it, so the state cannot be
    // completed unseen in between.
    nivor::unique_lock<nivor::mutex> lk(state->access_mutex);
    while (!state->completed) state->ready_cond.wait(lk);
    saw_completed = state->completed;
  });
  // Without this pause the state could be completed before the thread looks, and the test would
  // pass without any wake-up.
  nivor_test::spin_until(
      [&] { return nivor_test::count(call::pthread_cond_wait) - waits_before >= 1; });
  state->notify_deferred();
  // The join also orders the write to saw_completed before the read below, so a plain bool is
  // sufficient.
  waiter.join();
  EXPECT_TRUE(saw_completed);
}

}  // namespace
