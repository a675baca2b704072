// nivor::lock_guard: holds a lockable for exactly its own lifetime.
//
// The constructor locks; the destructor unlocks.
//
// Concurrently: a guard belongs to the thread that made it.
//
// Blocks: the constructor, in the mutex's lock().
//
// Throws: the constructor passes on what the mutex's lock() throws.
//
// Interruption: not an interruption point.
//
// Layout: one field, a reference to the guarded mutex.
#ifndef NIVOR_THREAD_LOCK_GUARD_HPP
#define NIVOR_THREAD_LOCK_GUARD_HPP

#include "nivor/config.hpp"
#include "nivor/thread/lock_options.hpp"

namespace nivor {

template <class Mutex>
class NIVOR_SCOPED_CAPABILITY lock_guard {
 public:
  using mutex_type = Mutex;

  explicit lock_guard(Mutex& m) NIVOR_ACQUIRE(m) : guarded_mutex(m) { guarded_mutex.lock(); }
  // Adopts a mutex the caller already holds.
  lock_guard(Mutex& m, adopt_lock_t) NIVOR_REQUIRES(m) : guarded_mutex(m) {}
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;
  ~lock_guard() NIVOR_RELEASE() { guarded_mutex.unlock(); }

 private:
  Mutex& guarded_mutex;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_LOCK_GUARD_HPP
