// Futures on one thread (or with threads only as producers whose end is
// joined): results of every kind, every misuse error, deferred and threaded
// async, packaged tasks, hand-over at thread exit, then, when_all, when_any,
// wait_for_any.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/fault_injection.hpp"

namespace {

using nivor::future_errc;
using namespace std::chrono_literals;

// Runs `action` and returns the future_errc it failed with (0 when it
// threw nothing, -1 for any other exception).
int errc_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const nivor::future_error& e) {
    // The category is checked as well as the number, because another category may use the same
    // small integers. Without this, a foreign error with value 4 would pass for no_state.
    EXPECT_TRUE(e.code().category() == nivor::future_category());
    return e.code().value();
  } catch (...) {
    // The future_errc values tested here run from 1 to 4, so -1 cannot match an expected code. An
    // exception of the wrong type therefore shows up as a failed comparison and does not escape
    // from the test.
    return -1;
  }
  return 0;
}

// Stands for an error thrown by the user's own code. It derives from runtime_error, so a handler
// for it does not catch the std::out_of_range that the chain test converts it to, and the two
// steps stay distinguishable.
struct user_error : std::runtime_error {
  explicit user_error(const std::string& what) : std::runtime_error(what) {}
};

// ---------------------------------------------------------------------------
// Error values and the exception type

TEST(FutureError, CodesAreTheCategoryValuesAndWhatIsTheirText) {
  // The numbers are written out so that renumbering the enum fails here. Zero has to stay free:
  // errc_of returns it when nothing was thrown.
  const struct {
    future_errc e;
    int value;
  } rows[] = {{future_errc::broken_promise, 1},
              {future_errc::future_already_retrieved, 2},
              {future_errc::promise_already_satisfied, 3},
              {future_errc::no_state, 4}};
  for (const auto& row : rows) {
    const nivor::system::error_code ec = nivor::make_error_code(row.e);
    EXPECT_EQ(ec.value(), row.value);
    EXPECT_TRUE(ec.category() == nivor::future_category());
    const nivor::future_error err(row.e);
    EXPECT_EQ(err.code(), ec);
    EXPECT_EQ(std::string(err.what()), nivor::future_category().message(row.value));
  }
}

TEST(FutureError, ThrownThroughTheLibraryWrapper) {
  nivor::promise<int> p;
  // This first value satisfies the promise for good. A refused second call changes nothing about
  // that, so the third call further down fails in the same way.
  p.set_value(1);
  try {
    p.set_value(2);
    FAIL() << "no exception";
  } catch (const nivor::exception&) {
    // Caught as the library's exception base: it left through throw_exception.
  }
  // The same error must also be reachable through the standard hierarchy, so that callers who know
  // nothing of the library's own base can still catch it.
  EXPECT_THROW(p.set_value(3), std::logic_error);
}

// Every misuse, each with the code it must carry.
TEST(FutureError, EveryMisuseThrowsItsCode) {
  // The actions capture nothing and build their own objects, so the rows do not depend on one
  // another or on their order. `what` is there to name the row in a failure message.
  struct row {
    const char* what;
    std::function<void()> action;
    future_errc expected;
  };
  const std::vector<row> rows = {
      {"promise: second get_future",
       [] {
         nivor::promise<int> p;
         auto f = p.get_future();
         p.get_future();
       },
       future_errc::future_already_retrieved},
      {"packaged_task: second get_future",
       [] {
         nivor::packaged_task<int()> t([] { return 1; });
         auto f = t.get_future();
         t.get_future();
       },
       future_errc::future_already_retrieved},
      {"set_value twice",
       [] {
         nivor::promise<int> p;
         p.set_value(1);
         p.set_value(2);
       },
       future_errc::promise_already_satisfied},
      {"set_exception after set_value",
       [] {
         nivor::promise<void> p;
         p.set_value();
         p.set_exception(std::make_exception_ptr(user_error("x")));
       },
       future_errc::promise_already_satisfied},
      {"set_value after set_exception",
       [] {
         nivor::promise<std::string> p;
         p.set_exception(std::make_exception_ptr(user_error("x")));
         p.set_value("late");
       },
       future_errc::promise_already_satisfied},
      {"set_value_at_thread_exit after set_value",
       [] {
         nivor::promise<int> p;
         p.set_value(1);
         p.set_value_at_thread_exit(2);
       },
       future_errc::promise_already_satisfied},
      {"set_value after set_value_at_thread_exit",
       [] {
         // On a library thread, so that the hand-over is honoured and the
         // exception is carried back.
         std::exception_ptr seen;
         nivor::thread t([&] {
           nivor::promise<int> p;
           p.set_value_at_thread_exit(1);
           try {
             // The promise has a result from the line above, though that result is not yet visible
             // to a future. Being handed over must already count as satisfied, or two results
             // could compete for one state.
             p.set_value(2);
           } catch (...) {
             // The exception is stored, not left to escape, because it has to cross to the thread
             // that runs errc_of, which can only catch what is thrown on its own stack.
             seen = std::current_exception();
           }
         });
         // Joining before `seen` is read orders the two threads' accesses to it. If the thread
         // caught nothing, `seen` is still null, the action returns normally, errc_of gives 0 and
         // the row fails.
         t.join();
         if (seen) std::rethrow_exception(seen);
       },
       future_errc::promise_already_satisfied},
      {"packaged_task called twice",
       [] {
         nivor::packaged_task<int(int)> t([](int x) { return x; });
         t(1);
         // The error is thrown at the caller of the task. It cannot travel through the future,
         // since the state already holds the result of the first call.
         t(2);
       },
       future_errc::promise_already_satisfied},
      {"promise: moved-from get_future",
       [] {
         nivor::promise<int> p;
         // The state now belongs to q, which lives until the end of the lambda. What is tested is
         // therefore a promise without a state, not a state that has gone away.
         nivor::promise<int> q(std::move(p));
         p.get_future();
       },
       future_errc::no_state},
      {"promise: moved-from set_value",
       [] {
         nivor::promise<void> p;
         nivor::promise<void> q = std::move(p);
         p.set_value();
       },
       future_errc::no_state},
      {"promise: moved-from set_exception_at_thread_exit",
       [] {
         nivor::promise<int&> p;
         nivor::promise<int&> q = std::move(p);
         p.set_exception_at_thread_exit(std::make_exception_ptr(user_error("x")));
       },
       future_errc::no_state},
      {"default future: get", [] { nivor::future<int>().get(); }, future_errc::no_state},
      {"default future: wait", [] { nivor::future<void>().wait(); }, future_errc::no_state},
      {"default future: wait_for", [] { nivor::future<int>().wait_for(1s); },
       future_errc::no_state},
      {"default future: wait_until",
       [] { nivor::future<int>().wait_until(std::chrono::steady_clock::now()); },
       future_errc::no_state},
      {"default future: then", [] { nivor::future<int>().then([](nivor::future<int>) {}); },
       future_errc::no_state},
      {"default shared_future: get", [] { nivor::shared_future<int>().get(); },
       future_errc::no_state},
      {"future after get",
       [] {
         auto f = nivor::make_ready_future(1);
         f.get();
         // The first get took the state out of the future, so this call finds none. A future that
         // kept its state would return a value here that had already been moved out.
         f.get();
       },
       future_errc::no_state},
      {"future after share",
       [] {
         auto f = nivor::make_ready_future(1);
         auto s = f.share();
         f.wait();
       },
       future_errc::no_state},
      {"future after then",
       [] {
         auto f = nivor::make_ready_future(1);
         // then takes the state from f even though f was ready and the continuation could run at
         // once. The later f.get() must fail for that reason, whatever g holds.
         auto g = f.then([](nivor::future<int> x) { return x.get(); });
         f.get();
       },
       future_errc::no_state},
      {"default packaged_task: call", [] { nivor::packaged_task<void()>()(); },
       future_errc::no_state},
      {"default packaged_task: get_future", [] { nivor::packaged_task<int()>().get_future(); },
       future_errc::no_state},
      {"default packaged_task: reset", [] { nivor::packaged_task<int()>().reset(); },
       future_errc::no_state},
      {"when_all with an invalid future",
       [] {
         // Both elements start as default-constructed futures without a state. Only the first is
         // given one, so the range mixes a valid and an invalid input.
         std::vector<nivor::future<int>> v(2);
         v[0] = nivor::make_ready_future(1);
         nivor::when_all(v.begin(), v.end());
       },
       future_errc::no_state},
      {"when_any with an invalid future",
       [] { nivor::when_any(nivor::make_ready_future(1), nivor::future<int>()); },
       future_errc::no_state},
      {"wait_for_any with an invalid future",
       [] {
         nivor::future<int> f;
         nivor::wait_for_any(f);
       },
       future_errc::no_state},
  };
  for (const row& r : rows) {
    EXPECT_EQ(errc_of(r.action), static_cast<int>(r.expected)) << r.what;
  }
}

