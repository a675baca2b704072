// Internal: the lock-order checker's hooks in the posix layer.
//
// The lock-order checker's hooks, one per kind of call of the posix layer
// (pthread/posix.hpp), which is the only place that calls them.
//
// NIVOR_LOCK_ORDER_CHECKS is 1 in a build made with the CMake option
// NIVOR_LOCK_ORDER_CHECKS=ON, for the library and for every program built
// against it (a public compile definition of nivor::thread, carried by the
// installed CMake package and the pkg-config file, and the generated
// lock_order_config.hpp installed with the headers). Otherwise it is 0 and
// this header declares no hook: the posix layer makes its calls directly,
// with no call, branch or field added anywhere.
//
// The posix layer wraps each call in NIVOR_LOCK_ORDER_HOOK(kind, m, call),
// so a wrapper reads the same in both builds:
//   return NIVOR_LOCK_ORDER_HOOK(blocking_lock, m, ::pthread_mutex_lock(m));
// In a normal build that is the call itself, with no lambda and no branch.
// In a checking build it is the hook `kind` below, given `m` and the call in
// a lambda, which the hook makes at the point its records are taken around.
//
// The mutex is named by its address: the pthread_mutex_t or
// pthread_rwlock_t the call is made on. What each hook records is
// described in nivor/thread/lock_order.hpp; in short:
//   blocking_lock  the calling thread waits for the mutex while it holds
//                  the others: an edge from each of them, checked for a
//                  cycle before the wait (so a deadlock is reported rather
//                  than entered); taken back if the lock fails. A POSIX
//                  mutex the thread holds already and that is not
//                  recursive is reported and the lock fails with EDEADLK;
//   timed_lock     the same, recorded when the lock succeeds (a relock of
//                  a held non-recursive mutex fails at once, ETIMEDOUT);
//   try_lock       held from now on, but no edge: a try never waits;
//   unlock         no longer held (once, for a recursive hold);
//   cond_wait      released for the wait, retaken after it, with the edges
//                  of the retake from what the waiter still holds;
//   destroy        the mutex and every edge to or from it are forgotten,
//                  as its address may be reused.
#ifndef NIVOR_THREAD_DETAIL_LOCK_ORDER_HOOKS_HPP
#define NIVOR_THREAD_DETAIL_LOCK_ORDER_HOOKS_HPP

// An installed library's setting (generated with it): a program compiled
// against the install agrees with the library or does not compile. A source
// tree alone has no such header; there the default is no checking.
#if __has_include("nivor/thread/detail/lock_order_config.hpp")
#include "nivor/thread/detail/lock_order_config.hpp"
#endif
#ifndef NIVOR_LOCK_ORDER_CHECKS
#define NIVOR_LOCK_ORDER_CHECKS 0
#endif

#if NIVOR_LOCK_ORDER_CHECKS
#define NIVOR_LOCK_ORDER_HOOK(kind, m, call) \
  ::nivor::detail::lock_order::kind((m), [&] { return call; })
#else
#define NIVOR_LOCK_ORDER_HOOK(kind, m, call) (call)
#endif

#if NIVOR_LOCK_ORDER_CHECKS

#include <pthread.h>

#include "nivor/config.hpp"

