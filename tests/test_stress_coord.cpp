// Stress rows for latch, barrier and the semaphores: long runs with exact
// totals, objects freed the moment their waiters return while their
// releasers may still be inside the releasing call, and interruptions
// racing with releases. Budgets scale with NIVOR_STRESS_SCALE.
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/clocks.hpp"
#include "support/coord_testing.hpp"
#include "support/records.hpp"
#include "support/reports.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::iterations;

TEST(CoordStress, PingPongHandsEveryTurnOver) {
  const unsigned long turns = iterations(20000);
  nivor::binary_semaphore ping(0), pong(0);
  unsigned long pongs = 0;
  nivor::thread t([&] {
    for (unsigned long i = 0; i < turns; ++i) {
      ping.acquire();
      ++pongs;
      pong.release();
    }
  });
  for (unsigned long i = 0; i < turns; ++i) {
    ping.release();
    pong.acquire();
    EXPECT_EQ(pongs, i + 1);
  }
  t.join();
}

TEST(CoordStress, EveryPhaseOfALongRunCompletesOnce) {
  const unsigned long phases = iterations(3000);
  for (unsigned n : {2u, 4u, 8u, 16u}) {
    SCOPED_TRACE(n);
    unsigned long completed = 0;
    std::atomic<unsigned long> mismatches{0};
    auto completion = [&]() noexcept { ++completed; };
    nivor::barrier<decltype(completion)> b(n, completion);
    nivor_test::on_threads(n, [&](unsigned) {
      for (unsigned long p = 1; p <= phases; ++p) {
        b.arrive_and_wait();
        if (completed != 2 * p - 1) ++mismatches;
        // Every thread has read `completed` before the next completion.
        b.arrive_and_wait();
      }
    });
    EXPECT_EQ(completed, 2 * phases);
    EXPECT_EQ(mismatches.load(), 0u);
  }
}

TEST(CoordStress, ObjectsFreedAsSoonAsTheirWaitersReturn) {
  // Each round, a fresh latch and semaphore on the heap; workers count down
  // and release, the main thread waits and frees them at once.
  const unsigned long rounds = iterations(3000);
  constexpr unsigned workers = 4;
  nivor::barrier<> start(workers + 1);
  std::unique_ptr<nivor::latch> done;
  std::unique_ptr<nivor::counting_semaphore<>> permits;
  nivor_test::on_threads(workers + 1, [&](unsigned i) {
    for (unsigned long r = 0; r < rounds; ++r) {
      if (i == workers) {
        done.reset(new nivor::latch(workers));
        permits.reset(new nivor::counting_semaphore<>(0));
        start.arrive_and_wait();
        for (unsigned k = 0; k < workers; ++k) permits->acquire();
        done->wait();
        done.reset();
        permits.reset();
      } else {
        start.arrive_and_wait();
        nivor::latch* l = done.get();
        permits->release();  // after this, permits may be gone
        l->count_down();     // after this, done may be gone
      }
    }
  });
}

TEST(CoordStress, InterruptionsRacingWithReleasesLoseNoPermit) {
  // Sleepers are interrupted while permits arrive; afterwards the permits
  // taken and the permits left add up to the permits released.
  const unsigned long rounds = iterations(400);
  constexpr unsigned sleepers = 4;
  for (unsigned long r = 0; r < rounds; ++r) {
    nivor::counting_semaphore<> s(0);
    std::atomic<unsigned> taken{0};
    std::vector<nivor::thread> threads;
    for (unsigned i = 0; i < sleepers; ++i) {
      threads.emplace_back([&] {
        try {
          s.acquire();
          ++taken;
        } catch (const nivor::thread_interrupted&) {
        }
      });
    }
    for (auto& t : threads) nivor_test::wait_until_sleeping(t);
    s.release(2);
    threads[0].interrupt();
    threads[1].interrupt();
    threads[2].interrupt();
    // The fourth sleeper is never interrupted: it needs a permit to end.
    unsigned extra = 0;
    for (unsigned i = 0; i < 3; ++i) threads[i].join();
    if (taken.load() >= 2) {
      s.release();
      extra = 1;
    }
    threads[3].join();
    std::ptrdiff_t left = 0;
    while (s.try_acquire()) ++left;
    EXPECT_EQ(taken.load() + left, 2u + extra);
  }
}

}  // namespace
