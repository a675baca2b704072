// Internal: the class of nivor/thread/mutex.hpp.
// Its file name appears in check reports: keep it.
//
// nivor::mutex: a thin owner of one default POSIX mutex (not recursive).
//
// Layout contract: one field, the pthread_mutex_t, held by
// detail::posix_mutex_base (detail/lock_support.hpp), the base of every
// mutex that owns a POSIX mutex. The thread record embeds a mutex, so
// callers' copies of this class must match.
//
// lock() throws lock_error when the POSIX lock fails; unlock() and the
// destructor cannot fail under correct use and are consistency checks (a
// mutex must not be locked or waited on when destroyed).
#ifndef NIVOR_THREAD_PTHREAD_MUTEX_HPP
#define NIVOR_THREAD_PTHREAD_MUTEX_HPP

#include <pthread.h>

#include "nivor/config.hpp"
#include "nivor/thread/detail/lock_support.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/lock_types.hpp"

namespace nivor {

class NIVOR_CAPABILITY("mutex") mutex : private detail::posix_mutex_base {
 public:
  using detail::posix_mutex_base::native_handle_type;

  mutex() : posix_mutex_base("nivor:: mutex constructor failed in pthread_mutex_init") {}
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  ~mutex() {
    const int res = destroy();
    NIVOR_VERIFY(!res);
  }

  void lock() NIVOR_ACQUIRE() { lock_or_throw("nivor: mutex lock failed in pthread_mutex_lock"); }
  void unlock() noexcept NIVOR_RELEASE() {
    const int res = unlock_raw();
    NIVOR_VERIFY(res == 0);
  }
  // EBUSY means "held by someone": false. Any other failure is an error.
  bool try_lock() NIVOR_TRY_ACQUIRE(true) {
    return try_lock_or_throw(0, "nivor: mutex try_lock failed in pthread_mutex_trylock");
  }

  using detail::posix_mutex_base::native_handle;
};

using scoped_mutex_lock = unique_lock<mutex>;

}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_MUTEX_HPP