TEST(FutureError, InvalidInputToWhenAllLeavesTheValidOnesAlone) {
  // The invalid future sits in the middle, at index 1, on purpose. An implementation that moved
  // inputs while checking them would already have taken v[0] when it met v[1], and the checks on
  // v[0] and v[2] would expose it.
  std::vector<nivor::future<int>> v(3);
  v[0] = nivor::make_ready_future(1);
  v[2] = nivor::make_ready_future(3);
  EXPECT_EQ(errc_of([&] { nivor::when_all(v.begin(), v.end()); }),
            static_cast<int>(future_errc::no_state));
  EXPECT_TRUE(v[0].valid());
  EXPECT_TRUE(v[2].valid());
}

// ---------------------------------------------------------------------------
// Broken promises

TEST(BrokenPromise, AbandonedProducersLeaveBrokenPromise) {
  struct row {
    const char* what;
    std::function<nivor::future<int>()> make;
  };
  const std::vector<row> rows = {
      {"promise destroyed",
       [] {
         nivor::promise<int> p;
         // The returned future is built before p is destroyed, so the state outlives its producer
         // and p's destructor has to mark it as broken.
         return p.get_future();
       }},
      {"promise overwritten by move assignment",
       [] {
         nivor::promise<int> p;
         auto f = p.get_future();
         // Overwriting p abandons the state that f refers to, just as destruction would. The fresh
         // state brought in by the temporary is a different one and cannot satisfy f.
         p = nivor::promise<int>();
         return f;
       }},
      {"packaged_task destroyed before it ran",
       [] {
         nivor::packaged_task<int()> t([] { return 1; });
         return t.get_future();
       }},
      {"packaged_task reset before it ran",
       [] {
         nivor::packaged_task<int()> t([] { return 1; });
         auto f = t.get_future();
         // reset gives the task a new state and leaves the old one without a producer. f belongs
         // to the old one, so it gets the broken promise although the task itself can still run.
         t.reset();
         return f;
       }},
  };
  for (const row& r : rows) {
    nivor::future<int> f = r.make();
    // Readiness is asserted before get, because get on a state that was never completed would
    // block the test forever instead of failing it.
    ASSERT_TRUE(f.is_ready()) << r.what;
    EXPECT_EQ(errc_of([&] { f.get(); }), static_cast<int>(future_errc::broken_promise)) << r.what;
  }
}

TEST(BrokenPromise, SatisfiedOrHandedOverPromisesAreNotBroken) {
  nivor::future<int> set_then_destroyed;
  {
    nivor::promise<int> p;
    set_then_destroyed = p.get_future();
    p.set_value(5);
  }
  EXPECT_EQ(set_then_destroyed.get(), 5);

  nivor::future<int> handed_over;
  nivor::thread t([&] {
    nivor::promise<int> p;
    // The future is written by the new thread and read by this one after the join, so the two
    // accesses cannot overlap.
    handed_over = p.get_future();
    p.set_value_at_thread_exit(6);
  });  // p is gone before the thread ends
  t.join();
  EXPECT_EQ(handed_over.get(), 6);
}

// ---------------------------------------------------------------------------
// Results of every kind

TEST(FutureResult, ValuesOfEveryKindRoundTrip) {
  nivor::promise<std::string> ps;
  auto fs = ps.get_future();
  // A thousand characters do not fit the in-place buffers of the common string implementations, so
  // the round trip also covers a value that owns heap memory.
  ps.set_value(std::string(1000, 'x'));
  EXPECT_EQ(fs.get(), std::string(1000, 'x'));
  EXPECT_FALSE(fs.valid());

  nivor::promise<std::unique_ptr<int>> pu;
  auto fu = pu.get_future();
  pu.set_value(std::make_unique<int>(7));
  // unique_ptr cannot be copied, so this compiles only if the value is moved into the state and
  // moved out again by get.
  std::unique_ptr<int> got = fu.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);

  int target = 1;
  nivor::promise<int&> pr;
  auto fr = pr.get_future();
  pr.set_value(target);
  int& ref = fr.get();
  // Comparing addresses proves that the state kept a reference to `target`. Comparing values would
  // also pass for a copy.
  EXPECT_EQ(&ref, &target);

  nivor::promise<void> pv;
  auto fv = pv.get_future();
  EXPECT_FALSE(fv.is_ready());
  pv.set_value();
  EXPECT_TRUE(fv.is_ready());
  fv.get();
}

