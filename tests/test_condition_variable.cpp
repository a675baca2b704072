// The waits of condition_variable and condition_variable_any: what each way
// out of a wait leaves behind (the caller's lock held, the internal mutex
// free, nothing published in the record), POSIX failures and EINTR through
// interposition, lock misuse, deadlines on every clock, and the lockables
// condition_variable_any accepts.
//
// Cases run on a library thread, whose waits are armed (they publish their
// condition in the record), unless they say otherwise. Faults are armed on
// the thread that waits: they count only that thread's calls.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/case_names.hpp"
#include "support/clocks.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using namespace std::chrono_literals;
using nivor::cv_status;
using nivor::detail::get_current_thread_data;
using nivor::detail::real_platform_timepoint;
using nivor_test::call_counter;
using nivor_test::is_waiting;
using nivor_test::wait_until_waiting;
using lock_t = nivor::unique_lock<nivor::mutex>;

// Runs `body` on a library thread and waits for it.
void on_library_thread(const std::function<void()>& body) {
  // Joining before returning lets a body capture its caller's locals by reference, and makes the
  // plain variables it writes readable afterwards.
  nivor::thread t(body);
  t.join();
}

// The condition's internal mutex, its first field.
template <class CV>
pthread_mutex_t* internal_mutex_of(CV& cv) {
  // Casting an object's address to its first member is defined just for standard-layout types. The
  // assertion checks the layout but not the field order, so the mutex must stay the first field.
  static_assert(std::is_standard_layout<CV>::value, "condition variable layout");
  return reinterpret_cast<pthread_mutex_t*>(&cv);
}

// What every way out of a wait must leave: nothing published in the
// caller's record and the internal mutex free.
template <class CV>
void expect_clean_after_wait(CV& cv) {
  // A thread without a record gets null here and skips the record checks; the internal mutex is
  // checked either way.
  if (nivor::detail::thread_data_base* const r = get_current_thread_data()) {
    // Both fields are read under the record's state_mutex, which is released at the end of this
    // block, before the internal mutex is tried.
    nivor::lock_guard<nivor::mutex> lock(r->state_mutex);
    EXPECT_EQ(r->current_cond, nullptr);
    EXPECT_EQ(r->waiting_mutex, nullptr);
  }
  pthread_mutex_t* const internal = internal_mutex_of(cv);
  // Trying instead of locking turns a mutex that is still held into a test failure rather than a
  // hang. On success this thread owns the mutex, hence the unlock that follows.
  EXPECT_EQ(pthread_mutex_trylock(internal), 0) << "internal mutex still held";
  pthread_mutex_unlock(internal);
}

// A wall-clock deadline that passed long ago, so a wait given it ends without a notification.
real_platform_timepoint epoch() {
  return real_platform_timepoint(nivor::detail::platform_duration(0));
}
real_platform_timepoint an_hour_from_now() {
  // Far enough ahead that the deadline plays no part in the outcome: the wait must end by an
  // injected failure, a rejection or a notification.
  return nivor::detail::to_real_deadline(std::chrono::system_clock::now() + 1h);
}

// A clock of its own that runs at steady_clock's pace from another epoch.
using other_clock = nivor_test::shifted_steady_clock<1000>;

// A clock that shows whatever the test sets.
struct manual_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<manual_clock>;
  [[maybe_unused]] static constexpr bool is_steady = false;
  static inline std::atomic<rep> ticks{0};
  // Counts calls of now(), so that a test can tell how often a wait consults the clock. A test
  // resets it just before the wait it measures.
  static inline std::atomic<int> reads{0};
  static time_point now() {
    ++reads;
    return time_point(duration(ticks.load()));
  }
};

// ---------------------------------------------------------------------------
// POSIX results

struct posix_failure_case {
  const char* name;
  nivor_test::call posix_call;
  // Serves twice: the result the fault injects into posix_call, and the code expected in the
  // exception when message is set.
  int error;
  std::function<void(nivor::condition_variable&, lock_t&)> wait;
  const char* message;  // null: the wait returns normally
};

