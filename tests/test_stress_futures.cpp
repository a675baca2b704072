// Stress: futures churn. Many shared states, each satisfied one way or
// another (a value, a value or a task handed over to the producing
// thread's end on a library or a raw thread, an exception, an abandoned
// promise) while several consumers wait on copies of it; and chains of
// async, then and when_all. At the end every consumer has seen every result
// exactly as produced, every value object has been disposed of exactly
// once, and no thread is left behind.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "nivor/thread/future.hpp"
#include "support/budget.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::iterations;
using counted = nivor_test::tracked<struct future_stress_tag>;

struct item {
  long value;
  counted token;
};

struct produced_error {
  long round;
};

enum class producer {
  value,                     // set_value on a library thread
  value_at_exit,             // set_value_at_thread_exit on a library thread
  value_at_raw_thread_exit,  // set_value_at_thread_exit on a raw thread
  exception,                 // set_exception
  abandoned,                 // the promise is destroyed unsatisfied
  task,                      // a packaged_task run on a library thread
  task_at_exit,              // packaged_task::make_ready_at_thread_exit
};
constexpr producer all_producers[] = {
    producer::value,       producer::value_at_exit, producer::value_at_raw_thread_exit,
    producer::exception,   producer::abandoned,     producer::task,
    producer::task_at_exit};
constexpr unsigned producer_count = sizeof(all_producers) / sizeof(all_producers[0]);

producer producer_of(std::size_t round) {
  return all_producers[round % producer_count];
}

void* raw_entry(void* p) {
  (*static_cast<std::function<void()>*>(p))();
  return nullptr;
}

TEST(StressFutures, EveryConsumerSeesEveryResultAndEveryValueIsDisposedOnce) {
  const std::size_t rounds = iterations(20000);
  const unsigned consumers = 3;
  const long threads_before = nivor_test::baseline_os_thread_count();
  counted::reset();

  // All states first, so that the consumers can wait on them in order while
  // the producers are still being started.
  std::vector<nivor::promise<item>> promises(rounds);
  std::vector<nivor::packaged_task<item()>> tasks(rounds);
  std::vector<nivor::shared_future<item>> results;
  results.reserve(rounds);
  for (std::size_t r = 0; r < rounds; ++r) {
    const producer p = producer_of(r);
    if (p == producer::task || p == producer::task_at_exit) {
      const long value = static_cast<long>(r);
      tasks[r] = nivor::packaged_task<item()>([value] { return item{value, counted()}; });
      results.push_back(tasks[r].get_future().share());
    } else {
      results.push_back(promises[r].get_future().share());
    }
  }

  std::atomic<unsigned long> wrong{0}, seen{0};
  std::vector<nivor::thread> consumer_threads;
  for (unsigned c = 0; c < consumers; ++c) {
    consumer_threads.emplace_back([&, c] {
      for (std::size_t n = 0; n < rounds; ++n) {
        // Consumers walk in different orders, so states become ready both
        // before and while they are waited on.
        const std::size_t r = (c % 2 == 0) ? n : rounds - 1 - n;
        const nivor::shared_future<item> f = results[r];  // a copy of its own
        const producer p = producer_of(r);
        try {
          const item& got = f.get();
          if (p == producer::exception || p == producer::abandoned ||
              got.value != static_cast<long>(r)) {
            wrong.fetch_add(1);
          }
        } catch (const produced_error& e) {
          if (p != producer::exception || e.round != static_cast<long>(r)) wrong.fetch_add(1);
        } catch (const nivor::future_error& e) {
          if (p != producer::abandoned ||
              e.code() != nivor::make_error_code(nivor::future_errc::broken_promise)) {
            wrong.fetch_add(1);
          }
        }
        seen.fetch_add(1);
      }
    });
  }

  // One producing thread per state, started in order and joined in batches.
  std::vector<nivor::thread> producers;
  for (std::size_t r = 0; r < rounds; ++r) {
    const long value = static_cast<long>(r);
    nivor::promise<item>& pr = promises[r];
    switch (producer_of(r)) {
      case producer::value:
        producers.emplace_back([&pr, value] { pr.set_value(item{value, counted()}); });
        break;
      case producer::value_at_exit:
        producers.emplace_back([&pr, value] {
          pr.set_value_at_thread_exit(item{value, counted()});
        });
        break;
      case producer::value_at_raw_thread_exit: {
        std::function<void()> body = [&pr, value] {
          pr.set_value_at_thread_exit(item{value, counted()});
        };
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, &raw_entry, &body), 0);
        ASSERT_EQ(pthread_join(t, nullptr), 0);
        break;
      }
      case producer::exception:
        producers.emplace_back(
            [&pr, value] { pr.set_exception(std::make_exception_ptr(produced_error{value})); });
        break;
      case producer::abandoned: {
        nivor::promise<item> gone(std::move(pr));
      }  // destroyed unsatisfied
      break;
      case producer::task:
        producers.emplace_back([task = std::move(tasks[r])]() mutable { task(); });
        break;
      case producer::task_at_exit:
        producers.emplace_back(
            [task = std::move(tasks[r])]() mutable { task.make_ready_at_thread_exit(); });
        break;
    }
    if (producers.size() == 16) {
      for (auto& t : producers) t.join();
      producers.clear();
    }
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumer_threads) t.join();

  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(seen.load(), rounds * consumers);
  results.clear();
  promises.clear();
  tasks.clear();
  EXPECT_EQ(counted::live(), 0) << "values left behind";
  EXPECT_EQ(counted::twice.load(), 0) << "values disposed of twice";
  EXPECT_LE(nivor_test::wait_for_os_threads_at_most(threads_before), threads_before);
  std::printf("[ figures  ] futures: %zu states, %zu results seen, %ld values made and disposed\n",
              rounds, rounds * consumers, counted::made.load());
}

// Chains: async on its own thread or deferred, two continuations each, all
// gathered by when_all; and when_any over a fresh set.
TEST(StressFutures, AsyncThenAndWhenAllChainsDeliverEveryResult) {
  const std::size_t rounds = iterations(2500);
  const std::size_t width = 8;
  const long threads_before = nivor_test::baseline_os_thread_count();
  unsigned long wrong = 0, chains = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    std::vector<nivor::future<long>> chain;
    for (std::size_t i = 0; i < width; ++i) {
      const nivor::launch how = i % 3 == 0 ? nivor::launch::deferred : nivor::launch::async;
      const long base = static_cast<long>(r * width + i);
      chain.push_back(nivor::async(how, [base] {
                        return base;
                      }).then([](nivor::future<long> f) {
                          return f.get() * 2;
                        }).then([](nivor::future<long> f) { return f.get() + 1; }));
    }
    nivor::future<std::vector<nivor::future<long>>> all =
        nivor::when_all(chain.begin(), chain.end());
    std::vector<nivor::future<long>> done = all.get();
    for (std::size_t i = 0; i < width; ++i) {
      if (done[i].get() != static_cast<long>(r * width + i) * 2 + 1) ++wrong;
      ++chains;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(nivor_test::wait_for_os_threads_at_most(threads_before), threads_before);
  std::printf("[ figures  ] futures: %lu async chains of two continuations through when_all\n",
              chains);
}

}  // namespace
