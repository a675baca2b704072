// shared_mutex and shared_timed_mutex: shared and exclusive ownership.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/fault_injection.hpp"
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

// ------------------------------------------ shared holds while a thread ends

// Six shared mutexes held at once, more than a thread's holds kept in place.
struct many_shared {
  static constexpr int count = 6;
  nivor::shared_mutex ms[count];

  // Takes them all in shared mode, checks that each is known as held (a
  // holder's lock() is refused), gives them back; true when all of it went
  // as it should.
  bool hold_all_and_release() {
    for (nivor::shared_mutex& m : ms) m.lock_shared();
    bool known = true;
    for (nivor::shared_mutex& m : ms) {
      try {
        m.lock();
        m.unlock();
        known = false;
      } catch (const nivor::lock_error& e) {
        known = known && e.code().value() == EDEADLK;
      }
    }
    for (nivor::shared_mutex& m : ms) m.unlock_shared();
    return known;
  }
};

struct ending_case {
  const char* name;
  // Runs `body` on a new thread and joins it, the thread's end included.
  void (*run)(const std::function<void()>& body);
  // Makes `f` run while the calling thread ends.
  void (*at_end)(std::function<void()> f);
};

void run_std(const std::function<void()>& body) {
  std::thread(body).join();
}
void run_nivor(const std::function<void()>& body) {
  nivor::thread(body).join();
}

void by_exit_function(std::function<void()> f) {
  nivor::this_thread::at_thread_exit(std::move(f));
}

void call_and_delete(std::function<void()>* f) {
  (*f)();
  delete f;
}
nivor::thread_specific_ptr<std::function<void()>> ending_value(&call_and_delete);
void by_tss_cleanup(std::function<void()> f) {
  ending_value.reset(new std::function<void()>(std::move(f)));
}

class SharedHoldsWhileThreadEnds : public ::testing::TestWithParam<ending_case> {};

// The thread's holds have overflowed their in-place room once before its end
// (the faulty path kept that overflow in storage destroyed before the exit
// functions and cleanups ran), and the function at its end does it again.
TEST_P(SharedHoldsWhileThreadEnds, MoreThanTheInPlaceHoldsWork) {
  many_shared locks;
  std::atomic<int> at_end_ok{0};
  GetParam().run([&] {
    EXPECT_TRUE(locks.hold_all_and_release());
    GetParam().at_end([&] {
      if (locks.hold_all_and_release()) at_end_ok.fetch_add(1);
    });
  });
  EXPECT_EQ(at_end_ok.load(), 1);
  for (nivor::shared_mutex& m : locks.ms) EXPECT_TRUE(free_for_others(m));
}

INSTANTIATE_TEST_SUITE_P(
    EveryThreadKind, SharedHoldsWhileThreadEnds,
    ::testing::Values(ending_case{"StdThreadExitFunction", &run_std, &by_exit_function},
                      ending_case{"StdThreadTssCleanup", &run_std, &by_tss_cleanup},
                      ending_case{"LibraryThreadExitFunction", &run_nivor, &by_exit_function},
                      ending_case{"LibraryThreadTssCleanup", &run_nivor, &by_tss_cleanup}),
    nivor_test::case_name);

// Past the in-place holds the list grows on the heap: a hold that cannot be
// recorded is not taken (std::bad_alloc, the mutex left free), and the
// holds recorded on the heap are known, given back and taken again as the
// in-place ones are.
TEST(SharedHolds, OverflowOnTheHeap) {
  many_shared locks;
  std::vector<nivor::shared_mutex> more(20);
  for (int i = 0; i < 4; ++i) locks.ms[i].lock_shared();
  {
    nivor_test::fault no_memory(nivor_test::call::operator_new, ENOMEM, 1, true);
    EXPECT_THROW(locks.ms[4].lock_shared(), std::bad_alloc);
    EXPECT_THROW((void)locks.ms[4].try_lock_shared(), std::bad_alloc);
  }
  EXPECT_TRUE(free_for_others(locks.ms[4]));
  for (int round = 0; round < 2; ++round) {
    for (nivor::shared_mutex& m : more) m.lock_shared();
    for (nivor::shared_mutex& m : more) {
      EXPECT_FALSE(m.try_lock());
      EXPECT_THROW(m.lock_shared(), nivor::lock_error);
    }
    // Given back out of order, the heap's last first.
    for (auto m = more.rbegin(); m != more.rend(); ++m) m->unlock_shared();
    for (nivor::shared_mutex& m : more) EXPECT_TRUE(free_for_others(m));
  }
  for (int i = 0; i < 4; ++i) locks.ms[i].unlock_shared();
  EXPECT_TRUE(locks.hold_all_and_release());
}

}  // namespace