// The POSIX function in a row must be the one that the wait really uses: timedwait for
// system_clock and do_wait_until, clockwait for steady_clock, wait_for and other clocks. With the
// wrong one the fault would not fire, and the wait would block for real. The timed waits share the
// do_wait_until message whichever public function was called.
std::vector<posix_failure_case> posix_failure_cases() {
  return {
      {"wait EINTR", nivor_test::call::pthread_cond_wait, EINTR,
       [](auto& cv, auto& lk) { cv.wait(lk); }, nullptr},
      {"wait EINVAL", nivor_test::call::pthread_cond_wait, EINVAL,
       [](auto& cv, auto& lk) { cv.wait(lk); },
       "nivor::condition_variable::wait failed in pthread_cond_wait"},
      {"wait EPERM", nivor_test::call::pthread_cond_wait, EPERM,
       [](auto& cv, auto& lk) { cv.wait(lk); },
       "nivor::condition_variable::wait failed in pthread_cond_wait"},
      {"do_wait_until EINVAL", nivor_test::call::pthread_cond_timedwait, EINVAL,
       [](auto& cv, auto& lk) { cv.do_wait_until(lk, an_hour_from_now()); },
       "nivor::condition_variable::do_wait_until failed in pthread_cond_timedwait"},
      // A timed wait gives EINTR no special meaning.
      {"do_wait_until EINTR", nivor_test::call::pthread_cond_timedwait, EINTR,
       [](auto& cv, auto& lk) { cv.do_wait_until(lk, an_hour_from_now()); },
       "nivor::condition_variable::do_wait_until failed in pthread_cond_timedwait"},
      {"wait_until system EPERM", nivor_test::call::pthread_cond_timedwait, EPERM,
       [](auto& cv, auto& lk) { cv.wait_until(lk, std::chrono::system_clock::now() + 1h); },
       "nivor::condition_variable::do_wait_until failed in pthread_cond_timedwait"},
      {"wait_until steady EINVAL", nivor_test::call::pthread_cond_clockwait, EINVAL,
       [](auto& cv, auto& lk) { cv.wait_until(lk, std::chrono::steady_clock::now() + 1h); },
       "nivor::condition_variable::do_wait_until failed in pthread_cond_clockwait"},
      {"wait_for EINVAL", nivor_test::call::pthread_cond_clockwait, EINVAL,
       [](auto& cv, auto& lk) { cv.wait_for(lk, 1h); },
       "nivor::condition_variable::do_wait_until failed in pthread_cond_clockwait"},
      {"wait_until other clock EINVAL", nivor_test::call::pthread_cond_clockwait, EINVAL,
       [](auto& cv, auto& lk) { cv.wait_until(lk, other_clock::now() + 1h); },
       "nivor::condition_variable::do_wait_until failed in pthread_cond_clockwait"},
  };
}

TEST(WaitResult, PosixFailuresAndEintr) {
  for (const auto& c : posix_failure_cases()) {
    SCOPED_TRACE(c.name);
    on_library_thread([&] {
      nivor::mutex m;
      nivor::condition_variable cv;
      lock_t lk(m);
      // Declared last, so it is disarmed first, before the lock, the condition variable and the
      // mutex are torn down.
      nivor_test::fault f(c.posix_call, c.error);
      if (!c.message) {
        EXPECT_NO_THROW(c.wait(cv, lk));
      } else {
        try {
          c.wait(cv, lk);
          ADD_FAILURE() << "no exception";
        } catch (const nivor::condition_error& e) {
          EXPECT_EQ(e.code().value(), c.error);
          // Error categories are compared by identity, so the addresses must match; an equal name
          // would not be enough.
          EXPECT_EQ(&e.code().category(), &nivor::system::generic_category());
          // The text is the row's message, a colon and the system's description. For "wait EINVAL"
          // glibc gives "nivor::condition_variable::wait failed in pthread_cond_wait: Invalid
          // argument".
          EXPECT_EQ(std::string(e.what()), std::string(c.message) + ": " + strerror(c.error));
        }
      }
      // Zero would mean that the wait went through some other POSIX call. For EINTR, one also
      // shows that the wait returned after the interrupted call instead of running into the fault
      // again.
      EXPECT_EQ(f.failures(), 1u);
      EXPECT_TRUE(lk.owns_lock());
      expect_clean_after_wait(cv);
    });
  }
}

