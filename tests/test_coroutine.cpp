// Coroutines awaiting futures: what the co_await gives for each thing a
// future can hold, on which thread the coroutine goes on (inline, the
// completing thread, an executor's), what happens when the executor
// refuses or drops the resumption, destroying a suspended coroutine, and
// nivor::task. Built as C++20 in every configuration.
#include "nivor/thread/coroutine.hpp"

#ifdef NIVOR_HAS_COROUTINES

#include <errno.h>

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/any_task.hpp"
#include "support/case_names.hpp"
#include "support/sync.hpp"

namespace {

using nivor::future_errc;

// An eager coroutine owned by the test: it runs at once, keeps its frame
// after its end (done() is then true) and is destroyed with the object,
// also while suspended.
class probe {
 public:
  struct promise_type {
    probe get_return_object() {
      return probe(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  probe(probe&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  probe& operator=(probe&&) = delete;
  ~probe() {
    if (h_) h_.destroy();
  }
  bool done() const { return h_.done(); }

 private:
  explicit probe(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// What an awaiting coroutine saw.
struct record {
  std::string what;  // "value", "broken_promise", "interrupted", "no_state" or an exception's text
  int value = 0;
  nivor::thread::id resumed_on;
  bool interruption_pending = false;
};

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const nivor::future_error& fe) {
    if (fe.code() == nivor::make_error_code(future_errc::broken_promise)) return "broken_promise";
    if (fe.code() == nivor::make_error_code(future_errc::no_state)) return "no_state";
    return "future_error";
  } catch (const nivor::thread_interrupted&) {
    return "interrupted";
  } catch (const nivor::thread_resource_error& tre) {
    return tre.code().value() == ECANCELED ? "ECANCELED" : "thread_resource_error";
  } catch (const std::exception& x) {
    return x.what();
  }
}

void finish(record& r) {
  r.resumed_on = nivor::this_thread::get_id();
  r.interruption_pending = nivor::this_thread::interruption_requested();
}

template <class Awaitable>
probe await_int(Awaitable a, record& r) {
  try {
    r.value = co_await std::move(a);
    r.what = "value";
  } catch (...) {
    r.what = describe(std::current_exception());
  }
  finish(r);
}

probe await_via_int(nivor::future<int> f, nivor::thread_pool& pool, record& r) {
  try {
    r.value = co_await f.via(pool);
    r.what = "value";
  } catch (...) {
    r.what = describe(std::current_exception());
  }
  finish(r);
}

template <class Executor>
probe await_via(nivor::future<int> f, Executor& ex, record& r) {
  try {
    r.value = co_await f.via(ex);
    r.what = "value";
  } catch (...) {
    r.what = describe(std::current_exception());
  }
  finish(r);
}

// ---------------------------------------------------------------------------
// What the co_await gives, ready at once or completed later by another thread

struct holding_case {
  const char* name;
  std::function<void(nivor::promise<int>&)> complete;
  const char* expected;
};

const holding_case holdings[] = {
    {"value", [](nivor::promise<int>& p) { p.set_value(7); }, "value"},
    {"exception",
     [](nivor::promise<int>& p) {
       p.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
     },
     "boom"},
    {"broken", [](nivor::promise<int>& p) { nivor::promise<int> gone(std::move(p)); },
     "broken_promise"},
    {"interrupted",
     [](nivor::promise<int>& p) {
       p.set_exception(std::make_exception_ptr(nivor::thread_interrupted()));
     },
     "interrupted"},
};

class AwaitHolding : public ::testing::TestWithParam<std::tuple<holding_case, bool>> {};

TEST_P(AwaitHolding, GivesWhatGetWouldOnTheRightThread) {
  const holding_case& c = std::get<0>(GetParam());
  const bool later = std::get<1>(GetParam());
  nivor::promise<int> p;
  nivor::future<int> f = p.get_future();
  record r;
  if (!later) {
    // Ready: no suspension, the coroutine runs to its end inline.
    c.complete(p);
    nivor::thread t([&] {
      probe co = await_int(std::move(f), r);
      EXPECT_TRUE(co.done());
    });
    const nivor::thread::id awaiting = t.get_id();
    t.join();
    EXPECT_EQ(r.resumed_on, awaiting);
  } else {
    probe co = await_int(std::move(f), r);
    ASSERT_FALSE(co.done());  // suspended, this thread not blocked
    bool pending_after_set = true;
    nivor::thread t([&] {
      c.complete(p);
      pending_after_set = nivor::this_thread::interruption_requested();
    });
    const nivor::thread::id completing = t.get_id();
    t.join();
    EXPECT_TRUE(co.done());
    EXPECT_EQ(r.resumed_on, completing);
    // A stored thread_interrupted is a result, not a request on the thread
    // that resumed the coroutine.
    EXPECT_FALSE(pending_after_set);
  }
  EXPECT_EQ(r.what, c.expected);
  if (r.what == "value") {
    EXPECT_EQ(r.value, 7);
  }
  EXPECT_FALSE(r.interruption_pending);
}

INSTANTIATE_TEST_SUITE_P(Holdings, AwaitHolding,
                         ::testing::Combine(::testing::ValuesIn(holdings), ::testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "_later" : "_ready");
                         });

// ---------------------------------------------------------------------------
// The other result kinds, consumption and invalid futures

probe await_ref(nivor::future<int&> f, int*& got) {
  int& r = co_await f;
  got = &r;
}

probe await_void(nivor::future<void> f, bool& resumed) {
  co_await f;
  resumed = true;
}

probe await_lvalue(nivor::future<std::unique_ptr<int>>& f, std::unique_ptr<int>& got,
                   bool& valid_after) {
  got = co_await f;
  valid_after = f.valid();
}

TEST(AwaitFuture, ReferenceIsTheProducersObject) {
  int target = 3;
  int* got = nullptr;
  nivor::promise<int&> p;
  probe co = await_ref(p.get_future(), got);
  ASSERT_FALSE(co.done());
  p.set_value(target);
  EXPECT_TRUE(co.done());
  EXPECT_EQ(got, &target);
}

TEST(AwaitFuture, VoidResumesWhenSet) {
  bool resumed = false;
  nivor::promise<void> p;
  probe co = await_void(p.get_future(), resumed);
  EXPECT_FALSE(resumed);
  p.set_value();
  EXPECT_TRUE(resumed);
}

TEST(AwaitFuture, ConsumesTheFutureAndMovesTheValueOut) {
  nivor::promise<std::unique_ptr<int>> p;
  nivor::future<std::unique_ptr<int>> f = p.get_future();
  std::unique_ptr<int> got;
  bool valid_after = true;
  probe co = await_lvalue(f, got, valid_after);
  EXPECT_FALSE(f.valid());  // taken at the co_await, before the result came
  p.set_value(std::make_unique<int>(5));
  ASSERT_TRUE(co.done());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5);
  EXPECT_FALSE(valid_after);
}

struct inline_executor {
  template <class F>
  void post(F&& f) {
    f();
  }
};

TEST(AwaitFuture, WithoutAStateThrowsNoState) {
  record plain;
  probe a = await_int(nivor::future<int>(), plain);
  EXPECT_TRUE(a.done());
  EXPECT_EQ(plain.what, "no_state");
  record shared;
  probe b = await_int(nivor::shared_future<int>(), shared);
  EXPECT_TRUE(b.done());
  EXPECT_EQ(shared.what, "no_state");
  record via;
  inline_executor ex;
  probe c = await_via(nivor::future<int>(), ex, via);
  EXPECT_TRUE(c.done());
  EXPECT_EQ(via.what, "no_state");
}

TEST(AwaitFuture, DeferredRunsItsFunctionOnTheAwaitingThread) {
  nivor::thread::id ran_on;
  record r;
  probe co = await_int(nivor::async(nivor::launch::deferred,
                                    [&] {
                                      ran_on = nivor::this_thread::get_id();
                                      return 7;
                                    }),
                       r);
  EXPECT_TRUE(co.done());
  EXPECT_EQ(r.what, "value");
  EXPECT_EQ(ran_on, nivor::this_thread::get_id());
}

probe await_shared(nivor::shared_future<std::string> s, const std::string*& at) {
  const std::string& v = co_await s;
  at = &v;
}

TEST(AwaitSharedFuture, TwoCoroutinesReadTheOneResult) {
  nivor::promise<std::string> p;
  nivor::shared_future<std::string> s = p.get_future().share();
  const std::string* a = nullptr;
  const std::string* b = nullptr;
  probe first = await_shared(s, a);
  probe second = await_shared(s, b);
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  p.set_value("shared");
  ASSERT_TRUE(first.done());
  ASSERT_TRUE(second.done());
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(a, &s.get());  // a reference into the state, as get() gives
  EXPECT_EQ(b, &s.get());
  EXPECT_EQ(*a, "shared");
}

// ---------------------------------------------------------------------------
// Resuming on an executor

// The id of the pool's only worker.
nivor::thread::id worker_of(nivor::thread_pool& pool) {
  return pool.submit([] { return nivor::this_thread::get_id(); }).get();
}

struct via_case {
  const char* name;
  // Starts a coroutine that awaits 7 via the pool and returns once it is
  // suspended or done; `finish` then makes the future ready if it is not.
  std::function<probe(nivor::thread_pool&, record&, std::function<void()>& finish)> start;
};

probe await_shared_via(nivor::shared_future<int> s, nivor::thread_pool& pool, record& r) {
  r.value = co_await s.via(pool);
  r.what = "value";
  finish(r);
}

const via_case via_cases[] = {
    {"ready",
     [](nivor::thread_pool& pool, record& r, std::function<void()>&) {
       return await_via_int(nivor::make_ready_future(7), pool, r);
     }},
    {"set_later",
     [](nivor::thread_pool& pool, record& r, std::function<void()>& finish_it) {
       auto p = std::make_shared<nivor::promise<int>>();
       probe co = await_via_int(p->get_future(), pool, r);
       finish_it = [p] { p->set_value(7); };
       return co;
     }},
    {"deferred",
     [](nivor::thread_pool& pool, record& r, std::function<void()>&) {
       // The deferred function runs on the worker, before the resumption.
       const nivor::thread::id worker = worker_of(pool);
       return await_via_int(nivor::async(nivor::launch::deferred,
                                         [worker] {
                                           EXPECT_EQ(nivor::this_thread::get_id(), worker);
                                           return 7;
                                         }),
                            pool, r);
     }},
    {"shared_future",
     [](nivor::thread_pool& pool, record& r, std::function<void()>& finish_it) {
       auto p = std::make_shared<nivor::promise<int>>();
       probe co = await_shared_via(p->get_future().share(), pool, r);
       finish_it = [p] { p->set_value(7); };
       return co;
     }},
};

class AwaitVia : public ::testing::TestWithParam<via_case> {};

TEST_P(AwaitVia, ResumesOnAWorker) {
  nivor::thread_pool pool(1);
  const nivor::thread::id worker = worker_of(pool);
  ASSERT_NE(worker, nivor::this_thread::get_id());
  record r;
  std::function<void()> finish_it;
  probe co = GetParam().start(pool, r, finish_it);
  if (finish_it) finish_it();
  pool.wait_idle();  // the resumption ran, and with it the coroutine's end
  ASSERT_TRUE(co.done());
  EXPECT_EQ(r.what, "value");
  EXPECT_EQ(r.value, 7);
  EXPECT_EQ(r.resumed_on, worker);
}

INSTANTIATE_TEST_SUITE_P(Ways, AwaitVia, ::testing::ValuesIn(via_cases), nivor_test::case_name);

// Keeps its tasks until run_all() or drop_all().
class queue_executor {
 public:
  template <class F>
  void post(F&& task) {
    tasks_.emplace_back(std::forward<F>(task));
  }
  void run_all() {
    while (!tasks_.empty()) {
      nivor_test::any_task t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
  }
  void drop_all() { tasks_.clear(); }
  std::size_t size() const { return tasks_.size(); }

 private:
  std::deque<nivor_test::any_task> tasks_;
};

struct refusing_executor {
  template <class F>
  void post(F&&) {
    throw std::runtime_error("refused");
  }
};

TEST(AwaitVia, AStoppedPoolRefusesAndTheCoroutineGoesOnHere) {
  nivor::thread_pool pool(1);
  pool.stop();
  record r;
  probe co = await_via_int(nivor::make_ready_future(7), pool, r);
  ASSERT_TRUE(co.done());
  EXPECT_EQ(r.what, "ECANCELED");
  EXPECT_EQ(r.resumed_on, nivor::this_thread::get_id());
}

TEST(AwaitVia, AResumptionThatStopDropsThrowsBrokenPromise) {
  nivor::thread_pool pool(1);
  nivor_test::gate started;
  auto blocker = pool.submit([&] {
    started.open();
    nivor::this_thread::sleep_for(std::chrono::hours(1));  // until stop() interrupts it
  });
  started.wait();
  record r;
  probe co = await_via_int(nivor::make_ready_future(7), pool, r);
  EXPECT_FALSE(co.done());  // queued behind the blocker
  pool.stop();
  ASSERT_TRUE(co.done());
  EXPECT_EQ(r.what, "broken_promise");
}

TEST(AwaitVia, ExecutorsThatRefuseDropOrRunInline) {
  record refused;
  refusing_executor refusing;
  probe a = await_via(nivor::make_ready_future(7), refusing, refused);
  ASSERT_TRUE(a.done());
  EXPECT_EQ(refused.what, "refused");

  record ran;
  inline_executor inl;
  probe b = await_via(nivor::make_ready_future(7), inl, ran);
  ASSERT_TRUE(b.done());
  EXPECT_EQ(ran.what, "value");

  // Queued, then run or dropped by the thread that holds the queue; also
  // for a future that becomes ready after the co_await.
  for (const bool drop : {false, true}) {
    queue_executor q;
    nivor::promise<int> p;
    record r;
    probe c = await_via(p.get_future(), q, r);
    EXPECT_EQ(q.size(), 0u);
    p.set_value(7);
    EXPECT_FALSE(c.done());
    EXPECT_EQ(q.size(), 1u);
    if (drop) {
      q.drop_all();
    } else {
      q.run_all();
    }
    ASSERT_TRUE(c.done());
    EXPECT_EQ(r.what, drop ? "broken_promise" : "value");
  }
}

// Many co_awaits on an executor that runs each resumption inside post(),
// on a thread with a small stack: each goes on without a nested frame.
probe many_inline(int n, inline_executor& ex, long& sum) {
  for (int i = 0; i < n; ++i) sum += co_await nivor::make_ready_future(1).via(ex);
}

TEST(AwaitVia, InlineResumptionsDoNotNest) {
  long sum = 0;
  nivor::thread_attributes attrs;
  attrs.set_stack_size(256 * 1024);
  nivor::thread t(attrs, [&] {
    inline_executor ex;
    probe co = many_inline(100000, ex, sum);
    EXPECT_TRUE(co.done());
  });
  t.join();
  EXPECT_EQ(sum, 100000);
}

// ---------------------------------------------------------------------------
// Destroying a suspended coroutine

probe await_and_flag(nivor::future<int> f, bool& resumed) {
  (void)co_await f;
  resumed = true;
}

TEST(AwaitLifetime, DestroyedWhileSuspendedNothingResumes) {
  for (const bool set : {true, false}) {
    bool resumed = false;
    nivor::promise<int> p;
    {
      probe co = await_and_flag(p.get_future(), resumed);
      EXPECT_FALSE(co.done());
    }  // destroyed while the future is not ready
    if (set) {
      p.set_value(1);
    } else {
      nivor::promise<int> gone(std::move(p));  // broken_promise
    }
    EXPECT_FALSE(resumed);
  }
}

TEST(AwaitLifetimeDeathTest, DestroyedOnceItsResumptionIsDue) {
  EXPECT_DEATH(
      {
        queue_executor q;
        record r;
        probe co = await_via(nivor::make_ready_future(7), q, r);
      },
      "coroutine destroyed while its resumption is due");
}

// ---------------------------------------------------------------------------
// nivor::task

nivor::task<int> forty_two() {
  co_return 42;
}

nivor::task<int> add_one(nivor::future<int> f) {
  const int v = co_await f;
  co_return v + 1 + co_await forty_two() - 42;
}

nivor::task<int> throws() {
  throw std::runtime_error("from task");
  co_return 0;
}

nivor::task<void> sets(bool& flag) {
  flag = true;
  co_return;
}

int shared_int = 0;
nivor::task<int&> reference() {
  co_return shared_int;
}

TEST(Task, StartGivesAFutureOfItsResult) {
  EXPECT_EQ(forty_two().start().get(), 42);
  EXPECT_EQ(&reference().start().get(), &shared_int);
  bool flag = false;
  nivor::task<void> t = sets(flag);
  EXPECT_FALSE(flag);  // lazy
  nivor::future<void> f = std::move(t).start();
  EXPECT_TRUE(flag);
  EXPECT_FALSE(t.valid());
  f.get();
  try {
    throws().start().get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from task");
  }
  nivor::task<int> empty;
  EXPECT_THROW(std::move(empty).start(), nivor::future_error);
}

TEST(Task, AwaitsAFutureCompletedByAnotherThread) {
  nivor::promise<int> p;
  nivor::future<int> f = add_one(p.get_future()).start();
  EXPECT_FALSE(f.is_ready());
  nivor::thread t([&] { p.set_value(1); });
  EXPECT_EQ(f.get(), 2);
  t.join();
}

TEST(Task, DestroyedUnstartedRunsNothing) {
  bool flag = false;
  { nivor::task<void> t = sets(flag); }
  EXPECT_FALSE(flag);
}

// Every level awaits the next, and the last a ready future: the levels
// start and end by symmetric transfer, so the depth costs heap, not stack.
nivor::task<long> depth(long n) {
  if (n == 0) co_return co_await nivor::make_ready_future(0L);
  co_return 1 + co_await depth(n - 1);
}

TEST(Task, DeepChainRunsInBoundedStack) {
#if !defined(__clang__) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
  // g++ makes a symmetric transfer a tail call only when nothing runs after
  // it; the sanitizers' function-exit instrumentation does.
  GTEST_SKIP() << "g++ cannot make the transfer a tail call in a sanitizer build";
#endif
  long got = -1;
  nivor::thread_attributes attrs;
  attrs.set_stack_size(256 * 1024);
  nivor::thread t(attrs, [&] { got = depth(100000).start().get(); });
  t.join();
  EXPECT_EQ(got, 100000);
}

}  // namespace

#endif  // NIVOR_HAS_COROUTINES
