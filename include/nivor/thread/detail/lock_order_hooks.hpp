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
//   timed_lock     the same, recorded when the lock succeeds (the relock
//                  is refused before the wait);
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
// Before a timed lock of a POSIX mutex: EDEADLK, after the report, when
// the thread holds `m` and it is not recursive; 0 otherwise.
NIVOR_THREAD_DECL int before_timed_lock(pthread_mutex_t* m) noexcept;
// The calling thread holds `m` from now on, with no edge to it: it got the
// mutex without waiting.
NIVOR_THREAD_DECL void acquire_without_wait(const void* m) noexcept;
// The calling thread holds `m` once less (an unlock, or a blocking lock
// that failed after acquire()).
NIVOR_THREAD_DECL void release(const void* m) noexcept;
// `m` is being destroyed: its node and edges go.
NIVOR_THREAD_DECL void forget(const void* m) noexcept;

// A relock of a held rwlock never reaches here: the shared mutexes refuse
// it themselves (lock_error, EDEADLK).
template <class Call>
inline int blocking_lock(pthread_rwlock_t* l, Call call) noexcept {
  acquire(static_cast<const void*>(l));
  const int res = call();
  if (NIVOR_UNLIKELY(res != 0)) release(l);
  return res;
}

template <class Call>
inline int blocking_lock(pthread_mutex_t* m, Call call) noexcept {
  const int refused = acquire(m);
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

template <class Call>
inline int try_lock(const void* m, Call call) noexcept {
  const int res = call();
  if (res == 0) acquire_without_wait(m);
  return res;
}

template <class Call>
inline int unlock(const void* m, Call call) noexcept {
  const int res = call();
  if (res == 0) release(m);
  return res;
}

// Every way out of a POSIX condition wait, timeouts and errors included,
// leaves the mutex held, so the retake is recorded whatever the result.
// The mutex is the caller's again: the retake is never a relock.
template <class Call>
inline int cond_wait(const void* m, Call call) noexcept {
  release(m);
  const int res = call();
  acquire(m);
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