// These messages differ from those of condition_variable by the parentheses after the function
// name, so the two sets can't share one table. Each row injects EINVAL, and the message doubles as
// the trace text.
TEST(WaitResult, ConditionVariableAnyReportsItsOwnMessages) {
  struct row {
    nivor_test::call posix_call;
    std::function<void(nivor::condition_variable_any&, std::unique_lock<std::mutex>&)> wait;
    const char* message;
  };
  const std::vector<row> rows = {
      {nivor_test::call::pthread_cond_wait, [](auto& cv, auto& lk) { cv.wait(lk); },
       "nivor::condition_variable_any::wait() failed in pthread_cond_wait"},
      {nivor_test::call::pthread_cond_timedwait,
       [](auto& cv, auto& lk) { cv.wait_until(lk, std::chrono::system_clock::now() + 1h); },
       "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_timedwait"},
      {nivor_test::call::pthread_cond_clockwait, [](auto& cv, auto& lk) { cv.wait_for(lk, 1h); },
       "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_clockwait"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    on_library_thread([&] {
      std::mutex m;
      nivor::condition_variable_any cv;
      std::unique_lock<std::mutex> lk(m);
      nivor_test::fault f(r.posix_call, EINVAL);
      try {
        r.wait(cv, lk);
        ADD_FAILURE() << "no exception";
      } catch (const nivor::condition_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
        EXPECT_EQ(std::string(e.what()), std::string(r.message) + ": " + strerror(EINVAL));
      }
      EXPECT_TRUE(lk.owns_lock());
      expect_clean_after_wait(cv);
    });
  }
  // EINTR from the untimed wait is a spurious wake-up here too.
  on_library_thread([] {
    std::mutex m;
    nivor::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(m);
    nivor_test::fault f(nivor_test::call::pthread_cond_wait, EINTR);
    EXPECT_NO_THROW(cv.wait(lk));
    EXPECT_TRUE(lk.owns_lock());
  });
}

// ---------------------------------------------------------------------------
// Lock misuse

TEST(WaitResult, ALockThatDoesNotOwnItsMutexIsRejected) {
  // The timed waits get deadlines an hour ahead, so a quick return can't be mistaken for a
  // timeout: it has to come from the ownership check.
  const std::vector<
      std::pair<const char*, std::function<void(nivor::condition_variable&, lock_t&)>>>
      waits = {
          {"wait", [](auto& cv, auto& lk) { cv.wait(lk); }},
          {"do_wait_until", [](auto& cv, auto& lk) { cv.do_wait_until(lk, an_hour_from_now()); }},
          {"wait_until steady",
           [](auto& cv, auto& lk) { cv.wait_until(lk, std::chrono::steady_clock::now() + 1h); }},
          {"wait_for", [](auto& cv, auto& lk) { cv.wait_for(lk, 1h); }},
      };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.first);
    on_library_thread([&] {
      nivor::mutex m;
      nivor::condition_variable cv;
      struct row {
        lock_t lk;
        const char* message;
      };
      // The first lock has a mutex but doesn't own it, the second has no mutex at all. Both are
      // reported as EPERM, so the message alone tells them apart.
      row rows[] = {{lock_t(m, nivor::defer_lock), "nivor unique_lock doesn't own the mutex"},
                    {lock_t(), "nivor unique_lock has no mutex"}};
      for (row& r : rows) {
        try {
          w.second(cv, r.lk);
          ADD_FAILURE() << "no exception";
        } catch (const nivor::lock_error& e) {
          EXPECT_EQ(e.code().value(), EPERM);
          EXPECT_EQ(std::string(e.what()), std::string(r.message) + ": " + strerror(EPERM));
        }
        EXPECT_FALSE(r.lk.owns_lock());
        // A rejected wait counts as a way out too: it must not leave the condition published or
        // the internal mutex taken.
        expect_clean_after_wait(cv);
      }
      EXPECT_TRUE(m.try_lock());  // never taken by the failed waits
      m.unlock();
    });
  }
}

// The deferred lock makes the wait wrong in itself while an interruption is already pending, so
// the exception that arrives shows which check runs first. A lock_error is swallowed and leaves
// interrupted false, which fails the test at the end instead of escaping from the thread.
TEST(WaitResult, APendingInterruptionIsReportedBeforeLockMisuse) {
  bool interrupted = false;
  nivor::thread t;
  // The body calls t.interrupt() on its own handle, and t is filled by a move assignment that can
  // still be running when the body starts. The gate holds the body back until the assignment is
  // done.
  nivor_test::gate constructed;
  t = nivor::thread([&] {
    constructed.wait();
    nivor::mutex m;
    nivor::condition_variable cv;
    lock_t lk(m, nivor::defer_lock);
    // The thread is not blocked at this point, so the request stays pending until the wait below,
    // its next interruption point.
    t.interrupt();
    try {
      cv.wait(lk);
    } catch (const nivor::thread_interrupted&) {
      interrupted = true;
    } catch (const nivor::lock_error&) {
    }
    expect_clean_after_wait(cv);
  });
  constructed.open();
  t.join();
  EXPECT_TRUE(interrupted);
}

