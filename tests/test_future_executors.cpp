// Continuations and async on an executor: where the function runs, what
// reaches the future (its result, its exception, broken_promise when the
// executor never runs it), and that long chains on an executor run in
// bounded stack, whether the executor queues its tasks or runs them inside
// post().
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/any_task.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/sync.hpp"

namespace {

using nivor::future_errc;

// Runs every task inside post().
struct inline_executor {
  template <class F>
  void post(F&& f) {
    ++posted;
    f();
  }
  std::size_t posted = 0;
};

using nivor_test::any_task;

// Keeps the tasks until run_all() or drop_all(); tasks posted while one
// runs are run in the same pass.
class queue_executor {
 public:
  template <class F>
  void post(F&& task) {
    tasks_.emplace_back(std::forward<F>(task));
  }
  std::size_t run_all() {
    std::size_t n = 0;
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
      ++n;
    }
    return n;
  }
  void drop_all() { tasks_.clear(); }

 private:
  std::deque<any_task> tasks_;
};

// Refuses every task.
struct refusing_executor {
  template <class F>
  void post(F&&) {
    throw std::runtime_error("refused");
  }
};

int errc_of(const std::function<void()>& get) {
  try {
    get();
  } catch (const nivor::future_error& e) {
    return e.code().value();
  } catch (...) {
    return -1;
  }
  return 0;
}

const int broken = static_cast<int>(future_errc::broken_promise);

// ---------------------------------------------------------------------------
// Where the function runs

// Each way of handing work to a pool of one: returns the id of the thread
// that ran the function and the value it computed from its input (1).
struct on_pool_case {
  const char* name;
  std::function<std::pair<nivor::thread::id, int>(nivor::thread_pool&)> run;
};

std::pair<nivor::thread::id, int> here(int v) {
  return {nivor::this_thread::get_id(), v};
}

class OnPool : public ::testing::TestWithParam<on_pool_case> {};

