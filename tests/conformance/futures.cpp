// [futures]: future_errc and the future category, the error each misuse of
// a promise or packaged_task raises, valid() and state after moves and
// get(), future_status results (no timing: ready, deferred, or a deadline
// already past), async's launch policies, and exceptions carried through
// the shared state.
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "conformance.hpp"

namespace {

using conformance::outcome;
using conformance::run;
using conformance::trait_row;

// Checks promise, packaged_task, future, shared_future and async through the ns alias, so the same
// assertions run against either library the header selects. Type properties and misuses are
// written as tables, and a loop turns each row into an expectation labelled with the row's text. A
// misuse row goes through run(), which catches what the call throws and hands back an outcome
// whose flags and code are compared with the row. The remaining tests walk a value or an exception
// from the producing side through the shared state to get(). Each test builds its own objects, so
// their order does not matter.
TEST(FutureTypes, TypeProperties) {
  using f = ns::future<int>;
  using sf = ns::shared_future<int>;
  using p = ns::promise<int>;
  using pt = ns::packaged_task<int(int)>;
  // The properties are compile-time constants stored as plain bools, so a property that fails is
  // reported by name at run time and does not stop the build.
  const trait_row rows[] = {
      {"future() is noexcept", std::is_nothrow_default_constructible<f>::value},
      {"future is move-only", !std::is_copy_constructible<f>::value &&
                                  std::is_nothrow_move_constructible<f>::value &&
                                  std::is_nothrow_move_assignable<f>::value},
      {"future::valid is noexcept", noexcept(std::declval<const f&>().valid())},
      {"shared_future() is noexcept", std::is_nothrow_default_constructible<sf>::value},
      {"shared_future is copyable", std::is_copy_constructible<sf>::value},
      {"shared_future(shared_future&&) is noexcept", std::is_nothrow_move_constructible<sf>::value},
      {"shared_future::valid is noexcept", noexcept(std::declval<const sf&>().valid())},
      {"shared_future(future&&) is noexcept", std::is_nothrow_constructible<sf, f&&>::value},
      {"promise is move-only",
       !std::is_copy_constructible<p>::value && std::is_nothrow_move_constructible<p>::value},
      {"promise::swap is noexcept", noexcept(std::declval<p&>().swap(std::declval<p&>()))},
      {"packaged_task() is noexcept", std::is_nothrow_default_constructible<pt>::value},
      {"packaged_task is move-only",
       !std::is_copy_constructible<pt>::value && std::is_nothrow_move_constructible<pt>::value},
      {"packaged_task::valid is noexcept", noexcept(std::declval<const pt&>().valid())},
      {"future_errc is an error-code enum",
       conformance::is_error_code_enum<ns::future_errc>::value},
      {"future_error is a std::logic_error",
       std::is_base_of<std::logic_error, ns::future_error>::value},
      {"future_status has ready, timeout, deferred",
       ns::future_status::ready != ns::future_status::timeout &&
           ns::future_status::timeout != ns::future_status::deferred},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run lists each property that fails.
  for (const trait_row& r : rows) EXPECT_TRUE(r.holds) << r.what;
}

TEST(FutureErrors, CategoryAndCodes) {
  EXPECT_STREQ(ns::future_category().name(), "future");
  const ns::future_errc values[] = {
      ns::future_errc::broken_promise, ns::future_errc::future_already_retrieved,
      ns::future_errc::promise_already_satisfied, ns::future_errc::no_state};
  for (ns::future_errc e : values) {
    // The call is unqualified on purpose: argument-dependent lookup must find make_error_code in
    // the namespace of future_errc, whichever library ns names.
    const auto code = make_error_code(e);  // found by lookup on the enumeration
    EXPECT_TRUE(code.category() == ns::future_category());
    EXPECT_TRUE(code == e);
    EXPECT_FALSE(code.message().empty());
    // The error is built straight from the enumerator, so its code() has to come out equal to that
    // same enumerator.
    const ns::future_error err(e);
    EXPECT_TRUE(err.code() == e);
    EXPECT_NE(std::string(err.what()), "");
    // Compares each code with all four enumerators, itself included: equal on the diagonal,
    // different elsewhere. Two enumerators sharing one value would still agree here, because both
    // sides of the check change together.
    for (ns::future_errc other : values) EXPECT_EQ(code == other, e == other);
  }
}

// The misuses of [futures.promise] and [futures.task], each with the
// future_errc the standard names.
struct misuse_row {
  const char* what;
  // A plain function pointer, so a row's lambda must capture nothing and has to build the objects
  // it misuses itself.
  void (*act)();
  ns::future_errc expected;
};

// In each row the last call in the lambda is the one that must throw; the lines before it only
// bring the object into the state being misused and must succeed.
const misuse_row misuse_rows[] = {
    {"promise: set_value twice",
     [] {
       ns::promise<int> p;
       p.set_value(1);
       p.set_value(2);
     },
     ns::future_errc::promise_already_satisfied},
    {"promise: set_exception after set_value",
     [] {
       ns::promise<void> p;
       p.set_value();
       p.set_exception(std::make_exception_ptr(std::runtime_error("x")));
     },
     ns::future_errc::promise_already_satisfied},
    {"promise: set_value_at_thread_exit after set_value",
     [] {
       ns::promise<int> p;
       p.set_value(1);
       // The state is already satisfied, so the error has to come from this call itself and not be
       // put off until the thread ends.
       p.set_value_at_thread_exit(2);
     },
     ns::future_errc::promise_already_satisfied},
    {"promise: get_future twice",
     [] {
       ns::promise<int> p;
       ns::future<int> f = p.get_future();
       ns::future<int> g = p.get_future();
     },
     ns::future_errc::future_already_retrieved},
    {"promise: set_value on a moved-from promise",
     [] {
       ns::promise<int> p;
       // The move carries the shared state over to q and leaves p with none, so the next call on p
       // reports no_state and not promise_already_satisfied.
       ns::promise<int> q(std::move(p));
       p.set_value(1);
     },
     ns::future_errc::no_state},
    {"promise: get_future on a moved-from promise",
     [] {
       ns::promise<int&> p;
       ns::promise<int&> q(std::move(p));
       ns::future<int&> f = p.get_future();
     },
     ns::future_errc::no_state},
    {"promise: destroyed unsatisfied, get() of its future",
     [] {
       // Declared outside the inner block so that the future outlives its promise. Destroying the
       // unsatisfied promise stores broken_promise in the shared state, and get() then throws it
       // instead of blocking for good.
       ns::future<std::string> f;
       {
         ns::promise<std::string> p;
         f = p.get_future();
       }
       (void)f.get();
     },
     ns::future_errc::broken_promise},
    {"packaged_task: get_future twice",
     [] {
       ns::packaged_task<int()> t([] { return 1; });
       ns::future<int> f = t.get_future();
       ns::future<int> g = t.get_future();
     },
     ns::future_errc::future_already_retrieved},
    {"packaged_task: invoked twice",
     [] {
       ns::packaged_task<void()> t([] {});
       // The first call stores the task's result; the second finds the state already satisfied.
       // Calling again is possible only after reset().
       t();
       t();
     },
     ns::future_errc::promise_already_satisfied},
    {"packaged_task: invoked without a state",
     [] {
       ns::packaged_task<void()> t;
       t();
     },
     ns::future_errc::no_state},
    {"packaged_task: get_future without a state",
     [] {
       ns::packaged_task<void()> t;
       ns::future<void> f = t.get_future();
     },
     ns::future_errc::no_state},
    {"packaged_task: reset without a state",
     [] {
       ns::packaged_task<void()> t;
       t.reset();
     },
     ns::future_errc::no_state},
    {"packaged_task: destroyed before running, get() of its future",
     [] {
       ns::future<int> f;
       {
         // The function is never invoked. Destroying the task abandons its state just as
         // destroying a promise does, so the future sees the same error.
         ns::packaged_task<int()> t([] { return 1; });
         f = t.get_future();
       }
       (void)f.get();
     },
     ns::future_errc::broken_promise},
};

TEST(FutureErrors, Misuses) {
  for (const misuse_row& r : misuse_rows) {
    SCOPED_TRACE(r.what);
    const outcome o = run(r.act);
    // ASSERT leaves the whole test when a row raised no future_error, since future_code would then
    // hold just its default value. Rows after it are not run.
    ASSERT_TRUE(o.future_error);
    EXPECT_TRUE(o.logic_error);
    // Both sides are cast to int so that a mismatch prints as two numbers.
    EXPECT_EQ(static_cast<int>(o.future_code), static_cast<int>(r.expected));
  }
}

TEST(Futures, ValidityAndStateAfterMovesAndGet) {
  ns::future<int> def;
  EXPECT_FALSE(def.valid());
  ns::promise<int> p;
  ns::future<int> f = p.get_future();
  EXPECT_TRUE(f.valid());
  ns::future<int> moved(std::move(f));
  EXPECT_FALSE(f.valid());
  EXPECT_TRUE(moved.valid());
  p.set_value(3);
  EXPECT_EQ(moved.get(), 3);
  EXPECT_FALSE(moved.valid()) << "get() releases the state";

  ns::promise<int> q;
  ns::future<int> g = q.get_future();
  // share() moves the state out of g, which is why g is invalid afterwards while s is valid.
  ns::shared_future<int> s = g.share();
  EXPECT_FALSE(g.valid());
  EXPECT_TRUE(s.valid());
  // Copied before the value is set: both objects refer to one state, so the single set_value(8)
  // below must be visible through each.
  ns::shared_future<int> copy = s;
  q.set_value(8);
  EXPECT_EQ(s.get(), 8);
  EXPECT_EQ(s.get(), 8) << "a shared_future's get() can be repeated";
  EXPECT_EQ(copy.get(), 8);
  ns::shared_future<int> taken(std::move(copy));
  EXPECT_FALSE(copy.valid());
  EXPECT_TRUE(taken.valid());

  ns::packaged_task<int()> t([] { return 1; });
  EXPECT_TRUE(t.valid());
  ns::packaged_task<int()> u(std::move(t));
  EXPECT_FALSE(t.valid());
  EXPECT_TRUE(u.valid());
  ns::packaged_task<int()> none;
  EXPECT_FALSE(none.valid());
}

// future_status from wait_for / wait_until, each without timing: a ready
// state, a deferred function, and a deadline already past on a state that
// is not ready.
TEST(Futures, FutureStatus) {
  const auto past = conformance::steady_past();
  {
    ns::promise<int> p;
    ns::future<int> f = p.get_future();
    // The promise is still unsatisfied here, so a zero, past or negative timeout must come back
    // with timeout at once. After set_value the same calls must report ready, although the
    // deadline has already gone by.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), ns::future_status::timeout);
    EXPECT_EQ(f.wait_until(past), ns::future_status::timeout);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(-1)), ns::future_status::timeout);
    p.set_value(1);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), ns::future_status::ready);
    EXPECT_EQ(f.wait_until(past), ns::future_status::ready);
  }
  {
    ns::promise<void> p;
    ns::shared_future<void> s = p.get_future().share();
    // Uses system_clock where the block above used steady_clock, so waiting against a second clock
    // is covered too.
    EXPECT_EQ(s.wait_until(std::chrono::system_clock::now() - std::chrono::hours(1)),
              ns::future_status::timeout);
    p.set_value();
    EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), ns::future_status::ready);
  }
  {
    bool ran = false;
    // The lambda writes to ran by reference, which is sound because ran is declared before d and
    // the function runs inside d.get() below.
    ns::future<void> d = ns::async(ns::launch::deferred, [&] { ran = true; });
    EXPECT_EQ(d.wait_for(std::chrono::seconds(0)), ns::future_status::deferred);
    EXPECT_EQ(d.wait_until(past), ns::future_status::deferred);
    EXPECT_FALSE(ran) << "a timed wait does not run a deferred function";
    d.get();
    EXPECT_TRUE(ran);
  }
}