TEST(FutureResult, StoredValueIsDestroyedOnceWithTheState) {
  // Each live copy of this type holds one reference to the token, so use_count reveals how many
  // copies exist without any hand-written constructors or destructors.
  struct counted {
    std::shared_ptr<int> alive;
  };
  auto token = std::make_shared<int>(0);
  {
    nivor::promise<counted> p;
    auto f = p.get_future().share();
    p.set_value(counted{token});
    // The two owners are `token` itself and the value in the state. The temporary passed to
    // set_value is gone by now, so 3 would mean an extra copy had been left behind.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(FutureResult, GetRethrowsTheStoredException) {
  nivor::promise<int> p;
  auto f = p.get_future();
  p.set_exception(std::make_exception_ptr(user_error("boom")));
  try {
    f.get();
    FAIL() << "no exception";
  } catch (const user_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // A get that throws consumes the future just as one that returns a value does.
  EXPECT_FALSE(f.valid());
}

TEST(FutureResult, SharedFutureCopiesSeeOneResult) {
  nivor::promise<std::string> p;
  nivor::shared_future<std::string> a = p.get_future().share();
  nivor::shared_future<std::string> b = a;
  p.set_value("same");
  // Both copies must return a reference into the one shared state. Equal strings alone would not
  // show that, as two separate copies would compare equal too.
  EXPECT_EQ(&a.get(), &b.get());
  EXPECT_EQ(a.get(), "same");
  EXPECT_TRUE(a.valid());  // get does not consume a shared_future

  nivor::promise<void> pe;
  // This takes the other route to a shared_future, by constructing it from a future instead of
  // calling share.
  nivor::shared_future<void> se(pe.get_future());
  pe.set_exception(std::make_exception_ptr(user_error("twice")));
  EXPECT_THROW(se.get(), user_error);
  // Rethrowing must leave the stored exception in place, so that a second get on the same state
  // throws it again.
  EXPECT_THROW(se.get(), user_error);
}

// ---------------------------------------------------------------------------
// Waiting with deadlines (none of them waits: each is already past, or the
// state is ready or deferred).

TEST(FutureWait, StatusForEveryKindOfState) {
  // Two clocks are used because wait_until takes time points of either. Each deadline lies an hour
  // back, so a pending state must report timeout at once.
  const auto past_steady = std::chrono::steady_clock::now() - 1h;
  const auto past_system = std::chrono::system_clock::now() - 1h;

  nivor::promise<int> pending;
  auto fp = pending.get_future();
  EXPECT_EQ(fp.wait_for(0s), nivor::future_status::timeout);
  // A negative duration is a deadline already past and must act like zero, not wrap round to a
  // very long wait.
  EXPECT_EQ(fp.wait_for(-5ms), nivor::future_status::timeout);
  EXPECT_EQ(fp.wait_until(past_steady), nivor::future_status::timeout);
  EXPECT_EQ(fp.wait_until(past_system), nivor::future_status::timeout);

  pending.set_value(1);
  EXPECT_EQ(fp.wait_for(0s), nivor::future_status::ready);
  // A ready state takes precedence over an expired deadline: the answer is ready, although the
  // same call gave timeout while the promise was pending.
  EXPECT_EQ(fp.wait_until(past_steady), nivor::future_status::ready);
  // 1000 years of 8760 hours are about 3.15e19 nanoseconds, while a signed 64-bit count ends near
  // 9.2e18. Converting the duration carelessly, or adding it to the current time, would overflow.
  EXPECT_EQ(fp.wait_for(24h * 365 * 1000),
            nivor::future_status::ready);  // a huge wait must not overflow

  bool ran = false;
  auto fd = nivor::async(nivor::launch::deferred, [&] {
    ran = true;
    return 2;
  });
  // Timed waits neither run a deferred function nor wait out the hour. They report deferred
  // straight away, and the expired deadline in the next line must not turn that into timeout.
  EXPECT_EQ(fd.wait_for(1h), nivor::future_status::deferred);
  EXPECT_EQ(fd.wait_until(past_system), nivor::future_status::deferred);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fd.is_ready());
  // The wait without a deadline is what runs the function, here on the calling thread, and it
  // leaves the state ready for the checks that follow.
  fd.wait();
  EXPECT_TRUE(ran);
  EXPECT_EQ(fd.wait_for(0s), nivor::future_status::ready);
  EXPECT_EQ(fd.get(), 2);
}

// ---------------------------------------------------------------------------
// async

TEST(Async, ThreadedRunsOnAnotherThreadAndTheLastFutureJoinsIt) {
  std::atomic<bool> exit_hook_ran{false};
  const auto caller = nivor::this_thread::get_id();
  nivor::thread::id ran_on;
  // The count is taken first and compared as a difference, because tests that ran earlier in the
  // same process may have joined threads of their own.
  const unsigned long joins_before = nivor_test::count(nivor_test::call::pthread_join);
  {
    auto f = nivor::async(nivor::launch::async, [&] {
      ran_on = nivor::this_thread::get_id();
      // The hook runs after the function has returned. Finding the flag set after the scope
      // therefore shows that the destructor waited for the end of the thread and not merely for
      // the result.
      nivor::this_thread::at_thread_exit([&] { exit_hook_ran = true; });
    });
    // Dropped without a get: the destructor waits for the whole thread.
  }
  EXPECT_EQ(nivor_test::count(nivor_test::call::pthread_join), joins_before + 1);
  EXPECT_TRUE(exit_hook_ran.load());
  // `ran_on` is a plain variable written by the other thread. Reading it here relies on the join
  // made when the future was destroyed.
  EXPECT_NE(ran_on, caller);
}

TEST(Async, ArgumentsAreDecayCopiedAndMovedIntoTheCall) {
  auto f = nivor::async(
      nivor::launch::async,
      [](std::unique_ptr<int> p, std::string s) { return s + std::to_string(*p); },
      std::make_unique<int>(4), std::string("n="));
  EXPECT_EQ(f.get(), "n=4");

  // std::ref is unwrapped for the call, so the function receives `n` itself. The address check
  // fails if the argument or the int& result was copied anywhere on the way.
  int n = 1;
  auto by_ref = nivor::async(
      nivor::launch::deferred, [](int& r) -> int& { return r; }, std::ref(n));
  EXPECT_EQ(&by_ref.get(), &n);
}

TEST(Async, DeferredRunsOnTheFirstWaiterOnly) {
  int runs = 0;
  nivor::thread::id ran_on;
  auto f = nivor::async(nivor::launch::deferred, [&] {
             ++runs;
             ran_on = nivor::this_thread::get_id();
             return 3;
           }).share();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(f.get(), 3);
  // The second get must read the stored 3 and not run the function again, which is what `runs ==
  // 1` confirms.
  EXPECT_EQ(f.get(), 3);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, nivor::this_thread::get_id());
}

TEST(Async, ExceptionsOfTheFunctionReachGet) {
  // launch::any may take either path, so the test asks only for what both have in common: the
  // exception is kept and comes out of get.
  for (nivor::launch policy : {nivor::launch::async, nivor::launch::deferred, nivor::launch::any}) {
    auto f = nivor::async(policy, []() -> int { throw user_error("from async"); });
    EXPECT_THROW(f.get(), user_error);
  }
}