// ---------------------------------------------------------------------------
// Deadlines

struct deadline_case {
  const char* name;
  std::function<bool(nivor::condition_variable&, lock_t&)> wait;  // true: not timed out
};

// Each entry maps its result to "not timed out", so the test can expect false from the whole
// table. The deadlines run from just reached to the smallest representable, where careless
// conversion or subtraction overflows.
std::vector<deadline_case> past_deadline_waits() {
  using namespace std::chrono;
  return {
      {"do_wait_until epoch", [](auto& cv, auto& lk) { return cv.do_wait_until(lk, epoch()); }},
      {"system epoch",
       [](auto& cv, auto& lk) {
         return cv.wait_until(lk, system_clock::time_point()) == cv_status::no_timeout;
       }},
      {"system before epoch",
       [](auto& cv, auto& lk) {
         // Negative and not a whole number of seconds. A valid timespec needs nanoseconds from 0
         // to 999999999, so this is -2 s plus 500 ms; cutting towards zero would give -1 s and
         // -500 ms, which POSIX rejects with EINVAL.
         return cv.wait_until(lk, system_clock::time_point(-1500ms)) == cv_status::no_timeout;
       }},
      {"system min",
       [](auto& cv, auto& lk) {
         return cv.wait_until(lk, system_clock::time_point::min()) == cv_status::no_timeout;
       }},
      {"steady min",
       [](auto& cv, auto& lk) {
         // Subtracting a positive now() from the smallest time point overflows, and a wrapped
         // result would look like a deadline far in the future.
         return cv.wait_until(lk, steady_clock::time_point::min()) == cv_status::no_timeout;
       }},
      {"steady now - 1s",
       [](auto& cv, auto& lk) {
         return cv.wait_until(lk, steady_clock::now() - 1s) == cv_status::no_timeout;
       }},
      {"other clock now",
       [](auto& cv, auto& lk) {
         return cv.wait_until(lk, other_clock::now()) == cv_status::no_timeout;
       }},
      {"for 0", [](auto& cv, auto& lk) { return cv.wait_for(lk, 0s) == cv_status::no_timeout; }},
      {"for -1h", [](auto& cv, auto& lk) { return cv.wait_for(lk, -1h) == cv_status::no_timeout; }},
      {"until + false predicate",
       [](auto& cv, auto& lk) {
         // The predicate overloads return the predicate's value instead of a cv_status, so false
         // already means that the time ran out with the condition unmet.
         return cv.wait_until(lk, steady_clock::now() - 1s, [] { return false; });
       }},
      {"for + false predicate",
       [](auto& cv, auto& lk) { return cv.wait_for(lk, 0s, [] { return false; }); }},
  };
}

TEST(Deadline, APastDeadlineTimesOutWithTheLockHeld) {
  for (const auto& c : past_deadline_waits()) {
    SCOPED_TRACE(c.name);
    on_library_thread([&] {
      nivor::mutex m;
      nivor::condition_variable cv;
      lock_t lk(m);
      EXPECT_FALSE(c.wait(cv, lk));
      EXPECT_TRUE(lk.owns_lock());
      expect_clean_after_wait(cv);
    });
  }
}

TEST(Deadline, ATruePredicateIsReportedWithoutWaiting) {
  on_library_thread([] {
    // Two counters, because the untimed wait goes through pthread_cond_wait while wait_for and the
    // steady_clock wait go through pthread_cond_clockwait.
    call_counter waits(nivor_test::call::pthread_cond_wait);
    call_counter clock_waits(nivor_test::call::pthread_cond_clockwait);
    call_counter::mark();
    nivor::mutex m;
    nivor::condition_variable cv;
    lock_t lk(m);
    cv.wait(lk, [] { return true; });
    // The time is already up, so true can only come from testing the predicate before looking at
    // the deadline.
    EXPECT_TRUE(cv.wait_for(lk, 0s, [] { return true; }));
    EXPECT_TRUE(cv.wait_until(lk, std::chrono::steady_clock::now() - 1s, [] { return true; }));
    EXPECT_EQ(waits.count(), 0u);
    EXPECT_EQ(clock_waits.count(), 0u);
  });
}