TEST(Futures, AsyncLaunchPolicies) {
  const ns::thread::id caller = ns::this_thread::get_id();
  ns::future<ns::thread::id> on_thread =
      ns::async(ns::launch::async, [] { return ns::this_thread::get_id(); });
  // The comparison is dependable because the caller is still running, so its id cannot have been
  // reused for the new thread.
  EXPECT_NE(on_thread.get(), caller) << "launch::async runs on a new thread";

  bool ran = false;
  ns::future<ns::thread::id> deferred = ns::async(ns::launch::deferred, [&] {
    ran = true;
    return ns::this_thread::get_id();
  });
  EXPECT_FALSE(ran) << "launch::deferred runs nothing before get()";
  EXPECT_EQ(deferred.get(), caller) << "and then runs on the caller";

  // Arguments are decay-copied; the result may be a reference.
  int x = 1;
  // std::ref is needed because async copies its arguments: a plain x would be copied, and int&
  // cannot bind to the copy passed as an rvalue. Comparing addresses below shows that the very
  // same x comes back.
  ns::future<int&> ref = ns::async(
      ns::launch::async, [](int& r) -> int& { return r; }, std::ref(x));
  EXPECT_EQ(&ref.get(), &x);
  // A unique_ptr cannot be copied, so this compiles only if the argument is moved both into the
  // stored call and into the parameter.
  ns::future<int> moved = ns::async(
      ns::launch::async, [](std::unique_ptr<int> p) { return *p; }, std::make_unique<int>(4));
  EXPECT_EQ(moved.get(), 4);
}

