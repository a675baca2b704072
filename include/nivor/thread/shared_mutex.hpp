// nivor::shared_mutex: a mutex held by one writer or by any number of readers.
//
// nivor::shared_mutex, nivor::shared_timed_mutex and nivor::shared_lock.
//
// A shared mutex is held either by one thread exclusively (lock, try_lock,
// unlock) or by any number of threads in shared mode (lock_shared,
// try_lock_shared, unlock_shared). Writers are preferred: while a thread
// waits for exclusive ownership no new shared owner gets in, so readers
// cannot starve writers. The other way round there is no bound: a steady
// stream of writers (one always waiting when another unlocks) can keep a
// reader out indefinitely, and a reader's timed try can time out while writes
// keep passing. Exclusive ownership is not recursive.
//
// Visibility: everything a thread wrote before releasing exclusive ownership
// is visible to every thread that later acquires the mutex in either mode.
//
// shared_timed_mutex adds try_lock_for/try_lock_until and their shared forms,
// with the deadline rules of timed_mutex (steady_clock deadlines on the
// monotonic clock, immune to wall-clock jumps; detail/deadline.hpp).
//
// Ownership is checked, at the cost of one owner word and a small
// per-thread list of the shared mutexes the thread holds (no allocation for
// the first four) with a count of those it holds exclusively; a lock by a
// thread that holds no shared mutex in either mode looks only at its own
// list and count before the POSIX call, never at the mutex:
// - lock() and lock_shared() by a thread that already holds the mutex, in
//   either mode, throw lock_error EDEADLK (either could wait for itself: a
//   shared owner's lock() is an upgrade, which this mutex does not offer, and
//   its lock_shared() would queue behind a waiting writer that waits for it);
// - the exclusive owner's tries, timed or not, answer false, as any other
//   thread's do when they find the mutex held; so do a shared owner's
//   exclusive tries. A shared owner's shared tries take one more hold when
//   the rwlock allows it (no writer waiting), which is given back with one
//   more unlock_shared();
// - misuse of the unlocks and of the destructor is a consistency check
//   (below). Shared ownership belongs to the thread that took it: another
//   thread cannot give it back.
//
// shared_lock<M> is unique_lock's counterpart for shared ownership: it holds
// M in shared mode, and reports misuse with lock_error exactly as unique_lock
// does, leaving itself unchanged.
//
// Concurrently: every member but the constructor and the destructor may be
// called by any number of threads at once.
//
// Blocks: lock() and lock_shared(), until the mutex can be had in that mode;
// the timed forms at most until their deadline; the other tries and the
// unlocks do not wait.
//
// Throws: constructors thread_resource_error when POSIX cannot make the lock;
// the locking calls lock_error when the POSIX call fails (EAGAIN when the
// platform's limit of shared owners is reached) and as above; try forms
// report a held mutex, or that limit, as false.
//
// Interruption: no call is an interruption point, the timed ones included.
//
// Checked: unlock() by a thread that does not hold the mutex exclusively,
// unlock_shared() by one that holds no shared ownership of it (never had it,
// or has given it back already), and destroying a mutex that is held in
// either mode fail a consistency check (the assertion report).
#ifndef NIVOR_THREAD_SHARED_MUTEX_HPP
#define NIVOR_THREAD_SHARED_MUTEX_HPP

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/thread/detail/lock_support.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_options.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {
namespace detail {

inline void init_rwlock(pthread_rwlock_t& l, const char* what) {
  pthread_rwlockattr_t attr;
  int res = posix::rwlockattr_init(&attr);
  if (res) nivor::throw_exception(thread_resource_error(res, what));
  res = posix::rwlockattr_prefer_writers(&attr);
  if (!res) res = posix::rwlock_init(&l, &attr);
  NIVOR_VERIFY_TEXT(!posix::rwlockattr_destroy(&attr), "!posix::pthread_rwlockattr_destroy(&attr)");
  if (res) nivor::throw_exception(thread_resource_error(res, what));
}

inline void destroy_rwlock(pthread_rwlock_t& l) noexcept {
  const int res = posix::rwlock_destroy(&l);
  NIVOR_VERIFY(!res);
}

inline void unlock_rwlock(pthread_rwlock_t& l) noexcept {
  const int res = posix::rwlock_unlock(&l);
  NIVOR_VERIFY(res == 0);
}

inline void lock_rwlock(int res, const char* what) {
  if (res) nivor::throw_exception(lock_error(res, what));
}

// EBUSY: held in the other mode (or exclusively); EAGAIN: too many readers.
inline bool try_lock_rwlock(int res, const char* what) {
  if (res == EBUSY || res == EAGAIN) return false;
  if (res) nivor::throw_exception(lock_error(res, what));
  return true;
}

inline bool timed_lock_rwlock(int res, const char* what) {
  if (res == 0) return true;
  if (res == ETIMEDOUT || res == EAGAIN) return false;
  nivor::throw_exception(lock_error(res, what));
}

// The shared mutexes the calling thread holds in shared mode, once per
// hold: a few in place, any further ones in an array on the heap. Its
// address also names the thread as the exclusive owner of a shared mutex.
//
// The common case, a thread that holds no shared mutex when it takes one,
// costs one look at `held` and `exclusive` on a lock and one at `held` on
// an unlock_shared: words of the thread's own, so a lock on a contended
// mutex does not read the mutex's line (its owner word) before the POSIX
// call writes it.
//
// Trivially destructible and constant-initialised, so that the thread's
// list needs no guard to reach and no destructor ends it: it stays usable
// from every function that runs while the thread ends (exit functions,
// thread_specific_ptr cleanups, other thread_local destructors), on any kind
// of thread. The heap array is given back as soon as its last hold is; only
// a thread that ends while still holding more than the in-place number
// leaves it behind (those mutexes then stay held for ever anyway).
class shared_holds {
 public:
  static constexpr std::size_t places = 4;

  bool contains(const void* m) const noexcept {
    if (held == 0) return false;
    for (const void* h : in_place)
      if (h == m) return true;
    for (std::size_t i = 0; i < spilled; ++i)
      if (more[i] == m) return true;
    return false;
  }
  // May throw std::bad_alloc beyond the places in place, leaving the list
  // as it was.
  void add(const void* m) {
    if (held == 0) {
      in_place[0] = m;
      held = 1;
      return;
    }
    for (const void*& h : in_place) {
      if (h == nullptr) {
        h = m;
        ++held;
        return;
      }
    }
    if (spilled == capacity) grow();
    more[spilled++] = m;
    ++held;
  }
  // False when the thread did not hold `m`.
  bool remove(const void* m) noexcept {
    if (held == 1 && in_place[0] == m) {
      in_place[0] = nullptr;
      held = 0;
      return true;
    }
    return remove_among_others(m);
  }

  const void* in_place[places];
  std::size_t held;   // holds in place and on the heap
  const void** more;  // `capacity` places, the first `spilled` in use
  std::size_t spilled;
  std::size_t capacity;
  // The shared mutexes this thread holds exclusively (each also names it
  // in its owner word).
  std::size_t exclusive;

 private:
  NIVOR_NOINLINE bool remove_among_others(const void* m) noexcept {
    if (held == 0) return false;
    for (const void*& h : in_place) {
      if (h == m) {
        h = nullptr;
        --held;
        return true;
      }
    }
    for (std::size_t i = 0; i < spilled; ++i) {
      if (more[i] == m) {
        more[i] = more[--spilled];
        --held;
        if (spilled == 0) {
          delete[] more;
          more = nullptr;
          capacity = 0;
        }
        return true;
      }
    }
    return false;
  }
  void grow() {
    const std::size_t n = capacity == 0 ? places : 2 * capacity;
    const void** bigger = new const void*[n];
    for (std::size_t i = 0; i < spilled; ++i) bigger[i] = more[i];
    delete[] more;
    more = bigger;
    capacity = n;
  }
};

inline shared_holds& this_thread_shared_holds() noexcept {
  static thread_local shared_holds holds{};
  return holds;
}

// A POSIX rwlock with its ownership checked (see the header comment). The
// rwlock comes first, so the object's address is the native handle's.
// `Names` holds the texts of the errors, one per operation (init, lock,
// lock_shared, try_lock, try_lock_shared, self_deadlock).
template <class Names>
class checked_rwlock {
 public:
  checked_rwlock() { init_rwlock(raw_lock, Names::init); }
  checked_rwlock(const checked_rwlock&) = delete;
  checked_rwlock& operator=(const checked_rwlock&) = delete;
  ~checked_rwlock() {
    NIVOR_VERIFY(!held_exclusively());
    NIVOR_VERIFY(!held_shared());
    destroy_rwlock(raw_lock);
  }

  // The fast paths, for a thread that holds no shared mutex (one look at its
  // hold count) and not this one exclusively, are inline; the rest is not.
  void lock() {
    shared_holds& holds = this_thread_shared_holds();
    if (NIVOR_UNLIKELY((holds.held | holds.exclusive) != 0)) refuse_holder();
    const int res = posix::rwlock_wrlock(&raw_lock);
    if (NIVOR_UNLIKELY(res != 0)) failed(res, Names::lock);
    owned_by(holds);
  }
  bool try_lock() {
    if (held_by_me()) return false;
    if (!try_lock_rwlock(posix::rwlock_trywrlock(&raw_lock), Names::try_lock)) return false;
    owned_by(this_thread_shared_holds());
    return true;
  }
  // A timed exclusive lock until a time point or for a duration.
  template <class When>
  bool timed_lock(const When& when, const char* what) {
    if (held_by_me()) return false;
    if (!timed_lock_rwlock(timed_posix_lock<false>(when), what)) return false;
    owned_by(this_thread_shared_holds());
    return true;
  }
  void unlock() noexcept {
    NIVOR_VERIFY(owner.load(std::memory_order_relaxed) == me());
    owner.store(nullptr, std::memory_order_relaxed);
    --this_thread_shared_holds().exclusive;
    unlock_rwlock(raw_lock);
  }

  void lock_shared() {
    shared_holds& holds = this_thread_shared_holds();
    if (NIVOR_UNLIKELY((holds.held | holds.exclusive) != 0)) {
      lock_shared_held_others();
      return;
    }
    holds.in_place[0] = this;
    holds.held = 1;
    const int res = posix::rwlock_rdlock(&raw_lock);
    if (NIVOR_UNLIKELY(res != 0)) shared_failed(res);
  }
  bool try_lock_shared() {
    return shared_attempt([this] {
      return try_lock_rwlock(posix::rwlock_tryrdlock(&raw_lock), Names::try_lock_shared);
    });
  }
  template <class When>
  bool timed_lock_shared(const When& when, const char* what) {
    return shared_attempt([&] { return timed_lock_rwlock(timed_posix_lock<true>(when), what); });
  }
  void unlock_shared() noexcept {
    NIVOR_VERIFY(this_thread_shared_holds().remove(this));
    unlock_rwlock(raw_lock);
  }

  pthread_rwlock_t* native_handle() noexcept { return &raw_lock; }

 private:
  static const void* me() noexcept { return &this_thread_shared_holds(); }
  // Exclusive ownership just taken by the thread whose list is `holds`.
  void owned_by(shared_holds& holds) noexcept {
    owner.store(&holds, std::memory_order_relaxed);
    ++holds.exclusive;
  }
  // The timed POSIX lock, in read mode if `Shared`, with the deadline rules
  // of detail/deadline.hpp; returns the POSIX result.
  template <bool Shared>
  int real_time_lock(const timespec& ts) noexcept {
    return Shared ? posix::rwlock_timedrdlock(&raw_lock, &ts)
                  : posix::rwlock_timedwrlock(&raw_lock, &ts);
  }
  template <bool Shared>
  int monotonic_lock(const timespec& ts) noexcept {
    return Shared ? posix::rwlock_monotonic_rdlock(&raw_lock, &ts)
                  : posix::rwlock_monotonic_wrlock(&raw_lock, &ts);
  }
  template <bool Shared, class When>
  int timed_posix_lock(const When& when) {
    return posix_call_by(
        when, [this](const timespec& ts) { return real_time_lock<Shared>(ts); },
        [this](const timespec& ts) { return monotonic_lock<Shared>(ts); });
  }
  bool held_exclusively() const noexcept {
    return owner.load(std::memory_order_relaxed) != nullptr;
  }
  // Only for the destructor, once no thread may lock any more: the rwlock
  // itself tells whether someone still holds it.
  bool held_shared() noexcept {
    if (posix::rwlock_trywrlock(&raw_lock) != 0) return true;
    unlock_rwlock(raw_lock);
    return false;
  }
  bool held_by_me() const noexcept {
    return owner.load(std::memory_order_relaxed) == me() ||
           this_thread_shared_holds().contains(this);
  }
  // The slow paths, out of line.
  NIVOR_NOINLINE void refuse_holder() const {
    if (held_by_me()) nivor::throw_exception(lock_error(EDEADLK, Names::self_deadlock));
  }
  NIVOR_NORETURN NIVOR_NOINLINE static void failed(int res, const char* what) {
    nivor::throw_exception(lock_error(res, what));
  }
  // lock_shared by a thread that holds shared mutexes in either mode, maybe
  // this one.
  NIVOR_NOINLINE void lock_shared_held_others() {
    refuse_holder();
    this_thread_shared_holds().add(this);
    const int res = posix::rwlock_rdlock(&raw_lock);
    if (res) shared_failed(res);
  }
  // The hold recorded for a lock_shared whose POSIX call failed goes.
  NIVOR_NORETURN NIVOR_NOINLINE void shared_failed(int res) {
    this_thread_shared_holds().remove(this);
    failed(res, Names::lock_shared);
  }
  // A shared try: false for the exclusive owner; a shared holder may take
  // one more hold, as far as the rwlock lets it. The holds list is extended
  // first, so that a failed allocation leaves the mutex as it was.
  template <class Attempt>
  bool shared_attempt(Attempt attempt) {
    if (owner.load(std::memory_order_relaxed) == me()) return false;
    this_thread_shared_holds().add(this);
    bool got = false;
    try {
      got = attempt();
    } catch (...) {
      this_thread_shared_holds().remove(this);
      throw;
    }
    if (!got) {
      this_thread_shared_holds().remove(this);
      return false;
    }
    return true;
  }

  pthread_rwlock_t raw_lock;
  // The exclusive owner (its shared_holds' address), or null. Written only
  // by the owner while it holds the lock; any other thread reads it only to
  // compare it with its own address, which it can never find there.
  std::atomic<const void*> owner{nullptr};
};

struct shared_mutex_names {
  static constexpr const char* init =
      "nivor:: shared_mutex constructor failed in pthread_rwlock_init";
  static constexpr const char* lock = "nivor: shared_mutex lock failed in pthread_rwlock_wrlock";
  static constexpr const char* lock_shared =
      "nivor: shared_mutex lock_shared failed in pthread_rwlock_rdlock";
  static constexpr const char* try_lock =
      "nivor: shared_mutex try_lock failed in pthread_rwlock_trywrlock";
  static constexpr const char* try_lock_shared =
      "nivor: shared_mutex try_lock_shared failed in pthread_rwlock_tryrdlock";
  static constexpr const char* self_deadlock =
      "nivor: shared_mutex already held by the calling thread";
};

struct shared_timed_mutex_names {
  static constexpr const char* init =
      "nivor:: shared_timed_mutex constructor failed in pthread_rwlock_init";
  static constexpr const char* lock =
      "nivor: shared_timed_mutex lock failed in pthread_rwlock_wrlock";
  static constexpr const char* lock_shared =
      "nivor: shared_timed_mutex lock_shared failed in pthread_rwlock_rdlock";
  static constexpr const char* try_lock =
      "nivor: shared_timed_mutex try_lock failed in pthread_rwlock_trywrlock";
  static constexpr const char* try_lock_shared =
      "nivor: shared_timed_mutex try_lock_shared failed in pthread_rwlock_tryrdlock";
  static constexpr const char* self_deadlock =
      "nivor: shared_timed_mutex already held by the calling thread";
};

}  // namespace detail

class NIVOR_CAPABILITY("shared_mutex") shared_mutex {
 public:
  using native_handle_type = pthread_rwlock_t*;

  shared_mutex() = default;
  shared_mutex(const shared_mutex&) = delete;
  shared_mutex& operator=(const shared_mutex&) = delete;

  void lock() NIVOR_ACQUIRE() { impl.lock(); }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) { return impl.try_lock(); }
  void unlock() noexcept NIVOR_RELEASE() { impl.unlock(); }

  void lock_shared() NIVOR_ACQUIRE_SHARED() { impl.lock_shared(); }
  bool try_lock_shared() NIVOR_TRY_ACQUIRE_SHARED(true) { return impl.try_lock_shared(); }
  void unlock_shared() noexcept NIVOR_RELEASE_SHARED() { impl.unlock_shared(); }

  native_handle_type native_handle() noexcept { return impl.native_handle(); }

 private:
  detail::checked_rwlock<detail::shared_mutex_names> impl;
};

