// Locking several lockables at once (nivor::lock, nivor::try_lock,
// scoped_lock), and the recursive, timed and shared mutexes with
// shared_lock. Timed cases use deadlines already past or far in the future;
// which clock a deadline is measured on is observed at the POSIX call.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/fault_injection.hpp"
#include "support/lock_probes.hpp"
#include "support/reports.hpp"
#include "support/sync.hpp"

using nivor_test::call;
using nivor_test::free_for_others;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- clock probe
//
// The timed POSIX lock calls, interposed here to record which one a timed
// lock makes, with which clock and deadline; each then goes on to the real
// call (under a sanitizer, to the sanitizer's own interceptor).

namespace {

struct timed_call {
  std::string function;
  clockid_t clock = -1;  // CLOCK_REALTIME for the calls without a clock
  timespec deadline{};
};

thread_local timed_call last_timed_call;

void record(const char* function, clockid_t clock, const timespec* deadline) {
  last_timed_call.function = function;
  last_timed_call.clock = clock;
  last_timed_call.deadline = *deadline;
}

template <class F>
F real_call(const char* name) {
  void* const p = dlsym(RTLD_NEXT, name);
  if (!p) std::abort();
  return reinterpret_cast<F>(p);
}

}  // namespace

extern "C" int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
  record("pthread_mutex_timedlock", CLOCK_REALTIME, t);
  static const auto real = real_call<int (*)(pthread_mutex_t*, const timespec*)>(__func__);
  return real(m, t);
}
extern "C" int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t c, const struct timespec* t) {
  record("pthread_mutex_clocklock", c, t);
  static const auto real =
      real_call<int (*)(pthread_mutex_t*, clockid_t, const timespec*)>(__func__);
  return real(m, c, t);
}
extern "C" int pthread_rwlock_timedrdlock(pthread_rwlock_t* l, const struct timespec* t) {
  record("pthread_rwlock_timedrdlock", CLOCK_REALTIME, t);
  static const auto real = real_call<int (*)(pthread_rwlock_t*, const timespec*)>(__func__);
  return real(l, t);
}
extern "C" int pthread_rwlock_timedwrlock(pthread_rwlock_t* l, const struct timespec* t) {
  record("pthread_rwlock_timedwrlock", CLOCK_REALTIME, t);
  static const auto real = real_call<int (*)(pthread_rwlock_t*, const timespec*)>(__func__);
  return real(l, t);
}
extern "C" int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t c,
                                          const struct timespec* t) {
  record("pthread_rwlock_clockrdlock", c, t);
  static const auto real =
      real_call<int (*)(pthread_rwlock_t*, clockid_t, const timespec*)>(__func__);
  return real(l, c, t);
}
extern "C" int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t c,
                                          const struct timespec* t) {
  record("pthread_rwlock_clockwrlock", c, t);
  static const auto real =
      real_call<int (*)(pthread_rwlock_t*, clockid_t, const timespec*)>(__func__);
  return real(l, c, t);
}

namespace {

std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
std::int64_t monotonic_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_of(ts);
}

// A clock the library knows nothing about: it runs with steady_clock but
// has an epoch of its own.
struct offset_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<offset_clock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() - 1000h);
  }
};

std::string full_text(const char* text, int code) {
  return std::string(text) + ": " + nivor::system::generic_category().message(code);
}

// ---------------------------------------------------------------- scripted lockables
//
// Lockables that log what is done to them and answer try_lock from a
// script, so the order of nivor::lock's and nivor::try_lock's steps is seen
// exactly. An empty script answers true.

struct scripted {
  std::string name;
  std::vector<std::string>* log;
  std::deque<int> script;  // 1: succeed, 0: fail, -1: throw
  bool held = false;

  void lock() {
    log->push_back(name + ".lock");
    held = true;
  }
  bool try_lock() {
    log->push_back(name + ".try");
    const int next = script.empty() ? 1 : script.front();
    if (!script.empty()) script.pop_front();
    if (next < 0) throw std::runtime_error("try_lock of " + name);
    held = next == 1;
    return held;
  }
  void unlock() {
    log->push_back(name + ".unlock");
    held = false;
  }
};

struct algorithm_case {
  const char* name;
  std::vector<std::deque<int>> scripts;  // one per lockable: a, b, c...
  std::vector<std::string> expected_log;
  bool expect_throw;
  int expected_result;  // try_lock only
};
void PrintTo(const algorithm_case& c, std::ostream* os) {
  *os << c.name;
}