TEST(Futures, ExceptionsTravelThroughTheState) {
  {
    ns::future<int> f = ns::async(ns::launch::async, []() -> int { throw std::out_of_range("a"); });
    EXPECT_THROW(f.get(), std::out_of_range);
  }
  {
    ns::promise<void> p;
    ns::future<void> f = p.get_future();
    p.set_exception(std::make_exception_ptr(std::invalid_argument("b")));
    EXPECT_THROW(f.get(), std::invalid_argument);
  }
  {
    ns::packaged_task<int(int)> t([](int v) -> int {
      if (v < 0) throw std::domain_error("c");
      return v;
    });
    ns::future<int> f = t.get_future();
    // The call returns normally although the function throws: the task catches the domain_error
    // and stores it, and f.get() rethrows it.
    t(-1);
    EXPECT_THROW(f.get(), std::domain_error);
    // Keeps the stored function but replaces the used state. Without it, get_future() would report
    // future_already_retrieved and t(5) promise_already_satisfied.
    t.reset();
    ns::future<int> g = t.get_future();
    t(5);
    EXPECT_EQ(g.get(), 5) << "reset() gives the task a fresh state";
  }
}

// [futures.promise]: a value set at thread exit is there once the thread
// has ended.
TEST(Futures, SetValueAtThreadExit) {
  ns::promise<int> p;
  ns::future<int> f = p.get_future();
  // The value is stored at once but the state becomes ready only as the thread exits, so get()
  // below blocks until then. The thread uses p by reference, so p has to stay alive until the
  // join.
  ns::thread t([&] { p.set_value_at_thread_exit(11); });
  EXPECT_EQ(f.get(), 11);
  t.join();
}

}  // namespace
