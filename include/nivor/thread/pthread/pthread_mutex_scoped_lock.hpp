// Internal: a scope lock over a raw POSIX mutex.
// Its file name appears in check reports: keep it.
//
// nivor::pthread::pthread_mutex_scoped_lock: a scope lock over a raw POSIX
// mutex, used wherever the library holds a bare pthread_mutex_t (condition
// variables' internal mutex, the interrupt path, the once regions). Locking
// and unlocking such a mutex cannot fail under correct use, so both are
// consistency checks rather than errors.
#ifndef NIVOR_THREAD_PTHREAD_PTHREAD_MUTEX_SCOPED_LOCK_HPP
#define NIVOR_THREAD_PTHREAD_PTHREAD_MUTEX_SCOPED_LOCK_HPP

#include <pthread.h>

#include "nivor/config.hpp"
#include "nivor/thread/pthread/posix.hpp"

namespace nivor {
namespace pthread {

class pthread_mutex_scoped_lock {
 public:
  explicit pthread_mutex_scoped_lock(pthread_mutex_t* m_) noexcept : m(m_), locked(true) {
    NIVOR_VERIFY_TEXT(!posix::mutex_lock(m), "!posix::pthread_mutex_lock(m)");
  }
  pthread_mutex_scoped_lock(const pthread_mutex_scoped_lock&) = delete;
  pthread_mutex_scoped_lock& operator=(const pthread_mutex_scoped_lock&) = delete;
  ~pthread_mutex_scoped_lock() noexcept {
    if (locked) unlock();
  }
  void unlock() noexcept {
    NIVOR_VERIFY_TEXT(!posix::mutex_unlock(m), "!posix::pthread_mutex_unlock(m)");
    locked = false;
  }

 private:
  pthread_mutex_t* m;
  bool locked;
};

}  // namespace pthread
}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_PTHREAD_MUTEX_SCOPED_LOCK_HPP