class scripted_set {
 public:
  explicit scripted_set(const algorithm_case& c) {
    const char* const names[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < c.scripts.size(); ++i) {
      items.push_back(scripted{names[i], &log, c.scripts[i]});
    }
  }
  // Runs f on the lockables as separate arguments (two or three of them).
  template <class F>
  auto call(F f) {
    return items.size() == 2 ? f(items[0], items[1], items[2 % items.size()], false)
                             : f(items[0], items[1], items[2], true);
  }
  bool any_held() const {
    for (const scripted& s : items)
      if (s.held) return true;
    return false;
  }
  bool all_held() const {
    for (const scripted& s : items)
      if (!s.held) return false;
    return true;
  }

  std::vector<std::string> log;
  std::vector<scripted> items;
};

const algorithm_case lock_cases[] = {
    {"TwoFree", {{}, {}}, {"a.lock", "b.try"}, false, 0},
    {"SecondBusyOnce",
     {{}, {0}},
     // Never blocks while holding a: lets it go, then blocks on the one that
     // was busy.
     {"a.lock", "b.try", "a.unlock", "b.lock", "a.try"},
     false,
     0},
    {"ThirdBusyOnce",
     {{}, {}, {0}},
     {"a.lock", "b.try", "c.try", "a.unlock", "b.unlock", "c.lock", "a.try", "b.try"},
     false,
     0},
    {"BusyInTurn",
     {{0}, {0}, {}},
     {"a.lock", "b.try", "a.unlock", "b.lock", "c.try", "a.try", "b.unlock", "c.unlock", "a.lock",
      "b.try", "c.try"},
     false,
     0},
    {"TryThrows", {{}, {-1}, {}}, {"a.lock", "b.try", "a.unlock"}, true, 0},
    {"TryThrowsAfterARetry",
     {{}, {0}, {-1}},
     {"a.lock", "b.try", "a.unlock", "b.lock", "c.try", "b.unlock"},
     true,
     0},
};

class LockAlgorithm : public ::testing::TestWithParam<algorithm_case> {};

