// The mutex kinds built on a POSIX mutex besides nivor::mutex:
// recursive_mutex, timed_mutex and recursive_timed_mutex, one typed suite.
#include <errno.h>
#include <pthread.h>

#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/fault_injection.hpp"
#include "support/lock_probes.hpp"
#include "support/reports.hpp"

using nivor_test::call;
using nivor_test::free_for_others;
using nivor_test::full_text;

namespace {

// ---------------------------------------------------------------- every mutex kind

template <class M>
struct kind;
// The primary template is left undefined, so a mutex type added to the list below without a
// specialisation of its own fails to compile.
template <>
struct kind<nivor::recursive_mutex> {
  // Spliced into the expected texts, for example "nivor: recursive_mutex lock failed in
  // pthread_mutex_lock", so it must match the library's wording exactly.
  static constexpr const char* name = "recursive_mutex";
  static constexpr const char* header = "include/nivor/thread/recursive_mutex.hpp";
  static constexpr bool recursive = true;
};
template <>
struct kind<nivor::timed_mutex> {
  static constexpr const char* name = "timed_mutex";
  // Shared with recursive_timed_mutex: the assertion report names the header that holds the check,
  // not the type.
  static constexpr const char* header = "include/nivor/thread/timed_mutex.hpp";
  static constexpr bool recursive = false;
};
template <>
struct kind<nivor::recursive_timed_mutex> {
  static constexpr const char* name = "recursive_timed_mutex";
  static constexpr const char* header = "include/nivor/thread/timed_mutex.hpp";
  static constexpr bool recursive = true;
};

template <class M>
class PthreadMutexKinds : public ::testing::Test {};
using pthread_mutex_kinds =
    ::testing::Types<nivor::recursive_mutex, nivor::timed_mutex, nivor::recursive_timed_mutex>;
TYPED_TEST_SUITE(PthreadMutexKinds, pthread_mutex_kinds);

TYPED_TEST(PthreadMutexKinds, MemberTypesAndHandle) {
  static_assert(std::is_same<typename TypeParam::native_handle_type, pthread_mutex_t*>::value, "");
  static_assert(sizeof(TypeParam) == sizeof(pthread_mutex_t), "one field");
  TypeParam m;
  EXPECT_EQ(static_cast<void*>(m.native_handle()), static_cast<void*>(&m));
  m.lock();
  // The owner itself tries the raw handle, which shows the POSIX kind behind the class: a
  // recursive mutex returns 0 and gains a level, the other returns EBUSY. The gained level needs
  // the extra unlock in the next line.
  EXPECT_EQ(pthread_mutex_trylock(m.native_handle()), kind<TypeParam>::recursive ? 0 : EBUSY);
  if (kind<TypeParam>::recursive) m.unlock();
  m.unlock();
}

TYPED_TEST(PthreadMutexKinds, InitFailureSurfacesAsResourceError) {
  const std::string text =
      std::string("nivor:: ") + kind<TypeParam>::name + " constructor failed in pthread_mutex_init";
  for (const int error : {EAGAIN, ENOMEM}) {
    nivor_test::fault f(call::pthread_mutex_init, error);
    try {
      TypeParam m;
      ADD_FAILURE() << "constructed";
    } catch (const nivor::thread_resource_error& e) {
      EXPECT_EQ(e.code().value(), error);
      EXPECT_EQ(e.code().category(), nivor::system::generic_category());
      EXPECT_EQ(std::string(e.what()), full_text(text.c_str(), error));
    }
  }
}

TYPED_TEST(PthreadMutexKinds, LockFailureSurfacesAsLockError) {
  const std::string text =
      std::string("nivor: ") + kind<TypeParam>::name + " lock failed in pthread_mutex_lock";
  TypeParam m;
  {
    // The block ends the fault before the probe below makes its own POSIX calls.
    nivor_test::fault f(call::pthread_mutex_lock, EAGAIN);
    try {
      m.lock();
      ADD_FAILURE() << "locked";
    } catch (const nivor::lock_error& e) {
      EXPECT_EQ(e.code().value(), EAGAIN);
      EXPECT_EQ(std::string(e.what()), full_text(text.c_str(), EAGAIN));
    }
  }
  EXPECT_TRUE(free_for_others(m));
}

TYPED_TEST(PthreadMutexKinds, OwnerRelocksOnlyWhenRecursive) {
  TypeParam m;
  m.lock();
  if (kind<TypeParam>::recursive) {
    // Three levels, taken three ways; the mutex stays held until the last
    // level goes.
    ASSERT_TRUE(m.try_lock());
    m.lock();
    // The probe runs before each unlock, with 3, 2 and then 1 levels left, and must find the mutex
    // held each time. Only the third unlock may free it.
    for (int level = 3; level > 0; --level) {
      EXPECT_FALSE(free_for_others(m)) << level << " levels left";
      m.unlock();
    }
  } else {
    // Only try_lock() is used here, since a second lock() by the owner of a plain mutex could
    // block for good.
    EXPECT_FALSE(m.try_lock());
    m.unlock();
  }
  EXPECT_TRUE(free_for_others(m));
}

TYPED_TEST(PthreadMutexKinds, CountUnderTheMutexIsExact) {
  TypeParam m;
  // Deliberately not atomic: if two threads got in together, increments could be lost and the sum
  // would fall short of 4 * rounds.
  long total = 0;
  // The helper decides the real number of rounds, so the expectation below uses `rounds` and not
  // 20000.
  const int rounds = nivor_test::int_iterations(20000);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        nivor::lock_guard<TypeParam> guard(m);
        ++total;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(total, 4L * rounds);
}

TYPED_TEST(PthreadMutexKinds, FailingUnlockIsACheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lock is taken before the fault is set, so the unlock's result is the only one changed. The
  // expected header depends on the type under test.
  EXPECT_DEATH(
      {
        TypeParam m;
        m.lock();
        nivor_test::fault f(call::pthread_mutex_unlock, EPERM);
        m.unlock();
      },
      nivor_test::assertion_report(kind<TypeParam>::header, "unlock", "res == 0"));
}

}  // namespace