namespace nivor {
namespace detail {
namespace lock_order {

// ------------------------------------------------ the thread's own state
//
// What each thread holds, defined by the library and read and written by
// the inline hooks below for the common cases, which so make no call into
// the library: a lock with nothing else held (no edge can be new), a lock
// under one held mutex with the same edge as this thread's last such lock
// (known, unless a mutex was destroyed since), and the unlock of the mutex
// taken last, and a successful try. Everything else goes to the library's
// functions below.

constexpr unsigned max_held = 32;

// Malloc'd by the library when the thread first needs it, freed when the
// thread ends; the library's part (a cache of known edges) follows.
struct thread_extra_head {
  void* taken_at[max_held];  // where each held mutex was taken (the caller's address)
};

// Trivially constructed and destroyed, so that it is usable at every point
// of a thread's life, thread-local and thread-specific destructors included
// (the library's record is cleaned up after the thread's C++ thread_local
// objects are gone, and locks its mutexes there).
struct thread_locks {
  const void* held[max_held];  // the mutexes, in no particular order
  unsigned count[max_held];    // holds of each: more than one when recursive
  unsigned size;               // entries in use
  unsigned untracked;          // holds of mutexes beyond max_held, counted only
  thread_extra_head* extra;    // null until needed, and once the thread has ended
  // The last edge this thread made or found with one mutex held, and the
  // number of forgotten mutexes then: while that number stays, the edge
  // is known.
  const void* last_held;
  const void* last_acquired;
  unsigned long last_forgets;
  bool busy;   // inside the checker's report or its handler
  bool ended;  // its extra is gone for good: no more is made
};

// In the static TLS block (no __tls_get_addr call). At 440 bytes it fits
// the room glibc keeps for the static TLS of libraries loaded with dlopen
// (512 bytes by default: glibc.rtld.optional_static_tls).
extern NIVOR_THREAD_DECL __thread thread_locks this_thread_locks
    __attribute__((tls_model("initial-exec")));
static_assert(sizeof(thread_locks) <= 440, "fits the loader's static TLS reserve");

// Mutexes forgotten so far (that had edges), changed under the checker's
// lock; read without it by the inline lock below.
extern NIVOR_THREAD_DECL unsigned long forgotten_nodes;

// ---------------------------------------------------- the library's side

// The calling thread is about to wait for `m` (or has it already, as after
// a timed lock or a condition wait): it holds `m` from now on, and for every
// other mutex it holds, the edge held -> m is added unless known; an edge
// that closes a cycle is reported. A mutex the thread holds already (a
// recursive lock) is counted once more, with no edge.
NIVOR_THREAD_DECL void acquire(const void* m) noexcept;
// The same for a blocking lock of a POSIX mutex, which may be one the
// thread holds already: a recursive one is counted once more, any other
// would wait for itself for ever and is reported instead, with EDEADLK as
// the result (the lock is then not made; 0 otherwise).
NIVOR_THREAD_DECL int acquire(pthread_mutex_t* m) noexcept;
// Before a timed lock of a POSIX mutex: ETIMEDOUT when the thread holds
// `m` and it is not recursive (the lock would only wait for its deadline,
// so it fails at once, unreported, as a shared mutex's timed relock does);
// 0 otherwise.
NIVOR_THREAD_DECL int before_timed_lock(pthread_mutex_t* m) noexcept;
// The calling thread holds `m` from now on, with no edge to it: it got the
// mutex without waiting.
NIVOR_THREAD_DECL void acquire_without_wait(const void* m) noexcept;
// The calling thread holds `m` once less (an unlock, or a blocking lock
// that failed after acquire()).
NIVOR_THREAD_DECL void release(const void* m) noexcept;
// `m` is being destroyed: its node and edges go.
NIVOR_THREAD_DECL void forget(const void* m) noexcept;

// --------------------------------------------------------- inline paths

// Appends `m`, held once, taken from `where` (the list has room).
inline void append(thread_locks& t, const void* m, void* where) noexcept {
  const unsigned n = t.size;
  if (t.extra) t.extra->taken_at[n] = where;
  t.held[n] = m;
  t.count[n] = 1;
  t.size = n + 1;
}

// Removes entry i; the order of the list does not matter, so the last
// entry fills the gap.
inline void remove_at(thread_locks& t, unsigned i) noexcept {
  const unsigned last = t.size - 1;
  t.held[i] = t.held[last];
  t.count[i] = t.count[last];
  if (t.extra) t.extra->taken_at[i] = t.extra->taken_at[last];
  t.size = last;
}

// Takes `m` in the thread's list when that needs no check: nothing held,
// or one mutex held and the edge from it known. False: the library decides.
inline bool held_without_check(thread_locks& t, const void* m) noexcept {
  if (NIVOR_UNLIKELY(t.busy || t.extra == nullptr)) return false;
  const unsigned n = t.size;
  if (n != 0) {
    if (n != 1 || t.last_acquired != m || t.last_held != t.held[0] ||
        t.last_forgets != __atomic_load_n(&forgotten_nodes, __ATOMIC_ACQUIRE)) {
      return false;
    }
  }
  append(t, m, __builtin_return_address(0));
  return true;
}

inline void take(const void* m) noexcept {
  thread_locks& t = this_thread_locks;
  if (!held_without_check(t, m)) acquire(m);
}

inline int take(pthread_mutex_t* m) noexcept {
  thread_locks& t = this_thread_locks;
  return held_without_check(t, m) ? 0 : acquire(m);
}

inline void give(const void* m) noexcept {
  thread_locks& t = this_thread_locks;
  if (NIVOR_LIKELY(!t.busy)) {
    for (unsigned i = t.size; i-- > 0;) {
      if (t.held[i] != m) continue;
      if (t.count[i] != 1) break;  // a recursive hold: the library counts it
      remove_at(t, i);
      return;
    }
  }
  release(m);
}

// A relock of a held rwlock never reaches here: the shared mutexes refuse
// it themselves (lock_error, EDEADLK).
template <class Call>
inline int blocking_lock(pthread_rwlock_t* l, Call call) noexcept {
  take(static_cast<const void*>(l));
  const int res = call();
  if (NIVOR_UNLIKELY(res != 0)) release(l);
  return res;
}

template <class Call>
inline int blocking_lock(pthread_mutex_t* m, Call call) noexcept {
  const int refused = take(m);
  if (NIVOR_UNLIKELY(refused != 0)) return refused;
  const int res = call();
  if (NIVOR_UNLIKELY(res != 0)) release(m);
  return res;
}

template <class Call>
inline int timed_lock(pthread_rwlock_t* l, Call call) noexcept {
  const int res = call();
  if (res == 0) acquire(static_cast<const void*>(l));
  return res;
}

template <class Call>
inline int timed_lock(pthread_mutex_t* m, Call call) noexcept {
  const int refused = before_timed_lock(m);
  if (NIVOR_UNLIKELY(refused != 0)) return refused;
  const int res = call();
  if (res == 0) acquire(static_cast<const void*>(m));
  return res;
}

// A try makes no edge: unless `m` is held already (a recursive try, which
// the library counts), it only joins the list.
inline void taken_without_wait(const void* m) noexcept {
  thread_locks& t = this_thread_locks;
  const unsigned n = t.size;
  if (NIVOR_UNLIKELY(t.busy || t.extra == nullptr || n == max_held)) {
    acquire_without_wait(m);
    return;
  }
  for (unsigned i = 0; i < n; ++i) {
    if (t.held[i] == m) {
      acquire_without_wait(m);
      return;
    }
  }
  append(t, m, __builtin_return_address(0));
}

template <class Call>
inline int try_lock(const void* m, Call call) noexcept {
  const int res = call();
  if (res == 0) taken_without_wait(m);
  return res;
}

template <class Call>
inline int unlock(const void* m, Call call) noexcept {
  const int res = call();
  if (res == 0) give(m);
  return res;
}

// Every way out of a POSIX condition wait, timeouts and errors included,
// leaves the mutex held, so the retake is recorded whatever the result.
// The mutex is the caller's again: the retake is never a relock.
template <class Call>
inline int cond_wait(const void* m, Call call) noexcept {
  release(m);
  const int res = call();
  take(m);
  return res;
}

template <class Call>
inline int destroy(const void* m, Call call) noexcept {
  forget(m);
  return call();
}

}  // namespace lock_order
}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_LOCK_ORDER_CHECKS

#endif  // NIVOR_THREAD_DETAIL_LOCK_ORDER_HOOKS_HPP
