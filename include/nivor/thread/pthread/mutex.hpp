// nivor::mutex: a thin owner of one default POSIX mutex (not recursive).
//
// Layout contract: one field, the pthread_mutex_t. The thread record embeds
// a mutex, so callers' copies of this class must match.
//
// lock() throws lock_error when the POSIX lock fails; unlock() and the
// destructor cannot fail under correct use and are consistency checks (a
// mutex must not be locked or waited on when destroyed).
#ifndef NIVOR_THREAD_PTHREAD_MUTEX_HPP
#define NIVOR_THREAD_PTHREAD_MUTEX_HPP

#include <errno.h>
#include <pthread.h>

#include "nivor/config.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

class NIVOR_CAPABILITY("mutex") mutex {
 public:
  using native_handle_type = pthread_mutex_t*;

  mutex() {
    const int res = posix::mutex_init(&raw_mutex, nullptr);
    if (res) {
      nivor::throw_exception(
          thread_resource_error(res, "nivor:: mutex constructor failed in pthread_mutex_init"));
    }
  }
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  ~mutex() {
    const int res = posix::mutex_destroy(&raw_mutex);
    NIVOR_VERIFY(!res);
  }

  void lock() NIVOR_ACQUIRE() {
    const int res = posix::mutex_lock(&raw_mutex);
    if (res) {
      nivor::throw_exception(lock_error(res, "nivor: mutex lock failed in pthread_mutex_lock"));
    }
  }
  void unlock() noexcept NIVOR_RELEASE() {
    const int res = posix::mutex_unlock(&raw_mutex);
    NIVOR_VERIFY(res == 0);
  }
  // EBUSY means "held by someone": false. Any other failure is an error.
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    const int res = posix::mutex_trylock(&raw_mutex);
    if (res == EBUSY) return false;
    if (res) {
      nivor::throw_exception(lock_error(res, "nivor: mutex try_lock failed in pthread_mutex_trylock"));
    }
    return true;
  }

  native_handle_type native_handle() noexcept { return &raw_mutex; }

 private:
  pthread_mutex_t raw_mutex;
};

using scoped_mutex_lock = unique_lock<mutex>;

}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_MUTEX_HPP
