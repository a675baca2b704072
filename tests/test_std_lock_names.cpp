// Code written against the standard's names for the mutexes and locks
// compiles against nivor's after a change of namespace.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"

namespace {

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
  // Alias templates let the shared body pick its own mutex type; since N is a template parameter
  // there, each use must be spelled `typename N::template unique_lock<...>`.
  template <class M>
  using unique_lock = std::unique_lock<M>;
  template <class M>
  using shared_lock = std::shared_lock<M>;
  template <class M>
  using lock_guard = std::lock_guard<M>;
  template <class... M>
  using scoped_lock = std::scoped_lock<M...>;
  // A reference binds to the library's own tag object, so passing N::defer_lock selects the same
  // constructor overload as naming the tag directly.
  static constexpr const std::defer_lock_t& defer_lock = std::defer_lock;
  static constexpr const std::try_to_lock_t& try_to_lock = std::try_to_lock;
  static constexpr const std::adopt_lock_t& adopt_lock = std::adopt_lock;
  template <class... L>
  static void lock(L&... l) {
    // The qualification matters: an unqualified lock(l...) would find this member first and call
    // itself without end.
    std::lock(l...);
  }
  template <class... L>
  static int try_lock(L&... l) {
    return std::try_lock(l...);
  }
};

// Must offer the same member names as std_names, because the body reaches everything through N and
// a missing name stops the build.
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
  // Bools are stored as 0 or 1 next to the int result of try_lock, so one vector comparison covers
  // every step in order.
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
    // m has to be free before `other` tries it, as one thread may not try a plain mutex it already
    // holds. Unlocking keeps lk tied to m, so lk.mutex() still equals &m below.
    lk.unlock();
    typename N::template unique_lock<typename N::mutex> other(m, N::try_to_lock);
    trace.push_back(static_cast<bool>(other));
    trace.push_back(lk.mutex() == &m);
  }
  {
    typename N::template lock_guard<typename N::recursive_mutex> a(rm);
    typename N::template lock_guard<typename N::recursive_mutex> b(rm);
    // Third level on the same thread: the unlock below undoes this one, and the two guards undo
    // theirs.
    trace.push_back(rm.try_lock());
    rm.unlock();
  }
  // System-clock deadlines here: the standard library's steady-clock timed
  // locks use POSIX calls that ThreadSanitizer does not see.
  {
    trace.push_back(tm.try_lock());
    // A deadline one second in the past still takes a free mutex, because the attempt comes before
    // the timeout. With the try_lock after it, rtm is held twice, hence two unlocks.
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
  // Every earlier scope has released these three. Ownership passes to `adopted`, which locks
  // nothing itself and unlocks them on return, before the mutexes declared above it are destroyed.
  N::lock(m, rm, sm);
  typename N::template scoped_lock<typename N::mutex, typename N::recursive_mutex,
                                   typename N::shared_mutex>
      adopted(N::adopt_lock, m, rm, sm);
  // Success is -1, not true; a failure would give the zero-based index of the lock that refused,
  // such as 1 for stm.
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
