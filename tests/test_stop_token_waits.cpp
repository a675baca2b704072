// Waits that a std::stop_token ends: condition_variable_any's wait,
// wait_until and wait_for with a token, and the futures' wait(token),
// wait_for(token, d) and wait_until(token, t). Every token here comes from a
// plain std::stop_source (or std::jthread's), never from nivor.
//
// No timing: a waiter that must be blocked when the test acts is seen to be
// inside its wait, either by taking the caller's lock after the waiter said
// it is about to wait (a condition wait gives the lock up only once it holds
// the condition's own mutex, under which it looks for the stop), or by its
// record's published condition (a future's wait). Deadlines are already
// past or a year away.
#include <version>

#if defined(__cpp_lib_jthread)

#include <errno.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "nivor/thread/future.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ lock kinds
//
// The caller's lock of a condition_variable_any wait, and how to hold it
// from another thread.

struct nivor_unique_lock {
  static constexpr const char* name = "unique_lock<nivor::mutex>";
  nivor::mutex m;
  class held {
   public:
    explicit held(nivor_unique_lock& k) : lk_(k.m) {}
    nivor::unique_lock<nivor::mutex>& lockable() { return lk_; }
    bool owns() const { return lk_.owns_lock(); }

   private:
    nivor::unique_lock<nivor::mutex> lk_;
  };
};

// A user's own lockable: lock() and unlock() and nothing else, counting
// its holders, so a wait that gives it back twice or not at all shows.
struct user_lockable {
  static constexpr const char* name = "a user's lockable";
  class counting {
   public:
    void lock() {
      m_.lock();
      ++holders_;
    }
    void unlock() {
      --holders_;
      m_.unlock();
    }
    int holders() const { return holders_; }

   private:
    std::mutex m_;
    int holders_ = 0;
  };
  counting l;
  class held {
   public:
    explicit held(user_lockable& k) : l_(k.l) { l_.lock(); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    ~held() { l_.unlock(); }
    counting& lockable() { return l_; }
    bool owns() const { return l_.holders() == 1; }

   private:
    counting& l_;
  };
};

// ------------------------------------------------------------- the forms

enum class form {
  wait,
  until_steady_far,
  until_system_far,
  for_far,
  until_steady_past,
  until_system_past,
  for_zero,
  for_negative,
};

const char* name_of(form f) {
  switch (f) {
    case form::wait:
      return "wait(lk, token, pred)";
    case form::until_steady_far:
      return "wait_until(lk, token, steady + 1y, pred)";
    case form::until_system_far:
      return "wait_until(lk, token, system + 1y, pred)";
    case form::for_far:
      return "wait_for(lk, token, 1y, pred)";
    case form::until_steady_past:
      return "wait_until(lk, token, steady epoch, pred)";
    case form::until_system_past:
      return "wait_until(lk, token, system - 1h, pred)";
    case form::for_zero:
      return "wait_for(lk, token, 0s, pred)";
    case form::for_negative:
      return "wait_for(lk, token, -1s, pred)";
  }
  return "?";
}

constexpr auto a_year = std::chrono::hours(24 * 365);

// The forms that block until woken, and those whose deadline has passed.
constexpr form blocking_forms[] = {form::wait, form::until_steady_far, form::until_system_far,
                                   form::for_far};
constexpr form past_forms[] = {form::until_steady_past, form::until_system_past, form::for_zero,
                               form::for_negative};

template <class Lock, class Pred>
bool call(form f, nivor::condition_variable_any& cv, Lock& lk, std::stop_token token, Pred pred) {
  switch (f) {
    case form::wait:
      return cv.wait(lk, std::move(token), pred);
    case form::until_steady_far:
      return cv.wait_until(lk, std::move(token), std::chrono::steady_clock::now() + a_year, pred);
    case form::until_system_far:
      return cv.wait_until(lk, std::move(token), std::chrono::system_clock::now() + a_year, pred);
    case form::for_far:
      return cv.wait_for(lk, std::move(token), a_year, pred);
    case form::until_steady_past:
      return cv.wait_until(lk, std::move(token), std::chrono::steady_clock::time_point(), pred);
    case form::until_system_past:
      return cv.wait_until(lk, std::move(token), std::chrono::system_clock::now() - 1h, pred);
    case form::for_zero:
      return cv.wait_for(lk, std::move(token), 0s, pred);
    case form::for_negative:
      return cv.wait_for(lk, std::move(token), -1s, pred);
  }
  return false;
}

// What one wait did.
struct outcome {
  bool returned = false;  // normally, with `result`
  bool result = false;
  bool interrupted = false;  // by thread_interrupted
  bool held = false;         // the caller's lock, on the way out
  int pred_calls = 0;
};

// One condition_variable_any, its predicate's flag (guarded by the lock)
// and a waiter's handshake.
template <class Kind>
class cv_case {
 public:
  // Waits on this thread with `token`; `ready` is read under the lock.
  // `first_pred`, if given, runs in the first call of the predicate.
  outcome wait_here(form f, std::stop_token token, const std::function<void()>& first_pred = {}) {
    outcome o;
    typename Kind::held h(kind_);
    about_to_wait_.store(true);
    try {
      o.result = call(f, cv_, h.lockable(), std::move(token), [&] {
        if (o.pred_calls++ == 0 && first_pred) first_pred();
        return ready_;
      });
      o.returned = true;
    } catch (const nivor::thread_interrupted&) {
      o.interrupted = true;
    }
    o.held = h.owns();
    return o;
  }
  // Returns once the waiter is inside the wait: it has said it is about to
  // wait, with the lock held, and has given the lock up since.
  void until_blocked() {
    nivor_test::spin_until([&] { return about_to_wait_.load(); });
    typename Kind::held h(kind_);
  }
  void make_ready() {
    {
      typename Kind::held h(kind_);
      ready_ = true;
    }
    cv_.notify_all();
  }
  void set_ready_now() { ready_ = true; }

