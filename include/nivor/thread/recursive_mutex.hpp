// nivor::recursive_mutex: a mutex that the thread holding it may lock again.
//
// Each lock() or successful try_lock() by the owner adds one level, each
// unlock() removes one; other threads can take the mutex once every level
// is gone. The standard's member names (native_handle_type, native_handle)
// are kept, so code written for std::recursive_mutex compiles unchanged.
//
// Throws: the constructor thread_resource_error when POSIX cannot make the
// mutex; lock() lock_error when the POSIX lock fails (EAGAIN once the
// platform's limit of levels is reached). try_lock() reports a held mutex,
// or the level limit, as false. unlock() by a thread that does not hold the
// mutex, and destroying a held mutex, fail the consistency checks.
#ifndef NIVOR_THREAD_RECURSIVE_MUTEX_HPP
#define NIVOR_THREAD_RECURSIVE_MUTEX_HPP

#include <errno.h>
#include <pthread.h>

#include "nivor/config.hpp"
#include "nivor/thread/detail/lock_support.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

class NIVOR_CAPABILITY("mutex") recursive_mutex {
 public:
  using native_handle_type = pthread_mutex_t*;

  recursive_mutex() {
    detail::init_typed_mutex(raw_mutex, PTHREAD_MUTEX_RECURSIVE,
                             "nivor:: recursive_mutex constructor failed in pthread_mutex_init");
  }
  recursive_mutex(const recursive_mutex&) = delete;
  recursive_mutex& operator=(const recursive_mutex&) = delete;
  ~recursive_mutex() {
    const int res = posix::mutex_destroy(&raw_mutex);
    NIVOR_VERIFY(!res);
  }

  void lock() NIVOR_ACQUIRE() {
    const int res = posix::mutex_lock(&raw_mutex);
    if (res) {
      nivor::throw_exception(
          lock_error(res, "nivor: recursive_mutex lock failed in pthread_mutex_lock"));
    }
  }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    const int res = posix::mutex_trylock(&raw_mutex);
    if (res == EBUSY || res == EAGAIN) return false;
    if (res) {
      nivor::throw_exception(
          lock_error(res, "nivor: recursive_mutex try_lock failed in pthread_mutex_trylock"));
    }
    return true;
  }
  void unlock() noexcept NIVOR_RELEASE() {
    const int res = posix::mutex_unlock(&raw_mutex);
    NIVOR_VERIFY(res == 0);
  }

  native_handle_type native_handle() noexcept { return &raw_mutex; }

 private:
  pthread_mutex_t raw_mutex;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_RECURSIVE_MUTEX_HPP
