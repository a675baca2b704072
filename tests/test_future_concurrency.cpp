// Futures under threads: many producers and consumers, continuations
// resolved from other threads, when_any and wait_for_any woken by the first
// input, racing producers, interrupted waiters, abandonment while a waiter
// blocks. Every handshake is a gate or a future; nothing sleeps, and every
// loop is bounded by a count.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/case_names.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor::future_errc;
using namespace std::chrono_literals;

using nivor_test::gate;

int errc_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const nivor::future_error& e) {
    return e.code().value();
  } catch (...) {
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Many producers and consumers on shared futures

struct fan_shape {
  std::size_t producers;
  std::size_t consumers;
};

class FanOut : public ::testing::TestWithParam<fan_shape> {};

TEST_P(FanOut, EveryConsumerSeesEveryProducersValue) {
  const fan_shape shape = GetParam();
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    std::vector<nivor::promise<long>> promises(shape.producers);
    std::vector<nivor::shared_future<long>> futures;
    for (auto& p : promises) futures.push_back(p.get_future().share());

    std::vector<long> sums(shape.consumers, 0);
    std::vector<nivor::thread> threads;
    for (std::size_t c = 0; c < shape.consumers; ++c) {
      // Each consumer works on its own copies.
      threads.emplace_back([c, &sums, copies = futures] {
        for (const auto& f : copies) sums[c] += f.get();
      });
    }
    for (std::size_t p = 0; p < shape.producers; ++p) {
      threads.emplace_back(
          [p, round, &promises] { promises[p].set_value(static_cast<long>(p) + 1 + round); });
    }
    for (auto& t : threads) t.join();

    const long producers = static_cast<long>(shape.producers);
    const long expected = producers * (producers + 1) / 2 + producers * round;
    for (long s : sums) ASSERT_EQ(s, expected) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FanOut,
                         ::testing::Values(fan_shape{1, 8}, fan_shape{4, 4}, fan_shape{8, 2}),
                         [](const ::testing::TestParamInfo<fan_shape>& param_info) {
                           return std::to_string(param_info.param.producers) + "x" +
                                  std::to_string(param_info.param.consumers);
                         });

TEST(RoundTrip, PingPongAcrossTwoThreads) {
  constexpr int rounds = 500;
  std::vector<nivor::promise<int>> ping(rounds), pong(rounds);
  std::vector<nivor::future<int>> ping_f, pong_f;
  for (std::size_t i = 0; i < ping.size(); ++i) {
    ping_f.push_back(ping[i].get_future());
    pong_f.push_back(pong[i].get_future());
  }
  nivor::thread echo([&] {
    for (std::size_t i = 0; i < ping.size(); ++i) pong[i].set_value(ping_f[i].get() + 1);
  });
  long total = 0;
  for (std::size_t i = 0; i < ping.size(); ++i) {
    ping[i].set_value(static_cast<int>(i));
    total += pong_f[i].get();
  }
  echo.join();
  EXPECT_EQ(total, static_cast<long>(rounds) * (rounds + 1) / 2);
}

// ---------------------------------------------------------------------------
// Racing producers: exactly one wins

class RacingProducers : public ::testing::TestWithParam<int> {};

TEST_P(RacingProducers, ExactlyOneSetWinsTheOthersSeeAlreadySatisfied) {
  const int n = GetParam();
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    nivor::promise<int> p;
    auto f = p.get_future();
    std::atomic<int> won{0}, refused{0};
    nivor_test::counter ready;
    gate go;
    std::vector<nivor::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ready.add();
        go.wait();
        const int e = errc_of([&] {
          if (i % 2) {
            p.set_value(i);
          } else {
            p.set_exception(std::make_exception_ptr(i));
          }
        });
        if (e == 0) ++won;
        if (e == static_cast<int>(future_errc::promise_already_satisfied)) ++refused;
      });
    }
    ready.wait_for_at_least(n);
    go.open();
    for (auto& t : threads) t.join();
    ASSERT_EQ(won.load(), 1);
    ASSERT_EQ(refused.load(), n - 1);
    ASSERT_TRUE(f.is_ready());
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, RacingProducers, ::testing::Values(2, 4, 8));