TEST_P(OnPool, TheFunctionRunsOnAWorker) {
  nivor::thread_pool pool(1);
  const nivor::thread::id worker = pool.submit([] { return nivor::this_thread::get_id(); }).get();
  ASSERT_NE(worker, nivor::this_thread::get_id());
  const std::pair<nivor::thread::id, int> got = GetParam().run(pool);
  EXPECT_EQ(got.first, worker);
  EXPECT_EQ(got.second, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OnPool,
    ::testing::Values(
        on_pool_case{"then_set_later",
                     [](nivor::thread_pool& pool) {
                       nivor::promise<int> p;
                       auto f = p.get_future().then(
                           pool, [](nivor::future<int> x) { return here(x.get()); });
                       p.set_value(1);
                       return f.get();
                     }},
        on_pool_case{"then_on_a_ready_future",
                     [](nivor::thread_pool& pool) {
                       return nivor::make_ready_future(1)
                           .then(pool, [](nivor::future<int> x) { return here(x.get()); })
                           .get();
                     }},
        on_pool_case{"then_on_a_deferred_future",
                     [](nivor::thread_pool& pool) {
                       // The deferred function runs on the worker too.
                       auto d = nivor::async(nivor::launch::deferred, [] { return here(1); });
                       return d
                           .then(pool,
                                 [](nivor::future<std::pair<nivor::thread::id, int>> x) {
                                   const auto inner = x.get();
                                   EXPECT_EQ(inner.first, nivor::this_thread::get_id());
                                   return inner;
                                 })
                           .get();
                     }},
        on_pool_case{"shared_future_then",
                     [](nivor::thread_pool& pool) {
                       nivor::promise<int> p;
                       nivor::shared_future<int> s = p.get_future().share();
                       auto f =
                           s.then(pool, [](nivor::shared_future<int> x) { return here(x.get()); });
                       p.set_value(1);
                       EXPECT_EQ(s.get(), 1);  // still valid
                       return f.get();
                     }},
        on_pool_case{"async",
                     [](nivor::thread_pool& pool) {
                       return nivor::async(
                                  pool, [](int v) { return here(v); }, 1)
                           .get();
                     }},
        on_pool_case{"when_all_then",
                     [](nivor::thread_pool& pool) {
                       std::vector<nivor::future<int>> parts;
                       parts.push_back(nivor::async(pool, [] { return 0; }));
                       parts.push_back(nivor::async(pool, [] { return 1; }));
                       return nivor::when_all(parts.begin(), parts.end())
                           .then(pool,
                                 [](nivor::future<std::vector<nivor::future<int>>> all) {
                                   int sum = 0;
                                   for (auto& f : all.get()) sum += f.get();
                                   return here(sum);
                                 })
                           .get();
                     }},
        on_pool_case{"when_any_then",
                     [](nivor::thread_pool& pool) {
                       nivor::promise<int> never;
                       return nivor::when_any(never.get_future(),
                                              nivor::async(pool, [] { return 1; }))
                           .then(pool,
                                 [](auto any) {
                                   auto r = any.get();
                                   EXPECT_EQ(r.index, 1u);
                                   return here(std::get<1>(r.futures).get());
                                 })
                           .get();
                     }}),
    nivor_test::case_name);

// The fork-join shape of the guide: parts forked on the pool, joined on it.
TEST(OnPool, ForkOnThePoolJoinWithWhenAllThenOnThePool) {
  nivor::thread_pool pool(3);
  std::vector<nivor::future<long>> parts;
  for (long i = 1; i <= 100; ++i) parts.push_back(nivor::async(pool, [i] { return i * i; }));
  nivor::future<long> total =
      nivor::when_all(parts.begin(), parts.end())
          .then(pool, [](nivor::future<std::vector<nivor::future<long>>> all) {
            long sum = 0;
            for (nivor::future<long>& f : all.get()) sum += f.get();
            return sum;
          });
  EXPECT_EQ(total.get(), 338350);
}

// ---------------------------------------------------------------------------
// What reaches the future

TEST(OnExecutor, WhatTheFunctionThrowsReachesTheFuture) {
  nivor::thread_pool pool(1);
  auto thrown = nivor::make_ready_future(1).then(
      pool, [](nivor::future<int>) -> int { throw std::runtime_error("from the continuation"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);
  // A parent's exception reaches the function through the parent future.
  auto passed_on = nivor::make_exceptional_future<int>(
                       std::make_exception_ptr(std::logic_error("from the parent")))
                       .then(pool, [](nivor::future<int> x) { return x.get(); });
  EXPECT_THROW(passed_on.get(), std::logic_error);
  EXPECT_THROW(nivor::async(pool, []() -> int { throw std::out_of_range("async"); }).get(),
               std::out_of_range);
}

TEST(OnExecutor, AStoppedPoolBreaksThePromise) {
  nivor::thread_pool pool(1);
  nivor::promise<int> later;
  auto before_stop = later.get_future().then(pool, [](nivor::future<int> x) { return x.get(); });
  pool.stop();
  later.set_value(1);  // the post is refused now
  EXPECT_EQ(errc_of([&] { before_stop.get(); }), broken);
  auto after_stop =
      nivor::make_ready_future(1).then(pool, [](nivor::future<int> x) { return x.get(); });
  EXPECT_EQ(errc_of([&] { after_stop.get(); }), broken);
  // async hands over at once, so the caller sees the refusal itself.
  EXPECT_THROW(nivor::async(pool, [] { return 1; }), nivor::thread_resource_error);
}

TEST(OnExecutor, AContinuationQueuedWhenThePoolStopsBreaksThePromise) {
  nivor::thread_pool pool(1);
  nivor::promise<void> never;
  nivor_test::gate busy;
  // The worker is held in a nivor wait, which stop() interrupts.
  auto blocker = pool.submit([&, f = never.get_future()] {
    busy.open();
    f.wait();
  });
  busy.wait();
  auto queued =
      nivor::make_ready_future(1).then(pool, [](nivor::future<int> x) { return x.get(); });
  pool.stop();
  EXPECT_EQ(errc_of([&] { queued.get(); }), broken);
  EXPECT_THROW(blocker.get(), nivor::thread_interrupted);
}

TEST(OnExecutor, ATaskTheExecutorRefusesOrDropsBreaksThePromise) {
  refusing_executor refusing;
  auto refused =
      nivor::make_ready_future(1).then(refusing, [](nivor::future<int> x) { return x.get(); });
  EXPECT_EQ(errc_of([&] { refused.get(); }), broken);
  EXPECT_THROW(nivor::async(refusing, [] { return 1; }), std::runtime_error);

  queue_executor queue;
  auto dropped =
      nivor::make_ready_future(1).then(queue, [](nivor::future<int> x) { return x.get(); });
  EXPECT_FALSE(dropped.is_ready());
  queue.drop_all();
  EXPECT_EQ(errc_of([&] { dropped.get(); }), broken);
}

// The function runs only when the executor runs the task, not when the
// parent becomes ready.
TEST(OnExecutor, NothingRunsUntilTheExecutorRunsTheTask) {
  queue_executor queue;
  nivor::promise<int> p;
  bool ran = false;
  auto f = p.get_future().then(queue, [&](nivor::future<int> x) {
    ran = true;
    return x.get() + 1;
  });
  p.set_value(1);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(f.is_ready());
  EXPECT_EQ(queue.run_all(), 1u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(f.get(), 2);
}

// ---------------------------------------------------------------------------
// Long chains

constexpr std::size_t small_stack = 256 * 1024;

// A chain of `links` executor continuations after `head`, each adding one.
template <class Executor>
nivor::future<long> executor_chain(Executor& ex, nivor::future<long> head, std::size_t links) {
  for (std::size_t i = 0; i < links; ++i) {
    head = head.then(ex, [](nivor::future<long> parent) { return parent.get() + 1; });
  }
  return head;
}

TEST(ExecutorChain, AHundredThousandLinksOnAPoolOfSmallStacks) {
  const std::size_t links = nivor_test::iterations(100000);
  nivor::thread_attributes attrs;
  attrs.set_stack_size(small_stack);
  nivor::thread_pool pool(2, attrs);
  nivor::promise<long> head;
  nivor::future<long> tail = executor_chain(pool, head.get_future(), links);
  head.set_value(0);
  EXPECT_EQ(tail.get(), static_cast<long>(links));
}

// An executor that runs each task inside post() would nest one link's post
// in the previous link's: the links still run one after another.
TEST(ExecutorChain, AHundredThousandLinksOnAnInlineExecutorOnASmallStack) {
  const std::size_t links = nivor_test::iterations(100000);
  inline_executor ex;
  nivor::promise<long> head;
  nivor::future<long> tail = executor_chain(ex, head.get_future(), links);
  nivor::thread_attributes attrs;
  attrs.set_stack_size(small_stack);
  nivor::thread setter(attrs, [&] { head.set_value(0); });
  setter.join();
  EXPECT_EQ(ex.posted, links);
  EXPECT_EQ(tail.get(), static_cast<long>(links));
}

// Every post refused: each link's refusal breaks the next link's parent
// inside the previous refusal; the breaks still run one after another.
// (Each refusal is a thrown exception: fewer links, still far more than a
// small stack holds nested.)
TEST(ExecutorChain, TenThousandRefusedLinksBreakOnASmallStack) {
  const std::size_t links = nivor_test::iterations(10000);
  nivor::thread_pool stopped(1);
  stopped.stop();
  refusing_executor refusing;
  nivor::promise<long> pool_head;
  nivor::promise<long> refusing_head;
  nivor::future<long> pool_tail = executor_chain(stopped, pool_head.get_future(), links);
  nivor::future<long> refusing_tail = executor_chain(refusing, refusing_head.get_future(), links);
  nivor::thread_attributes attrs;
  attrs.set_stack_size(small_stack);
  nivor::thread setter(attrs, [&] {
    pool_head.set_value(0);
    refusing_head.set_value(0);
  });
  setter.join();
  EXPECT_EQ(errc_of([&] { pool_tail.get(); }), broken);
  EXPECT_EQ(errc_of([&] { refusing_tail.get(); }), broken);
}

TEST(ExecutorChain, ALinkQueuedByItsPredecessorRunsInTheSamePass) {
  queue_executor queue;
  nivor::promise<long> head;
  nivor::future<long> tail = executor_chain(queue, head.get_future(), 50);
  head.set_value(0);
  EXPECT_EQ(queue.run_all(), 50u);
  EXPECT_EQ(tail.get(), 50);
}

}  // namespace
