// thread_pool: submission, results and errors, idle waits, back-pressure,
// nested work on a pool of one, per-worker state, and both shutdowns, with
// exact totals. Nothing here sleeps: a task that must stay busy waits on a
// gate the test opens.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::gate;

// Keeps one worker of `pool` busy from construction (which returns once
// that worker runs the holding task) until release(), so that what is
// submitted meanwhile stays queued.
class held_worker {
 public:
  explicit held_worker(nivor::thread_pool& pool) {
    pool.post([this] {
      started_.open();
      release_.wait();
    });
    started_.wait();
  }
  void release() { release_.open(); }

 private:
  gate started_, release_;
};

// Each future is of a task that stop() dropped unrun.
void expect_dropped(std::vector<nivor::future<int>>& futures) {
  for (auto& f : futures) {
    try {
      f.get();
      ADD_FAILURE() << "a dropped task ran";
    } catch (const nivor::future_error& e) {
      EXPECT_EQ(e.code(), nivor::make_error_code(nivor::future_errc::broken_promise));
    }
  }
}

template <class F>
int code_of(F&& f) {
  try {
    f();
  } catch (const nivor::thread_resource_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST(ThreadPool, SubmitReturnsResultsOfAnyCallable) {
  nivor::thread_pool pool(3);
  struct adder {
    int base;
    int add(int x) const { return base + x; }
  };
  const adder a{40};
  auto f1 = pool.submit([](int x, int y) { return x * y; }, 6, 7);
  auto f2 = pool.submit(&adder::add, a, 2);
  auto f3 = pool.submit([] {});
  auto f4 = pool.submit([p = std::make_unique<int>(5)] { return std::make_unique<int>(*p + 1); });
  int shared = 0;
  auto f5 = pool.submit([&shared]() -> int& { return shared; });
  EXPECT_EQ(f1.get(), 42);
  EXPECT_EQ(f2.get(), 42);
  f3.get();
  EXPECT_EQ(*f4.get(), 6);
  EXPECT_EQ(&f5.get(), &shared);
}

// A template that cannot be instantiated: any unqualified call or operator
// on a value of its pointer type inside the pool would try to.
template <class T>
struct poisoned_holder {
  T t;
};
struct incomplete;

TEST(ThreadPool, CallsOnUserTypesAreQualified) {
  nivor::thread_pool pool(1);
  using ptr = poisoned_holder<incomplete>*;
  auto f = pool.submit([](ptr p) { return p; }, ptr(nullptr));
  EXPECT_TRUE(f.get() == nullptr);
  auto g = pool.try_submit([](ptr p) { return p; }, ptr(nullptr));
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->get() == nullptr);
}

TEST(ThreadPool, ExceptionsReachTheFuture) {
  nivor::thread_pool pool(2);
  auto f = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  auto g = pool.submit([] { throw nivor::thread_interrupted(); });
  EXPECT_THROW(g.get(), nivor::thread_interrupted);
  // The pool still works afterwards, on every worker.
  std::vector<nivor::future<int>> rest;
  for (int i = 0; i < 20; ++i) rest.push_back(pool.submit([i] { return i; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rest[static_cast<std::size_t>(i)].get(), i);
}

// A thread_interrupted a task throws of its own accord is the task's
// result; the worker's next task does not inherit a request.
TEST(ThreadPool, ATaskThatThrowsThreadInterruptedLeavesNoRequestBehind) {
  nivor::thread_pool pool(1);
  held_worker held(pool);
  auto thrower = pool.submit([] { throw nivor::thread_interrupted(); });
  pool.post([] { throw nivor::thread_interrupted(); });
  auto next = pool.submit([] { return nivor::this_thread::interruption_requested(); });
  held.release();
  EXPECT_THROW(thrower.get(), nivor::thread_interrupted);
  EXPECT_FALSE(next.get());
}

TEST(ThreadPool, PostedExceptionsGoToTheHandler) {
  std::atomic<int> handled{0};
  nivor::thread_pool_options options;
  options.post_exception_handler = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::logic_error&) {
      handled.fetch_add(1);
    }
  };
  nivor::thread_pool pool(2, nivor::thread_attributes(), std::move(options));
  for (int i = 0; i < 10; ++i) pool.post([] { throw std::logic_error("posted"); });
  pool.post([] { throw nivor::thread_interrupted(); });  // ends the task only
  pool.wait_idle();
  EXPECT_EQ(handled.load(), 10);
}

TEST(ThreadPoolDeathTest, PostedExceptionWithoutAHandlerTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        nivor::thread_pool pool(1);
        pool.post([] { throw std::runtime_error("nobody catches this"); });
        pool.wait_idle();
      },
      "");
}

