// Stress: thread churn, joiners/detachers/interrupters racing on the same
// records, and interrupt storms against blocked threads. Every loop runs a
// fixed number of iterations (support/budget.hpp); each test ends by
// checking what must hold however the races went: every thread joined or
// detached exactly once, every record disposed of exactly once, every
// interruption delivered exactly once, and no thread left behind.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::call;
using nivor_test::count;
using nivor_test::iterations;

// Lives inside a thread's callable, so it dies with the thread's record.
class record_token {
 public:
  explicit record_token(nivor_test::counter& disposed) : disposed_(&disposed) {}
  record_token(record_token&& other) noexcept : disposed_(other.disposed_) {
    other.disposed_ = nullptr;
  }
  record_token(const record_token&) = delete;
  record_token& operator=(const record_token&) = delete;
  ~record_token() {
    if (disposed_) disposed_->add();
  }

 private:
  nivor_test::counter* disposed_;
};

unsigned long posix_join_and_detach_calls() {
  return count(call::pthread_join) + count(call::pthread_detach);
}

std::chrono::system_clock::time_point far_future_wall() {
  return std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
}

// ---------------------------------------------------------------------------
// Thread churn: several starters start threads as fast as they can and end
// each one in turn by every way the library offers.

enum class ending { join, detach, start_detached, timed_join_far, timed_join_past, two_joins };
constexpr ending all_endings[] = {
    ending::join,           ending::detach,          ending::start_detached,
    ending::timed_join_far, ending::timed_join_past, ending::two_joins};
constexpr unsigned ending_count = sizeof(all_endings) / sizeof(all_endings[0]);

TEST(StressThreads, ChurnOfStartJoinAndStartDetachFromSeveralStarters) {
  const unsigned starters = 4;
  const unsigned long cycles = iterations(10000);  // per starter
  const long threads_before = nivor_test::baseline_os_thread_count();
  nivor_test::counter disposed;
  std::atomic<unsigned long> ran{0};
  std::atomic<unsigned long> expected_posix{0};  // joins and detaches the cycles must make
  std::atomic<unsigned long> not_ended{0};
  nivor_test::reset_counts();

  std::vector<nivor::thread> starter_threads;
  for (unsigned s = 0; s < starters; ++s) {
    starter_threads.emplace_back([&, s] {
      nivor::thread_attributes detached;
      pthread_attr_setdetachstate(detached.native_handle(), PTHREAD_CREATE_DETACHED);
      unsigned long posix = 0;
      for (unsigned long i = 0; i < cycles; ++i) {
        const ending how = all_endings[(i + s) % ending_count];
        auto body = [tok = record_token(disposed), &ran] { ran.fetch_add(1); };
        if (how == ending::start_detached) {
          nivor::thread t(detached, std::move(body));
          if (t.joinable()) not_ended.fetch_add(1);
          continue;  // created detached: no POSIX join or detach at all
        }
        nivor::thread t(std::move(body));
        switch (how) {
          case ending::join:
            t.join();
            break;
          case ending::detach:
            t.detach();
            break;
          case ending::timed_join_far:
            if (!t.try_join_until(far_future_wall())) not_ended.fetch_add(1);
            break;
          case ending::timed_join_past:
            if (!t.try_join_for(std::chrono::nanoseconds(0))) t.join();
            break;
          case ending::two_joins: {
            nivor::thread second = nivor_test::share(t);
            t.join();
            second.join();  // finds the POSIX join done by the first
            break;
          }
          case ending::start_detached:
            break;
        }
        if (t.joinable()) not_ended.fetch_add(1);
        ++posix;
      }
      expected_posix.fetch_add(posix);
    });
  }
  for (auto& t : starter_threads) t.join();

  const unsigned long total = cycles * starters;
  disposed.wait_for_at_least(static_cast<long>(total));  // detached records die on their thread
  EXPECT_EQ(ran.load(), total);
  EXPECT_EQ(disposed.get(), static_cast<long>(total));
  EXPECT_EQ(not_ended.load(), 0u);
  EXPECT_EQ(posix_join_and_detach_calls(), expected_posix.load() + starters);
  EXPECT_LE(nivor_test::wait_for_os_threads_at_most(threads_before), threads_before);
  std::printf("[ figures  ] churn: %lu threads started and ended by %u starters\n", total,
              starters);
}

// ---------------------------------------------------------------------------
// Several parties race on one record: joiners, timed joiners (deadline far
// away or already past), detachers and interrupters, each through its own
// thread object on that record. Interrupters also interrupt the joiners,
// whose joins must then be retried. The target ends by interruption or by
// being released, whichever comes first.

enum class party { joiner, timed_far, timed_past, detacher, interrupter };

struct round_shape {
  std::vector<party> parties;  // the first one gets the original thread object
  bool release_before_go;      // the target may be finished before anyone acts
};