class NIVOR_CAPABILITY("shared_mutex") shared_timed_mutex {
 public:
  using native_handle_type = pthread_rwlock_t*;

  shared_timed_mutex() = default;
  shared_timed_mutex(const shared_timed_mutex&) = delete;
  shared_timed_mutex& operator=(const shared_timed_mutex&) = delete;

  void lock() NIVOR_ACQUIRE() { impl.lock(); }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) { return impl.try_lock(); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) NIVOR_TRY_ACQUIRE(true) {
    return impl.timed_lock(
        d, "nivor: shared_timed_mutex try_lock_for failed in pthread_rwlock_clockwrlock");
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) NIVOR_TRY_ACQUIRE(true) {
    return impl.timed_lock(
        t, "nivor: shared_timed_mutex try_lock_until failed in pthread_rwlock_timedwrlock");
  }
  void unlock() noexcept NIVOR_RELEASE() { impl.unlock(); }

  void lock_shared() NIVOR_ACQUIRE_SHARED() { impl.lock_shared(); }
  bool try_lock_shared() NIVOR_TRY_ACQUIRE_SHARED(true) { return impl.try_lock_shared(); }
  template <class Rep, class Period>
  bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d)
      NIVOR_TRY_ACQUIRE_SHARED(true) {
    return impl.timed_lock_shared(
        d, "nivor: shared_timed_mutex try_lock_shared_for failed in pthread_rwlock_clockrdlock");
  }
  template <class Clock, class Duration>
  bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& t)
      NIVOR_TRY_ACQUIRE_SHARED(true) {
    return impl.timed_lock_shared(
        t, "nivor: shared_timed_mutex try_lock_shared_until failed in pthread_rwlock_timedrdlock");
  }
  void unlock_shared() noexcept NIVOR_RELEASE_SHARED() { impl.unlock_shared(); }

  native_handle_type native_handle() noexcept { return impl.native_handle(); }

 private:
  detail::checked_rwlock<detail::shared_timed_mutex_names> impl;
};

