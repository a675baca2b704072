// Concurrent use of one owner group: threads copy, assign, move and destroy
// shared_ptrs, call shared_from_this and lock weak_ptrs while the owners let
// go one by one. Bounded by iteration counts; whatever the interleaving, the
// object must be disposed exactly once, the block destroyed exactly once, no
// thread may reach the object after its disposal, and a group that was seen
// dead never comes back. Under the thread sanitizer a missing ordering shows
// up as a race between an owner's reads and the destructor's writes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/smart_ptr/enable_shared_from_this.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/smart_ptr/weak_ptr.hpp"
#include "support/sync.hpp"

namespace {

using nivor::shared_ptr;
using nivor::weak_ptr;

using nivor_test::barrier;

struct group_counters {
  std::atomic<int> disposed{0};
  std::atomic<int> blocks_destroyed{0};
};

constexpr std::uint32_t alive = 0x600dca75;

// `state` is a plain field on purpose: owners read it, the destructor
// writes it, and only the counting protocol orders the two.
struct shared_object : nivor::enable_shared_from_this<shared_object> {
  explicit shared_object(group_counters& c) : counters(&c) {}
  ~shared_object() {
    state = 0;
    counters->disposed.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint32_t state = alive;
  group_counters* counters;
};

// The block owns the one live instance, so the block's destruction is the
// destruction of the instance that still holds `counters`.
struct counting_deleter {
  explicit counting_deleter(group_counters& c) : counters(&c) {}
  counting_deleter(const counting_deleter&) = delete;
  counting_deleter(counting_deleter&& o) noexcept : counters(o.counters) { o.counters = nullptr; }
  ~counting_deleter() {
    if (counters) counters->blocks_destroyed.fetch_add(1, std::memory_order_relaxed);
  }
  void operator()(shared_object* p) const { delete p; }
  group_counters* counters;
};

struct stress_shape {
  int threads;
  int rounds;
  int operations;  // per thread and round, while the thread owns the object
  int late_locks;  // per thread and round, after it let go
};

void PrintTo(const stress_shape& s, std::ostream* os) {
  *os << s.threads << " threads, " << s.rounds << " rounds, " << s.operations << " operations, "
      << s.late_locks << " late locks";
}

struct worker_report {
  long dead_reads = 0;       // the object was reached after its disposal
  long revivals = 0;         // a lock succeeded after one had failed
  long lock_failures = 0;    // while this thread still owned the object
  long wrong_exception = 0;  // a failed lock threw something else
};

class SharedPtrStress : public ::testing::TestWithParam<stress_shape> {};

TEST_P(SharedPtrStress, OneGroupDisposedOnceWhileOwnersLetGo) {
  const stress_shape shape = GetParam();
  group_counters counters;
  barrier round_start(shape.threads + 1);
  barrier round_end(shape.threads + 1);
  const std::size_t workers = static_cast<std::size_t>(shape.threads);
  std::vector<shared_ptr<shared_object>> owned(workers);
  std::vector<weak_ptr<shared_object>> observed(workers);
  std::vector<worker_report> reports(workers);

  auto worker = [&](std::size_t me) {
    worker_report& report = reports[me];
    for (int round = 0; round < shape.rounds; ++round) {
      round_start.arrive_and_wait();
      shared_ptr<shared_object> mine = std::move(owned[me]);
      weak_ptr<shared_object> watch = std::move(observed[me]);
      shared_ptr<shared_object> assigned;
      for (int i = 0; i < shape.operations; ++i) {
        shared_ptr<shared_object> copy(mine);
        assigned = copy;
        shared_ptr<shared_object> moved(std::move(copy));
        if (moved->state != alive) ++report.dead_reads;
        shared_ptr<shared_object> self = assigned->shared_from_this();
        if (self.get() != mine.get()) ++report.dead_reads;
        shared_ptr<shared_object> locked = watch.lock();
        if (!locked) ++report.lock_failures;
        weak_ptr<shared_object> reassigned;
        reassigned = locked;
        reassigned = moved;  // the same block again
        if (reassigned.expired()) ++report.lock_failures;
      }
      assigned.reset();
      mine.reset();
      // This thread owns nothing now; others may still. Lock by both paths
      // until the group dies, then keep trying: it must stay dead.
      bool seen_dead = false;
      for (int i = 0; i < shape.late_locks; ++i) {
        shared_ptr<shared_object> locked;
        if (i % 2 == 0) {
          locked = watch.lock();
        } else {
          try {
            locked = shared_ptr<shared_object>(watch);
          } catch (const nivor::bad_weak_ptr&) {
          } catch (...) {
            ++report.wrong_exception;
          }
        }
        if (locked) {
          if (seen_dead) ++report.revivals;
          if (locked->state != alive) ++report.dead_reads;
        } else {
          seen_dead = true;
        }
      }
      // The last weak reference may be this one: it races the last owner's
      // release for the block's destruction.
      watch.reset();
      round_end.arrive_and_wait();
    }
  };

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(worker, i);

  for (int round = 0; round < shape.rounds; ++round) {
    {
      shared_ptr<shared_object> origin(new shared_object(counters), counting_deleter(counters));
      for (std::size_t i = 0; i < workers; ++i) {
        owned[i] = origin;
        observed[i] = origin;
      }
      // The main thread lets go first; one of the workers will be last.
    }
    round_start.arrive_and_wait();
    round_end.arrive_and_wait();
    ASSERT_EQ(counters.disposed.load(), round + 1) << "round " << round;
    ASSERT_EQ(counters.blocks_destroyed.load(), round + 1) << "round " << round;
  }
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < workers; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(reports[i].dead_reads, 0);
    EXPECT_EQ(reports[i].revivals, 0);
    EXPECT_EQ(reports[i].lock_failures, 0);
    EXPECT_EQ(reports[i].wrong_exception, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SharedPtrStress,
                         ::testing::Values(stress_shape{2, 400, 64, 64},
                                           stress_shape{4, 300, 64, 64},
                                           stress_shape{8, 200, 64, 64}),
                         [](const ::testing::TestParamInfo<stress_shape>& param_info) {
                           return std::to_string(param_info.param.threads) + "_threads";
                         });

// Many threads copy one pointer object (reads only, which is allowed) and
// destroy their copies, while the use count must come back exactly.
TEST(SharedPtrStressShared, ConcurrentCopiesOfOnePointerBalance) {
  constexpr int threads = 6;
  constexpr int copies = 20000;
  group_counters counters;
  {
    const shared_ptr<shared_object> common(new shared_object(counters), counting_deleter(counters));
    const weak_ptr<shared_object> common_weak(common);
    barrier start(threads);
    std::vector<std::thread> pool;
    std::atomic<long> failures{0};
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < copies; ++i) {
          shared_ptr<shared_object> a(common);
          weak_ptr<shared_object> w(common_weak);
          shared_ptr<shared_object> b = w.lock();
          if (a.use_count() < 3 || b.get() != common.get()) failures.fetch_add(1);
        }
      });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(common.use_count(), 1);
    EXPECT_EQ(counters.disposed.load(), 0);
  }
  EXPECT_EQ(counters.disposed.load(), 1);
  EXPECT_EQ(counters.blocks_destroyed.load(), 1);
}

}  // namespace