TEST(Deadline, AFarDeadlineEndsByNotification) {
  using namespace std::chrono;
  const std::vector<deadline_case> waits = {
      {"do_wait_until",
       [](auto& cv, auto& lk) { return cv.do_wait_until(lk, an_hour_from_now()); }},
      {"system + 1h",
       [](auto& cv, auto& lk) {
         return cv.wait_until(lk, system_clock::now() + 1h) == cv_status::no_timeout;
       }},
      {"system max",
       [](auto& cv, auto& lk) {
         // The largest time point has no room for further arithmetic. If a conversion wrapped, it
         // would become a past deadline and the wait would report a timeout instead of the
         // notification.
         return cv.wait_until(lk, system_clock::time_point::max()) == cv_status::no_timeout;
       }},
      {"steady max",
       [](auto& cv, auto& lk) {
         return cv.wait_until(lk, steady_clock::time_point::max()) == cv_status::no_timeout;
       }},
      {"other clock + 1h",
       [](auto& cv, auto& lk) {
         return cv.wait_until(lk, other_clock::now() + 1h) == cv_status::no_timeout;
       }},
      {"for max",
       [](auto& cv, auto& lk) {
         // About 292 years in nanoseconds. Adding it to the current time exceeds a signed 64-bit
         // count, and a wrapped sum would time out at once.
         return cv.wait_for(lk, nanoseconds::max()) == cv_status::no_timeout;
       }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    nivor::mutex m;
    nivor::condition_variable cv;
    bool woken = false;
    nivor::thread t([&] {
      lock_t lk(m);
      woken = w.wait(cv, lk);
      EXPECT_TRUE(lk.owns_lock());
      expect_clean_after_wait(cv);
    });
    // These waits have no predicate, so a notification sent before the thread waits would be lost
    // and the thread would sleep on towards its far deadline.
    wait_until_waiting(t.get_thread_info());
    cv.notify_all();
    t.join();
    EXPECT_TRUE(woken);
  }
}

TEST(Deadline, APredicateWaitReturnsOnceThePredicateHolds) {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool ready = false, result = false;
  nivor::thread t([&] {
    lock_t lk(m);
    result = cv.wait_for(lk, 1h, [&] { return ready; });
  });
  wait_until_waiting(t.get_thread_info());
  {
    // ready changes under the waiter's mutex, so the change can't slip in between the waiter's
    // test of the predicate and its going to sleep.
    nivor::lock_guard<nivor::mutex> lock(m);
    ready = true;
  }
  cv.notify_one();
  t.join();
  EXPECT_TRUE(result);
}

TEST(Deadline, EachClockWaitsOnItsOwnPosixClock) {
  // steady_clock and other clocks wait on CLOCK_MONOTONIC
  // (pthread_cond_clockwait), so a wall-clock jump cannot move them;
  // system_clock deadlines are wall-clock deadlines (pthread_cond_timedwait).
  struct row {
    const char* name;
    std::function<void(nivor::condition_variable&, lock_t&)> wait;
    // Expected numbers of calls to pthread_cond_timedwait and pthread_cond_clockwait.
    unsigned timed, clocked;
  };
  using namespace std::chrono;
  // All deadlines have passed, so the waits end without a notifier. They still make one POSIX
  // call: an expired deadline does not cut the wait short before it.
  const std::vector<row> rows = {
      {"system", [](auto& cv, auto& lk) { cv.wait_until(lk, system_clock::now() - 1s); }, 1, 0},
      {"do_wait_until", [](auto& cv, auto& lk) { cv.do_wait_until(lk, epoch()); }, 1, 0},
      {"steady", [](auto& cv, auto& lk) { cv.wait_until(lk, steady_clock::now() - 1s); }, 0, 1},
      {"wait_for", [](auto& cv, auto& lk) { cv.wait_for(lk, 0s); }, 0, 1},
      {"other clock", [](auto& cv, auto& lk) { cv.wait_until(lk, other_clock::now()); }, 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    on_library_thread([&] {
      call_counter timed(nivor_test::call::pthread_cond_timedwait);
      call_counter clocked(nivor_test::call::pthread_cond_clockwait);
      nivor::mutex m;
      nivor::condition_variable cv;
      lock_t lk(m);
      call_counter::mark();
      r.wait(cv, lk);
      call_counter::unmark();
      EXPECT_EQ(timed.count(), r.timed);
      EXPECT_EQ(clocked.count(), r.clocked);
    });
  }
}

TEST(Deadline, AnotherClockIsAskedAgainAfterTheWait) {
  on_library_thread([] {
    nivor::mutex m;
    nivor::condition_variable cv;
    lock_t lk(m);
    manual_clock::ticks = 0;
    // With the clock at 0 this deadline is 1 ns away, and it stays 1 ns away until the test moves
    // the clock.
    const manual_clock::time_point t(1ns);
    // One nanosecond to go: the steady wait times out, but the clock has
    // not moved, so its deadline has not passed: a spurious wake-up.
    EXPECT_EQ(cv.wait_until(lk, t), cv_status::no_timeout);
    // Once the clock shows the deadline, the wait reports the timeout.
    manual_clock::ticks = 5;
    // Drops the reads made by the first wait. In the next one the clock shows 5 against a deadline
    // of 1, so the time left is -4 ns.
    manual_clock::reads = 0;
    EXPECT_EQ(cv.wait_until(lk, t), cv_status::timeout);
    EXPECT_EQ(manual_clock::reads.load(), 2);  // before and after the wait
    // With a predicate the waits repeat until the clock says it is over.
    manual_clock::ticks = 0;
    int evaluations = 0;
    // The first two evaluations leave the clock at 0, so the waits after them count as spurious
    // and the loop goes on. The third moves it to 10, past the deadline of 1, and the wait that
    // follows can report the timeout.
    EXPECT_FALSE(cv.wait_until(lk, t, [&] {
      if (++evaluations == 3) manual_clock::ticks = 10;
      return false;
    }));
    EXPECT_GE(evaluations, 3);
    EXPECT_TRUE(lk.owns_lock());
  });
}

// ---------------------------------------------------------------------------
// condition_variable_any over other lockables

// A lockable that counts what the wait does to it, and can be told to fail.
struct counting_lockable {
  std::mutex m;
  // Changed just while m is held: lock() counts after taking it, unlock() before giving it up.
  // That lets two threads share the counters without atomics.
  int locks = 0, unlocks = 0;
  bool fail_unlock = false, fail_lock = false;
  void lock() {
    // Thrown before the mutex or the counter is touched, so a refused call changes nothing;
    // unlock() does the same.
    if (fail_lock) throw std::runtime_error("lock refused");
    m.lock();
    ++locks;
  }
  void unlock() {
    if (fail_unlock) throw std::runtime_error("unlock refused");
    ++unlocks;
    m.unlock();
  }
};

// The lockable itself goes to the wait, with no lock object around it. The waiter and the notifier
// both take it through lock_it, and it guards ready.
template <class Lockable>
void wait_notified_with(Lockable& lockable, std::function<void()> lock_it,
                        std::function<void()> unlock_it, bool& ready) {
  nivor::condition_variable_any cv;
  nivor::thread t([&] {
    lock_it();
    // The predicate reads ready with the lockable held, since the wait takes it back before each
    // new test.
    cv.wait(lockable, [&] { return ready; });
    unlock_it();
  });
  wait_until_waiting(t.get_thread_info());
  lock_it();
  ready = true;
  unlock_it();
  cv.notify_all();
  t.join();
}

TEST(ConditionVariableAny, WaitsOverAnyLockable) {
  {
    nivor::mutex m;
    bool ready = false;
    wait_notified_with(
        m, [&] { m.lock(); }, [&] { m.unlock(); }, ready);
    EXPECT_TRUE(ready);
  }
  {
    std::mutex m;
    bool ready = false;
    wait_notified_with(
        m, [&] { m.lock(); }, [&] { m.unlock(); }, ready);
    EXPECT_TRUE(ready);
  }
  {
    counting_lockable l;
    bool ready = false;
    wait_notified_with(
        l, [&] { l.lock(); }, [&] { l.unlock(); }, ready);
    EXPECT_EQ(l.locks, l.unlocks);
    // A minimum, because a spurious wake-up adds one more unlock and relock. Without any, locks
    // and unlocks are both 3.
    EXPECT_GE(l.locks, 3);  // the waiter's, the notifier's, and the wait's relock
  }
  {
    // Lock objects: the standard's and nivor's.
    std::mutex sm;
    nivor::mutex nm;
    nivor::condition_variable_any cv;
    // One condition variable serves two lock types and two mutexes in turn. The waits run one
    // after another on this thread, so no two waiters use different mutexes at once.
    on_library_thread([&] {
      {
        std::unique_lock<std::mutex> a(sm);
        EXPECT_EQ(cv.wait_for(a, 0s), cv_status::timeout);
        EXPECT_TRUE(a.owns_lock());
      }
      {
        lock_t b(nm);
        EXPECT_EQ(cv.wait_until(b, std::chrono::system_clock::now() - 1s), cv_status::timeout);
        EXPECT_FALSE(cv.wait_until(b, other_clock::now(), [] { return false; }));
        EXPECT_TRUE(b.owns_lock());
      }
      expect_clean_after_wait(cv);
    });
  }
}

TEST(ConditionVariableAny, EveryTimedWaitUnlocksAndRelocksOnce) {
  on_library_thread([] {
    counting_lockable l;
    nivor::condition_variable_any cv;
    // This lock makes the count 1, and the three waits below add one unlock and one relock apiece,
    // which gives 3 unlocks and 4 locks.
    l.lock();
    EXPECT_EQ(cv.wait_for(l, 0s), cv_status::timeout);
    EXPECT_EQ(cv.wait_until(l, std::chrono::system_clock::time_point()), cv_status::timeout);
    EXPECT_EQ(cv.wait_until(l, other_clock::now()), cv_status::timeout);
    EXPECT_EQ(l.unlocks, 3);
    EXPECT_EQ(l.locks, 4);
    // Balances the first lock; destroying a std::mutex that is still locked is undefined.
    l.unlock();
  });
}

TEST(ConditionVariableAny, ALockableThatFailsLeavesNothingBehind) {
  on_library_thread([] {
    counting_lockable l;
    nivor::condition_variable_any cv;
    l.lock();
    // The unlock fails: nothing was released, so nothing is taken back.
    l.fail_unlock = true;
    // The refused unlock leaves m locked by this thread. A relock on the way out would lock a
    // std::mutex its own thread already holds, so the lock count has to stay at 1.
    EXPECT_THROW(cv.wait_for(l, 0s), std::runtime_error);
    EXPECT_EQ(l.locks, 1);
    expect_clean_after_wait(cv);
    l.fail_unlock = false;
    l.unlock();
  });
}

// The wait promises the lockable locked again on every way out; a relock
// that throws cannot keep that promise, so the process ends in
// std::terminate.
TEST(ConditionVariableAnyDeathTest, ARelockThatThrowsTerminates) {
  // The threadsafe style runs the test program again for the child, instead of continuing from a
  // fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // fail_lock is set after the first lock, so the relock inside the wait is the call that throws.
  // The pattern is matched against the child's error output, where libstdc++'s terminate handler
  // names the exception type.
  EXPECT_DEATH(
      {
        counting_lockable l;
        nivor::condition_variable_any cv;
        l.lock();
        l.fail_lock = true;
        cv.wait_for(l, 0s);
      },
      "terminate called after throwing an instance of 'std::runtime_error'");
}

TEST(ConditionVariableAny, NotifyOneWakesAWaiter) {
  std::mutex m;
  nivor::condition_variable_any cv;
  bool ready = false;
  nivor::thread t([&] {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return ready; });
  });
  wait_until_waiting(t.get_thread_info());
  {
    std::lock_guard<std::mutex> lock(m);
    ready = true;
  }
  cv.notify_one();
  // The join is the check: if the notification woke nobody, the test would hang here.
  t.join();
}