TEST(Async, NoThreadForAsyncAloneThrowsForAnyFallsBackToDeferred) {
  // The fault object lives until the end of the test, since both async calls below have to meet a
  // pthread_create that fails.
  nivor_test::fault f(nivor_test::call::pthread_create, EAGAIN, 1, true);
  bool ran = false;
  EXPECT_THROW(nivor::async(nivor::launch::async, [&] { ran = true; }),
               nivor::thread_resource_error);
  // A request for a thread alone must not be quietly served by running the function on the caller.
  EXPECT_FALSE(ran);

  // No policy is passed, so this also checks that the default permits deferral. The failed thread
  // creation must not surface as an exception here.
  auto fallback = nivor::async([&] {
    ran = true;
    return nivor::this_thread::get_id();
  });
  EXPECT_EQ(fallback.wait_for(0s), nivor::future_status::deferred);
  EXPECT_EQ(fallback.get(), nivor::this_thread::get_id());
  EXPECT_TRUE(ran);
}

TEST(Async, LaunchIsABitmask) {
  using nivor::launch;
  EXPECT_EQ(launch::async | launch::deferred, launch::any);
  EXPECT_EQ(launch::any & launch::deferred, launch::deferred);
  // The complement has to stay within the defined flags. Simply inverting the underlying integer
  // would also set unused high bits, and the result would not equal deferred.
  EXPECT_EQ(~launch::async, launch::deferred);
  EXPECT_EQ(launch::any ^ launch::async, launch::deferred);
  launch l = launch::async;
  l |= launch::deferred;
  EXPECT_EQ(l, launch::any);
}

// ---------------------------------------------------------------------------
// packaged_task

TEST(PackagedTask, RunsOnceAndResetRunsAgain) {
  int calls = 0;
  // The unique_ptr parameter forces the task to forward its arguments by move, as a copy would not
  // compile.
  nivor::packaged_task<int(int, std::unique_ptr<int>)> t([&](int a, std::unique_ptr<int> b) {
    ++calls;
    return a + *b;
  });
  ASSERT_TRUE(t.valid());
  auto f1 = t.get_future();
  t(1, std::make_unique<int>(2));
  EXPECT_EQ(f1.get(), 3);
  // reset swaps the state but keeps the callable with what it captured. That is why `calls`
  // reaches 2 over both runs, with results 1 + 2 = 3 and 10 + 20 = 30.
  t.reset();
  auto f2 = t.get_future();
  t(10, std::make_unique<int>(20));
  EXPECT_EQ(f2.get(), 30);
  EXPECT_EQ(calls, 2);

  nivor::packaged_task<int(int, std::unique_ptr<int>)> moved(std::move(t));
  EXPECT_FALSE(t.valid());
  EXPECT_TRUE(moved.valid());
}

TEST(PackagedTask, ExceptionsAndResultKinds) {
  nivor::packaged_task<void()> throws([] { throw user_error("task"); });
  auto ft = throws.get_future();
  // The call itself must return normally, because the exception thrown inside goes into the state
  // and appears only at get.
  throws();
  EXPECT_THROW(ft.get(), user_error);

  int x = 0;
  nivor::packaged_task<int&()> ref([&]() -> int& { return x; });
  auto fr = ref.get_future();
  ref();
  EXPECT_EQ(&fr.get(), &x);

  // A result convertible to R, and a result discarded for void.
  nivor::packaged_task<long(int)> widen([](int v) { return v; });
  auto fw = widen.get_future();
  widen(5);
  EXPECT_EQ(fw.get(), 5L);
  nivor::packaged_task<void(int)> discard([](int v) { return v; });
  auto fd = discard.get_future();
  discard(1);
  fd.get();
}

TEST(PackagedTask, ResetInsideTheRunningTask) {
  // The running call completes into the state it started with, whoever
  // still holds that state; the reset's state serves the next call.
  struct row {
    const char* what;
    bool future_before;  // a future of the running call's state exists
  };
  for (const row& r :
       {row{"nobody holds the old state", false}, row{"a future holds the old state", true}}) {
    SCOPED_TRACE(r.what);
    // The task is created empty and assigned afterwards, so that the lambda can refer to `t` and
    // reset the very task that is running it.
    nivor::packaged_task<int(int)> t;
    nivor::future<int> during;
    int calls = 0;
    t = nivor::packaged_task<int(int)>([&](int v) {
      // Only the first call resets. The captured references are still used after t.reset(), so the
      // callable has to survive the reset that it performs itself.
      if (++calls == 1) {
        t.reset();
        during = t.get_future();
      }
      return v * 2;
    });
    nivor::future<int> before;
    // In the other row no future is taken, and once reset has let go of the old state, nothing but
    // the running call can keep it alive until the return value has been stored.
    if (r.future_before) before = t.get_future();
    // With 4 as the argument, the old state receives 8 even though `t` has moved on to a new one.
    // The future taken during the call stays pending until t(5) puts 10 into the new state.
    t(4);
    if (r.future_before) {
      EXPECT_EQ(before.get(), 8);
    }
    ASSERT_TRUE(during.valid());
    EXPECT_FALSE(during.is_ready());
    t(5);
    EXPECT_EQ(during.get(), 10);
    EXPECT_EQ(calls, 2);
  }
}

TEST(PackagedTask, RunsOnAThreadWhenMovedIntoOne) {
  nivor::packaged_task<std::string(std::string)> t([](std::string s) { return s + "!"; });
  auto f = t.get_future();
  nivor::thread th(std::move(t), std::string("hey"));
  // get returns as soon as the result is stored, which may be before the thread has finished, so
  // the join is still needed.
  EXPECT_EQ(f.get(), "hey!");
  th.join();
}

// ---------------------------------------------------------------------------
// Allocators

// Counts what it hands out and takes back; copies (and rebinds) share the
// counts. With `fail` set, every allocation throws.
struct alloc_counts {
  int allocations = 0;
  // Signed on purpose: releasing more than was taken gives a negative number instead of a huge
  // one. It returns to 0 only if the sizes given back add up to the sizes handed out.
  long outstanding = 0;  // bytes
  bool fail = false;
};

template <class T>
struct counting_allocator {
  using value_type = T;
  // Not owned. The counts must outlive every state allocated through this allocator, since the
  // release of the memory still writes to them.
  alloc_counts* counts;

  explicit counting_allocator(alloc_counts* c) noexcept : counts(c) {}
  // The library allocates its own state type, not T, so it converts the allocator to another value
  // type. Sharing the pointer keeps both sets of allocations in one tally.
  template <class U>
  counting_allocator(const counting_allocator<U>& o) noexcept : counts(o.counts) {}

