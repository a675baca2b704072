// nivor::recursive_mutex: a mutex that the thread holding it may lock again.
//
// Each lock() or successful try_lock() by the owner adds one level, each
// unlock() removes one; other threads can take the mutex once every level is
// gone. The standard's member names (native_handle_type, native_handle) are
// kept, so code written for std::recursive_mutex compiles unchanged.
//
// Concurrently: lock(), try_lock() and unlock() may be called by any number
// of threads at once; the constructor and the destructor by no thread while
// another uses the object. unlock() is for the thread that holds the mutex.
//
// Blocks: lock(), until no other thread holds the mutex (never for its own
// owner). try_lock(), unlock() and the destructor do not wait.
//
// Throws: the constructor thread_resource_error when POSIX cannot make the
// mutex; lock() lock_error when the POSIX lock fails (EAGAIN once the
// platform's limit of levels is reached). try_lock() reports a held mutex, or
// the level limit, as false.
//
// Interruption: no call is an interruption point.
//
// Checked: unlock() by a thread that does not hold the mutex, and destroying
// a held mutex, fail the consistency checks. Its file name appears in check
// reports: keep it.
#ifndef NIVOR_THREAD_RECURSIVE_MUTEX_HPP
#define NIVOR_THREAD_RECURSIVE_MUTEX_HPP

#include <errno.h>
#include <pthread.h>

#include "nivor/config.hpp"
#include "nivor/thread/detail/lock_support.hpp"

namespace nivor {

class NIVOR_CAPABILITY("mutex") recursive_mutex : private detail::posix_mutex_base {
 public:
  using detail::posix_mutex_base::native_handle_type;

  recursive_mutex()
      : posix_mutex_base(PTHREAD_MUTEX_RECURSIVE,
                         "nivor:: recursive_mutex constructor failed in pthread_mutex_init") {}
  recursive_mutex(const recursive_mutex&) = delete;
  recursive_mutex& operator=(const recursive_mutex&) = delete;
  ~recursive_mutex() {
    const int res = destroy();
    NIVOR_VERIFY(!res);
  }

  void lock() NIVOR_ACQUIRE() {
    lock_or_throw("nivor: recursive_mutex lock failed in pthread_mutex_lock");
  }
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    return try_lock_or_throw(EAGAIN,
                             "nivor: recursive_mutex try_lock failed in pthread_mutex_trylock");
  }
  void unlock() noexcept NIVOR_RELEASE() {
    const int res = unlock_raw();
    NIVOR_VERIFY(res == 0);
  }

  using detail::posix_mutex_base::native_handle;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_RECURSIVE_MUTEX_HPP
