// Stress: once flags under contention, with initialisers that throw a set
// number of times before they succeed, and initialisers that use other
// flags. However the threads interleave, each flag's function completes
// exactly once, every throw reaches exactly one caller, and every caller
// that returns sees what the completed function wrote.
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::iterations;

struct attempt_failed {
  std::size_t flag;
};

class OnceContention : public ::testing::TestWithParam<unsigned> {};

TEST_P(OnceContention, EachFlagCompletesOnceAndEveryThrowReachesOneCaller) {
  const unsigned threads = GetParam();
  const std::size_t flags = iterations(50000);
  // Flag i throws (i % 4) times before it succeeds; every fifth one first
  // completes an inner flag of its own, which the threads meet there too.
  auto throws_before_success = [](std::size_t i) { return static_cast<int>(i % 4); };
  std::unique_ptr<nivor::once_flag[]> outer(new nivor::once_flag[flags]);
  std::unique_ptr<nivor::once_flag[]> inner(new nivor::once_flag[flags / 5 + 1]);
  std::unique_ptr<std::atomic<int>[]> attempts(new std::atomic<int>[flags]);
  std::unique_ptr<std::atomic<int>[]> completions(new std::atomic<int>[flags]);
  std::unique_ptr<std::atomic<int>[]> caught(new std::atomic<int>[flags]);
  std::unique_ptr<std::atomic<int>[]> inner_runs(new std::atomic<int>[flags / 5 + 1]);
  // Written by the completing function without any synchronisation of its
  // own: the once region's ordering is what makes them visible.
  std::vector<std::size_t> values(flags, 0);
  std::vector<std::size_t> inner_values(flags / 5 + 1, 0);
  for (std::size_t i = 0; i < flags; ++i) attempts[i] = completions[i] = caught[i] = 0;
  for (std::size_t i = 0; i <= flags / 5; ++i) inner_runs[i] = 0;

  auto init = [&](std::size_t i) {
    if (i % 5 == 0) {
      nivor::call_once(inner[i / 5], [&] {
        inner_runs[i / 5].fetch_add(1);
        inner_values[i / 5] = i + 7;
      });
    }
    if (attempts[i].fetch_add(1) < throws_before_success(i)) throw attempt_failed{i};
    values[i] = i + 1;
    completions[i].fetch_add(1);
  };

  std::atomic<unsigned long> stale_reads{0};
  nivor_test::latch start(threads);
  std::vector<nivor::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      // Half the threads walk the flags backwards, so that commits and
      // rollbacks of one flag wake threads waiting on others.
      for (std::size_t n = 0; n < flags; ++n) {
        const std::size_t i = (t % 2 == 0) ? n : flags - 1 - n;
        for (;;) {
          try {
            nivor::call_once(outer[i], init, i);
            break;
          } catch (const attempt_failed& e) {
            caught[e.flag].fetch_add(1);
          }
        }
        if (values[i] != i + 1) stale_reads.fetch_add(1);
        if (i % 5 == 0 && inner_values[i / 5] != i + 7) stale_reads.fetch_add(1);
      }
    });
  }
  for (auto& t : pool) t.join();

  unsigned long wrong = 0, throws = 0;
  for (std::size_t i = 0; i < flags; ++i) {
    if (completions[i] != 1 || attempts[i] != throws_before_success(i) + 1 ||
        caught[i] != throws_before_success(i)) {
      ++wrong;
    }
    throws += static_cast<unsigned long>(caught[i]);
  }
  for (std::size_t i = 0; i <= flags / 5; ++i) {
    if (inner_runs[i] != (i * 5 < flags ? 1 : 0)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(stale_reads.load(), 0u);
  std::printf("[ figures  ] once: %zu flags x %u threads, %lu throwing attempts rolled back\n",
              flags, threads, throws);
}

INSTANTIATE_TEST_SUITE_P(StressOnce, OnceContention, ::testing::Values(2u, 4u, 8u),
                         [](const ::testing::TestParamInfo<unsigned>& param_info) {
                           return std::to_string(param_info.param) + "Threads";
                         });

}  // namespace