TEST(RacingProducers, PackagedTaskRunsOnceAmongManyCallers) {
  constexpr int callers = 6;
  std::atomic<int> runs{0}, refused{0};
  nivor::packaged_task<int()> task([&] { return ++runs; });
  auto f = task.get_future();
  gate go;
  std::vector<nivor::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      go.wait();
      if (errc_of([&] { task(); }) == static_cast<int>(future_errc::promise_already_satisfied))
        ++refused;
    });
  }
  go.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(refused.load(), callers - 1);
  EXPECT_EQ(f.get(), 1);
}

// ---------------------------------------------------------------------------
// Continuations resolved from another thread

TEST(ThenChain, ResolvedFromAnotherThreadRunsThereInOrder) {
  constexpr int links = 32;
  nivor::promise<int> root;
  std::vector<nivor::thread::id> ran_on(links);
  nivor::future<int> tail = root.get_future();
  for (std::size_t i = 0; i < ran_on.size(); ++i) {
    tail = tail.then([i, &ran_on](nivor::future<int> f) {
      ran_on[i] = nivor::this_thread::get_id();
      return f.get() + 1;
    });
  }
  nivor::thread::id setter;
  nivor::thread t([&] {
    setter = nivor::this_thread::get_id();
    root.set_value(100);
  });
  EXPECT_EQ(tail.get(), 100 + links);
  t.join();
  for (std::size_t i = 0; i < ran_on.size(); ++i) EXPECT_EQ(ran_on[i], setter) << "link " << i;
}

TEST(ThenChain, AttachingWhileAnotherThreadSetsRunsEachContinuationOnce) {
  constexpr int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    nivor::promise<int> p;
    auto f = p.get_future();
    std::atomic<int> runs{0};
    gate go;
    nivor::thread setter([&] {
      go.wait();
      p.set_value(round);
    });
    go.open();
    // Wherever the race goes, the continuation runs exactly once, either
    // here (already ready) or on the setter.
    auto g = f.then([&](nivor::future<int> x) {
      ++runs;
      return x.get();
    });
    ASSERT_EQ(g.get(), round);
    setter.join();
    ASSERT_EQ(runs.load(), 1);
  }
}

TEST(ThenChain, AsyncParentHeldOnlyByItsContinuation) {
  // The worker runs the continuation and then drops the last reference to
  // its own state: that state must let its thread go instead of joining it.
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    gate go;
    auto g = nivor::async(nivor::launch::async, [&] {
               go.wait();
               return round;
             }).then([](nivor::future<int> f) { return f.get() * 2; });
    go.open();
    ASSERT_EQ(g.get(), round * 2);
  }
}

// ---------------------------------------------------------------------------
// when_all, when_any and wait_for_any with inputs made ready elsewhere

TEST(WhenAny, WokenByTheOnlyInputMadeReady) {
  constexpr int inputs = 8;
  for (int chosen = 0; chosen < inputs; ++chosen) {
    std::vector<nivor::promise<int>> promises(inputs);
    std::vector<nivor::future<int>> futures;
    for (auto& p : promises) futures.push_back(p.get_future());
    auto any = nivor::when_any(futures.begin(), futures.end());
    const std::size_t at = static_cast<std::size_t>(chosen);
    nivor::thread t([&] { promises[at].set_value(chosen); });
    auto r = any.get();
    t.join();
    ASSERT_EQ(r.index, static_cast<std::size_t>(chosen));
    ASSERT_EQ(r.futures[at].get(), chosen);
  }
}

TEST(WhenAny, ManySettersOneWinnerIndexIsAReadyInput) {
  constexpr int inputs = 6;
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    std::vector<nivor::promise<int>> promises(inputs);
    std::vector<nivor::shared_future<int>> futures;
    for (auto& p : promises) futures.push_back(p.get_future().share());
    auto any = nivor::when_any(futures.begin(), futures.end());
    gate go;
    std::vector<nivor::thread> threads;
    for (std::size_t i = 0; i < promises.size(); ++i) {
      threads.emplace_back([&, i] {
        go.wait();
        promises[i].set_value(static_cast<int>(i));
      });
    }
    go.open();
    auto r = any.get();
    ASSERT_LT(r.index, static_cast<std::size_t>(inputs));
    ASSERT_EQ(r.futures[r.index].get(), static_cast<int>(r.index));
    for (auto& t : threads) t.join();
  }
}