// ---------------------------------------------------------------------------
// Destruction once every waiter is notified

// The C++ standard allows destroying a condition variable once every waiter
// has been notified, although the woken waiters may still be finishing
// their wait (and the destroyer may hold their mutex). Here the woken
// waiter is held right after its POSIX wait returned, at its release of
// the internal mutex, until the destroying thread is inside the destructor
// and yields there, waiting for it.
struct destroy_case {
  const char* name;
  bool any;         // condition_variable_any
  bool all;         // notify_all, else notify_one
  bool hold_mutex;  // the destroyer holds the waiter's mutex meanwhile
};

class DestroyAfterNotify : public ::testing::TestWithParam<destroy_case> {};

// The destroying thread marks the notification as begun, notifies, and enters the destructor. The
// woken waiter stops in the unlock hook until the destructor's yield is seen, then goes on and
// lets the destructor finish. If the destructor returned without yielding, the waiter would spin
// on and the join below would hang.
template <class CV>
void destroy_while_the_woken_waiter_finishes(const destroy_case& c) {
  nivor::mutex m;
  // Held in an optional so that reset() can run the destructor at a chosen moment, while the
  // mutex, the flags and the hooks live on.
  std::optional<CV> cv(std::in_place);
  pthread_mutex_t* const internal = internal_mutex_of(*cv);
  bool go = false;
  // The hooks run on whichever thread makes the call, and these flags tell them which role that
  // thread has. Being static, they need no capture and outlast the call, so each is cleared after
  // use.
  static thread_local bool is_waiter = false, is_destroyer = false;
  std::atomic<bool> notifying{false}, destroyer_waits{false}, waiter_held{false};
  // This hook just observes and the next one just delays: both return false on all paths and
  // inject no failure. The role test matters because the held waiter yields too, and its yields
  // must not pass for the destructor's.
  nivor_test::fault watch_destroyer(nivor_test::call::sched_yield, 0, [&] {
    if (is_destroyer) destroyer_waits = true;
    return false;
  });
  nivor_test::fault hold_waiter(nivor_test::call::pthread_mutex_unlock, 0, nivor_test::on{internal},
                                [&] {
                                  // Lets through the unlocks made by the notifying thread, and any
                                  // the waiter makes before the notification starts.
                                  if (!is_waiter || !notifying) return false;
                                  waiter_held = true;
                                  while (!destroyer_waits) std::this_thread::yield();
                                  return false;
                                });
  bool woke = false;
  nivor::thread waiter([&] {
    is_waiter = true;
    lock_t lk(m);
    cv->wait(lk, [&] { return go; });
    is_waiter = false;
    woke = true;
  });
  wait_until_waiting(waiter.get_thread_info());
  {
    lock_t lk(m);
    go = true;
    // Otherwise m stays held until the destructor has returned. The woken waiter can't get m back
    // before then, so a destructor that waited for the whole wait to finish would deadlock.
    if (!c.hold_mutex) lk.unlock();
    // Set before the notification, so that the waiter it wakes finds the flag set when it reaches
    // its unlock.
    notifying = true;
    c.all ? cv->notify_all() : cv->notify_one();
    // Set after the notification, so that a yield inside the notify call is not taken for one in
    // the destructor.
    is_destroyer = true;
    cv.reset();
    is_destroyer = false;
  }
  // The block above has ended, so m is free again. With hold_mutex set, the waiter needs that to
  // finish.
  waiter.join();
  EXPECT_TRUE(woke);
  // Shows that the waiter really was stopped on its way out; without this, a run in which the hook
  // was never reached would pass unnoticed.
  EXPECT_TRUE(waiter_held.load());
}