const std::vector<round_shape>& round_shapes() {
  using p = party;
  static const std::vector<round_shape> shapes = {
      {{p::joiner, p::joiner, p::joiner}, false},
      {{p::joiner, p::detacher, p::interrupter}, false},
      {{p::detacher, p::joiner, p::timed_far}, false},
      {{p::timed_far, p::timed_far, p::interrupter, p::interrupter}, false},
      {{p::timed_past, p::joiner, p::detacher, p::interrupter}, false},
      {{p::detacher, p::detacher, p::joiner}, true},
      {{p::joiner, p::timed_past, p::timed_far, p::detacher, p::interrupter}, true},
      {{p::interrupter, p::joiner}, false},
  };
  return shapes;
}

// Joins `h`, retrying when the joining thread itself is interrupted.
unsigned join_through_interruptions(nivor::thread& h) {
  unsigned interrupted = 0;
  for (;;) {
    try {
      h.join();
      return interrupted;
    } catch (const nivor::thread_interrupted&) {
      ++interrupted;
    }
  }
}

TEST(StressThreads, JoinersDetachersAndInterruptersRaceOnOneRecord) {
  const unsigned long rounds = iterations(4000);
  const long threads_before = nivor_test::baseline_os_thread_count();
  nivor_test::counter disposed;
  std::atomic<unsigned long> still_joinable{0}, interrupted_joins{0}, interrupted_targets{0};
  unsigned long parties_started = 0, bad_posix_rounds = 0;

  for (unsigned long r = 0; r < rounds; ++r) {
    const round_shape& shape = round_shapes()[r % round_shapes().size()];
    nivor::mutex m;
    nivor::condition_variable cv;
    bool released = false;
    nivor::thread target([tok = record_token(disposed), &m, &cv, &released, &interrupted_targets] {
      nivor::unique_lock<nivor::mutex> lk(m);
      try {
        while (!released) cv.wait(lk);
      } catch (const nivor::thread_interrupted&) {
        interrupted_targets.fetch_add(1);
        throw;  // ends the thread like a return
      }
    });
    auto release = [&] {
      nivor::lock_guard<nivor::mutex> lk(m);
      released = true;
      cv.notify_all();
    };
    if (shape.release_before_go) release();

    const std::size_t n = shape.parties.size();
    std::vector<nivor::thread> handles;
    handles.push_back(std::move(target));
    for (std::size_t i = 1; i < n; ++i) handles.push_back(nivor_test::share(handles[0]));

    const unsigned long posix_before = posix_join_and_detach_calls();
    nivor_test::latch go(1);
    // Interrupters reach the joining parties' threads through handles of
    // their own, filled in before `go`.
    std::vector<std::vector<nivor::thread>> joiner_handles(n);
    std::vector<nivor::thread> party_threads;
    for (std::size_t i = 0; i < n; ++i) {
      party_threads.emplace_back([&, i] {
        go.wait();
        nivor::thread& h = handles[i];
        switch (shape.parties[i]) {
          case party::joiner:
            interrupted_joins.fetch_add(join_through_interruptions(h));
            break;
          case party::timed_far:
            for (;;) {
              try {
                if (!h.try_join_until(far_future_wall())) still_joinable.fetch_add(1);
                break;
              } catch (const nivor::thread_interrupted&) {
                interrupted_joins.fetch_add(1);
              }
            }
            break;
          case party::timed_past:
            for (;;) {
              try {
                if (!h.try_join_until(std::chrono::steady_clock::now() - std::chrono::seconds(1))) {
                  interrupted_joins.fetch_add(join_through_interruptions(h));
                }
                break;
              } catch (const nivor::thread_interrupted&) {
                interrupted_joins.fetch_add(1);
              }
            }
            break;
          case party::detacher:
            h.detach();
            break;
          case party::interrupter:
            h.interrupt();
            for (auto& j : joiner_handles[i]) {
              j.interrupt();
              nivor_test::drop(j);
            }
            h.interruption_requested();
            nivor_test::drop(h);  // ended through the others' handles
            break;
        }
        if (h.joinable()) still_joinable.fetch_add(1);
      });
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (shape.parties[i] != party::interrupter) continue;
      for (std::size_t j = 0; j < n; ++j) {
        if (shape.parties[j] == party::joiner || shape.parties[j] == party::timed_far ||
            shape.parties[j] == party::timed_past) {
          joiner_handles[i].push_back(nivor_test::share(party_threads[j]));
        }
      }
    }
    parties_started += n;
    go.count_down();
    if (!shape.release_before_go) release();
    for (auto& t : party_threads) t.join();
    // The target: exactly one POSIX join or detach, whoever made it; the
    // parties: one join each by this thread.
    const unsigned long made = posix_join_and_detach_calls() - posix_before;
    if (made != n + 1) ++bad_posix_rounds;
    // Keep m, cv and released alive until the target has let go of them.
    disposed.wait_for_at_least(static_cast<long>(r + 1));
  }

  EXPECT_EQ(bad_posix_rounds, 0u);
  EXPECT_EQ(still_joinable.load(), 0u);
  EXPECT_EQ(disposed.get(), static_cast<long>(rounds));
  EXPECT_LE(nivor_test::wait_for_os_threads_at_most(threads_before), threads_before);
  std::printf(
      "[ figures  ] record races: %lu rounds, %lu parties, %lu targets interrupted, %lu joins "
      "interrupted and retried\n",
      rounds, parties_started, interrupted_targets.load(), interrupted_joins.load());
}