TEST(ThreadPool, WaitIdleSeesEveryTaskDone) {
  nivor::thread_pool pool(4);
  pool.wait_idle();  // nothing submitted: returns at once
  std::atomic<int> ran{0};
  const int n = nivor_test::int_iterations(20000);
  for (int i = 0; i < n; ++i) pool.post([&] { ran.fetch_add(1, std::memory_order_relaxed); });
  pool.wait_idle();
  EXPECT_EQ(ran.load(), n);
  EXPECT_EQ(pool.pending(), 0u);
  EXPECT_EQ(pool.size(), 4u);
}

TEST(ThreadPool, PendingCountsQueuedTasks) {
  nivor::thread_pool pool(1);
  held_worker held(pool);
  for (int i = 0; i < 5; ++i) pool.post([] {});
  EXPECT_EQ(pool.pending(), 5u);
  held.release();
  pool.wait_idle();
  EXPECT_EQ(pool.pending(), 0u);
}

TEST(ThreadPool, CallsFromTheirOwnTasksThatWouldDeadlockThrow) {
  nivor::thread_pool pool(2);
  auto f = pool.submit([&] {
    return std::vector<int>{code_of([&] { pool.wait_idle(); }), code_of([&] { pool.join(); }),
                            code_of([&] { pool.stop(); })};
  });
  EXPECT_EQ(f.get(), (std::vector<int>{EDEADLK, EDEADLK, EDEADLK}));
}

TEST(ThreadPool, SubmittingAfterShutdownThrows) {
  for (const bool stop : {false, true}) {
    nivor::thread_pool pool(2);
    if (stop) {
      pool.stop();
    } else {
      pool.join();
    }
    EXPECT_EQ(code_of([&] { pool.submit([] {}); }), ECANCELED);
    EXPECT_EQ(code_of([&] { pool.post([] {}); }), ECANCELED);
    EXPECT_EQ(code_of([&] { pool.try_submit([] {}); }), ECANCELED);
    pool.join();  // a second shutdown does nothing
    pool.stop();
  }
}

TEST(ThreadPool, JoinAndTheDestructorDrainEveryQueuedTask) {
  for (const bool explicit_join : {false, true}) {
    std::atomic<int> ran{0};
    gate release;
    {
      nivor::thread_pool pool(2);
      pool.post([&] { release.wait(); });
      for (int i = 0; i < 100; ++i) pool.post([&] { ran.fetch_add(1); });
      release.open();
      if (explicit_join) {
        pool.join();
        EXPECT_EQ(ran.load(), 100);
      }
    }
    EXPECT_EQ(ran.load(), 100);
  }
}