TEST_P(DestroyAfterNotify, WaitsForTheWokenWaiterToLeave) {
  const destroy_case& c = GetParam();
  if (c.any) {
    destroy_while_the_woken_waiter_finishes<nivor::condition_variable_any>(c);
  } else {
    destroy_while_the_woken_waiter_finishes<nivor::condition_variable>(c);
  }
}

// The rows cover both types with both kinds of notification, and for each type one row destroys
// with the mutex held and the other without.
const destroy_case destroy_cases[] = {
    {"NotifyOne", false, false, false},
    {"NotifyAllHoldingTheMutex", false, true, true},
    {"AnyNotifyOneHoldingTheMutex", true, false, true},
    {"AnyNotifyAll", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, DestroyAfterNotify, ::testing::ValuesIn(destroy_cases),
                         nivor_test::case_name);

// Waits are registered outside the objects, in a table keyed by address
// whose entries many objects share: a destructor waits only for the waits of
// its own object. One condition here has a waiter that stays blocked while
// thousands of others, many in its entry, are made and destroyed.
TEST(DestroyWithOtherWaiters, NeverWaitsForAWaitOnAnotherObject) {
  nivor::mutex m;
  nivor::condition_variable busy;
  bool go = false;
  nivor::thread waiter([&] {
    lock_t lk(m);
    busy.wait(lk, [&] { return go; });
  });
  wait_until_waiting(waiter.get_thread_info());
  {
    std::vector<nivor::condition_variable> others(4096);
    std::vector<nivor::condition_variable_any> others_any(1024);
  }
  {
    lock_t lk(m);
    go = true;
  }
  busy.notify_all();
  waiter.join();
}

// ---------------------------------------------------------------------------
// Threads without a record wait unarmed

TEST(UnarmedWait, AThreadWithoutARecordWaitsAndMakesNone) {
  // Both start at the failing value, so the expectations hold only if the thread really set them.
  bool had_record = true, timed_out = false;
  std::thread([&] {
    nivor::mutex m;
    nivor::condition_variable cv;
    lock_t lk(m);
    timed_out = cv.wait_for(lk, 0s) == cv_status::timeout;
    {
      // Nobody notifies this condition variable, so the injected EINTR is what ends the untimed
      // wait.
      nivor_test::fault f(nivor_test::call::pthread_cond_wait, EINTR);
      cv.wait(lk);
    }
    // Read after the timed and the untimed wait, so a record made by either would show.
    had_record = get_current_thread_data() != nullptr;
    expect_clean_after_wait(cv);
  }).join();
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(had_record);
}

}  // namespace
