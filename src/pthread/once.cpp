// The once regions behind call_once. One process-wide mutex and condition
// serve every flag, so a flag is one 32-bit word. once_mutex is a leaf lock:
// nothing else is locked while it is held, and the claimer does not hold it
// while its function runs (which may therefore block or use other flags).
#include <pthread.h>

#include "nivor/thread/once.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/thread/pthread/pthread_mutex_scoped_lock.hpp"

namespace nivor {
namespace thread_detail {
namespace {

pthread_mutex_t once_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t once_cv = PTHREAD_COND_INITIALIZER;

}  // namespace

bool enter_once_region(once_flag& flag) noexcept {
  atomic_type& f = get_atomic_storage(flag);
  if (f.load(atomics::memory_order_acquire) == initialized) return false;
  pthread::pthread_mutex_scoped_lock lk(&once_mutex);
  if (f.load(atomics::memory_order_acquire) == initialized) return false;
  for (;;) {
    atomic_int_type expected = uninitialized;
    if (f.compare_exchange_strong(expected, in_progress, atomics::memory_order_acq_rel,
                                  atomics::memory_order_acquire)) {
      return true;
    }
    if (expected == initialized) return false;
    // Running elsewhere. Every commit and rollback, of any flag, wakes all
    // waiters; each re-examines its own flag.
    NIVOR_VERIFY(!pthread_cond_wait(&once_cv, &once_mutex));
  }
}

void commit_once_region(once_flag& flag) noexcept {
  atomic_type& f = get_atomic_storage(flag);
  {
    pthread::pthread_mutex_scoped_lock lk(&once_mutex);
    f.store(initialized, atomics::memory_order_release);
  }
  // After the unlock, so woken threads do not at once block on the mutex.
  NIVOR_VERIFY(!pthread_cond_broadcast(&once_cv));
}

void rollback_once_region(once_flag& flag) noexcept {
  atomic_type& f = get_atomic_storage(flag);
  {
    pthread::pthread_mutex_scoped_lock lk(&once_mutex);
    f.store(uninitialized, atomics::memory_order_release);
  }
  NIVOR_VERIFY(!pthread_cond_broadcast(&once_cv));
}

}  // namespace thread_detail
}  // namespace nivor