TEST(WhenAll, InputsMadeReadyOnManyThreads) {
  constexpr int inputs = 8;
  std::vector<nivor::future<int>> futures;
  for (int i = 0; i < inputs; ++i) {
    futures.push_back(nivor::async(nivor::launch::async, [i] { return i * i; }));
  }
  auto all = nivor::when_all(futures.begin(), futures.end()).then([](auto f) {
    int sum = 0;
    for (auto& x : f.get()) sum += x.get();
    return sum;
  });
  int expected = 0;
  for (int i = 0; i < inputs; ++i) expected += i * i;
  EXPECT_EQ(all.get(), expected);
}

TEST(WaitForAny, WokenByTheOnlyInputMadeReady) {
  constexpr int inputs = 5;
  for (int chosen = 0; chosen < inputs; ++chosen) {
    std::vector<nivor::promise<void>> promises(inputs);
    std::vector<nivor::future<void>> futures;
    for (auto& p : promises) futures.push_back(p.get_future());
    nivor::thread t([&] { promises[static_cast<std::size_t>(chosen)].set_value(); });
    auto it = nivor::wait_for_any(futures.begin(), futures.end());
    t.join();
    ASSERT_EQ(it - futures.begin(), chosen);
    // The other inputs become ready after the waiter has gone: their lists
    // of waiting conditions must no longer name its condition.
    for (std::size_t i = 0; i < promises.size(); ++i) {
      if (i != static_cast<std::size_t>(chosen)) promises[i].set_value();
    }
  }
}

TEST(WaitForAny, ConcurrentWaitersOnOverlappingSets) {
  // Two waiters lock overlapping sets of states in opposite argument
  // orders; the address order keeps them from deadlocking.
  constexpr int rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    nivor::promise<int> a, b;
    nivor::shared_future<int> fa = a.get_future().share(), fb = b.get_future().share();
    std::size_t ab = 9, ba = 9;
    gate go;
    nivor::thread w1([&] {
      go.wait();
      ab = nivor::wait_for_any(fa, fb);
    });
    nivor::thread w2([&] {
      go.wait();
      ba = nivor::wait_for_any(fb, fa);
    });
    go.open();
    b.set_value(1);
    w1.join();
    w2.join();
    ASSERT_EQ(ab, 1u);
    ASSERT_EQ(ba, 0u);
    a.set_value(0);
  }
}

// ---------------------------------------------------------------------------
// Abandonment while a waiter blocks

TEST(BrokenPromise, DestroyedOnAnotherThreadWakesTheWaiter) {
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    nivor::promise<std::string> p;
    // Shared, so that the state (and the stored exception) is released here
    // after the join: the runtime's exception reference count is invisible
    // to ThreadSanitizer, which would otherwise see the owner free an
    // exception this thread has read.
    nivor::shared_future<std::string> f = p.get_future().share();
    gate go;
    nivor::thread owner([&go, doomed = std::move(p)]() mutable {
      go.wait();
      nivor::promise<std::string> dies_here(std::move(doomed));
    });
    go.open();
    ASSERT_EQ(errc_of([&] { f.get(); }), static_cast<int>(future_errc::broken_promise));
    owner.join();
  }
}

// ---------------------------------------------------------------------------
// Interrupted waiters

// Each way of waiting; all of them must leave the future valid and the
// state untouched when interrupted.
struct wait_kind {
  const char* name;
  std::function<void(nivor::future<int>&)> wait;
};

class InterruptedWait : public ::testing::TestWithParam<wait_kind> {};