  T* allocate(std::size_t n) {
    // The check comes before the counters are touched, so a refused allocation leaves no trace in
    // them.
    if (counts->fail) throw std::bad_alloc();
    ++counts->allocations;
    counts->outstanding += static_cast<long>(n * sizeof(T));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    counts->outstanding -= static_cast<long>(n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const counting_allocator<U>& o) const noexcept {
    // Allocators are equal when they share the same counts, whatever their value types: memory
    // taken through one may then be given back through the other.
    return counts == o.counts;
  }
  template <class U>
  bool operator!=(const counting_allocator<U>& o) const noexcept {
    return counts != o.counts;
  }
};

// An allocator whose pointer is a class (as for memory in a shared segment):
// the state must reach its memory only through the allocator's traits.
template <class T>
class fancy_ptr {
 public:
  using element_type = T;
  fancy_ptr() noexcept = default;
  fancy_ptr(std::nullptr_t) noexcept {}
  // Explicit, and there is no conversion back to T*. Code that treats the allocator's pointer as a
  // raw pointer therefore fails to compile instead of happening to work.
  explicit fancy_ptr(T* p) noexcept : p_(p) {}
  // std::pointer_traits calls this to turn an object back into the allocator's pointer, which is
  // needed when a state frees itself knowing only its own address.
  static fancy_ptr pointer_to(T& r) noexcept { return fancy_ptr(std::addressof(r)); }

  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  // An extra beyond what the standard asks of such a pointer. fancy_allocator uses it to hand the
  // address back to the plain allocator.
  T* raw() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(fancy_ptr a, fancy_ptr b) noexcept { return a.p_ == b.p_; }
  friend bool operator!=(fancy_ptr a, fancy_ptr b) noexcept { return a.p_ != b.p_; }

 private:
  T* p_ = nullptr;
};

template <class T>
struct fancy_allocator {
  using value_type = T;
  using pointer = fancy_ptr<T>;
  // Counting is delegated to this member, so both allocator kinds fill the same counters and can
  // share one set of tests.
  counting_allocator<T> base;

  explicit fancy_allocator(alloc_counts* c) noexcept : base(c) {}
  template <class U>
  fancy_allocator(const fancy_allocator<U>& o) noexcept : base(o.base) {}

