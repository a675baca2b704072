// Whether a lock is free, seen from another thread.
#ifndef NIVOR_TESTS_SUPPORT_LOCK_PROBES_HPP
#define NIVOR_TESTS_SUPPORT_LOCK_PROBES_HPP

#include <pthread.h>

#include <thread>

namespace nivor_test {

// Whether a thread other than the caller could take `m` right now: it tries
// and puts it back, leaving the caller's own hold (if any) alone.
template <class Lockable>
inline bool free_for_others(Lockable& m) {
  bool got = false;
  std::thread other([&] {
    if (m.try_lock()) {
      got = true;
      m.unlock();
    }
  });
  other.join();
  return got;
}
inline bool free_for_others(pthread_mutex_t* m) {
  bool got = false;
  std::thread other([&] {
    if (pthread_mutex_trylock(m) == 0) {
      got = true;
      pthread_mutex_unlock(m);
    }
  });
  other.join();
  return got;
}

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_LOCK_PROBES_HPP
