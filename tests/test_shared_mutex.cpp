// shared_mutex and shared_timed_mutex: shared and exclusive ownership.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/lock_probes.hpp"
#include "support/sync.hpp"

using nivor_test::free_for_others;

namespace {

// ---------------------------------------------------------------- shared mutexes

template <class M>
class SharedMutexKinds : public ::testing::Test {};
using shared_mutex_kinds = ::testing::Types<nivor::shared_mutex, nivor::shared_timed_mutex>;
TYPED_TEST_SUITE(SharedMutexKinds, shared_mutex_kinds);

TYPED_TEST(SharedMutexKinds, MemberTypesAndHandle) {
  static_assert(std::is_same<typename TypeParam::native_handle_type, pthread_rwlock_t*>::value, "");
  // The rwlock comes first, then the ownership checks' owner word.
  static_assert(sizeof(TypeParam) == sizeof(pthread_rwlock_t) + sizeof(void*),
                "the rwlock and an owner word");
  TypeParam m;
  EXPECT_EQ(static_cast<void*>(m.native_handle()), static_cast<void*>(&m));
}

// All readers hold the mutex at the same moment: each waits, holding it,
// until every one has arrived, which only shared ownership allows.
TYPED_TEST(SharedMutexKinds, ReadersHoldItTogether) {
  TypeParam m;
  constexpr int readers = 4;
  std::atomic<int> inside{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < readers; ++i) {
    workers.emplace_back([&] {
      nivor::shared_lock<TypeParam> lk(m);
      inside.fetch_add(1);
      nivor_test::spin_until([&] { return inside.load() == readers; });
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(inside.load(), readers);
}

TYPED_TEST(SharedMutexKinds, ExclusiveAndSharedOwnershipExcludeEachOther) {
  TypeParam m;
  auto other_tries = [&m] {
    std::pair<bool, bool> got{false, false};
    std::thread other([&] {
      if ((got.first = m.try_lock())) m.unlock();
      if ((got.second = m.try_lock_shared())) m.unlock_shared();
    });
    other.join();
    return got;
  };
  m.lock();
  EXPECT_EQ(other_tries(), std::make_pair(false, false));
  m.unlock();
  m.lock_shared();
  EXPECT_EQ(other_tries(), std::make_pair(false, true));
  m.unlock_shared();
  EXPECT_EQ(other_tries(), std::make_pair(true, true));
}

TYPED_TEST(SharedMutexKinds, RelockingByTheExclusiveOwnerIsRefused) {
  TypeParam m;
  m.lock();
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  for (const bool shared : {false, true}) {
    try {
      if (shared)
        m.lock_shared();
      else
        m.lock();
      ADD_FAILURE() << "locked twice";
    } catch (const nivor::lock_error& e) {
      EXPECT_EQ(e.code().value(), EDEADLK);
    }
  }
  m.unlock();
  EXPECT_TRUE(free_for_others(m));
}

// Writers keep two counters equal under exclusive ownership; readers, under
// shared ownership, must never see them differ, and the final count is
// exact.
TYPED_TEST(SharedMutexKinds, ReadersNeverSeeAHalfDoneWrite) {
  TypeParam m;
  long first = 0, second = 0;
  const int rounds = nivor_test::int_iterations(5000);
  std::atomic<long> torn{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        nivor::unique_lock<TypeParam> lk(m);
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        nivor::shared_lock<TypeParam> lk(m);
        if (first != second) torn.fetch_add(1);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, 2L * rounds);
  EXPECT_EQ(second, 2L * rounds);
}

}  // namespace
