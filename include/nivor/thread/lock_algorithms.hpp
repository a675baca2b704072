// nivor::lock: locking several lockables at once, without deadlock.
//
// Also nivor::try_lock and the variadic nivor::scoped_lock. lock(l1, l2, ...)
// returns with every argument locked, whatever order other threads use for
// the same objects, so two threads calling lock(a, b) and lock(b, a) cannot
// deadlock. It never blocks while holding one of them: it blocks on one,
// tries the others in turn, and when a try fails it releases everything,
// yields, and starts again by blocking on the one that failed.
//
// try_lock(l1, l2, ...) tries each in argument order without blocking. It
// returns -1 when all are now locked; otherwise the 0-based index of the
// first that could not be locked, with everything before it released again.
//
// The arguments are anything with lock(), try_lock() and unlock(): mutexes,
// unique_lock and shared_lock objects. None may be the same object twice.
//
// Concurrently: any number of threads may call these at once on the same
// lockables (that is what they are for).
//
// Blocks: only lock() and scoped_lock's constructor.
//
// Throws: an exception from any lock or try_lock call releases what this call
// holds and passes on (for try_lock, after the same release).
//
// Interruption: none is an interruption point.
#ifndef NIVOR_THREAD_LOCK_ALGORITHMS_HPP
#define NIVOR_THREAD_LOCK_ALGORITHMS_HPP

#include <cstddef>
#include <tuple>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/thread/lock_options.hpp"
#include "nivor/thread/pthread/posix.hpp"

namespace nivor {
namespace detail {

// Calls f on element k of a tuple of references chosen at run time.
template <class Tuple, class F, std::size_t... I>
inline bool visit_lockable(Tuple& t, std::size_t k, F& f, std::index_sequence<I...>) {
  bool res = false;
  (void)((k == I ? (res = f(std::get<I>(t)), true) : false) || ...);
  return res;
}

// The three operations on one lockable. Which lockables are held depends on
// run-time indices, which the static lock analysis cannot follow, so the
// code below is left out of it.
struct lock_one {
  template <class L>
  bool operator()(L& l) const NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    l.lock();
    return true;
  }
};
struct try_lock_one {
  template <class L>
  bool operator()(L& l) const NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<bool>(l.try_lock());
  }
};
struct unlock_one {
  template <class L>
  bool operator()(L& l) const NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    l.unlock();
    return true;
  }
};

// The lockables of one call, addressed by index.
template <class Tuple>
struct lockable_set {
  static constexpr std::size_t size = std::tuple_size<Tuple>::value;
  Tuple& items;

  template <class F>
  bool apply(std::size_t k, F f) {
    return visit_lockable(items, k, f, std::make_index_sequence<size>());
  }
  void lock(std::size_t k) { apply(k, lock_one()); }
  bool try_lock(std::size_t k) { return apply(k, try_lock_one()); }
  void unlock(std::size_t k) { apply(k, unlock_one()); }
  // Releases the `count` elements starting at `first`, wrapping around.
  void unlock_run(std::size_t first, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) unlock((first + j) % size);
  }
};

template <class Tuple>
inline void lock_all(Tuple& items) {
  lockable_set<Tuple> set{items};
  constexpr std::size_t n = lockable_set<Tuple>::size;
  std::size_t first = 0;
  for (;;) {
    set.lock(first);
    // held: how many, counting from `first`, this round holds.
    std::size_t held = 1;
    try {
      while (held < n && set.try_lock((first + held) % n)) ++held;
    } catch (...) {
      set.unlock_run(first, held);
      throw;
    }
    if (held == n) return;
    const std::size_t failed = (first + held) % n;
    set.unlock_run(first, held);
    (void)posix::yield();
    first = failed;
  }
}

template <class Tuple>
inline int try_lock_all(Tuple& items) {
  lockable_set<Tuple> set{items};
  constexpr std::size_t n = lockable_set<Tuple>::size;
  std::size_t held = 0;
  try {
    while (held < n && set.try_lock(held)) ++held;
  } catch (...) {
    set.unlock_run(0, held);
    throw;
  }
  if (held == n) return -1;
  set.unlock_run(0, held);
  return static_cast<int>(held);
}

}  // namespace detail

// Out of the analysis: which lockables it holds depends on run-time order.
template <class L1, class L2, class... L3>
inline void lock(L1& l1, L2& l2, L3&... l3) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
  std::tuple<L1&, L2&, L3&...> items(l1, l2, l3...);
  detail::lock_all(items);
}

template <class L1, class L2, class... L3>
inline int try_lock(L1& l1, L2& l2, L3&... l3) {
  std::tuple<L1&, L2&, L3&...> items(l1, l2, l3...);
  return detail::try_lock_all(items);
}

// Holds every given lockable for exactly its own lifetime, taking them
// with nivor::lock (deadlock-free); with adopt_lock it takes over locks the
// caller already holds. Released in argument order. Its constructor and
// destructor are out of the analysis: a pack cannot be named as capabilities.
template <class... Mutexes>
class scoped_lock {
 public:
  explicit scoped_lock(Mutexes&... m) NIVOR_NO_THREAD_SAFETY_ANALYSIS : held(m...) {
    nivor::lock(m...);
  }
  scoped_lock(adopt_lock_t, Mutexes&... m) noexcept : held(m...) {}
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;
  ~scoped_lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    std::apply([](Mutexes&... m) { (detail::unlock_one()(m), ...); }, held);
  }

 private:
  std::tuple<Mutexes&...> held;
};

template <class Mutex>
class NIVOR_SCOPED_CAPABILITY scoped_lock<Mutex> {
 public:
  using mutex_type = Mutex;

  explicit scoped_lock(Mutex& m) NIVOR_ACQUIRE(m) : held(m) { held.lock(); }
  scoped_lock(adopt_lock_t, Mutex& m) noexcept NIVOR_REQUIRES(m) : held(m) {}
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;
  ~scoped_lock() NIVOR_RELEASE() { held.unlock(); }

 private:
  Mutex& held;
};

template <>
class scoped_lock<> {
 public:
  explicit scoped_lock() = default;
  explicit scoped_lock(adopt_lock_t) noexcept {}
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_LOCK_ALGORITHMS_HPP