TEST_P(InterruptedWait, WaiterGetsThreadInterruptedAndTheStateIsUnaffected) {
  nivor::promise<int> p;
  nivor::future<int> f = p.get_future();
  std::atomic<bool> interrupted{false};
  gate started;
  nivor::thread waiter([&] {
    started.open();
    try {
      GetParam().wait(f);
    } catch (const nivor::thread_interrupted&) {
      interrupted = true;
    }
  });
  // Whether the request lands before the wait or during it, the wait is an
  // interruption point and the promise is only set after the join.
  started.wait();
  waiter.interrupt();
  waiter.join();
  EXPECT_TRUE(interrupted.load());
  ASSERT_TRUE(f.valid());
  EXPECT_FALSE(f.is_ready());
  p.set_value(17);
  EXPECT_EQ(f.get(), 17);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InterruptedWait,
    ::testing::Values(wait_kind{"wait", [](nivor::future<int>& f) { f.wait(); }},
                      wait_kind{"get", [](nivor::future<int>& f) { f.get(); }},
                      wait_kind{"wait_for", [](nivor::future<int>& f) { f.wait_for(24h); }},
                      wait_kind{"wait_until_system",
                                [](nivor::future<int>& f) {
                                  f.wait_until(std::chrono::system_clock::now() + 24h);
                                }},
                      wait_kind{"wait_for_any",
                                [](nivor::future<int>& f) {
                                  nivor::promise<int> never;
                                  auto other = never.get_future();
                                  nivor::wait_for_any(f, other);
                                }}),
    nivor_test::case_name);

TEST(InterruptedWait, JoiningAnAsyncThreadLeavesItJoinable) {
  // A waiter of an async future interrupted while the function still runs:
  // the state, and the thread that the last future joins, are left to a
  // later waiter.
  gate release;
  auto f = nivor::async(nivor::launch::async, [&] {
    release.wait();
    return 5;
  });
  std::atomic<bool> interrupted{false};
  gate started;
  nivor::thread waiter([&] {
    started.open();
    try {
      f.get();
    } catch (const nivor::thread_interrupted&) {
      interrupted = true;
    }
  });
  started.wait();
  waiter.interrupt();
  waiter.join();
  EXPECT_TRUE(interrupted.load());
  ASSERT_TRUE(f.valid());
  release.open();
  EXPECT_EQ(f.get(), 5);
}

// A waiter of an async future that becomes ready returns at once, although
// the async thread goes on to run a continuation; here the continuation
// waits for what the waiter does after its wait, so a waiter that also
// waited for the thread to end would never return.
struct ready_wait_kind {
  const char* name;
  std::function<void(const nivor::shared_future<int>&)> wait;
};

class AsyncReadyWhileContinuationRuns : public ::testing::TestWithParam<ready_wait_kind> {};

TEST_P(AsyncReadyWhileContinuationRuns, WaiterReturnsBeforeTheThreadEnds) {
  gate attached;
  gate waiter_done;
  nivor::shared_future<int> f = nivor::async(nivor::launch::async, [&] {
                                  attached.wait();
                                  return 7;
                                }).share();
  nivor::future<int> c = f.then([&](nivor::shared_future<int> parent) {
    waiter_done.wait();
    return parent.get() + 1;
  });
  nivor::thread waiter([&] {
    GetParam().wait(f);
    waiter_done.open();
  });
  // The waiter is blocked in its wait before the function may finish.
  nivor_test::wait_until_waiting(nivor_test::record_of(waiter));
  attached.open();
  waiter.join();
  EXPECT_EQ(f.get(), 7);
  EXPECT_EQ(c.get(), 8);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AsyncReadyWhileContinuationRuns,
    ::testing::Values(
        ready_wait_kind{"get", [](const nivor::shared_future<int>& f) { EXPECT_EQ(f.get(), 7); }},
        ready_wait_kind{"wait", [](const nivor::shared_future<int>& f) { f.wait(); }},
        ready_wait_kind{"wait_until_far",
                        [](const nivor::shared_future<int>& f) {
                          EXPECT_EQ(f.wait_until(std::chrono::steady_clock::now() + 24h),
                                    nivor::future_status::ready);
                        }},
        ready_wait_kind{
            "wait_for_any",
            [](const nivor::shared_future<int>& f) { EXPECT_EQ(nivor::wait_for_any(f), 0u); }}),
    nivor_test::case_name);

// A task or deferred function that ends by thread_interrupted hands it to
// its future and leaves the request pending on the thread that ran it, so
// a worker that runs such work still stops at its next interruption point.
struct interrupted_work {
  const char* name;
  // Runs, on the interrupted worker, work that meets an interruption point;
  // returns whether the work's future holds thread_interrupted.
  std::function<bool()> run;
};