namespace detail {

// shared_lock's ownership: the mutex's shared operations (out of the
// analysis, as owning_lock's bodies, whose run-time ownership they carry out).
struct shared_ownership {
  static constexpr const char* no_mutex = "nivor shared_lock has no mutex";
  static constexpr const char* not_owned = "nivor shared_lock doesn't own the mutex";
  static constexpr const char* owned_already = "nivor shared_lock owns already the mutex";

  template <class M>
  static void lock(M& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    m.lock_shared();
  }
  template <class M>
  static bool try_lock(M& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    return m.try_lock_shared();
  }
  template <class M, class Rep, class Period>
  static bool try_lock_for(M& m, const std::chrono::duration<Rep, Period>& d)
      NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    return m.try_lock_shared_for(d);
  }
  template <class M, class Clock, class Duration>
  static bool try_lock_until(M& m, const std::chrono::time_point<Clock, Duration>& t)
      NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    return m.try_lock_shared_until(t);
  }
  template <class M>
  static void unlock(M& m) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    m.unlock_shared();
  }
};

}  // namespace detail

// Releasing shared ownership through release() becomes the job of whoever
// took the pointer.
template <class Mutex>
class shared_lock : public detail::owning_lock<Mutex, detail::shared_ownership> {
  using base = detail::owning_lock<Mutex, detail::shared_ownership>;

 public:
  using mutex_type = Mutex;

  using base::base;
  shared_lock() noexcept = default;
  shared_lock(shared_lock&&) noexcept = default;
  shared_lock& operator=(shared_lock&& other) noexcept {
    shared_lock tmp(std::move(other));
    swap(tmp);
    return *this;
  }

  void swap(shared_lock& other) noexcept { this->swap_state(other); }
};

// The constructors are inherited, so the deduction from them is spelled out.
template <class Mutex>
shared_lock(Mutex&) -> shared_lock<Mutex>;
template <class Mutex, class Tag>
shared_lock(Mutex&, Tag) -> shared_lock<Mutex>;

template <class Mutex>
inline void swap(shared_lock<Mutex>& a, shared_lock<Mutex>& b) noexcept {
  a.swap(b);
}

}  // namespace nivor

#endif  // NIVOR_THREAD_SHARED_MUTEX_HPP