TEST(ThreadPool, TasksOfADrainingPoolMaySubmitMore) {
  std::atomic<int> ran{0};
  {
    nivor::thread_pool pool(2);
    for (int i = 0; i < 10; ++i) {
      pool.post([&] {
        pool.post([&] { ran.fetch_add(1); });
        ran.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(ThreadPool, StopDropsQueuedTasksAsBrokenPromises) {
  nivor::thread_pool pool(1);
  gate started, release;
  auto busy = pool.submit([&] {
    started.open();
    release.wait();  // not an interruption point: runs to its end
    return 1;
  });
  started.wait();
  std::vector<nivor::future<int>> queued;
  std::atomic<int> posted_ran{0};
  for (int i = 0; i < 10; ++i) queued.push_back(pool.submit([] { return 2; }));
  pool.post([&] { posted_ran.fetch_add(1); });
  nivor::thread stopper([&] { pool.stop(); });
  // The queued tasks are dropped before the workers are joined, so their
  // futures are ready while the busy task still runs.
  for (auto& f : queued) f.wait();
  release.open();
  stopper.join();
  EXPECT_EQ(busy.get(), 1);
  expect_dropped(queued);
  EXPECT_EQ(posted_ran.load(), 0);
  pool.wait_idle();  // the dropped tasks count as done
}

// stop() must end tasks blocked in every kind of nivor wait.
TEST(ThreadPool, StopInterruptsTasksBlockedInNivorWaits) {
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::promise<int> never;
  nivor::shared_future<int> never_ready = never.get_future().share();
  nivor::thread forever([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    for (;;) cv.wait(lk);
  });
  std::vector<std::function<void()>> waits = {
      [&] {
        nivor::unique_lock<nivor::mutex> lk(m);
        for (;;) cv.wait(lk);
      },
      [] { nivor::this_thread::sleep_for(std::chrono::hours(24 * 365)); },
      [&] { forever.join(); },
      [&] { never_ready.wait(); },
  };
  nivor::thread_pool pool(waits.size());
  // Each task starts its wait after all have started (so each worker has
  // one); stop() may come before or during the wait: either way it ends it.
  nivor_test::latch started(static_cast<long>(waits.size()) + 1);
  std::vector<nivor::future<void>> futures;
  for (auto& w : waits) {
    futures.push_back(pool.submit([&started, w] {
      started.arrive_and_wait();
      w();
    }));
  }
  started.arrive_and_wait();
  pool.stop();
  for (auto& f : futures) EXPECT_THROW(f.get(), nivor::thread_interrupted);
  forever.interrupt();
  forever.join();
}

TEST(ThreadPool, NestedSubmissionOnAPoolOfOneDoesNotDeadlock) {
  nivor::thread_pool pool(1);
  std::function<int(int)> fib = [&](int n) -> int {
    if (n < 2) return n;
    auto a = pool.submit(fib, n - 1);
    auto b = pool.submit(fib, n - 2);
    return a.get() + b.get();
  };
  EXPECT_EQ(pool.submit(fib, 12).get(), 144);
}

TEST(ThreadPool, BoundedQueueBlocksOrRefuses) {
  nivor::thread_pool_options options;
  options.max_queued = 1;
  nivor::thread_pool pool(1, nivor::thread_attributes(), std::move(options));
  held_worker held(pool);
  auto queued = pool.try_submit([] { return 1; });
  ASSERT_TRUE(queued.has_value());
  EXPECT_FALSE(pool.try_submit([] { return 2; }).has_value());
  EXPECT_EQ(pool.pending(), 1u);
  // A submit into the full queue blocks in an interruption point: an
  // interrupt ends it, and nothing was queued.
  nivor::thread blocked(
      [&] { EXPECT_THROW(pool.submit([] { return 3; }), nivor::thread_interrupted); });
  blocked.interrupt();
  blocked.join();
  EXPECT_EQ(pool.pending(), 1u);
  // A waiting submit gets in once a worker has taken the queued task.
  nivor::future<int> waited;
  nivor::thread waiting([&] { waited = pool.submit([] { return 10; }); });
  held.release();
  waiting.join();
  EXPECT_EQ(queued->get(), 1);
  EXPECT_EQ(waited.get(), 10);
  // A task that submits into its own full queue runs the new task itself.
  auto outer = pool.submit([&] {
    auto filler = pool.submit([] { return 5; });  // takes the one slot
    auto extra = pool.submit([] { return 6; });   // full: runs here, now
    EXPECT_TRUE(extra.is_ready());
    return filler.get() + extra.get();
  });
  EXPECT_EQ(outer.get(), 11);
}

TEST(ThreadPool, AllocationFailureOnSubmitLeavesThePoolUsable) {
  nivor::thread_pool pool(2);
  std::atomic<int> ran{0};
  int failures = 0;
  for (unsigned k = 1; k <= 8; ++k) {
    bool threw = false;
    {
      nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, k);
      try {
        pool.submit([&] { ran.fetch_add(1); }).get();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (threw) ++failures;
    pool.wait_idle();
    EXPECT_EQ(pool.pending(), 0u);
  }
  EXPECT_GE(failures, 1);
  EXPECT_EQ(ran.load(), 8 - failures);
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(ThreadPool, WorkersAreNamedAndTheirExitServicesRun) {
  static std::atomic<int> cleanups{0};
  static std::atomic<int> exit_functions{0};
  cleanups = 0;
  exit_functions = 0;
  std::set<std::string> names;
  {
    nivor::thread_attributes attrs;
    attrs.set_name("pool");
    nivor::thread_pool pool(3, attrs);
    static nivor::thread_specific_ptr<int> per_worker([](int* p) {
      cleanups.fetch_add(1);
      delete p;
    });
    // Each worker blocks until all three have registered, so every worker
    // takes exactly one of these tasks.
    nivor_test::latch all(3);
    std::vector<nivor::future<std::string>> fs;
    for (int i = 0; i < 3; ++i) {
      fs.push_back(pool.submit([&] {
        per_worker.reset(new int(1));
        nivor::this_thread::at_thread_exit([] { exit_functions.fetch_add(1); });
        all.arrive_and_wait();
        return nivor::this_thread::get_name();
      }));
    }
    for (auto& f : fs) names.insert(f.get());
    EXPECT_EQ(cleanups.load(), 0);
  }
  EXPECT_EQ(names, (std::set<std::string>{"pool-0", "pool-1", "pool-2"}));
  EXPECT_EQ(cleanups.load(), 3);
  EXPECT_EQ(exit_functions.load(), 3);
}

// What a scheduler that hides queued work would hang on: each case ends in
// a future that must become ready. A far deadline turns a hang into a
// report; stop() then interrupts whatever is still blocked so that the
// pool can end.
template <class Future>
void expect_ready_or_stop(nivor::thread_pool& pool, Future& f, const char* what) {
  if (f.wait_for(std::chrono::minutes(2)) != nivor::future_status::ready) {
    ADD_FAILURE() << what << ": not ready after two minutes";
    pool.stop();
  }
}

TEST(ThreadPoolScheduling, ATaskWaitingOnALaterTaskOfItsQueueRunsIt) {
  // A pool of one kept busy while X, then Y, are queued; X waits on Y.
  nivor::thread_pool pool(1);
  held_worker held(pool);
  nivor::shared_future<int> y;
  auto x = pool.submit([&y] { return y.get() + 1; });
  y = pool.submit([] { return 41; }).share();
  held.release();
  expect_ready_or_stop(pool, x, "X waiting on Y in a pool of one");
  EXPECT_EQ(x.get(), 42);
}

TEST(ThreadPoolScheduling, AnIdleWorkerTakesWhatAnotherWorkerQueued) {
  // X and Y queued by a task on one worker; X waits on Y; the other worker
  // is idle.
  nivor::thread_pool pool(2);
  std::atomic<bool> published{false};
  nivor::shared_future<int> y;
  auto spawner = pool.submit([&] {
    auto x = pool.submit([&] {
      nivor_test::spin_until([&] { return published.load(); });
      return y.get() + 1;
    });
    y = pool.submit([] { return 41; }).share();
    published.store(true);
    return x;
  });
  auto x = spawner.get();
  expect_ready_or_stop(pool, x, "X waiting on Y queued behind it on one worker");
  EXPECT_EQ(x.get(), 42);
}

TEST(ThreadPoolScheduling, QuickTasksDoNotWaitBehindALongOne) {
  // The long task lasts until every quick one has run, which only the
  // other worker can do.
  nivor::thread_pool pool(2);
  constexpr int quick = 40;
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  auto long_task = pool.submit([&] {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::minutes(2), [&] { return done == quick; });
  });
  for (int i = 0; i < quick; ++i) {
    pool.post([&] {
      std::lock_guard<std::mutex> lk(m);
      ++done;
      cv.notify_all();
    });
  }
  EXPECT_TRUE(long_task.get()) << "only " << done << " of " << quick << " quick tasks ran";
}

// Fork-join recursion: each task submits two sub-tasks and waits on them.
int pool_fib(nivor::thread_pool& pool, int n) {
  if (n < 2) return n;
  auto a = pool.submit(pool_fib, std::ref(pool), n - 1);
  auto b = pool.submit(pool_fib, std::ref(pool), n - 2);
  return a.get() + b.get();
}

TEST(ThreadPoolScheduling, ForkJoinRecursionNestsAsDeepAsTheRecursion) {
  // fib(25) makes about 250,000 tasks; with the default worker stack a wait
  // that nested once per queued task would overflow it long before.
  struct row {
    std::size_t workers;
    int n;
    int expected;
  };
  for (const row r : {row{1, 25, 75025}, row{4, 22, 17711}}) {
    nivor::thread_pool pool(r.workers);
    auto f = pool.submit(pool_fib, std::ref(pool), r.n);
    expect_ready_or_stop(pool, f, "fork-join fib");
    EXPECT_EQ(f.get(), r.expected) << r.workers << " workers";
  }
}

TEST(ThreadPoolScheduling, WaitIdleWaitsOnlyForWhatWasSubmittedBefore) {
  // A periodic job that posts its next run keeps the pool busy for ever;
  // wait_idle still returns once the runs submitted before it are done.
  std::atomic<bool> stop_job{false};
  std::atomic<int> runs{0};
  std::function<void()> job;  // outlives the pool, which drains its last run
  nivor::thread_pool pool(2);
  job = [&] {
    runs.fetch_add(1);
    if (!stop_job.load()) pool.post(job);
  };
  pool.post(job);
  nivor::promise<void> returned;
  auto returned_f = returned.get_future();
  nivor::thread waiter([&] {
    pool.wait_idle();
    returned.set_value();
  });
  const bool ok = returned_f.wait_for(std::chrono::minutes(2)) == nivor::future_status::ready;
  stop_job.store(true);
  waiter.join();
  EXPECT_TRUE(ok) << "wait_idle did not return while a job resubmitted itself";
  EXPECT_GE(runs.load(), 1);
}

TEST(ThreadPoolScheduling, AHandlerThatThrowsLosesNoOtherTask) {
  nivor::thread_pool_options options;
  options.post_exception_handler = [](std::exception_ptr) { throw nivor::thread_interrupted(); };
  nivor::thread_pool pool(1, nivor::thread_attributes(), std::move(options));
  held_worker held(pool);
  std::atomic<int> ran{0};
  pool.post([] { throw std::logic_error("posted"); });
  for (int i = 0; i < 10; ++i) pool.post([&] { ran.fetch_add(1); });
  held.release();
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(ThreadPoolScheduling, DerivedFuturesWaitedInATaskRunQueuedWork) {
  // On a pool of one the inputs can only run while the task waits.
  using derived = std::function<int(nivor::thread_pool&)>;
  const std::vector<std::pair<const char*, derived>> cases = {
      {"then",
       [](nivor::thread_pool& p) {
         return p.submit([] { return 20; })
             .then([](nivor::future<int> f) { return f.get() + 1; })
             .get();
       }},
      {"when_all",
       [](nivor::thread_pool& p) {
         auto all = nivor::when_all(p.submit([] { return 10; }), p.submit([] { return 11; })).get();
         return std::get<0>(all).get() + std::get<1>(all).get();
       }},
      {"when_any",
       [](nivor::thread_pool& p) {
         auto any = nivor::when_any(p.submit([] { return 21; })).get();
         return std::get<0>(any.futures).get();
       }},
  };
  for (const auto& c : cases) {
    nivor::thread_pool pool(1);
    auto f = pool.submit([&] { return c.second(pool); });
    expect_ready_or_stop(pool, f, c.first);
    EXPECT_EQ(f.get(), 21) << c.first;
  }
}

// An outside submitter's tasks wait in its lane, a ring that a worker
// empties a batch at a time. Each round queues `count` tasks behind a held
// worker, so that they pile up in the ring, from where the last round left
// its head: batches that cross the ring's end, a ring that grows while its
// head is not at the start, and one that grows twice. Every task runs once,
// the count of queued tasks goes back to zero, and wait_idle (which counts
// each task in the generation it was queued in) returns after all of them.
TEST(ThreadPoolScheduling, OutsideTasksRunOnceEachWhereverTheirRingWraps) {
  const int rounds[] = {40, 40, 100, 7, 64, 200, 33};
  nivor::thread_pool pool(1);
  for (const int count : rounds) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    {
      held_worker held(pool);
      for (auto& r : runs) pool.post([&r] { r.fetch_add(1, std::memory_order_relaxed); });
      EXPECT_EQ(pool.pending(), static_cast<std::size_t>(count));
      held.release();
      pool.wait_idle();
    }
    EXPECT_EQ(pool.pending(), 0u);
    int once = 0;
    for (const auto& r : runs) once += r.load() == 1 ? 1 : 0;
    EXPECT_EQ(once, count);
  }
}

TEST(ThreadPoolScheduling, PendingCountsEveryTaskNotStartedAndStopDropsExactlyThose) {
  nivor::thread_pool pool(1);
  held_worker first(pool);
  gate second_started, second_release;
  auto second = pool.submit([&] {
    second_started.open();
    second_release.wait();
    return 0;
  });
  std::atomic<int> ran{0};
  std::vector<nivor::future<int>> queued;
  for (int i = 0; i < 5; ++i) {
    queued.push_back(pool.submit([&ran] { return ran.fetch_add(1); }));
  }
  first.release();
  second_started.wait();
  EXPECT_EQ(pool.pending(), 5u);
  nivor::thread stopper([&] { pool.stop(); });
  // Dropped before the workers are joined, so while `second` still runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool dropped_first = true;
  for (auto& f : queued) {
    dropped_first = dropped_first && f.wait_until(deadline) == nivor::future_status::ready;
  }
  EXPECT_TRUE(dropped_first) << "stop() left the queued tasks behind the running one";
  second_release.open();
  stopper.join();
  EXPECT_EQ(second.get(), 0);
  expect_dropped(queued);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(pool.pending(), 0u);
}

// Several submitters, then a stop() in the middle: every task is run
// exactly once or reported dropped exactly once.
class ThreadPoolStress : public ::testing::TestWithParam<int> {};

TEST_P(ThreadPoolStress, EveryTaskRunsOrIsDroppedExactlyOnce) {
  const int submitters = GetParam();
  const int per_submitter = nivor_test::int_iterations(4000);
  for (const bool stop : {false, true}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(submitters * per_submitter));
    std::atomic<int> dropped{0};
    std::atomic<int> refused{0};
    {
      nivor::thread_pool pool(4);
      std::vector<nivor::thread> threads;
      nivor_test::latch go(submitters + 1);
      for (int s = 0; s < submitters; ++s) {
        threads.emplace_back([&, s] {
          std::vector<nivor::future<void>> fs;
          go.arrive_and_wait();
          for (int i = 0; i < per_submitter; ++i) {
            const std::size_t slot = static_cast<std::size_t>(s * per_submitter + i);
            try {
              fs.push_back(pool.submit([&runs, slot] { runs[slot].fetch_add(1); }));
            } catch (const nivor::thread_resource_error& e) {
              EXPECT_EQ(e.code().value(), ECANCELED);
              refused.fetch_add(per_submitter - i);
              break;
            }
          }
          for (auto& f : fs) {
            try {
              f.get();
            } catch (const nivor::future_error&) {
              dropped.fetch_add(1);
            }
          }
        });
      }
      go.arrive_and_wait();
      if (stop) pool.stop();
      for (auto& t : threads) t.join();
    }
    int ran = 0;
    for (auto& r : runs) {
      EXPECT_LE(r.load(), 1);
      ran += r.load();
    }
    EXPECT_EQ(ran + dropped.load() + refused.load(), submitters * per_submitter);
    if (!stop) {
      EXPECT_EQ(ran, submitters * per_submitter);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Submitters, ThreadPoolStress, ::testing::Values(1, 2, 4, 8, 16));

}  // namespace
