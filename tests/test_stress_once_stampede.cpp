// call_once under load, bounded by round counts: many threads released at
// once onto a fresh flag whose function is slow and throws on its first
// attempts, and threads crossing many flags in different orders (so that
// commits of one flag keep waking the waiters of others).
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/lock_probes.hpp"
#include "support/reports.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::barrier;

// Work long enough that other threads arrive while it runs.
void slow_part() {
  for (int i = 0; i < 20; ++i) sched_yield();
}

struct stampede_case {
  int threads;
  int throwing_attempts;  // the function throws on this many first attempts
};
void PrintTo(const stampede_case& c, std::ostream* os) {
  *os << c.threads << " threads, " << c.throwing_attempts << " throwing attempts";
}

class OnceStampede : public ::testing::TestWithParam<stampede_case> {};

// Per round: exactly one successful run, exactly the scripted failures, each
// failure reaching exactly one caller, and every thread seeing the writes of
// the successful run once its call_once has returned.
TEST_P(OnceStampede, OneSuccessfulRunWhoseWritesEveryoneSees) {
  const stampede_case c = GetParam();
  const int rounds = nivor_test::int_iterations(300);
  constexpr int payload_size = 16;

  struct round_state {
    nivor::once_flag flag;
    int payload[payload_size] = {};  // written by the successful run only
    std::atomic<int> attempts{0};
    std::atomic<int> successes{0};
    std::atomic<int> caught{0};
    std::atomic<int> blind{0};  // threads that missed the payload
  };
  std::vector<round_state> states(static_cast<std::size_t>(rounds));
  barrier start(c.threads);

  auto worker = [&] {
    for (int r = 0; r < rounds; ++r) {
      round_state& s = states[static_cast<std::size_t>(r)];
      start.arrive_and_wait();
      for (;;) {
        try {
          nivor::call_once(s.flag, [&] {
            const int attempt = s.attempts.fetch_add(1);
            slow_part();
            if (attempt < c.throwing_attempts) throw attempt;
            for (int i = 0; i < payload_size; ++i) s.payload[i] = r * payload_size + i + 1;
            s.successes.fetch_add(1);
          });
          break;
        } catch (int) {
          s.caught.fetch_add(1);
        }
      }
      for (int i = 0; i < payload_size; ++i) {
        if (s.payload[i] != r * payload_size + i + 1) {
          s.blind.fetch_add(1);
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();

  for (int r = 0; r < rounds; ++r) {
    const round_state& s = states[static_cast<std::size_t>(r)];
    ASSERT_EQ(s.successes.load(), 1) << "round " << r;
    ASSERT_EQ(s.attempts.load(), c.throwing_attempts + 1) << "round " << r;
    ASSERT_EQ(s.caught.load(), c.throwing_attempts) << "round " << r;
    ASSERT_EQ(s.blind.load(), 0) << "round " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OnceStampede,
                         ::testing::Values(stampede_case{2, 0}, stampede_case{4, 1},
                                           stampede_case{8, 3}, stampede_case{16, 2},
                                           stampede_case{16, 0}),
                         [](const ::testing::TestParamInfo<stampede_case>& param_info) {
                           return std::to_string(param_info.param.threads) + "Threads" +
                                  std::to_string(param_info.param.throwing_attempts) + "Throws";
                         });

// Threads take the flags of a round in different orders; each flag's
// function runs once. While one flag's function runs, waiters of it are
// woken by the commits of the others and must wait again.
class OnceManyFlags : public ::testing::TestWithParam<int> {};

TEST_P(OnceManyFlags, EachFlagRunsOnceWhateverTheOrder) {
  const int threads = GetParam();
  constexpr int flags_per_round = 8;
  const int rounds = nivor_test::int_iterations(200);
  struct round_state {
    nivor::once_flag flags[flags_per_round];
    std::atomic<int> runs[flags_per_round] = {};
    int written[flags_per_round] = {};
  };
  std::vector<round_state> states(static_cast<std::size_t>(rounds));
  std::atomic<int> misses{0};
  barrier start(threads);

  auto worker = [&](int t) {
    for (int r = 0; r < rounds; ++r) {
      round_state& s = states[static_cast<std::size_t>(r)];
      start.arrive_and_wait();
      for (int k = 0; k < flags_per_round; ++k) {
        // Forward for even threads, backward for odd ones, from a
        // thread-dependent starting point.
        const int step = (t % 2 == 0) ? k : flags_per_round - 1 - k;
        const int f = (step + t) % flags_per_round;
        nivor::call_once(s.flags[f], [&] {
          s.runs[f].fetch_add(1);
          slow_part();
          s.written[f] = f + 1;
        });
        if (s.written[f] != f + 1) misses.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
  for (std::thread& t : pool) t.join();

  EXPECT_EQ(misses.load(), 0);
  for (int r = 0; r < rounds; ++r) {
    for (int f = 0; f < flags_per_round; ++f) {
      ASSERT_EQ(states[static_cast<std::size_t>(r)].runs[f].load(), 1)
          << "round " << r << ", flag " << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, OnceManyFlags, ::testing::Values(2, 4, 8));

}  // namespace