  pointer allocate(std::size_t n) { return pointer(base.allocate(n)); }
  void deallocate(pointer p, std::size_t n) noexcept { base.deallocate(p.raw(), n); }
  template <class U>
  bool operator==(const fancy_allocator<U>& o) const noexcept {
    return base == o.base;
  }
  template <class U>
  bool operator!=(const fancy_allocator<U>& o) const noexcept {
    return base != o.base;
  }
};

// These are checked at compile time. The allocator's value type differs from the result type here
// (char against int), because the trait must hold for whichever allocator is offered.
static_assert(std::uses_allocator<nivor::promise<int>, counting_allocator<char>>::value, "");
static_assert(std::uses_allocator<nivor::promise<int&>, std::allocator<int>>::value, "");
static_assert(std::uses_allocator<nivor::promise<void>, std::allocator<int>>::value, "");
static_assert(std::uses_allocator<nivor::packaged_task<int(int)>, std::allocator<int>>::value, "");

// Every case with a plain allocator and with one whose pointer is a class.
template <class Alloc>
class AllocatorKinds : public ::testing::Test {};
using allocator_kinds = ::testing::Types<counting_allocator<int>, fancy_allocator<int>>;
TYPED_TEST_SUITE(AllocatorKinds, allocator_kinds);

TYPED_TEST(AllocatorKinds, PromiseStateComesFromTheAllocatorAndGoesBack) {
  using alloc = TypeParam;
  // `use` creates and destroys all its futures and producers inside the call. Once it returns
  // nothing may hold a state, which makes the zero balance a fair demand.
  struct row {
    const char* what;
    std::function<void(alloc_counts&)> use;
  };
  const row rows[] = {
      {"value",
       [](alloc_counts& c) {
         nivor::promise<std::string> p(std::allocator_arg, alloc(&c));
         auto f = p.get_future();
         p.set_value("held");
         EXPECT_EQ(f.get(), "held");
       }},
      {"reference",
       [](alloc_counts& c) {
         int x = 0;
         nivor::promise<int&> p(std::allocator_arg, alloc(&c));
         auto f = p.get_future();
         p.set_value(x);
         EXPECT_EQ(&f.get(), &x);
       }},
      {"void, broken",
       [](alloc_counts& c) {
         // The future is declared outside the scope of the promise and becomes the last owner. The
         // state must then find its way back to the allocator after the promise that supplied it
         // is gone.
         nivor::future<void> f;
         {
           nivor::promise<void> p(std::allocator_arg, alloc(&c));
           f = p.get_future();
         }
         EXPECT_THROW(f.get(), nivor::future_error);
       }},
      {"continuation on the state",
       [](alloc_counts& c) {
         nivor::future<int> tail;
         {
           nivor::promise<int> p(std::allocator_arg, alloc(&c));
           tail = p.get_future().then([](nivor::future<int> f) { return f.get() + 1; });
           // This runs the continuation, so `tail` holds 1 + 1 = 2 before the promise with the
           // allocator is destroyed.
           p.set_value(1);
         }
         EXPECT_EQ(tail.get(), 2);
       }},
      {"task and its reset",
       [](alloc_counts& c) {
         nivor::packaged_task<int(int)> t(std::allocator_arg, alloc(&c),
                                          [](int v) { return v + 1; });
         auto f1 = t.get_future();
         t(1);
         const int before_reset = c.allocations;
         t.reset();
         EXPECT_GT(c.allocations, before_reset) << "reset allocates with the same allocator";
         auto f2 = t.get_future();
         t(2);
         // f1 received 1 + 1 = 2 and f2 received 2 + 1 = 3. The sum of 5 shows that the reset did
         // not disturb the first result.
         EXPECT_EQ(f1.get() + f2.get(), 5);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    alloc_counts c;
    r.use(c);
    // Without this check a state that ignored the allocator altogether would pass, since its
    // balance would be zero as well.
    EXPECT_GT(c.allocations, 0);
    EXPECT_EQ(c.outstanding, 0);
  }
}

TEST(Allocator, FailingAllocatorThrowsAndLeavesNothing) {
  alloc_counts c;
  c.fail = true;
  EXPECT_THROW(nivor::promise<int>(std::allocator_arg, counting_allocator<int>(&c)),
               std::bad_alloc);
  EXPECT_THROW(nivor::packaged_task<int()>(std::allocator_arg, counting_allocator<int>(&c),
                                           [] { return 1; }),
               std::bad_alloc);
  EXPECT_EQ(c.outstanding, 0);
}

// ---------------------------------------------------------------------------
// Results handed over for the end of a thread

TEST(AtThreadExit, ReadyOnlyWhenTheLibraryThreadEnds) {
  struct row {
    const char* what;
    std::function<void(nivor::promise<int>&, nivor::packaged_task<int(int)>&)> hand_over;
    bool from_task;
    bool expect_value;
  };
  // The promise is given 8 directly and the task turns 7 into 8, so one expected value serves both
  // rows that produce a value.
  const std::vector<row> rows = {
      {"promise value", [](auto& p, auto&) { p.set_value_at_thread_exit(8); }, false, true},
      {"promise exception",
       [](auto& p, auto&) {
         p.set_exception_at_thread_exit(std::make_exception_ptr(user_error("x")));
       },
       false, false},
      {"packaged_task", [](auto&, auto& t) { t.make_ready_at_thread_exit(7); }, true, true},
  };
  for (const row& r : rows) {
    nivor::promise<int> p;
    nivor::packaged_task<int(int)> task([](int v) { return v + 1; });
    nivor::future<int> f = r.from_task ? task.get_future() : p.get_future();
    // Starts as true so that the later check also fails if the thread never reached the
    // assignment.
    bool ready_inside = true;
    nivor::thread t([&] {
      r.hand_over(p, task);
      ready_inside = f.is_ready();
    });
    t.join();
    EXPECT_FALSE(ready_inside) << r.what;
    ASSERT_TRUE(f.is_ready()) << r.what;
    if (r.expect_value) {
      EXPECT_EQ(f.get(), 8) << r.what;
    } else {
      EXPECT_THROW(f.get(), user_error) << r.what;
    }
  }
}

TEST(AtThreadExit, RawPthreadBecomesReadyWhenItEnds) {
  // pthread_create passes a single pointer, so everything the thread needs is gathered here. The
  // object stays on this stack until the join, which keeps the pointer valid.
  struct ctx {
    nivor::promise<std::string> p;
    bool ready_inside = true;
    nivor::future<std::string> f;
  } c;
  // The future is taken before the thread starts, so the thread can use it without further
  // synchronisation.
  c.f = c.p.get_future();
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, nullptr,
                [](void* arg) -> void* {
                  auto* raw = static_cast<ctx*>(arg);
                  raw->p.set_value_at_thread_exit("raw");
                  raw->ready_inside = raw->f.is_ready();
                  return nullptr;
                },
                &c),
            0);
  ASSERT_EQ(pthread_join(th, nullptr), 0);
  EXPECT_FALSE(c.ready_inside);
  ASSERT_TRUE(c.f.is_ready());
  EXPECT_EQ(c.f.get(), "raw");
}

TEST(AtThreadExit, FailedHandOverStoresNothing) {
  nivor::promise<int> p;
  auto f = p.get_future();
  nivor::packaged_task<int()> task([] { return 4; });
  auto ft = task.get_future();
  bool promise_threw = false, task_threw = false;
  nivor::thread t([&] {
    {
      // The first allocation of this thread is the registration's.
      nivor_test::fault no_memory(nivor_test::call::operator_new, ENOMEM, 1);
      try {
        p.set_value_at_thread_exit(1);
      } catch (const std::bad_alloc&) {
        promise_threw = true;
      }
    }
    {
      // Each attempt has its own fault in its own scope, so the set_value and the task call that
      // follow can allocate normally.
      nivor_test::fault no_memory(nivor_test::call::operator_new, ENOMEM, 1);
      try {
        task.make_ready_at_thread_exit();
      } catch (const std::bad_alloc&) {
        task_threw = true;
      }
    }
    // Neither was satisfied: both may still be.
    p.set_value(2);
    // A task wrongly marked as satisfied by the failed attempt would throw
    // promise_already_satisfied here. Likewise, f giving 2 and not 1 shows that the first value
    // was dropped.
    task();
  });
  t.join();
  EXPECT_TRUE(promise_threw);
  EXPECT_TRUE(task_threw);
  EXPECT_EQ(f.get(), 2);
  EXPECT_EQ(ft.get(), 4);
}

// ---------------------------------------------------------------------------
// make_ready_future

TEST(MakeReadyFuture, ValueVoidReferenceAndException) {
  auto fv = nivor::make_ready_future(std::string("v"));
  EXPECT_TRUE(fv.is_ready());
  EXPECT_EQ(fv.get(), "v");

  auto fvoid = nivor::make_ready_future();
  EXPECT_EQ(fvoid.wait_for(0s), nivor::future_status::ready);
  fvoid.get();

  int x = 0;
  // The reference_wrapper has to be unwrapped into a future<int&>. The type is spelled out instead
  // of using auto so that any other result type fails to compile.
  nivor::future<int&> fr = nivor::make_ready_future(std::ref(x));
  EXPECT_EQ(&fr.get(), &x);

  // The value type is named explicitly because an exception_ptr gives the compiler nothing to
  // deduce it from.
  auto fe = nivor::make_exceptional_future<int>(std::make_exception_ptr(user_error("e")));
  EXPECT_TRUE(fe.is_ready());
  EXPECT_THROW(fe.get(), user_error);
}

// ---------------------------------------------------------------------------
// then

TEST(Then, OnAReadyFutureRunsAtOnceOnTheCallingThread) {
  nivor::thread::id ran_on;
  auto g = nivor::make_ready_future(2).then([&](nivor::future<int> f) {
    ran_on = nivor::this_thread::get_id();
    return f.get() * 10;
  });
  EXPECT_EQ(ran_on, nivor::this_thread::get_id());
  EXPECT_TRUE(g.is_ready());
  EXPECT_EQ(g.get(), 20);
}

TEST(Then, OnAPendingFutureRunsOnTheThreadThatMakesItReady) {
  nivor::promise<int> p;
  nivor::thread::id ran_on;
  auto g = p.get_future().then([&](nivor::future<int> f) {
    ran_on = nivor::this_thread::get_id();
    return std::to_string(f.get());
  });
  EXPECT_FALSE(g.is_ready());
  nivor::thread::id setter;
  nivor::thread t([&] {
    setter = nivor::this_thread::get_id();
    // The continuation runs inside this call, on this thread. Both ids are therefore written
    // before the join and can be compared afterwards without a race.
    p.set_value(5);
  });
  t.join();
  EXPECT_EQ(ran_on, setter);
  EXPECT_EQ(g.get(), "5");
}

TEST(Then, ExceptionsFlowThroughTheChain) {
  nivor::promise<int> p;
  // The first step's get throws, so its addition is skipped and user_error passes into the next
  // state. The second step replaces it with out_of_range, and the third turns that into the
  // ordinary value "converted".
  auto last = p.get_future()
                  .then([](nivor::future<int> f) { return f.get() + 1; })  // rethrows
                  .then([](nivor::future<int> f) -> int {
                    try {
                      return f.get();
                    } catch (const user_error&) {
                      throw std::out_of_range("converted");
                    }
                  })
                  .then([](nivor::future<int> f) {
                    try {
                      f.get();
                    } catch (const std::out_of_range& e) {
                      return std::string(e.what());
                    }
                    return std::string("no exception");
                  });
  p.set_exception(std::make_exception_ptr(user_error("root")));
  EXPECT_EQ(last.get(), "converted");
}

TEST(Then, ContinuationOfABrokenPromiseSeesIt) {
  nivor::future<int> g;
  {
    nivor::promise<int> p;
    g = p.get_future().then([](nivor::future<int> f) { return f.get(); });
  }
  // Destroying the promise made the continuation run. Its own get threw broken_promise, and that
  // error moved on into g with its code intact.
  EXPECT_EQ(errc_of([&] { g.get(); }), static_cast<int>(future_errc::broken_promise));
}

TEST(Then, OnADeferredFutureIsDeferredAndWaitingRunsBoth) {
  std::vector<int> order;
  auto g = nivor::async(nivor::launch::deferred, [&] {
             order.push_back(1);
             return 1;
           }).then([&](nivor::future<int> f) {
    order.push_back(2);
    return f.get() + 1;
  });
  EXPECT_EQ(g.wait_for(0s), nivor::future_status::deferred);
  EXPECT_TRUE(order.empty());
  // Asking for the tail runs the parent first and then the continuation: 1 is recorded and
  // returned, then 2 is recorded and 1 + 1 is returned.
  EXPECT_EQ(g.get(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Then, SharedFutureStaysValidAndFeedsManyContinuations) {
  nivor::promise<int> p;
  nivor::shared_future<int> s = p.get_future().share();
  // The continuation is given a shared_future and not a future, so the source keeps its state and
  // can take a second continuation. The next line shows that a const reference parameter works
  // too.
  auto a = s.then([](nivor::shared_future<int> f) { return f.get() + 1; });
  auto b = s.then([](const nivor::shared_future<int>& f) { return f.get() + 2; });
  EXPECT_TRUE(s.valid());
  p.set_value(10);
  EXPECT_EQ(a.get(), 11);
  EXPECT_EQ(b.get(), 12);
  EXPECT_EQ(s.get(), 10);
}

TEST(Then, OnAnAsyncFutureTheChainOutlivesTheConsumedParent) {
  // The future returned by async is a temporary that then consumes, and it is gone after this
  // statement. The chain itself must keep alive whatever the thread still needs to deliver 6.
  auto g = nivor::async(nivor::launch::async, [] { return 6; }).then([](nivor::future<int> f) {
    return f.get() * 7;
  });
  EXPECT_EQ(g.get(), 42);
}

TEST(Then, ReadyAtThreadExitRunsTheContinuationAsTheThreadEnds) {
  nivor::promise<int> p;
  nivor::thread::id ran_on;
  auto g = p.get_future().then([&](nivor::future<int> f) {
    ran_on = nivor::this_thread::get_id();
    return f.get();
  });
  nivor::thread::id worker;
  bool ran_inside = true;
  nivor::thread t([&] {
    worker = nivor::this_thread::get_id();
    p.set_value_at_thread_exit(3);
    ran_inside = g.is_ready();
  });
  t.join();
  EXPECT_FALSE(ran_inside);
  // The continuation is triggered by the end of the thread, so it runs on the worker and not on
  // the thread that joins it.
  EXPECT_EQ(ran_on, worker);
  EXPECT_EQ(g.get(), 3);
}

// ---------------------------------------------------------------------------
// when_all

TEST(WhenAll, ReadyWhenEveryInputIs) {
  nivor::promise<int> p0, p1;
  std::vector<nivor::future<int>> v;
  v.push_back(p0.get_future());
  v.push_back(nivor::make_ready_future(1));
  v.push_back(p1.get_future());
  auto all = nivor::when_all(v.begin(), v.end());
  EXPECT_FALSE(v[0].valid());  // moved in
  EXPECT_FALSE(all.is_ready());
  p1.set_value(2);
  EXPECT_FALSE(all.is_ready());
  // An exception completes an input just as a value does. This was the last one outstanding, so
  // the combined future becomes ready here.
  p0.set_exception(std::make_exception_ptr(user_error("zero")));
  ASSERT_TRUE(all.is_ready());
  // The results keep the order of the inputs, not the order of completion: p0 finished last and is
  // still found at index 0.
  std::vector<nivor::future<int>> got = all.get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THROW(got[0].get(), user_error);  // exceptions stay in their own future
  EXPECT_EQ(got[1].get(), 1);
  EXPECT_EQ(got[2].get(), 2);
}

TEST(WhenAll, EmptyRangeIsReadyAtOnce) {
  std::vector<nivor::future<int>> none;
  // With no inputs, no later event could complete the result, so it has to be ready from the
  // start.
  auto all = nivor::when_all(none.begin(), none.end());
  ASSERT_TRUE(all.is_ready());
  EXPECT_TRUE(all.get().empty());
}

TEST(WhenAll, TupleOfMixedFutures) {
  nivor::promise<std::string> ps;
  nivor::shared_future<int> shared = nivor::make_ready_future(4).share();
  // The third input is a future<void>. Inputs of different types give a tuple, where the range
  // form gives a vector.
  auto all = nivor::when_all(ps.get_future(), shared, nivor::make_ready_future());
  EXPECT_TRUE(shared.valid());  // a shared_future lvalue is copied
  EXPECT_FALSE(all.is_ready());
  ps.set_value("s");
  auto t = all.get();
  EXPECT_EQ(std::get<0>(t).get(), "s");
  EXPECT_EQ(std::get<1>(t).get(), 4);
  std::get<2>(t).get();
}

TEST(WhenAll, DeferredInputsRunWhenTheResultIsWaitedFor) {
  int runs = 0;
  std::vector<nivor::future<int>> v;
  v.push_back(nivor::async(nivor::launch::deferred, [&] { return ++runs; }));
  v.push_back(nivor::make_ready_future(0));
  v.push_back(nivor::async(nivor::launch::deferred, [&] { return ++runs; }));
  auto all = nivor::when_all(v.begin(), v.end());
  EXPECT_EQ(all.wait_for(0s), nivor::future_status::deferred);
  EXPECT_EQ(runs, 0);
  auto got = all.get();
  EXPECT_EQ(runs, 2);
  // The two functions return 1 and 2 in whichever order they run, so the sum is 3 either way and
  // the test does not prescribe an order.
  EXPECT_EQ(got[0].get() + got[2].get(), 3);
}

TEST(WhenAll, ThenOnTheCombinedFuture) {
  nivor::promise<int> a, b;
  auto sum = nivor::when_all(a.get_future(), b.get_future())
                 .then([](nivor::future<std::tuple<nivor::future<int>, nivor::future<int>>> f) {
                   auto t = f.get();
                   return std::get<0>(t).get() + std::get<1>(t).get();
                 });
  a.set_value(1);
  // The second value completes the pair and so triggers the continuation, which adds 1 + 2 = 3.
  b.set_value(2);
  EXPECT_EQ(sum.get(), 3);
}

// ---------------------------------------------------------------------------
// when_any

TEST(WhenAny, ReadyWithTheFirstInputToBecomeReady) {
  nivor::promise<int> p[3];
  std::vector<nivor::future<int>> v;
  for (auto& pr : p) v.push_back(pr.get_future());
  auto any = nivor::when_any(v.begin(), v.end());
  EXPECT_FALSE(any.is_ready());
  p[1].set_value(11);
  ASSERT_TRUE(any.is_ready());
  p[0].set_value(10);  // later inputs change nothing
  auto r = any.get();
  EXPECT_EQ(r.index, 1u);
  ASSERT_EQ(r.futures.size(), 3u);
  EXPECT_EQ(r.futures[1].get(), 11);
  EXPECT_EQ(r.futures[0].get(), 10);
  // The result hands back the unfinished inputs too. They remain valid and can still be completed
  // and read after the combined future has been consumed.
  EXPECT_FALSE(r.futures[2].is_ready());
  p[2].set_value(12);
  EXPECT_EQ(r.futures[2].get(), 12);
}

TEST(WhenAny, AlreadyReadyInputAndEmptyInput) {
  nivor::promise<int> pending;
  auto any = nivor::when_any(pending.get_future(), nivor::make_ready_future(std::string("r")));
  ASSERT_TRUE(any.is_ready());
  auto r = any.get();
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(std::get<1>(r.futures).get(), "r");

  std::vector<nivor::shared_future<int>> none;
  auto empty = nivor::when_any(none.begin(), none.end());
  ASSERT_TRUE(empty.is_ready());
  auto e = empty.get();
  // The largest size_t stands for "no input". Zero would be mistaken for the first one.
  EXPECT_EQ(e.index, static_cast<std::size_t>(-1));
  EXPECT_TRUE(e.futures.empty());
}

TEST(WhenAny, DeferredInputRunsOnlyWhenNothingElseIsReady) {
  int runs = 0;
  nivor::promise<int> pending;
  auto any = nivor::when_any(pending.get_future(),
                             nivor::async(nivor::launch::deferred, [&] { return ++runs; }),
                             nivor::async(nivor::launch::deferred, [&] { return ++runs; }));
  EXPECT_EQ(any.wait_for(0s), nivor::future_status::deferred);
  auto r = any.get();
  // The index counts all inputs, including the pending one at position 0, so the first deferred
  // input is number 1.
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(runs, 1);  // only the first deferred input ran
  pending.set_value(0);
}

TEST(WhenAny, AbandonedInputCountsAsReady) {
  nivor::promise<int> kept;
  // Declared with its full type because it has to exist before the inner scope whose end abandons
  // one of the promises.
  nivor::future<nivor::when_any_result<std::tuple<nivor::future<int>, nivor::future<int>>>> any;
  {
    nivor::promise<int> dropped;
    any = nivor::when_any(kept.get_future(), dropped.get_future());
  }
  // `kept` is never satisfied, so this returns only because the abandoned promise at index 1 made
  // the combined future ready.
  auto r = any.get();
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(errc_of([&] { std::get<1>(r.futures).get(); }),
            static_cast<int>(future_errc::broken_promise));
}

TEST(WhenAnyWhenAll, UnrunDeferredInputsAreReleasedWithTheResult) {
  // A deferred input nobody runs never becomes ready; the combined state
  // must still let it go when the combined future goes.
  auto token = std::make_shared<int>(0);
  {
    std::vector<nivor::future<int>> v;
    v.push_back(nivor::async(nivor::launch::deferred, [token] { return *token; }));
    auto all = nivor::when_all(v.begin(), v.end());
    // The closure stored for the deferred call holds the second reference. It was moved along with
    // its future into the combined state, so the count is still 2.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
  {
    auto any = nivor::when_any(nivor::make_ready_future(1),
                               nivor::async(nivor::launch::deferred, [token] { return *token; }));
    // The input that was ready wins with index 0, so the deferred one has no reason to run. Its
    // closure must go when the temporary result and `any` are destroyed.
    EXPECT_EQ(any.get().index, 0u);
  }
  EXPECT_EQ(token.use_count(), 1);
}

// ---------------------------------------------------------------------------
// wait_for_any / wait_for_all

TEST(WaitForAny, IndexOrIteratorOfAReadyFuture) {
  nivor::promise<int> p0;
  auto f0 = p0.get_future();
  auto f1 = nivor::make_ready_future(1);
  nivor::shared_future<void> f2 = nivor::make_ready_future().share();
  // f1 and f2 are both ready, and the expected answer is the lower index.
  EXPECT_EQ(nivor::wait_for_any(f0, f1, f2), 1u);
  EXPECT_TRUE(f0.valid());  // nothing consumed
  EXPECT_FALSE(f0.is_ready());

  std::vector<nivor::shared_future<int>> v;
  nivor::promise<int> q0, q1;
  v.push_back(q0.get_future().share());
  v.push_back(q1.get_future().share());
  q1.set_value(3);
  // The range form answers with an iterator: v[0] is still pending and v[1] has its value, hence
  // begin() + 1.
  EXPECT_EQ(nivor::wait_for_any(v.begin(), v.end()), v.begin() + 1);
  EXPECT_EQ(nivor::wait_for_any(v.begin(), v.begin()), v.begin());  // empty range: last

  // The same future twice, and a future that becomes ready later (its any_waiters
  // entry must be gone by then).
  EXPECT_EQ(nivor::wait_for_any(v[1], v[1]), 0u);
  q0.set_value(0);
  p0.set_value(0);
}

TEST(WaitForAny, RunsADeferredFutureWhenNoneIsReady) {
  nivor::promise<int> pending;
  auto f0 = pending.get_future();
  bool ran = false;
  auto f1 = nivor::async(nivor::launch::deferred, [&] { ran = true; });
  // The pending future would block forever, so the wait can finish only by running the deferred
  // function itself.
  EXPECT_EQ(nivor::wait_for_any(f0, f1), 1u);
  EXPECT_TRUE(ran);
  pending.set_value(1);
}

TEST(WaitForAll, WaitsForEveryOne) {
  std::vector<nivor::future<int>> v;
  // The loop variable is captured by value, as the threads may still be running when `i` changes
  // or goes out of scope.
  for (int i = 0; i < 4; ++i) v.push_back(nivor::async(nivor::launch::async, [i] { return i; }));
  nivor::wait_for_all(v.begin(), v.end());
  for (auto& f : v) EXPECT_TRUE(f.is_ready());
  auto d = nivor::async(nivor::launch::deferred, [] {});
  auto r = nivor::make_ready_future(1);
  // One input is deferred, so waiting for the group has to run it on this thread. The two futures
  // also differ in type, which the range form could not take.
  nivor::wait_for_all(d, r);
  EXPECT_TRUE(d.is_ready());
}

}  // namespace
