// The once regions behind call_once. One process-wide mutex and condition
// serve every flag, so a flag is one 32-bit word. once_mutex is a leaf lock:
// nothing else is locked while it is held, and the claimer does not hold it
// while its function runs (which may therefore block or use other flags).
// A function that enters its own flag again is reported by a consistency
// check instead of waiting for itself.
//
// Its file name appears in check reports: keep it.
#include <pthread.h>

#include "nivor/thread/once.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/thread/pthread/pthread_mutex_scoped_lock.hpp"

namespace nivor {
namespace thread_detail {
namespace {

pthread_mutex_t once_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t once_cv = PTHREAD_COND_INITIALIZER;

// The flags the calling thread has claimed and not yet committed or rolled
// back, outermost first: a function run under a flag may claim other flags,
// and call_once nests them strictly. Only the first max_claims nested claims
// are recorded (deeper ones are counted), so no allocation is needed and
// the record is trivially destructible, usable at any point of a thread's
// life. Touched by its own thread only.
struct thread_claims {
  static constexpr unsigned max_claims = 32;
  const once_flag* flag[max_claims];
  unsigned depth;  // claims held, recorded or not
};
thread_local thread_claims claims;

unsigned recorded(const thread_claims& c) {
  return c.depth < thread_claims::max_claims ? c.depth : thread_claims::max_claims;
}

// The calling thread already runs the function of `flag`: entering it again
// would wait for itself for ever.
bool reentered_by_its_own_function(const once_flag& flag) {
  for (unsigned i = recorded(claims); i-- > 0;) {
    if (claims.flag[i] == &flag) return true;
  }
  return false;
}

void note_claim(const once_flag& flag) {
  if (claims.depth < thread_claims::max_claims) claims.flag[claims.depth] = &flag;
  ++claims.depth;
}

void forget_claim(const once_flag& flag) {
  const unsigned n = recorded(claims);
  for (unsigned i = n; i-- > 0;) {
    if (claims.flag[i] != &flag) continue;
    for (unsigned j = i + 1; j < n; ++j) claims.flag[j - 1] = claims.flag[j];
    // The last recorded place is freed; when deeper claims were only
    // counted, one of them now holds it, unnamed.
    claims.flag[n - 1] = nullptr;
    --claims.depth;
    return;
  }
  // Not recorded: one of the deeper claims that were only counted.
  if (claims.depth > thread_claims::max_claims) --claims.depth;
}

}  // namespace

bool enter_once_region(once_flag& flag) noexcept {
  atomic_type& f = get_atomic_storage(flag);
  if (f.load(atomics::memory_order_acquire) == initialized) return false;
  // A misuse that would otherwise hang silently: the function run under the
  // flag calls call_once on that same flag.
  NIVOR_VERIFY(!reentered_by_its_own_function(flag));
  pthread::pthread_mutex_scoped_lock lk(&once_mutex);
  if (f.load(atomics::memory_order_acquire) == initialized) return false;
  for (;;) {
    atomic_int_type expected = uninitialized;
    if (f.compare_exchange_strong(expected, in_progress, atomics::memory_order_acq_rel,
                                  atomics::memory_order_acquire)) {
      note_claim(flag);
      return true;
    }
    if (expected == initialized) return false;
    // Running elsewhere. Every commit and rollback, of any flag, wakes all
    // waiters; each re-examines its own flag.
    NIVOR_VERIFY_TEXT(!posix::cond_wait(&once_cv, &once_mutex),
                      "!pthread_cond_wait(&once_cv, &once_mutex)");
  }
}

void commit_once_region(once_flag& flag) noexcept {
  atomic_type& f = get_atomic_storage(flag);
  forget_claim(flag);
  {
    pthread::pthread_mutex_scoped_lock lk(&once_mutex);
    f.store(initialized, atomics::memory_order_release);
  }
  // After the unlock, so woken threads do not at once block on the mutex.
  NIVOR_VERIFY_TEXT(!posix::cond_broadcast(&once_cv), "!pthread_cond_broadcast(&once_cv)");
}

void rollback_once_region(once_flag& flag) noexcept {
  atomic_type& f = get_atomic_storage(flag);
  forget_claim(flag);
  {
    pthread::pthread_mutex_scoped_lock lk(&once_mutex);
    f.store(uninitialized, atomics::memory_order_release);
  }
  NIVOR_VERIFY_TEXT(!posix::cond_broadcast(&once_cv), "!pthread_cond_broadcast(&once_cv)");
}

}  // namespace thread_detail
}  // namespace nivor