bool holds_interruption(const std::function<void()>& get) {
  try {
    get();
  } catch (const nivor::thread_interrupted&) {
    return true;
  } catch (...) {
  }
  return false;
}

class InterruptedWork : public ::testing::TestWithParam<interrupted_work> {};

TEST_P(InterruptedWork, FutureGetsItAndTheRequestStaysPending) {
  gate requested;
  std::atomic<bool> future_has_it{false};
  std::atomic<bool> still_requested{false};
  std::atomic<bool> next_point_threw{false};
  nivor::thread worker([&] {
    requested.wait();
    future_has_it = GetParam().run();
    still_requested = nivor::this_thread::interruption_requested();
    try {
      nivor::this_thread::interruption_point();
    } catch (const nivor::thread_interrupted&) {
      next_point_threw = true;
    }
  });
  worker.interrupt();
  requested.open();
  worker.join();
  EXPECT_TRUE(future_has_it.load());
  EXPECT_TRUE(still_requested.load());
  EXPECT_TRUE(next_point_threw.load());
}

INSTANTIATE_TEST_SUITE_P(
    Work, InterruptedWork,
    ::testing::Values(interrupted_work{"packaged_task",
                                       [] {
                                         nivor::packaged_task<int()> task([] {
                                           nivor::this_thread::interruption_point();
                                           return 1;
                                         });
                                         auto f = task.get_future();
                                         task();
                                         return holds_interruption([&] { f.get(); });
                                       }},
                      interrupted_work{"deferred_get",
                                       [] {
                                         auto f = nivor::async(nivor::launch::deferred, [] {
                                           nivor::this_thread::interruption_point();
                                           return 1;
                                         });
                                         return holds_interruption([&] { f.get(); });
                                       }},
                      interrupted_work{"deferred_wait",
                                       [] {
                                         auto f = nivor::async(nivor::launch::deferred, [] {
                                           nivor::this_thread::interruption_point();
                                         });
                                         f.wait();  // runs the function; not itself interrupted
                                         return holds_interruption([&] { f.get(); });
                                       }}),
    nivor_test::case_name);

// Work run on behalf of a future that reads another future holding a
// thread_interrupted (stored there by a task stopped elsewhere) hands it to
// its own future, but consumed no request on the thread that ran it: that
// thread's next interruption point must not throw. The interruption was
// stored before any of this work is registered, after it, or handed over
// by the thread that runs the work.
struct stored_interruption_read {
  const char* name;
  // On a library thread: runs work that gets `stored` and returns whether
  // the work's future holds thread_interrupted.
  std::function<bool(const nivor::shared_future<int>& stored)> run;
};

class StoredInterruption : public ::testing::TestWithParam<stored_interruption_read> {};