TEST_P(LockAlgorithm, StepsAndOutcome) {
  const algorithm_case& c = GetParam();
  scripted_set set(c);
  bool threw = false;
  try {
    set.call([](scripted& a, scripted& b, scripted& x, bool three) {
      if (three)
        nivor::lock(a, b, x);
      else
        nivor::lock(a, b);
      return 0;
    });
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_EQ(threw, c.expect_throw);
  EXPECT_EQ(set.log, c.expected_log);
  if (c.expect_throw)
    EXPECT_FALSE(set.any_held());
  else
    EXPECT_TRUE(set.all_held());
}

INSTANTIATE_TEST_SUITE_P(Table, LockAlgorithm, ::testing::ValuesIn(lock_cases),
                         [](const ::testing::TestParamInfo<algorithm_case>& info) {
                           return std::string(info.param.name);
                         });

const algorithm_case try_lock_cases[] = {
    {"AllFree", {{}, {}, {}}, {"a.try", "b.try", "c.try"}, false, -1},
    {"FirstBusy", {{0}, {}, {}}, {"a.try"}, false, 0},
    // Everything before the busy one is let go; nothing after it is tried.
    {"MiddleBusy", {{}, {0}, {}}, {"a.try", "b.try", "a.unlock"}, false, 1},
    {"LastBusy", {{}, {}, {0}}, {"a.try", "b.try", "c.try", "a.unlock", "b.unlock"}, false, 2},
    {"TwoWithSecondBusy", {{}, {0}}, {"a.try", "b.try", "a.unlock"}, false, 1},
    {"MiddleThrows", {{}, {-1}, {}}, {"a.try", "b.try", "a.unlock"}, true, 0},
};

class TryLockAlgorithm : public ::testing::TestWithParam<algorithm_case> {};

TEST_P(TryLockAlgorithm, StepsAndOutcome) {
  const algorithm_case& c = GetParam();
  scripted_set set(c);
  bool threw = false;
  int result = 0;
  try {
    result = set.call([](scripted& a, scripted& b, scripted& x, bool three) {
      return three ? nivor::try_lock(a, b, x) : nivor::try_lock(a, b);
    });
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_EQ(threw, c.expect_throw);
  EXPECT_EQ(set.log, c.expected_log);
  if (!threw) {
    EXPECT_EQ(result, c.expected_result);
  }
  if (!threw && result == -1)
    EXPECT_TRUE(set.all_held());
  else
    EXPECT_FALSE(set.any_held());
}

INSTANTIATE_TEST_SUITE_P(Table, TryLockAlgorithm, ::testing::ValuesIn(try_lock_cases),
                         [](const ::testing::TestParamInfo<algorithm_case>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- real mutexes

TEST(LockAlgorithms, LockAndTryLockOnRealMutexesOfMixedKinds) {
  nivor::mutex a;
  nivor::recursive_mutex b;
  nivor::timed_mutex c;
  nivor::shared_mutex d;
  nivor::lock(a, b, c, d);
  EXPECT_FALSE(free_for_others(a));
  EXPECT_FALSE(free_for_others(b));
  EXPECT_FALSE(free_for_others(c));
  EXPECT_FALSE(free_for_others(d));
  a.unlock();
  b.unlock();
  c.unlock();
  d.unlock();

  // Lock objects work too, and a held one makes try_lock report its index.
  nivor::unique_lock<nivor::mutex> la(a, nivor::defer_lock);
  nivor::unique_lock<nivor::timed_mutex> lc(c, nivor::defer_lock);
  EXPECT_EQ(nivor::try_lock(la, lc), -1);
  EXPECT_TRUE(la.owns_lock());
  EXPECT_TRUE(lc.owns_lock());
  lc.unlock();
  nivor::shared_lock<nivor::shared_mutex> reader(d);
  EXPECT_EQ(nivor::try_lock(lc, d), 1);
  EXPECT_FALSE(lc.owns_lock()) << "the lock taken before the busy one was not let go";
  EXPECT_TRUE(free_for_others(c));
}

TEST(LockAlgorithms, ALockFailureReleasesNothingItDidNotTake) {
  nivor::mutex a, b;
  {
    nivor_test::fault f(call::pthread_mutex_lock, EAGAIN);
    EXPECT_THROW(nivor::lock(a, b), nivor::lock_error);
  }
  EXPECT_TRUE(free_for_others(a));
  EXPECT_TRUE(free_for_others(b));
  {
    nivor_test::fault f(call::pthread_mutex_lock, EAGAIN);
    EXPECT_THROW((nivor::scoped_lock<nivor::mutex, nivor::mutex>(a, b)), nivor::lock_error);
  }
  EXPECT_TRUE(free_for_others(a));
  EXPECT_TRUE(free_for_others(b));
}

TEST(ScopedLock, HoldsEveryArgumentForItsLifetime) {
  nivor::mutex a;
  nivor::recursive_mutex b;
  nivor::shared_mutex c;
  {
    [[maybe_unused]] nivor::scoped_lock none;
    nivor::scoped_lock one(a);
    static_assert(std::is_same<decltype(one)::mutex_type, nivor::mutex>::value, "");
    EXPECT_FALSE(free_for_others(a));
  }
  EXPECT_TRUE(free_for_others(a));
  {
    nivor::scoped_lock all(a, b, c);
    EXPECT_FALSE(free_for_others(a));
    EXPECT_FALSE(free_for_others(b));
    EXPECT_FALSE(free_for_others(c));
  }
  EXPECT_TRUE(free_for_others(a));
  EXPECT_TRUE(free_for_others(b));
  EXPECT_TRUE(free_for_others(c));
  nivor::lock(a, c);
  {
    nivor::scoped_lock adopted(nivor::adopt_lock, a, c);
    EXPECT_FALSE(free_for_others(a));
  }
  EXPECT_TRUE(free_for_others(a));
  EXPECT_TRUE(free_for_others(c));
  a.lock();
  { nivor::scoped_lock adopted(nivor::adopt_lock, a); }
  EXPECT_TRUE(free_for_others(a));
}

// Threads lock the same three mutexes in every argument order; with a lock
// that could deadlock some pair would wait on each other for ever. The count
// the mutexes protect comes out exact.
class LockOrderStress : public ::testing::TestWithParam<int> {};

TEST_P(LockOrderStress, EveryArgumentOrderCompletes) {
  const int threads = GetParam();
  const int rounds = nivor_test::iterations(2000);
  nivor::mutex a;
  nivor::timed_mutex b;
  nivor::recursive_mutex c;
  long total = 0;
  std::atomic<int> arrived{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      arrived.fetch_add(1);
      nivor_test::spin_until([&] { return arrived.load() == threads; });
      for (int i = 0; i < rounds; ++i) {
        switch ((t + i) % 6) {
          case 0: {
            nivor::scoped_lock lk(a, b, c);
            ++total;
            break;
          }
          case 1: {
            nivor::scoped_lock lk(c, b, a);
            ++total;
            break;
          }
          case 2: {
            nivor::scoped_lock lk(b, a, c);
            ++total;
            break;
          }
          case 3: {
            nivor::unique_lock<nivor::recursive_mutex> lc(c, nivor::defer_lock);
            nivor::unique_lock<nivor::mutex> la(a, nivor::defer_lock);
            nivor::unique_lock<nivor::timed_mutex> lb(b, nivor::defer_lock);
            nivor::lock(lc, la, lb);
            ++total;
            break;
          }
          case 4: {
            nivor::lock(b, c, a);
            ++total;
            a.unlock();
            b.unlock();
            c.unlock();
            break;
          }
          default: {
            // A spinning try_lock alongside the blocking ones.
            while (nivor::try_lock(c, a, b) != -1) sched_yield();
            ++total;
            a.unlock();
            b.unlock();
            c.unlock();
            break;
          }
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(total, static_cast<long>(threads) * rounds);
}

INSTANTIATE_TEST_SUITE_P(Threads, LockOrderStress, ::testing::Values(2, 4, 8));

// ---------------------------------------------------------------- every mutex kind

template <class M>
struct kind;
template <>
struct kind<nivor::recursive_mutex> {
  static constexpr const char* name = "recursive_mutex";
  static constexpr const char* header = "include/nivor/thread/recursive_mutex.hpp";
  static constexpr bool recursive = true;
};
template <>
struct kind<nivor::timed_mutex> {
  static constexpr const char* name = "timed_mutex";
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
    for (int level = 3; level > 0; --level) {
      EXPECT_FALSE(free_for_others(m)) << level << " levels left";
      m.unlock();
    }
  } else {
    EXPECT_FALSE(m.try_lock());
    m.unlock();
  }
  EXPECT_TRUE(free_for_others(m));
}

TYPED_TEST(PthreadMutexKinds, CountUnderTheMutexIsExact) {
  TypeParam m;
  long total = 0;
  const int rounds = nivor_test::iterations(20000);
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
  EXPECT_DEATH(
      {
        TypeParam m;
        m.lock();
        nivor_test::fault f(call::pthread_mutex_unlock, EPERM);
        m.unlock();
      },
      nivor_test::assertion_report(kind<TypeParam>::header, "unlock", "res == 0"));
}

// ---------------------------------------------------------------- timed locking

// The timed entry points of every timed lockable, exclusive and shared, so
// one table of deadlines runs over all of them.
struct timed_target {
  const char* name;
  std::function<bool(std::chrono::nanoseconds)> try_for;
  std::function<bool(std::chrono::steady_clock::time_point)> until_steady;
  std::function<bool(std::chrono::system_clock::time_point)> until_system;
  std::function<bool(offset_clock::time_point)> until_offset;
  std::function<void()> unlock;
  std::function<void()> hold_elsewhere_lock;  // the conflicting lock, from another thread
  std::function<void()> hold_elsewhere_unlock;
  const char* monotonic_call;
  const char* realtime_call;
};

template <class M>
timed_target exclusive_target(const char* name, M& m, const char* mono, const char* real) {
  return {name,
          [&m](std::chrono::nanoseconds d) { return m.try_lock_for(d); },
          [&m](std::chrono::steady_clock::time_point t) { return m.try_lock_until(t); },
          [&m](std::chrono::system_clock::time_point t) { return m.try_lock_until(t); },
          [&m](offset_clock::time_point t) { return m.try_lock_until(t); },
          [&m] { m.unlock(); },
          [&m] { m.lock(); },
          [&m] { m.unlock(); },
          mono,
          real};
}

timed_target shared_target(const char* name, nivor::shared_timed_mutex& m) {
  return {name,
          [&m](std::chrono::nanoseconds d) { return m.try_lock_shared_for(d); },
          [&m](std::chrono::steady_clock::time_point t) { return m.try_lock_shared_until(t); },
          [&m](std::chrono::system_clock::time_point t) { return m.try_lock_shared_until(t); },
          [&m](offset_clock::time_point t) { return m.try_lock_shared_until(t); },
          [&m] { m.unlock_shared(); },
          [&m] { m.lock(); },
          [&m] { m.unlock(); },
          "pthread_rwlock_clockrdlock",
          "pthread_rwlock_timedrdlock"};
}

class TimedLocking : public ::testing::TestWithParam<int> {
 protected:
  nivor::timed_mutex timed;
  nivor::recursive_timed_mutex recursive_timed;
  nivor::shared_timed_mutex shared_timed;

  timed_target target() {
    switch (GetParam()) {
      case 0:
        return exclusive_target("timed_mutex", timed, "pthread_mutex_clocklock",
                                "pthread_mutex_timedlock");
      case 1:
        return exclusive_target("recursive_timed_mutex", recursive_timed, "pthread_mutex_clocklock",
                                "pthread_mutex_timedlock");
      case 2:
        return exclusive_target("shared_timed_mutex", shared_timed, "pthread_rwlock_clockwrlock",
                                "pthread_rwlock_timedwrlock");
      default:
        return shared_target("shared_timed_mutex shared", shared_timed);
    }
  }
};

// Deadlines that have passed, in every form: a free lockable is still
// taken, a held one is not waited for.
struct past_deadline {
  const char* name;
  std::function<bool(timed_target&)> attempt;
};

std::vector<past_deadline> past_deadlines() {
  using namespace std::chrono;
  return {
      {"ZeroDuration", [](timed_target& t) { return t.try_for(0ns); }},
      {"NegativeDuration", [](timed_target& t) { return t.try_for(-1s); }},
      {"SteadyNow", [](timed_target& t) { return t.until_steady(steady_clock::now()); }},
      {"SteadyLongAgo", [](timed_target& t) { return t.until_steady(steady_clock::now() - 1h); }},
      {"SteadyMin",
       [](timed_target& t) { return t.until_steady(steady_clock::time_point::min()); }},
      {"SystemLongAgo", [](timed_target& t) { return t.until_system(system_clock::now() - 1h); }},
      {"SystemBeforeEpoch",
       [](timed_target& t) { return t.until_system(system_clock::time_point(-1500ms)); }},
      {"OtherClockLongAgo",
       [](timed_target& t) { return t.until_offset(offset_clock::now() - 1h); }},
  };
}

TEST_P(TimedLocking, PastDeadlinesTakeAFreeLockAndDoNotWaitForAHeldOne) {
  timed_target t = target();
  for (const past_deadline& d : past_deadlines()) {
    SCOPED_TRACE(std::string(t.name) + " " + d.name);
    ASSERT_TRUE(d.attempt(t)) << "a free lock was refused";
    t.unlock();
    std::atomic<bool> held{false};
    nivor_test::spin_gate release;
    std::thread holder([&] {
      t.hold_elsewhere_lock();
      held = true;
      release.wait();
      t.hold_elsewhere_unlock();
    });
    nivor_test::spin_until([&] { return held.load(); });
    EXPECT_FALSE(d.attempt(t)) << "a held lock was taken";
    release.open();
    holder.join();
  }
}

TEST_P(TimedLocking, FarDeadlinesWaitForTheHolder) {
  using namespace std::chrono;
  timed_target t = target();
  const std::vector<past_deadline> far = {
      {"LongDuration", [](timed_target& x) { return x.try_for(1h); }},
      // The largest values must not wrap round into the past.
      {"MaxDuration", [](timed_target& x) { return x.try_for(nanoseconds::max()); }},
      {"SteadyFar", [](timed_target& x) { return x.until_steady(steady_clock::now() + 1h); }},
      {"SteadyMax",
       [](timed_target& x) { return x.until_steady(steady_clock::time_point::max()); }},
      {"SystemFar", [](timed_target& x) { return x.until_system(system_clock::now() + 1h); }},
      {"SystemMax",
       [](timed_target& x) { return x.until_system(system_clock::time_point::max()); }},
      {"OtherClockFar", [](timed_target& x) { return x.until_offset(offset_clock::now() + 1h); }},
  };
  for (const past_deadline& d : far) {
    SCOPED_TRACE(std::string(t.name) + " " + d.name);
    // Free: taken at once.
    ASSERT_TRUE(d.attempt(t));
    t.unlock();
    // Held: the holder lets go once the attempt is about to start; whether
    // the attempt then waits or not, it must end up with the lock.
    std::atomic<bool> held{false};
    nivor_test::spin_gate trying;
    std::thread holder([&] {
      t.hold_elsewhere_lock();
      held = true;
      trying.wait();
      t.hold_elsewhere_unlock();
    });
    nivor_test::spin_until([&] { return held.load(); });
    trying.open();
    EXPECT_TRUE(d.attempt(t));
    t.unlock();
    holder.join();
  }
}

// Which POSIX call, clock and deadline each form of deadline reaches.
TEST_P(TimedLocking, SteadyDeadlinesAreMeasuredOnTheMonotonicClock) {
  using namespace std::chrono;
  timed_target t = target();

  const steady_clock::time_point steady_deadline = steady_clock::now() + 1h;
  ASSERT_TRUE(t.until_steady(steady_deadline));
  t.unlock();
  EXPECT_EQ(last_timed_call.function, t.monotonic_call);
  EXPECT_EQ(last_timed_call.clock, CLOCK_MONOTONIC);
  EXPECT_EQ(ns_of(last_timed_call.deadline),
            duration_cast<nanoseconds>(steady_deadline.time_since_epoch()).count());

  std::int64_t before = monotonic_now_ns();
  ASSERT_TRUE(t.try_for(1h));
  std::int64_t after = monotonic_now_ns();
  t.unlock();
  EXPECT_EQ(last_timed_call.function, t.monotonic_call);
  EXPECT_EQ(last_timed_call.clock, CLOCK_MONOTONIC);
  const std::int64_t hour = duration_cast<nanoseconds>(1h).count();
  EXPECT_GE(ns_of(last_timed_call.deadline), before + hour);
  EXPECT_LE(ns_of(last_timed_call.deadline), after + hour);

  // A clock of the caller's own: its remaining time, on the monotonic clock.
  before = monotonic_now_ns();
  ASSERT_TRUE(t.until_offset(offset_clock::now() + 1h));
  after = monotonic_now_ns();
  t.unlock();
  EXPECT_EQ(last_timed_call.function, t.monotonic_call);
  EXPECT_EQ(last_timed_call.clock, CLOCK_MONOTONIC);
  EXPECT_GE(ns_of(last_timed_call.deadline), before);
  EXPECT_LE(ns_of(last_timed_call.deadline), after + hour);
}

TEST_P(TimedLocking, SystemDeadlinesFollowTheWallClock) {
  using namespace std::chrono;
  timed_target t = target();
  const system_clock::time_point deadline = system_clock::now() + 1h;
  ASSERT_TRUE(t.until_system(deadline));
  t.unlock();
  EXPECT_EQ(last_timed_call.function, t.realtime_call);
  EXPECT_EQ(ns_of(last_timed_call.deadline),
            duration_cast<nanoseconds>(deadline.time_since_epoch()).count());
  // Before the epoch POSIX would reject the negative nanoseconds; the epoch
  // itself stands in, equally past.
  ASSERT_TRUE(t.until_system(system_clock::time_point(-1500ms)));
  t.unlock();
  EXPECT_EQ(last_timed_call.deadline.tv_sec, 0);
  EXPECT_EQ(last_timed_call.deadline.tv_nsec, 0);
}

std::string timed_lockable_name(const ::testing::TestParamInfo<int>& info) {
  const char* const names[] = {"TimedMutex", "RecursiveTimedMutex", "SharedTimedMutex",
                               "SharedTimedMutexShared"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Lockables, TimedLocking, ::testing::Values(0, 1, 2, 3),
                         timed_lockable_name);

TEST(TimedUniqueLock, TakesADeadline) {
  nivor::timed_mutex m;
  {
    nivor::unique_lock<nivor::timed_mutex> lk(m, std::chrono::steady_clock::now() - 1s);
    EXPECT_TRUE(lk.owns_lock());
    nivor::unique_lock<nivor::timed_mutex> refused(m, std::chrono::steady_clock::now() - 1s);
    EXPECT_FALSE(refused.owns_lock());
    nivor::unique_lock<nivor::timed_mutex> refused_for(m, 0ms);
    EXPECT_FALSE(refused_for.owns_lock());
  }
  EXPECT_TRUE(free_for_others(m));
}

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
  const int rounds = nivor_test::iterations(5000);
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

// ---------------------------------------------------------------- shared_lock

using reader_lock = nivor::shared_lock<nivor::shared_timed_mutex>;

TEST(SharedLock, OwnershipLikeUniqueLock) {
  static_assert(std::is_same<reader_lock::mutex_type, nivor::shared_timed_mutex>::value, "");
  nivor::shared_timed_mutex m;
  {
    reader_lock lk(m);
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_EQ(lk.mutex(), &m);
    reader_lock second(m, nivor::try_to_lock);
    EXPECT_TRUE(second.owns_lock()) << "shared ownership is not exclusive";
    EXPECT_FALSE(free_for_others(m));
    reader_lock moved(std::move(lk));
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_EQ(lk.mutex(), nullptr);
    EXPECT_TRUE(moved.owns_lock());
    swap(moved, lk);
    EXPECT_TRUE(lk.owns_lock());
  }
  EXPECT_TRUE(free_for_others(m));
  {
    reader_lock deferred(m, nivor::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_TRUE(free_for_others(m));
    EXPECT_TRUE(deferred.try_lock_until(std::chrono::steady_clock::now() - 1s));
    reader_lock timed(m, 0ms);
    EXPECT_TRUE(timed.owns_lock());
  }
  m.lock_shared();
  nivor::shared_timed_mutex* released = nullptr;
  {
    reader_lock adopted(m, nivor::adopt_lock);
    EXPECT_TRUE(adopted.owns_lock());
    released = adopted.release();
  }
  EXPECT_EQ(released, &m);
  EXPECT_FALSE(free_for_others(m)) << "release gave up shared ownership";
  m.unlock_shared();
  EXPECT_TRUE(free_for_others(m));
}

struct shared_misuse_case {
  const char* name;
  int state;  // 0 owning, 1 unlocked, 2 released, 3 empty
  bool unlock;
  int code;
  const char* text;
};
void PrintTo(const shared_misuse_case& c, std::ostream* os) {
  *os << c.name;
}

const shared_misuse_case shared_misuse_cases[] = {
    {"LockWhileOwning", 0, false, EDEADLK, "nivor shared_lock owns already the mutex"},
    {"UnlockTwice", 1, true, EPERM, "nivor shared_lock doesn't own the mutex"},
    {"LockAfterRelease", 2, false, EPERM, "nivor shared_lock has no mutex"},
    {"UnlockAfterRelease", 2, true, EPERM, "nivor shared_lock has no mutex"},
    {"UnlockEmpty", 3, true, EPERM, "nivor shared_lock has no mutex"},
};

class SharedLockMisuse : public ::testing::TestWithParam<shared_misuse_case> {};

TEST_P(SharedLockMisuse, ThrowsItsErrorAndChangesNothing) {
  const shared_misuse_case& c = GetParam();
  nivor::shared_timed_mutex m;
  reader_lock lk;
  nivor::shared_timed_mutex* released = nullptr;
  if (c.state != 3) lk = reader_lock(m);
  if (c.state == 1) lk.unlock();
  if (c.state == 2) released = lk.release();
  const bool owned = lk.owns_lock();
  auto* const associated = lk.mutex();
  try {
    if (c.unlock)
      lk.unlock();
    else
      lk.lock();
    ADD_FAILURE() << "no exception";
  } catch (const nivor::lock_error& e) {
    EXPECT_EQ(e.code().value(), c.code);
    EXPECT_EQ(std::string(e.what()), full_text(c.text, c.code));
  }
  EXPECT_EQ(lk.owns_lock(), owned);
  EXPECT_EQ(lk.mutex(), associated);
  if (released) released->unlock_shared();
  if (owned) lk.unlock();
  EXPECT_TRUE(free_for_others(m)) << "held more often than taken";
}

INSTANTIATE_TEST_SUITE_P(Table, SharedLockMisuse, ::testing::ValuesIn(shared_misuse_cases),
                         [](const ::testing::TestParamInfo<shared_misuse_case>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- standard names
//
// Code written against the standard's names compiles against nivor's after
// a change of namespace: one generic body, run with both.

struct std_names {
  using mutex = std::mutex;
  using recursive_mutex = std::recursive_mutex;
  using timed_mutex = std::timed_mutex;
  using recursive_timed_mutex = std::recursive_timed_mutex;
  using shared_mutex = std::shared_mutex;
  using shared_timed_mutex = std::shared_timed_mutex;
  template <class M>
  using unique_lock = std::unique_lock<M>;
  template <class M>
  using shared_lock = std::shared_lock<M>;
  template <class M>
  using lock_guard = std::lock_guard<M>;
  template <class... M>
  using scoped_lock = std::scoped_lock<M...>;
  static constexpr const std::defer_lock_t& defer_lock = std::defer_lock;
  static constexpr const std::try_to_lock_t& try_to_lock = std::try_to_lock;
  static constexpr const std::adopt_lock_t& adopt_lock = std::adopt_lock;
  template <class... L>
  static void lock(L&... l) {
    std::lock(l...);
  }
  template <class... L>
  static int try_lock(L&... l) {
    return std::try_lock(l...);
  }
};

struct nivor_names {
  using mutex = nivor::mutex;
  using recursive_mutex = nivor::recursive_mutex;
  using timed_mutex = nivor::timed_mutex;
  using recursive_timed_mutex = nivor::recursive_timed_mutex;
  using shared_mutex = nivor::shared_mutex;
  using shared_timed_mutex = nivor::shared_timed_mutex;
  template <class M>
  using unique_lock = nivor::unique_lock<M>;
  template <class M>
  using shared_lock = nivor::shared_lock<M>;
  template <class M>
  using lock_guard = nivor::lock_guard<M>;
  template <class... M>
  using scoped_lock = nivor::scoped_lock<M...>;
  static constexpr const nivor::defer_lock_t& defer_lock = nivor::defer_lock;
  static constexpr const nivor::try_to_lock_t& try_to_lock = nivor::try_to_lock;
  static constexpr const nivor::adopt_lock_t& adopt_lock = nivor::adopt_lock;
  template <class... L>
  static void lock(L&... l) {
    nivor::lock(l...);
  }
  template <class... L>
  static int try_lock(L&... l) {
    return nivor::try_lock(l...);
  }
};

// A little of everything; returns a trace of observable results.
template <class N>
std::vector<int> standard_workout() {
  std::vector<int> trace;
  typename N::mutex m;
  typename N::recursive_mutex rm;
  typename N::timed_mutex tm;
  typename N::recursive_timed_mutex rtm;
  typename N::shared_mutex sm;
  typename N::shared_timed_mutex stm;
  static_assert(std::is_same<typename N::template unique_lock<typename N::mutex>::mutex_type,
                             typename N::mutex>::value,
                "");
  {
    typename N::template unique_lock<typename N::mutex> lk(m, N::defer_lock);
    trace.push_back(lk.owns_lock());
    trace.push_back(lk.try_lock());
    lk.unlock();
    typename N::template unique_lock<typename N::mutex> other(m, N::try_to_lock);
    trace.push_back(static_cast<bool>(other));
    trace.push_back(lk.mutex() == &m);
  }
  {
    typename N::template lock_guard<typename N::recursive_mutex> a(rm);
    typename N::template lock_guard<typename N::recursive_mutex> b(rm);
    trace.push_back(rm.try_lock());
    rm.unlock();
  }
  // System-clock deadlines here: the standard library's steady-clock timed
  // locks use POSIX calls that ThreadSanitizer does not see.
  {
    trace.push_back(tm.try_lock());
    trace.push_back(rtm.try_lock_until(std::chrono::system_clock::now() - std::chrono::seconds(1)));
    trace.push_back(rtm.try_lock());
    rtm.unlock();
    rtm.unlock();
    tm.unlock();
  }
  {
    typename N::template shared_lock<typename N::shared_mutex> r(sm);
    trace.push_back(sm.try_lock_shared());
    sm.unlock_shared();
    trace.push_back(
        stm.try_lock_shared_until(std::chrono::system_clock::now() - std::chrono::seconds(1)));
    stm.unlock_shared();
  }
  { typename N::template scoped_lock<typename N::mutex, typename N::timed_mutex> all(m, tm); }
  N::lock(m, rm, sm);
  typename N::template scoped_lock<typename N::mutex, typename N::recursive_mutex,
                                   typename N::shared_mutex>
      adopted(N::adopt_lock, m, rm, sm);
  trace.push_back(N::try_lock(tm, stm));
  tm.unlock();
  stm.unlock();
  typename N::mutex::native_handle_type handle = m.native_handle();
  trace.push_back(handle != nullptr);
  return trace;
}

TEST(StandardNames, SameCodeSameResults) {
  EXPECT_EQ(standard_workout<nivor_names>(), standard_workout<std_names>());
}

}  // namespace