// ---------------------------------------------------------------------------
// Interrupt storm: workers block, round after round, in operations that only
// an interruption ends (a condition wait whose predicate never holds, a join
// of a thread that does not end, an interruptible sleep, timed waits with
// far deadlines, a wait on condition_variable_any), while a notifier keeps
// waking the conditions. The interrupter sends exactly one request per round
// and worker: a request lost anywhere would hang the storm, and each one
// must be delivered exactly once.

enum class blocking { cv_wait, join, sleep, cv_wait_until_wall, cv_any_wait, cv_wait_for };
constexpr blocking all_blockings[] = {blocking::cv_wait,     blocking::join,
                                      blocking::sleep,       blocking::cv_wait_until_wall,
                                      blocking::cv_any_wait, blocking::cv_wait_for};
constexpr unsigned blocking_count = sizeof(all_blockings) / sizeof(all_blockings[0]);

TEST(StressThreads, InterruptStormAgainstBlockedWaitsJoinsAndSleeps) {
  const unsigned workers = 6;
  const unsigned long rounds = iterations(4000);  // per worker
  const long threads_before = nivor_test::baseline_os_thread_count();

  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::condition_variable_any cv_any;
  bool never = false;  // under m

  nivor_test::latch blocker_release(1);
  nivor::thread blocker([&] { blocker_release.wait(); });

  std::vector<std::unique_ptr<nivor_test::counter>> delivered;
  for (unsigned w = 0; w < workers; ++w) delivered.emplace_back(new nivor_test::counter);
  std::atomic<unsigned long> wrong_endings{0}, notifications{0};
  std::atomic<bool> storm_over{false};

  std::vector<nivor::thread> worker_threads;
  for (unsigned w = 0; w < workers; ++w) {
    worker_threads.emplace_back([&, w] {
      nivor::thread blocker_handle = nivor_test::share(blocker);
      for (unsigned long r = 0; r < rounds; ++r) {
        try {
          switch (all_blockings[(r + w) % blocking_count]) {
            case blocking::cv_wait: {
              nivor::unique_lock<nivor::mutex> lk(m);
              cv.wait(lk, [&] { return never; });
              break;
            }
            case blocking::join:
              blocker_handle.join();
              break;
            case blocking::sleep:
              nivor::this_thread::sleep_for(std::chrono::hours(24 * 365));
              break;
            case blocking::cv_wait_until_wall: {
              nivor::unique_lock<nivor::mutex> lk(m);
              cv.wait_until(lk, far_future_wall(), [&] { return never; });
              break;
            }
            case blocking::cv_any_wait: {
              std::unique_lock<nivor::mutex> lk(m);
              cv_any.wait(lk, [&] { return never; });
              break;
            }
            case blocking::cv_wait_for: {
              nivor::unique_lock<nivor::mutex> lk(m);
              cv.wait_for(lk, std::chrono::hours(24 * 365), [&] { return never; });
              break;
            }
          }
          wrong_endings.fetch_add(1);  // only an interruption may end a round
        } catch (const nivor::thread_interrupted&) {
        }
        delivered[w]->add();
      }
      nivor_test::drop(blocker_handle);
    });
  }

  // Notifications wake every waiter again and again; they must neither end
  // a round nor swallow a request.
  // Its budget outlasts the storm on any machine; it stops early once the
  // storm is over (running out first would only cost coverage).
  const unsigned long notifier_budget = rounds * workers * 64;
  nivor::thread notifier([&] {
    for (unsigned long i = 0; i < notifier_budget && !storm_over.load(); ++i) {
      cv.notify_all();
      cv_any.notify_one();
      cv.notify_one();
      cv_any.notify_all();
      notifications.fetch_add(4);
      nivor::this_thread::yield();
    }
  });

  std::vector<nivor::thread> targets;
  for (auto& t : worker_threads) targets.push_back(nivor_test::share(t));
  nivor::thread interrupter([&] {
    for (unsigned long r = 0; r < rounds; ++r) {
      for (unsigned w = 0; w < workers; ++w) {
        delivered[w]->wait_for_at_least(static_cast<long>(r));
        targets[w].interrupt();
      }
    }
    for (auto& t : targets) nivor_test::drop(t);
  });

  interrupter.join();
  for (auto& t : worker_threads) t.join();
  storm_over = true;
  notifier.join();
  blocker_release.count_down();
  blocker.join();

  for (unsigned w = 0; w < workers; ++w) EXPECT_EQ(delivered[w]->get(), static_cast<long>(rounds));
  EXPECT_EQ(wrong_endings.load(), 0u);
  EXPECT_LE(nivor_test::wait_for_os_threads_at_most(threads_before), threads_before);
  std::printf(
      "[ figures  ] interrupt storm: %lu interruptions delivered exactly once among %lu "
      "notifications\n",
      rounds * workers, notifications.load());
}

}  // namespace