TEST_P(StoredInterruption, ReadingItLeavesNoRequestOnTheReader) {
  nivor::promise<int> stopped;
  stopped.set_exception(std::make_exception_ptr(nivor::thread_interrupted()));
  const nivor::shared_future<int> stored = stopped.get_future().share();
  bool future_has_it = false;
  bool requested_after = true;
  bool next_point_threw = true;
  nivor::thread reader([&] {
    future_has_it = GetParam().run(stored);
    requested_after = nivor::this_thread::interruption_requested();
    try {
      nivor::this_thread::interruption_point();
      next_point_threw = false;
    } catch (const nivor::thread_interrupted&) {
    }
  });
  reader.join();
  EXPECT_TRUE(future_has_it);
  EXPECT_FALSE(requested_after);
  EXPECT_FALSE(next_point_threw);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StoredInterruption,
    ::testing::Values(
        stored_interruption_read{"then_on_a_ready_future",
                                 [](const nivor::shared_future<int>& stored) {
                                   auto f = nivor::make_ready_future(0).then(
                                       [stored](nivor::future<int>) { return stored.get(); });
                                   return holds_interruption([&] { f.get(); });
                                 }},
        stored_interruption_read{"then_on_the_stored_future",
                                 [](const nivor::shared_future<int>& stored) {
                                   auto f = stored.then(
                                       [](nivor::shared_future<int> s) { return s.get(); });
                                   return holds_interruption([&] { f.get(); });
                                 }},
        stored_interruption_read{"then_run_by_the_setter",
                                 [](const nivor::shared_future<int>& stored) {
                                   nivor::promise<void> p;
                                   auto f = p.get_future().then(
                                       [stored](nivor::future<void>) { return stored.get(); });
                                   p.set_value();  // runs the continuation here
                                   return holds_interruption([&] { f.get(); });
                                 }},
        stored_interruption_read{"packaged_task",
                                 [](const nivor::shared_future<int>& stored) {
                                   nivor::packaged_task<int()> task(
                                       [stored] { return stored.get(); });
                                   auto f = task.get_future();
                                   task();
                                   return holds_interruption([&] { f.get(); });
                                 }},
        stored_interruption_read{"deferred_async",
                                 [](const nivor::shared_future<int>& stored) {
                                   auto f = nivor::async(nivor::launch::deferred,
                                                         [stored] { return stored.get(); });
                                   return holds_interruption([&] { f.get(); });
                                 }},
        stored_interruption_read{"caught_then_rethrown",
                                 [](const nivor::shared_future<int>& stored) {
                                   nivor::packaged_task<int()> task([stored] {
                                     try {
                                       return stored.get();
                                     } catch (const nivor::thread_interrupted&) {
                                       throw;
                                     }
                                   });
                                   auto f = task.get_future();
                                   task();
                                   return holds_interruption([&] { f.get(); });
                                 }}),
    nivor_test::case_name);

// The reverse: work that reads a stored interruption, survives it, and then
// consumes a real request on its thread leaves that request pending there.
TEST(StoredInterruption, ARequestConsumedAfterReadingOneStaysPending) {
  nivor::promise<int> stopped;
  stopped.set_exception(std::make_exception_ptr(nivor::thread_interrupted()));
  const nivor::shared_future<int> stored = stopped.get_future().share();
  gate requested;
  bool future_has_it = false;
  bool still_requested = false;
  nivor::thread worker([&] {
    requested.wait();
    nivor::packaged_task<int()> task([stored] {
      try {
        stored.get();
      } catch (const nivor::thread_interrupted&) {
      }
      nivor::this_thread::interruption_point();
      return 1;
    });
    auto f = task.get_future();
    task();
    future_has_it = holds_interruption([&] { f.get(); });
    still_requested = nivor::this_thread::interruption_requested();
  });
  worker.interrupt();
  requested.open();
  worker.join();
  EXPECT_TRUE(future_has_it);
  EXPECT_TRUE(still_requested);
}

TEST(AsyncWaiters, ManyWaitersOneJoin) {
  constexpr int waiters = 6;
  const unsigned long joins_before = nivor_test::count(nivor_test::call::pthread_join);
  gate release;
  nivor::shared_future<int> f = nivor::async(nivor::launch::async, [&] {
                                  release.wait();
                                  return 9;
                                }).share();
  std::vector<int> got(waiters, 0);
  nivor_test::counter ready;
  std::vector<nivor::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i, copy = f] {
      ready.add();
      got[i] = copy.get();
    });
  }
  ready.wait_for_at_least(waiters);
  release.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.get(), 9);
  f = nivor::shared_future<int>();
  for (int v : got) EXPECT_EQ(v, 9);
  // Each waiter thread once, and the async thread exactly once, whichever
  // waiter (or the last future) joined it.
  EXPECT_EQ(nivor_test::count(nivor_test::call::pthread_join), joins_before + waiters + 1);
}

TEST(InterruptedWait, SharedFutureCopyInterruptedOthersUnaffected) {
  nivor::promise<std::string> p;
  nivor::shared_future<std::string> original = p.get_future().share();
  std::atomic<bool> interrupted{false};
  gate started;
  nivor::thread waiter([&, copy = original] {
    started.open();
    try {
      copy.get();
    } catch (const nivor::thread_interrupted&) {
      interrupted = true;
    }
  });
  started.wait();
  waiter.interrupt();
  waiter.join();
  EXPECT_TRUE(interrupted.load());
  EXPECT_FALSE(original.is_ready());
  p.set_value("after");
  EXPECT_EQ(original.get(), "after");
}

}  // namespace