 private:
  Kind kind_;
  nivor::condition_variable_any cv_;
  bool ready_ = false;
  std::atomic<bool> about_to_wait_{false};
};

template <class Kind>
class CvAnyTokenWaits : public ::testing::Test {};
using lock_kinds = ::testing::Types<nivor_unique_lock, user_lockable>;
TYPED_TEST_SUITE(CvAnyTokenWaits, lock_kinds);

std::string where(form f, const char* kind) {
  return std::string(name_of(f)) + ", " + kind;
}

// A stop requested before the call: no wait, pred()'s value, lock held.
TYPED_TEST(CvAnyTokenWaits, AStopBeforeTheCallReturnsThePredicateAtOnce) {
  for (const form f : blocking_forms) {
    for (const bool pred_value : {false, true}) {
      cv_case<TypeParam> c;
      if (pred_value) c.set_ready_now();
      std::stop_source src;
      src.request_stop();
      const outcome o = c.wait_here(f, src.get_token());
      EXPECT_TRUE(o.returned) << where(f, TypeParam::name);
      EXPECT_EQ(o.result, pred_value) << where(f, TypeParam::name);
      EXPECT_TRUE(o.held) << where(f, TypeParam::name);
      EXPECT_EQ(o.pred_calls, 1) << where(f, TypeParam::name);
    }
  }
}

// A predicate that already holds returns true without waiting, with any
// token and any deadline.
TYPED_TEST(CvAnyTokenWaits, APredicateThatHoldsReturnsTrueAtOnce) {
  for (const form f : {form::wait, form::until_steady_far, form::for_far, form::until_steady_past,
                       form::for_zero}) {
    std::stop_source src;
    for (const std::stop_token& token : {src.get_token(), std::stop_token()}) {
      cv_case<TypeParam> c;
      c.set_ready_now();
      const outcome o = c.wait_here(f, token);
      EXPECT_TRUE(o.returned && o.result && o.held) << where(f, TypeParam::name);
      EXPECT_EQ(o.pred_calls, 1) << where(f, TypeParam::name);
    }
  }
}

// A stop requested once the wait is under way ends it at once: while the
// waiter blocks (the callback notifies the condition), and from the
// predicate, just before the wait would block (the stop is looked for
// again under the condition's mutex, after the callback is in place). The
// wait returns pred() (false), the lock held again.
TYPED_TEST(CvAnyTokenWaits, AStopDuringTheWaitEndsIt) {
  for (const form f : blocking_forms) {
    for (const bool from_pred : {false, true}) {
      cv_case<TypeParam> c;
      std::stop_source src;
      outcome o;
      nivor::thread t([&] {
        o = c.wait_here(f, src.get_token(), [&] {
          if (from_pred) src.request_stop();
        });
      });
      if (!from_pred) {
        c.until_blocked();
        EXPECT_TRUE(src.request_stop());
      }
      t.join();
      const std::string at = where(f, TypeParam::name) + (from_pred ? ", from pred" : "");
      EXPECT_TRUE(o.returned) << at;
      EXPECT_FALSE(o.result) << at;
      EXPECT_TRUE(o.held) << at;
      // Twice from the predicate (nothing blocks); while blocked, a spurious
      // wake-up may add calls.
      if (from_pred) {
        EXPECT_EQ(o.pred_calls, 2) << at;
      }
    }
  }
}

// The same from std::jthread's own stop source, on a thread nivor did not
// start (no record: an unarmed wait).
TYPED_TEST(CvAnyTokenWaits, AStdJthreadsStopEndsTheWaitOfAThreadWithoutARecord) {
  for (const form f : blocking_forms) {
    cv_case<TypeParam> c;
    outcome o;
    bool had_record = true;
    {
      std::jthread t([&](std::stop_token token) {
        had_record = nivor::detail::get_current_thread_data() != nullptr;
        o = c.wait_here(f, std::move(token));
      });
      c.until_blocked();
    }  // ~jthread requests the stop, then joins
    EXPECT_FALSE(had_record);
    EXPECT_TRUE(o.returned && !o.result && o.held) << where(f, TypeParam::name);
  }
}

// A notification with the predicate true ends the wait with true, for a
// token that can stop and for one that never can (no callback at all).
TYPED_TEST(CvAnyTokenWaits, APredicateMadeTrueWhileBlockedReturnsTrue) {
  for (const form f : blocking_forms) {
    for (const bool stoppable : {true, false}) {
      cv_case<TypeParam> c;
      std::stop_source src;
      std::stop_token token = stoppable ? src.get_token() : std::stop_token();
      EXPECT_EQ(token.stop_possible(), stoppable);
      outcome o;
      nivor::thread t([&] { o = c.wait_here(f, token); });
      c.until_blocked();
      c.make_ready();
      t.join();
      EXPECT_TRUE(o.returned && o.result && o.held) << where(f, TypeParam::name);
      EXPECT_FALSE(src.stop_requested());
    }
  }
}

// Deadlines already past: pred()'s value at once, whatever the token (one
// that can stop, one whose source is gone, a default one).
TYPED_TEST(CvAnyTokenWaits, APastDeadlineReturnsThePredicate) {
  for (const form f : past_forms) {
    for (const bool pred_value : {false, true}) {
      std::stop_source src;
      std::stop_token orphan = std::stop_source().get_token();
      EXPECT_FALSE(orphan.stop_possible());
      for (const std::stop_token& token : {src.get_token(), orphan, std::stop_token()}) {
        cv_case<TypeParam> c;
        if (pred_value) c.set_ready_now();
        const outcome o = c.wait_here(f, token);
        EXPECT_TRUE(o.returned && o.held) << where(f, TypeParam::name);
        EXPECT_EQ(o.result, pred_value) << where(f, TypeParam::name);
      }
    }
  }
}

// With a token that has not stopped, a token wait is an interruption point
// exactly as the wait without one: an interrupt() while blocked, and one
// pending before the call, throw thread_interrupted with the lock held
// again, and the request is consumed.
TYPED_TEST(CvAnyTokenWaits, AnInterruptWithAForeignTokenThrows) {
  for (const form f : blocking_forms) {
    for (const bool before : {false, true}) {
      cv_case<TypeParam> c;
      std::stop_source src;
      nivor_test::gate requested;
      outcome o;
      bool pending_after = true;
      nivor::thread t([&] {
        if (before) {
          nivor::this_thread::disable_interruption off;
          requested.wait();
        }
        o = c.wait_here(f, src.get_token());
        pending_after = nivor::this_thread::interruption_requested();
      });
      if (before) {
        t.interrupt();
        requested.open();
      } else {
        c.until_blocked();
        t.interrupt();
      }
      t.join();
      EXPECT_TRUE(o.interrupted) << where(f, TypeParam::name) << (before ? ", before" : "");
      EXPECT_TRUE(o.held) << where(f, TypeParam::name);
      EXPECT_FALSE(pending_after) << where(f, TypeParam::name);
      EXPECT_FALSE(src.stop_requested());
    }
  }
}

// A stop wins over an interruption: a wait whose token is stopped reports
// the stop through its result and leaves the interruption request pending
// for the thread's next interruption point. Three orders: both before the
// call; both from the predicate, just before the wait would block (so the
// wait's own interruption check meets a stopped token); and, while
// blocked, the stop and then the request (the order in which a thread's
// interruption stops its own token).
TYPED_TEST(CvAnyTokenWaits, AStoppedTokenLeavesTheInterruptionPending) {
  enum class when { before_the_call, from_the_predicate, while_blocked };
  for (const form f : blocking_forms) {
    for (const when w : {when::before_the_call, when::from_the_predicate, when::while_blocked}) {
      cv_case<TypeParam> c;
      std::stop_source src;
      nivor_test::gate go, requested;
      nivor::thread self;
      outcome o;
      bool pending_after = false;
      bool point_threw = false;
      nivor::thread t([&] {
        go.wait();
        std::function<void()> first_pred;
        if (w == when::from_the_predicate) {
          first_pred = [&] {
            src.request_stop();
            self.interrupt();
          };
        }
        o = c.wait_here(f, src.get_token(), first_pred);
        requested.wait();  // the stop may end the wait before interrupt() comes
        pending_after = nivor::this_thread::interruption_requested();
        try {
          nivor::this_thread::interruption_point();
        } catch (const nivor::thread_interrupted&) {
          point_threw = true;
        }
      });
      self = nivor_test::share(t);
      if (w == when::before_the_call) {
        src.request_stop();
        t.interrupt();
      }
      go.open();
      if (w == when::while_blocked) {
        c.until_blocked();
        src.request_stop();
        t.interrupt();
      }
      requested.open();
      t.join();
      nivor_test::drop(self);
      const std::string at =
          where(f, TypeParam::name) + (w == when::before_the_call      ? ", before"
                                       : w == when::from_the_predicate ? ", from the predicate"
                                                                       : ", while blocked");
      EXPECT_TRUE(o.returned) << at;
      EXPECT_FALSE(o.result) << at;
      EXPECT_TRUE(o.held) << at;
      EXPECT_TRUE(pending_after) << at;
      EXPECT_TRUE(point_threw) << at;
    }
  }
}

// A condition variable may be destroyed once every waiter is notified, by
// a thread holding the caller's mutex, while the woken waiter still waits
// for that mutex. A stop request that comes then finds no callback left:
// the wait closed it before it let go of the condition.
TEST(CvAnyTokenLifetime, AStopAfterTheConditionIsDestroyedTouchesNothing) {
  for (const form f : blocking_forms) {
    nivor::mutex m;
    auto cv = std::make_unique<nivor::condition_variable_any>();
    std::stop_source src;
    std::atomic<bool> about_to_wait{false};
    bool ready = false;
    bool result = false;
    nivor::thread t([&] {
      nivor::unique_lock<nivor::mutex> lk(m);
      about_to_wait = true;
      result = call(f, *cv, lk, src.get_token(), [&] { return ready; });
    });
    nivor_test::spin_until([&] { return about_to_wait.load(); });
    {
      nivor::lock_guard<nivor::mutex> g(m);  // the waiter is inside its wait
      ready = true;
      cv->notify_all();
      cv.reset();
      src.request_stop();
    }
    t.join();
    EXPECT_TRUE(result) << name_of(f);
  }
}

// --------------------------------------------------------------- futures
//
// future and shared_future have one wait family; each row runs on both.

enum class fform { wait, for_far, until_steady_far, until_system_far };

const char* name_of(fform f) {
  switch (f) {
    case fform::wait:
      return "wait(token)";
    case fform::for_far:
      return "wait_for(token, 1y)";
    case fform::until_steady_far:
      return "wait_until(token, steady + 1y)";
    case fform::until_system_far:
      return "wait_until(token, system + 1y)";
  }
  return "?";
}

constexpr fform future_forms[] = {fform::wait, fform::for_far, fform::until_steady_far,
                                  fform::until_system_far};

// What a wait said, as one value: wait(token)'s true is `ready`, false
// `timeout`.
template <class F>
nivor::future_status call(fform f, const F& fut, std::stop_token token) {
  switch (f) {
    case fform::wait:
      return fut.wait(std::move(token)) ? nivor::future_status::ready
                                        : nivor::future_status::timeout;
    case fform::for_far:
      return fut.wait_for(std::move(token), a_year);
    case fform::until_steady_far:
      return fut.wait_until(std::move(token), std::chrono::steady_clock::now() + a_year);
    case fform::until_system_far:
      return fut.wait_until(std::move(token), std::chrono::system_clock::now() + a_year);
  }
  return nivor::future_status::deferred;
}

template <class F>
F consumer_of(nivor::future<int>&& f) {
  if constexpr (std::is_same<F, nivor::future<int>>::value) {
    return std::move(f);
  } else {
    return f.share();
  }
}

template <class F>
class FutureTokenWaits : public ::testing::Test {};
using future_kinds = ::testing::Types<nivor::future<int>, nivor::shared_future<int>>;
TYPED_TEST_SUITE(FutureTokenWaits, future_kinds);

// A ready state answers ready, even to a stopped token; a state not ready
// answers a stopped token at once (timeout, wait(token) false) and stays
// as it was; a past deadline with a live token times out.
TYPED_TEST(FutureTokenWaits, ReadyAndStoppedStatesAnswerAtOnce) {
  std::stop_source stopped;
  stopped.request_stop();
  for (const fform f : future_forms) {
    TypeParam ready = consumer_of<TypeParam>(nivor::make_ready_future(7));
    EXPECT_EQ(call(f, ready, stopped.get_token()), nivor::future_status::ready) << name_of(f);
    EXPECT_EQ(call(f, ready, std::stop_token()), nivor::future_status::ready) << name_of(f);

    nivor::promise<int> p;
    TypeParam pending = consumer_of<TypeParam>(p.get_future());
    EXPECT_EQ(call(f, pending, stopped.get_token()), nivor::future_status::timeout) << name_of(f);
    EXPECT_TRUE(pending.valid());
    EXPECT_FALSE(pending.is_ready());
    p.set_value(3);
    EXPECT_EQ(pending.get(), 3);
  }
  nivor::promise<int> p;
  TypeParam pending = consumer_of<TypeParam>(p.get_future());
  std::stop_source live;
  EXPECT_EQ(pending.wait_for(live.get_token(), 0s), nivor::future_status::timeout);
  EXPECT_EQ(pending.wait_for(std::stop_token(), -1s), nivor::future_status::timeout);
  EXPECT_EQ(pending.wait_until(live.get_token(), std::chrono::steady_clock::time_point()),
            nivor::future_status::timeout);
  EXPECT_EQ(pending.wait_until(live.get_token(), std::chrono::system_clock::now() - 1h),
            nivor::future_status::timeout);
}

// What ends a wait that blocks: the stop, the result, a broken promise, an
// interrupt() (the token live). Waiting is seen through the waiter's
// record, which publishes its condition while it blocks.
TYPED_TEST(FutureTokenWaits, WhatEndsABlockedWait) {
  enum class ender { stop, value, broken, interrupt, value_no_token };
  const char* const names[] = {"stop", "value", "broken promise", "interrupt",
                               "value, token that cannot stop"};
  for (const fform f : future_forms) {
    for (const ender e :
         {ender::stop, ender::value, ender::broken, ender::interrupt, ender::value_no_token}) {
      const std::string at = std::string(name_of(f)) + ", " + names[static_cast<int>(e)];
      auto p = std::make_unique<nivor::promise<int>>();
      TypeParam fut = consumer_of<TypeParam>(p->get_future());
      std::stop_source src;
      const std::stop_token token =
          e == ender::value_no_token ? std::stop_token() : src.get_token();
      nivor::future_status status = nivor::future_status::deferred;
      bool interrupted = false;
      nivor::thread t([&] {
        try {
          status = call(f, fut, token);
        } catch (const nivor::thread_interrupted&) {
          interrupted = true;
        }
      });
      nivor_test::wait_until_sleeping(t);
      switch (e) {
        case ender::stop:
          src.request_stop();
          break;
        case ender::value:
        case ender::value_no_token:
          p->set_value(5);
          break;
        case ender::broken:
          p.reset();
          break;
        case ender::interrupt:
          t.interrupt();
          break;
      }
      t.join();
      EXPECT_EQ(interrupted, e == ender::interrupt) << at;
      if (e == ender::interrupt) {
        EXPECT_FALSE(src.stop_requested()) << at;
      } else {
        EXPECT_EQ(status,
                  e == ender::stop ? nivor::future_status::timeout : nivor::future_status::ready)
            << at;
      }
      ASSERT_TRUE(fut.valid()) << at;
      if (e == ender::broken) {
        try {
          (void)fut.get();
          ADD_FAILURE() << at << ": no broken_promise";
        } catch (const nivor::future_error& err) {
          EXPECT_TRUE(err.code() == nivor::future_errc::broken_promise) << at;
        }
        continue;
      }
      const bool ended_by_value = e == ender::value || e == ender::value_no_token;
      EXPECT_EQ(fut.is_ready(), ended_by_value) << at;
      if (!ended_by_value) p->set_value(5);
      EXPECT_EQ(fut.get(), 5) << at;
    }
  }
}

// A deferred state: wait(token) runs its function on this thread, unless
// the stop came first (then the function does not run); the timed forms
// report deferred.
TYPED_TEST(FutureTokenWaits, DeferredStates) {
  for (const bool stop_first : {false, true}) {
    int runs = 0;
    TypeParam fut = consumer_of<TypeParam>(nivor::async(nivor::launch::deferred, [&] {
      ++runs;
      return 9;
    }));
    std::stop_source src;
    if (stop_first) src.request_stop();
    EXPECT_EQ(fut.wait_for(src.get_token(), a_year), nivor::future_status::deferred);
    EXPECT_EQ(fut.wait_until(src.get_token(), std::chrono::steady_clock::now() + a_year),
              nivor::future_status::deferred);
    EXPECT_EQ(fut.wait(src.get_token()), !stop_first);
    EXPECT_EQ(runs, stop_first ? 0 : 1);
    EXPECT_EQ(fut.get(), 9);
    EXPECT_EQ(runs, 1);
  }
}

// A stopped token reports the stop and leaves an interruption request
// pending: before the call, and while blocked with the stop first.
TYPED_TEST(FutureTokenWaits, AStoppedTokenLeavesTheInterruptionPending) {
  for (const fform f : future_forms) {
    for (const bool blocked : {false, true}) {
      nivor::promise<int> p;
      TypeParam fut = consumer_of<TypeParam>(p.get_future());
      std::stop_source src;
      nivor_test::gate go, requested;
      nivor::future_status status = nivor::future_status::deferred;
      bool pending_after = false;
      nivor::thread t([&] {
        go.wait();
        status = call(f, fut, src.get_token());
        requested.wait();  // the stop may end the wait before interrupt() comes
        pending_after = nivor::this_thread::interruption_requested();
      });
      if (!blocked) {
        src.request_stop();
        t.interrupt();
      }
      go.open();
      if (blocked) {
        nivor_test::wait_until_sleeping(t);
        src.request_stop();
        t.interrupt();
      }
      requested.open();
      t.join();
      EXPECT_EQ(status, nivor::future_status::timeout)
          << name_of(f) << (blocked ? ", blocked" : "");
      EXPECT_TRUE(pending_after) << name_of(f) << (blocked ? ", blocked" : "");
    }
  }
}

// The family is the same for every result type.
TEST(FutureTokenWaitsOfOtherTypes, VoidAndReferenceResults) {
  std::stop_source stopped;
  stopped.request_stop();
  nivor::promise<void> pv;
  nivor::future<void> v = pv.get_future();
  EXPECT_FALSE(v.wait(stopped.get_token()));
  pv.set_value();
  EXPECT_TRUE(v.wait(stopped.get_token()));
  int x = 4;
  nivor::promise<int&> pr;
  nivor::shared_future<int&> r = pr.get_future().share();
  EXPECT_EQ(r.wait_for(stopped.get_token(), a_year), nivor::future_status::timeout);
  pr.set_value(x);
  EXPECT_EQ(r.wait_until(stopped.get_token(), std::chrono::system_clock::now() + a_year),
            nivor::future_status::ready);
  EXPECT_EQ(&r.get(), &x);
}

// A wait that cannot make its own condition or list it with the state
// throws, and leaves the future and its state as they were.
TYPED_TEST(FutureTokenWaits, AWaitThatCannotStartThrowsAndChangesNothing) {
  struct row {
    const char* what;
    nivor_test::call c;
    int error;
    bool bad_alloc;
  };
  const row rows[] = {
      {"listing the waiter", nivor_test::call::operator_new, ENOMEM, true},
      {"the waiter's condition", nivor_test::call::pthread_cond_init, EAGAIN, false},
      {"the waiter's mutex", nivor_test::call::pthread_mutex_init, EAGAIN, false},
  };
  for (const row& r : rows) {
    for (const fform f : future_forms) {
      const std::string at = std::string(r.what) + ", " + name_of(f);
      nivor::promise<int> p;
      TypeParam fut = consumer_of<TypeParam>(p.get_future());
      std::stop_source src;
      bool threw_bad_alloc = false, threw_resource_error = false;
      {
        nivor_test::fault no(r.c, r.error);
        try {
          (void)call(f, fut, src.get_token());
        } catch (const std::bad_alloc&) {
          threw_bad_alloc = true;
        } catch (const nivor::thread_resource_error& e) {
          threw_resource_error = e.code().value() == r.error;
        }
      }
      EXPECT_EQ(threw_bad_alloc, r.bad_alloc) << at;
      EXPECT_EQ(threw_resource_error, !r.bad_alloc) << at;
      ASSERT_TRUE(fut.valid()) << at;
      EXPECT_FALSE(fut.is_ready()) << at;
      src.request_stop();
      EXPECT_EQ(call(f, fut, src.get_token()), nivor::future_status::timeout) << at;
      p.set_value(2);
      EXPECT_EQ(fut.get(), 2) << at;
    }
  }
}

// One waiter's stop is its own: another waiter of the same state, with
// another token, goes on waiting until the result comes.
TEST(SharedFutureTokenWaits, AStopEndsOnlyTheWaitOfItsToken) {
  nivor::promise<int> p;
  nivor::shared_future<int> a = p.get_future().share();
  nivor::shared_future<int> b = a;
  std::stop_source stop_a, stop_b;
  bool a_ready = true, b_ready = false;
  nivor::thread ta([&] { a_ready = a.wait(stop_a.get_token()); });
  nivor::thread tb([&] { b_ready = b.wait(stop_b.get_token()); });
  nivor_test::wait_until_sleeping(ta);
  nivor_test::wait_until_sleeping(tb);
  stop_a.request_stop();
  ta.join();
  EXPECT_FALSE(a_ready);
  p.set_value(1);
  tb.join();
  EXPECT_TRUE(b_ready);
}

// The shared family changes neither object: each is still its state pointer.
TEST(FutureLayout, EachIsItsStatePointerInEveryLanguageMode) {
  static_assert(sizeof(nivor::future<int>) == sizeof(nivor::shared_ptr<void>));
  static_assert(sizeof(nivor::shared_future<int>) == sizeof(nivor::shared_ptr<void>));
  static_assert(std::is_standard_layout<nivor::future<int>>::value);
  static_assert(std::is_standard_layout<nivor::shared_future<int&>>::value);
  static_assert(std::is_nothrow_move_constructible<nivor::future<int>>::value);
  static_assert(!std::is_copy_constructible<nivor::future<int>>::value);
  static_assert(std::is_copy_constructible<nivor::shared_future<int>>::value);
  SUCCEED();
}

}  // namespace

#endif  // __cpp_lib_jthread
