// The lock-order checker's hooks, one per kind of call of the posix layer
// (pthread/posix.hpp), which is the only place that calls them.
//
// NIVOR_LOCK_ORDER_CHECKS is 1 in a build made with the CMake option
// NIVOR_LOCK_ORDER_CHECKS=ON, for the library and for every program built
// against it (a public compile definition of nivor::thread, carried by the
// installed CMake package and the pkg-config file). Otherwise it is 0 and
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
//                  than entered); taken back if the lock fails;
//   timed_lock     the same, recorded when the lock succeeds;
//   try_lock       held from now on, but no edge: a try never waits;
//   unlock         no longer held (once, for a recursive hold);
//   cond_wait      released for the wait, retaken after it, with the edges
//                  of the retake from what the waiter still holds;
//   destroy        the mutex and every edge to or from it are forgotten,
//                  as its address may be reused.
#ifndef NIVOR_THREAD_DETAIL_LOCK_ORDER_HOOKS_HPP
#define NIVOR_THREAD_DETAIL_LOCK_ORDER_HOOKS_HPP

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
// The calling thread holds `m` from now on, with no edge to it: it got the
// mutex without waiting.
NIVOR_THREAD_DECL void acquire_without_wait(const void* m) noexcept;
// The calling thread holds `m` once less (an unlock, or a blocking lock
// that failed after acquire()).
NIVOR_THREAD_DECL void release(const void* m) noexcept;
// `m` is being destroyed: its node and edges go.
NIVOR_THREAD_DECL void forget(const void* m) noexcept;

template <class Call>
inline int blocking_lock(const void* m, Call call) noexcept {
  acquire(m);
  const int res = call();
  if (NIVOR_UNLIKELY(res != 0)) release(m);
  return res;
}

template <class Call>
inline int timed_lock(const void* m, Call call) noexcept {
  const int res = call();
  if (res == 0) acquire(m);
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
